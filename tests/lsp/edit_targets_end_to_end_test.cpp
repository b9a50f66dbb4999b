// What a refactoring's edit may target, as an editor meets it: files changed on disk between the
// analysis and the edit, behind the server's back. A source replaced by a link out of the
// workspace leaves the analysis and gets no edit; a file rewritten with its size and time put
// back gets no edit made from its old bytes. Spoken to as an editor does: the server started
// with a relative root, `initialized` after the answer to `initialize`.
#include "core/refactor/positions.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/report_copies.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace kovrix::lsp {
namespace edit_targets_test {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

constexpr std::string_view kChecksum =
    "pub fn checksum(data: &[u8], seed: u32) -> u32 {\n"
    "    let mut acc = seed;\n"
    "    for byte in data {\n"
    "        acc = acc.wrapping_mul(31).wrapping_add(u32::from(*byte));\n"
    "        acc ^= acc >> 7;\n"
    "    }\n"
    "    acc\n"
    "}\n";
// The copy in b.rs keeps b.rs from becoming empty when its copy goes, so that the consolidation
// applies and its edit changes b.rs.
constexpr std::string_view kTag = "\npub fn tag() -> u32 {\n    checksum(b\"b\", 1)\n}\n";
constexpr std::string_view kConsolidateTitle =
    "Consolidate identical duplicates into one canonical definition";

std::string b_module() {
  return std::string(kChecksum) + std::string(kTag);
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Writes `text` over `file` in place and puts its access and modification times back, to the
// nanosecond, as `cp -p`, `rsync -a` or `tar x` leave a file.
void rewrite_keeping_times(const fs::path& file, std::string_view text) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
}

std::vector<std::string> copied_paths(const nlohmann::json& report, const fs::path& root) {
  return testing::report_copies(report, root, testing::CopyLines::Left);
}

std::vector<std::string> fresh_run_paths(const fs::path& root, const fs::path& out) {
  return testing::fresh_report_copies(root, out, testing::CopyLines::Left);
}

// The server on `parent/ws`, started from `parent` with the relative root an editor gives.
class EditorSession {
public:
  explicit EditorSession(const fs::path& parent) : root_(parent / "ws"), client_(parent, {"ws"}) {
    const auto answer = client_.initialize(1, /*initialized=*/true);
    EXPECT_TRUE(answer.has_value() && answer->contains("result")) << client_.stderr_text();
  }
  ~EditorSession() {
    client_.request(++id_, "shutdown");
    client_.notify("exit");
    EXPECT_EQ(client_.wait(10s), 0);
  }
  EditorSession(const EditorSession&) = delete;
  EditorSession& operator=(const EditorSession&) = delete;

  std::string uri(std::string_view relative) const {
    return "file://" + (root_ / relative).string();
  }

  /// The actions listed at the cursor on `offset` of the file `relative`, whose text is `text`;
  /// null when there are none.
  nlohmann::json actions(std::string_view relative, std::string_view text, std::uint64_t offset) {
    const auto p = core::refactor::byte_offset_to_position(text, offset);
    const nlohmann::json position = {{"line", p.line}, {"character", p.character}};
    client_.request(++id_, "textDocument/codeAction",
                    {{"textDocument", {{"uri", uri(relative)}}},
                     {"range", {{"start", position}, {"end", position}}},
                     {"context", {{"diagnostics", nlohmann::json::array()}}}});
    return answer()["result"];
  }

  /// The consolidation listed at the cursor on `offset`, or null.
  nlohmann::json consolidation(std::string_view relative, std::string_view text,
                               std::uint64_t offset) {
    for (const auto& action : actions(relative, text, offset))
      if (action.value("title", "") == kConsolidateTitle)
        return action;
    return nullptr;
  }

  nlohmann::json resolve(const nlohmann::json& action) {
    client_.request(++id_, "codeAction/resolve", action);
    return answer()["result"];
  }

  /// The live report's clusters, asked for until they equal `expected` or time runs out.
  std::vector<std::string> report_until(const std::vector<std::string>& expected) {
    const auto deadline = testing::deadline_in(20s);
    std::vector<std::string> live;
    while (std::chrono::steady_clock::now() < deadline) {
      live = report();
      if (live == expected)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return live;
  }

  std::vector<std::string> report() {
    client_.request(++id_, "kovrix/reportGet", nlohmann::json::object());
    return copied_paths(answer()["result"], root_);
  }

  /// Waits until `ok` holds for the consolidation listed at `offset`, or time runs out; returns
  /// the last one listed.
  nlohmann::json consolidation_until(std::string_view relative, std::string_view text,
                                     std::uint64_t offset,
                                     const std::function<bool(const nlohmann::json&)>& ok) {
    const auto deadline = testing::deadline_in(20s);
    nlohmann::json listed = consolidation(relative, text, offset);
    while (!ok(listed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      listed = consolidation(relative, text, offset);
    }
    return listed;
  }

private:
  nlohmann::json answer() {
    const auto got = client_.answer(id_);
    EXPECT_TRUE(got.has_value()) << client_.stderr_text();
    return got.value_or(nlohmann::json::object());
  }

  fs::path root_;
  LspClient client_;
  int id_ = 1;
};

// A source (a Rust module, a Python file, a folder) replaced while the server runs by a link to
// an identical copy outside the workspace, with the same modification time: the live report
// comes to what a fresh run on the tree finds (the walk never follows a link, so the copy is
// gone), and no edit targets the linked name, neither offered at once nor resolved from an
// action listed before.
TEST(EditTargetsTest, ASourceReplacedByALinkOutOfTheWorkspaceLeavesTheAnalysisAndGetsNoEdit) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files; // below the workspace
    std::string swapped;                                    // replaced by a link
    bool consolidates = false;                              // a.rs lists a consolidation of it
  };
  const std::vector<Case> cases = {
      {"a Rust module",
       {{"src/lib.rs", "pub mod a;\npub mod b;\n"},
        {"src/a.rs", std::string(kChecksum)},
        {"src/b.rs", b_module()}},
       "src/b.rs",
       true},
      {"a Python file",
       {{"a.py", testing::python_copy("one_")},
        {"b.py", testing::python_copy("two_")},
        {"c.py", testing::python_copy("three_")}},
       "b.py"},
      {"a folder",
       {{"a.py", testing::python_copy("one_")},
        {"pkg/b.py", testing::python_copy("two_")},
        {"pkg/c.py", testing::python_copy("three_")}},
       "pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureTree parent;
    const FixtureTree outside;
    const FixtureTree out;
    for (const auto& [relative, text] : c.files)
      parent.write("ws/" + relative, text);
    const fs::path root = parent / "ws";
    const auto copy = outside.root() / fs::path(c.swapped).filename();
    EditorSession editor(parent.root());
    const auto first = editor.report();
    ASSERT_EQ(first, fresh_run_paths(root, out.root()));
    ASSERT_NE(first.front().find(c.swapped), std::string::npos) << first.front();
    nlohmann::json listed;
    if (c.consolidates) {
      listed = editor.consolidation("src/a.rs", kChecksum, 10);
      ASSERT_TRUE(listed.is_object()) << "the consolidation is offered while b.rs is a file";
    }

    // The same bytes and times behind the link (`cp -a`): nothing but the link tells them
    // apart.
    ASSERT_EQ(
        ::system(("cp -a '" + (root / c.swapped).string() + "' '" + copy.string() + "'").c_str()),
        0);
    fs::remove_all(root / c.swapped);
    fs::create_symlink(copy, root / c.swapped);

    if (c.consolidates) {
      const auto at_once = editor.consolidation("src/a.rs", kChecksum, 10);
      EXPECT_TRUE(at_once.is_null()) << at_once.dump();
      const auto resolved = editor.resolve(listed);
      EXPECT_FALSE(resolved.contains("edit")) << resolved.dump();
    }

    const auto expected = fresh_run_paths(root, out.root());
    EXPECT_EQ(expected.front().find(c.swapped), std::string::npos) << expected.front();
    EXPECT_EQ(editor.report_until(expected), expected)
        << "the live report is what a fresh run finds";
  }
}

// b.rs, not open in the editor, rewritten so that its copy is no longer identical, with its size
// and times put back: a consolidation listed on a.rs at once is not offered, and one listed
// before is resolved without an edit, since either would replace b's different function with
// a's. Once the analysis has caught up with a change that leaves the copies identical, the
// consolidation is offered again and its edit fits the file as it now is.
TEST(EditTargetsTest, AnEditIsWithheldWhileAFileItChangesHoldsOtherBytesThanAnalysed) {
  const FixtureTree parent;
  parent.write("ws/src/lib.rs", "pub mod a;\npub mod b;\n");
  parent.write("ws/src/a.rs", kChecksum);
  parent.write("ws/src/b.rs", b_module());
  const fs::path b_file = parent / "ws/src/b.rs";
  EditorSession editor(parent.root());
  const auto listed = editor.consolidation("src/a.rs", kChecksum, 10);
  ASSERT_TRUE(listed.is_object()) << "the copies are identical";

  // Another multiplier, as many bytes: the copy computes something else.
  rewrite_keeping_times(b_file, replaced(b_module(), "wrapping_mul(31)", "wrapping_mul(37)"));
  const auto at_once = editor.consolidation("src/a.rs", kChecksum, 10);
  EXPECT_TRUE(at_once.is_null()) << at_once.dump();
  const auto resolved = editor.resolve(listed);
  EXPECT_FALSE(resolved.contains("edit")) << resolved.dump();

  // Identical copies again, and the rest of b.rs changed, as many bytes, times put back.
  const std::string relabelled = replaced(b_module(), "b\"b\", 1", "b\"c\", 2");
  rewrite_keeping_times(b_file, relabelled);
  const auto offered = editor.consolidation_until("src/a.rs", kChecksum, 10,
                                                  [](const auto& l) { return l.is_object(); });
  ASSERT_TRUE(offered.is_object()) << "offered again once the analysis has caught up";
  const auto applied = editor.resolve(offered);
  ASSERT_TRUE(applied.contains("edit")) << applied.dump();
  std::string after = relabelled;
  for (const auto& change : applied["edit"]["documentChanges"])
    if (change.contains("textDocument") && change["textDocument"]["uri"] == editor.uri("src/b.rs"))
      after = testing::apply_text_edits(after, change["edits"]);
  EXPECT_EQ(after.find("wrapping_mul"), std::string::npos) << after;
  EXPECT_NE(after.find("checksum(b\"c\", 2)"), std::string::npos) << after;
  EXPECT_NE(after.find("pub fn tag() -> u32 {"), std::string::npos) << after;
}

} // namespace
} // namespace edit_targets_test
} // namespace kovrix::lsp
