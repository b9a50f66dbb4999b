/*
 * Checks plan_consolidate, which turns a cluster of identical Rust functions into an edit that
 * keeps one copy and makes another file import it. A Crate strips the markers from small sources,
 * writes them to a temporary root, opens a session there and builds the cluster; plan() hands both
 * to the planner. The planner's JSON edit goes through apply_workspace_edit, which turns it back
 * into file texts for comparison or for a run of rustc. A refusal arrives as a plan that carries a
 * reason, so the tests look at the result first, then at the reason, and read the edit last.
 */
#include "core/refactor/consolidate.h"

#include "core/base/json/value.h"
#include "core/refactor/positions.h"
#include "core/refactor/sites.h"
#include "core/refactor/wire_edit.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace kovrix::core::refactor {
namespace {

namespace fs = std::filesystem;
using kovrix::testing::FixtureTree;
using testing::kClose;
using testing::kOpen;

/// A file of a fixture crate; each ⟦…⟧ pair marks one copy of the cluster (markers removed).
struct File {
  std::string_view path;
  std::string text;
};

/// The files written to a temporary root, the session opened on it and the cluster of the marked
/// copies, in file order.
struct Crate {
  // Declared first, so it is destroyed last: the session in opened, which works on this root, is
  // gone before the tree is.
  FixtureTree tree;
  // Texts without markers, by path. Edits are resolved against these, and they stay as analysed
  // even when a test later writes an edited file over the one in the tree.
  std::map<std::string, std::string> sources;
  // Built by hand from the markers, not taken from the session's own report, so a test controls
  // which copies there are. Tests that alter it do so between construction and plan().
  report::ReportCluster cluster;
  std::optional<pipeline::PipelineSession::Opened> opened;

  // The order of the list matters: occurrences are appended file by file and, within a file, from
  // top to bottom, and the planner takes the first visible one as the canonical copy.
  explicit Crate(const std::vector<File>& files) {
    cluster.id = "00c0ffee00c0ffee";
    cluster.bucket = "identical";
    for (const File& file : files) {
      std::string plain;
      std::uint64_t open_at = 0;
      // The header has no step: each branch moves i itself, by a whole marker or by one byte. A
      // marker is several bytes long in UTF-8, so stepping one byte past its start would copy the
      // rest of it into the source.
      for (std::size_t i = 0; i < file.text.size();) {
        if (file.text.substr(i).starts_with(kOpen)) {
          // Offsets count the text without markers, which is what lands on disk. In pub fn
          // helper() -> i32 ⟦{ 1 }⟧ the copy starts at byte 23, and the five bytes of the body put
          // its end at 28, one past the closing brace.
          open_at = plain.size();
          i += kOpen.size();
        } else if (file.text.substr(i).starts_with(kClose)) {
          cluster.occurrences.push_back(report::ReportOccurrence{
              .path = std::string(file.path), .start_byte = open_at, .end_byte = plain.size()});
          i += kClose.size();
        } else {
          plain.push_back(file.text[i++]);
        }
      }
      tree.write(file.path, plain);
      sources[std::string(file.path)] = std::move(plain);
    }
    // Set once from the markers. A test that adds or clears occurrences afterwards leaves both
    // counts at this value.
    cluster.size = cluster.occurrences_total = cluster.occurrences.size();
    auto session = pipeline::PipelineSession::open(tree.root(), /*min_nodes=*/30,
                                                   /*incremental=*/false, std::nullopt, {});
    // An EXPECT and not an ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor. The message is evaluated only on failure, so error() is not called on
    // a session that opened.
    EXPECT_TRUE(session.has_value()) << session.error().message();
    if (session)
      opened.emplace(std::move(*session));
  }

  [[nodiscard]] CoreResult<MergePlan> plan() const {
    return plan_consolidate(cluster, opened->session);
  }
};

/// The texts of the files a workspace edit changes, by path relative to the crate root: each
/// edit's range turned back into byte offsets of the file as analysed, applied in the order
/// given, which must run from the end of the file towards its start without overlaps.
std::map<std::string, std::string> apply_workspace_edit(const Crate& crate,
                                                        const nlohmann::json& edit) {
  // Holds changed files only. A file the edit leaves alone has no entry, which lets callers
  // compare the whole map and so catch a change to a file that should have stayed as it was.
  std::map<std::string, std::string> out;
  for (const auto& change : edit.at("documentChanges")) {
    const std::string uri = change.at("textDocument").at("uri");
    std::optional<std::string> path;
    for (const auto& [rel, text] : crate.sources)
      if (file_uri(crate.tree.root() / rel) == uri)
        path = rel;
    if (!path) {
      ADD_FAILURE() << "edit of an unknown file " << uri;
      continue;
    }
    const std::string& before = crate.sources.at(*path);
    std::vector<PlanEdit> edits;
    for (const auto& e : change.at("edits")) {
      EXPECT_EQ(e.at("annotationId"), "kovrix.consolidate");
      const auto& range = e.at("range");
      const auto offset = [&](const nlohmann::json& pos) {
        return position_to_byte_offset(before, pos.at("line"), pos.at("character"));
      };
      edits.push_back(PlanEdit{.new_text = e.at("newText"),
                               .start_byte = offset(range.at("start")),
                               .end_byte = offset(range.at("end"))});
    }
    std::string after = before;
    // Start of the edit applied before, at first the end of the file. No edit may reach past it,
    // so a replacement does not shift the bytes a later one addresses. Equality is allowed: in the
    // golden test the removal starts at byte 0, and the import is then inserted at byte 0, in
    // front of what is left.
    std::uint64_t limit = after.size();
    for (const auto& e : edits) {
      EXPECT_LE(e.start_byte, e.end_byte);
      EXPECT_LE(e.end_byte, limit) << "edits out of order in " << *path;
      after.replace(e.start_byte, e.end_byte - e.start_byte, e.new_text);
      limit = e.start_byte;
    }
    out[*path] = std::move(after);
  }
  return out;
}

// The doc comment lies outside the markers, so the occurrence starts at pub; a removal that went
// only by the range would leave the comment behind. The inner doc comment on the first line must
// stay first, which fixes where an import may go when this file is the duplicate.
constexpr char kDoubleA[] = "//! Module a.\n\n/// Doubles a value.\n"
                            "⟦pub fn helper(x: i32) -> i32 {\n    x * 2\n}⟧\n\n"
                            "pub fn use_a() -> i32 {\n    helper(1)\n}\n";
constexpr char kDoubleB[] = "/// Doubles a value.\n"
                            "⟦pub fn helper(x: i32) -> i32 {\n    x * 2\n}⟧\n\n"
                            "pub fn use_b() -> i32 {\n    helper(2)\n}\n";
constexpr char kHelper[] = "⟦pub fn helper(x: i32) -> i32 {\n    x * 2\n}⟧\n";
constexpr char kPlainHelper[] = "⟦fn helper(x: i32) -> i32 {\n    x * 2\n}⟧\n";

// Pins the exact JSON, where the tests below compare only the resulting texts. Key order, the
// annotation and the order of the two edits are all part of the expectation.
TEST(ConsolidateTest, GoldenEditOfTwoSiblingFiles) {
  const Crate crate(
      {{"src/lib.rs", "pub mod a;\npub mod b;\n"}, {"src/a.rs", kDoubleA}, {"src/b.rs", kDoubleB}});
  const auto plan = crate.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->verdict.reason, std::nullopt);
  EXPECT_EQ(plan->cluster_id, "00c0ffee00c0ffee");
  EXPECT_EQ(plan->language, "rust");
  EXPECT_EQ(plan->helper_name, "helper");
  EXPECT_EQ(plan->helper_body, "");
  EXPECT_TRUE(plan->parameters.empty());
  ASSERT_TRUE(plan->workspace_edit.has_value());
  // One file changes: the doc comment, the function and both line feeds after it go, and the
  // import comes first.
  const std::string uri = file_uri(crate.tree.root() / "src/b.rs");
  EXPECT_EQ(json::compact_text(*plan->workspace_edit),
            R"({"changeAnnotations":{"kovrix.consolidate":{"label":"Kovrix: consolidate )"
            R"(identical duplicates into one canonical definition","needsConfirmation":false}},)"
            R"("documentChanges":[{"edits":[{"annotationId":"kovrix.consolidate","newText":"",)"
            R"("range":{"end":{"character":0,"line":5},"start":{"character":0,"line":0}}},)"
            R"({"annotationId":"kovrix.consolidate","newText":"pub use crate::a::helper;\n\n",)"
            R"("range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}}}],)"
            R"("textDocument":{"uri":")" +
                uri + R"(","version":null}}]})");
  const auto after = apply_workspace_edit(crate, *plan->workspace_edit);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("src/b.rs"),
            "pub use crate::a::helper;\n\npub fn use_b() -> i32 {\n    helper(2)\n}\n");
}

TEST(ConsolidateTest, MechanicalPlans) {
  struct Case {
    std::string_view name;
    std::vector<File> files;
    // Names in the order of the run, joined by a comma: beta, alpha, while the import in the same
    // row sorts them as alpha, beta.
    std::string_view helper_name;
    std::map<std::string, std::string> after; // every changed file
    // Hides the last occurrence. The one row that sets it has a third copy in src/c.rs, and the
    // absence of that file from after shows that the planner passes over it.
    bool last_hidden = false;
  };
  // A removal takes the copy and every line feed directly behind it. With three line feeds before
  // const K all three go; with a carriage return directly behind the brace the removal stops there
  // and the line end stays. The import brings a line feed and a blank line of its own, at the
  // start of the file or below inner doc comments and inner attributes, which Rust accepts only
  // before any item. An ordinary comment does not hold it back.
  const Case cases[] = {
      {"the first visible copy is canonical, whatever the file names",
       {{"src/b.rs", kDoubleB}, {"src/a.rs", kDoubleA}},
       "helper",
       {{"src/a.rs", "//! Module a.\n\npub use crate::b::helper;\n\npub fn use_a() -> i32 {\n    "
                     "helper(1)\n}\n"}}},
      {"a run of two functions imports both, sorted, and names them in run order",
       {{"src/a.rs", "⟦pub fn beta() -> i32 { 2 }\n\npub fn alpha() -> i32 { 1 }⟧\n"},
        {"src/b.rs", "⟦pub fn beta() -> i32 { 2 }\npub fn alpha() -> i32 { 1 }⟧\n\n"
                     "pub fn sum() -> i32 { alpha() + beta() }\n"}},
       "beta, alpha",
       {{"src/b.rs",
         "pub use crate::a::{alpha, beta};\n\npub fn sum() -> i32 { alpha() + beta() }\n"}}},
      // Other modules may still call it as `b::helper`.
      {"a file that no longer names a public function still re-exports it",
       {{"src/a.rs", kHelper},
        {"src/b.rs", "pub fn other() -> i32 { 0 }\n\n" + std::string(kHelper)}},
       "helper",
       {{"src/b.rs", "pub use crate::a::helper;\n\npub fn other() -> i32 { 0 }\n\n"}}},
      {"the import goes after inner doc comments and inner attributes",
       {{"src/a.rs", kHelper},
        {"src/b.rs", "//! Module b.\n#![allow(dead_code)]\n\n" + std::string(kHelper) +
                         "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/b.rs",
         "//! Module b.\n#![allow(dead_code)]\n\npub use crate::a::helper;\n\nfn user() -> "
         "i32 { helper(3) }\n"}}},
      {"an ordinary comment at the top keeps the import at the start",
       {{"src/a.rs", kHelper},
        {"src/b.rs", "// b\nconst K: i32 = 1;\n\n" + std::string(kHelper) +
                         "fn user() -> i32 { helper(K) }\n"}},
       "helper",
       {{"src/b.rs", "pub use crate::a::helper;\n\n// b\nconst K: i32 = 1;\n\nfn user() -> i32 { "
                     "helper(K) }\n"}}},
      {"all line feeds after a removed copy go with it",
       {{"src/a.rs", kHelper}, {"src/b.rs", std::string(kHelper) + "\n\nconst K: i32 = 1;\n"}},
       "helper",
       {{"src/b.rs", "pub use crate::a::helper;\n\nconst K: i32 = 1;\n"}}},
      {"a carriage return stops the removal",
       {{"src/a.rs", kHelper},
        {"src/b.rs", "⟦pub fn helper(x: i32) -> i32 {\n    x * 2\n}⟧\r\nconst K: i32 = 1;\n"}},
       "helper",
       {{"src/b.rs", "pub use crate::a::helper;\n\n\r\nconst K: i32 = 1;\n"}}},
      {"copies in two directory modules import the canonical directory's path",
       {{"src/x/mod.rs", kHelper},
        {"src/y/mod.rs", std::string(kHelper) + "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/y/mod.rs", "pub use crate::x::helper;\n\nfn user() -> i32 { helper(3) }\n"}}},
      {"a directory module and a file module are siblings",
       {{"src/x/mod.rs", kHelper},
        {"src/y.rs", std::string(kHelper) + "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/y.rs", "pub use crate::x::helper;\n\nfn user() -> i32 { helper(3) }\n"}}},
      {"nested modules import the full path",
       {{"src/shapes/circle.rs", kHelper},
        {"src/shapes/square.rs", std::string(kHelper) + "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/shapes/square.rs",
         "pub use crate::shapes::circle::helper;\n\nfn user() -> i32 { helper(3) }\n"}}},
      {"a canonical in the crate root is imported from `crate`",
       {{"src/lib.rs", "pub mod a;\n\n" + std::string(kHelper)},
        {"src/a.rs", std::string(kHelper) + "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/a.rs", "pub use crate::helper;\n\nfn user() -> i32 { helper(3) }\n"}}},
      {"a copy in the crate root imports the module's path",
       {{"src/a.rs", kHelper},
        {"src/lib.rs",
         "pub mod a;\n\n" + std::string(kHelper) + "fn user() -> i32 { helper(3) }\n"}},
       "helper",
       {{"src/lib.rs",
         "pub use crate::a::helper;\n\npub mod a;\n\nfn user() -> i32 { helper(3) }\n"}}},
      {"a pub(crate) canonical is visible enough; hidden copies are left alone",
       {{"src/a.rs", "⟦pub(crate) fn helper() -> i32 { 1 }⟧\n"},
        {"src/b.rs", "⟦pub(crate) fn helper() -> i32 { 1 }⟧\nfn user() -> i32 { helper() }\n"},
        {"src/c.rs", "⟦pub(crate) fn helper() -> i32 { 1 }⟧\n"}},
       "helper",
       {{"src/b.rs", "pub(crate) use crate::a::helper;\n\nfn user() -> i32 { helper() }\n"}},
       /*last_hidden=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crate crate(c.files);
    crate.cluster.occurrences.back().hidden = c.last_hidden;
    const auto plan = crate.plan();
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->verdict.reason, std::nullopt) << *plan->verdict.reason;
    EXPECT_EQ(plan->helper_name, c.helper_name);
    ASSERT_TRUE(plan->workspace_edit.has_value());
    EXPECT_EQ(apply_workspace_edit(crate, *plan->workspace_edit), c.after);
  }
}

// A refusal is not an error: plan() still returns a value, and the verdict's reason says why no
// edit is offered. The reasons are compared word for word, so changing a message means changing
// its row.
TEST(ConsolidateTest, Refusals) {
  using Tweak = std::function<void(report::ReportCluster&)>;
  struct Case {
    std::string_view name;
    std::vector<File> files;
    std::string_view reason;
    // Alters the cluster into a state that markers cannot express, such as no occurrences, a path
    // outside the tree or a truncated list. A null one is an empty std::function, which tests as
    // false before the call.
    Tweak tweak = nullptr;
  };
  // The markers decide what a row tests: around a body alone they give an occurrence that is no
  // whole definition. In the last row line feeds, a space and a tab would be left, and that still
  // counts as an empty file.
  const Case cases[] = {
      {"no occurrences",
       {{"src/a.rs", kHelper}},
       "cluster has no occurrences",
       [](report::ReportCluster& c) { c.occurrences.clear(); }},
      {"a first file of no language",
       {{"src/a.rs", kHelper}, {"src/b.rs", kHelper}},
       "occurrence file notes.txt is not analysable",
       [](report::ReportCluster& c) {
         c.occurrences.insert(c.occurrences.begin(),
                              report::ReportOccurrence{.path = "notes.txt", .hidden = true});
       }},
      {"a file the session does not hold",
       {{"src/a.rs", kHelper}},
       "occurrence source bytes are unavailable for src/gone.rs",
       [](report::ReportCluster& c) {
         c.occurrences.push_back(report::ReportOccurrence{.path = "src/gone.rs", .end_byte = 5});
       }},
      {"another language",
       {{"a.py", "⟦def helper(x):\n    return x * 2⟧\n"},
        {"b.py", "⟦def helper(x):\n    return x * 2⟧\n"}},
       "python consolidation is not mechanical yet (v1 covers Rust sibling modules)"},
      {"all copies in one file",
       {{"src/a.rs", std::string(kHelper) + "mod inner {\n" + std::string(kHelper) + "}\n"}},
       "consolidation needs untruncated occurrences in at least two files"},
      {"a truncated list",
       {{"src/a.rs", kHelper}, {"src/b.rs", kHelper}},
       "consolidation needs untruncated occurrences in at least two files",
       [](report::ReportCluster& c) { c.occurrences_truncated = true; }},
      {"a copy that is only a body",
       {{"src/a.rs", "pub fn helper() -> i32 ⟦{ 1 }⟧\n"},
        {"src/b.rs", "pub fn helper() -> i32 ⟦{ 1 }⟧\n"}},
       "an occurrence is not a run of whole top-level function definitions"},
      {"runs of different names",
       {{"src/a.rs", "⟦pub fn one() -> i32 { 1 }⟧\n"},
        {"src/b.rs", "⟦pub fn uno() -> i32 { 1 }⟧\n"}},
       "occurrences disagree on the definition run"},
      {"a private canonical, although the copy is public",
       {{"src/a.rs", kPlainHelper}, {"src/b.rs", kHelper}},
       "canonical `helper` is private — the duplicates' modules could not see it"},
      {"copies that differ in a comment",
       {{"src/a.rs", "/// One.\n" + std::string(kHelper)},
        {"src/b.rs", "/// Two.\n" + std::string(kHelper)}},
       "definitions are not byte-equivalent"},
      {"a copy in the canonical file",
       {{"src/a.rs", std::string(kHelper) + "\n" + std::string(kHelper)}, {"src/b.rs", kHelper}},
       "duplicate and canonical share a file — use the extract action"},
      {"a copy in a subdirectory",
       {{"src/a.rs", kHelper}, {"src/util/b.rs", kHelper}},
       "duplicates live outside the canonical module's directory (v1 gate)"},
      {"a name that binds differently in the canonical module",
       {{"src/a.rs", "use std::collections::HashMap;\n⟦pub fn table() -> HashMap<u8, u8> { "
                     "HashMap::new() }⟧\n"},
        {"src/b.rs", "use std::collections::BTreeMap as HashMap;\n⟦pub fn table() -> "
                     "HashMap<u8, u8> { HashMap::new() }⟧\n"}},
       "`use` declarations binding `HashMap` differ across the duplicate files (issue #279)"},
      {"a canonical file name that is no module name",
       {{"src/My-Utils.rs", kHelper}, {"src/b.rs", kHelper}},
       "canonical file src/My-Utils.rs has no module path — `My-Utils` is not a Rust identifier "
       "(v1 gate)"},
      {"files outside a crate's src/ directory",
       {{"lib/a.rs", kHelper}, {"lib/b.rs", kHelper}},
       "canonical file lib/a.rs is not under a `src/` directory — its module path is unknown (v1 "
       "gate)"},
      {"binary targets",
       {{"src/bin/one.rs", kHelper}, {"src/bin/two.rs", kHelper}},
       "canonical file src/bin/one.rs belongs to a binary target under `src/bin/` — its module "
       "path is unknown (v1 gate)"},
      {"the library root and the binary root",
       {{"src/lib.rs", std::string(kHelper) + "pub fn k() {}\n"},
        {"src/main.rs", std::string(kHelper) + "fn main() { helper(1); }\n"}},
       "src/lib.rs and src/main.rs are roots of different crates — a `use` line cannot reach "
       "across them (v1 gate)"},
      {"modules of the library and of the binary",
       {{"src/lib.rs", "pub mod b;\n"},
        {"src/main.rs", "mod a;\n\nfn main() {}\n"},
        {"src/a.rs", kHelper},
        {"src/b.rs", std::string(kHelper) + "pub fn k() {}\n"}},
       "the copies lie in the two crates of src/lib.rs and src/main.rs — a `use` line cannot "
       "reach across them (v1 gate)"},
      {"a duplicate file with a second definition of the name",
       {{"src/a.rs", kHelper},
        {"src/b.rs", std::string(kHelper) + "#[cfg(test)]\nfn helper(x: i32) -> i32 { x }\n"}},
       "src/b.rs defines `helper` more than once — resolution is ambiguous"},
      {"a duplicate file that would keep nothing",
       {{"src/a.rs", kHelper}, {"src/b.rs", "\n\n" + std::string(kHelper) + " \t\n"}},
       "src/b.rs would become empty — file deletion needs the module declaration rewritten (v1 "
       "gate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crate crate(c.files);
    if (c.tweak)
      c.tweak(crate.cluster);
    const auto plan = crate.plan();
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->verdict.reason, c.reason);
    // The line above gives a readable message; this one compares the whole plan, so a refusal that
    // filled in anything other than what refused_merge_plan does would fail.
    EXPECT_EQ(*plan, refused_merge_plan("00c0ffee00c0ffee", "", std::string(c.reason)));
  }
}

/// The full path of `rustc` on PATH, or none.
std::optional<fs::path> find_rustc() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    // For /usr/bin:/bin the first round finds the colon at 8 and takes /usr/bin; the second finds
    // none, and substr with npos takes all that is left.
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "rustc";
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    // npos needs its own branch: npos + 1 wraps to 0, so substr would return the same text again
    // and the loop would not end.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return std::nullopt;
}

/// Compiles the crate at `root` as a library; the compiler's messages on failure.
std::optional<std::string> compile_errors(const fs::path& rustc, const fs::path& root) {
  const auto log = root / "rustc.log";
  // The command changes into the crate first, so src/lib.rs, out and rustc.log are relative to its
  // root. The log gets standard error too, where rustc writes its messages, and each run
  // overwrites it, so the second compilation of a crate does not show the messages of the first.
  // Warnings are silenced because only the exit status counts.
  const std::string command = "cd '" + root.string() + "' && '" + rustc.string() +
                              "' --edition 2021 --crate-type lib -A warnings --out-dir out "
                              "src/lib.rs > rustc.log 2>&1";
  if (std::system(command.c_str()) == 0)
    return std::nullopt;
  return kovrix::testing::read_bytes(log);
}

// The edited crates must still build: the imports resolve and nothing the duplicates' modules
// used went missing.
TEST(ConsolidateTest, EditedCratesCompile) {
  const auto rustc = find_rustc();
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH";
  struct Case {
    std::string_view name;
    std::vector<File> files;
    std::string_view edited; // the one file the plan must change
  };
  // Each crate has a src/lib.rs, the file handed to rustc, and reaches its other files from there
  // through pub mod. In each row something still uses helper after the edit, so an import that did
  // not resolve would break the build.
  const Case cases[] = {
      {"sibling files",
       {{"src/lib.rs", "pub mod a;\npub mod b;\n"}, {"src/a.rs", kDoubleA}, {"src/b.rs", kDoubleB}},
       "src/b.rs"},
      {"directory modules",
       {{"src/lib.rs", "pub mod x;\npub mod y;\n"},
        {"src/x/mod.rs", std::string(kHelper) + "pub fn one() -> i32 { helper(1) }\n"},
        {"src/y/mod.rs", std::string(kHelper) + "pub fn twice() -> i32 { helper(helper(1)) }\n"}},
       "src/y/mod.rs"},
      {"nested modules",
       {{"src/lib.rs", "pub mod shapes;\n"},
        {"src/shapes/mod.rs", "pub mod circle;\npub mod square;\n"},
        {"src/shapes/circle.rs", kHelper},
        {"src/shapes/square.rs", std::string(kHelper) + "pub fn side() -> i32 { helper(4) }\n"}},
       "src/shapes/square.rs"},
      {"a canonical in the crate root",
       {{"src/lib.rs", "pub mod a;\n\n" + std::string(kHelper)},
        {"src/a.rs", std::string(kHelper) + "pub fn four() -> i32 { helper(2) }\n"}},
       "src/a.rs"},
      // Other modules still call the removed definition through its old path.
      {"a public function called through the duplicate's module",
       {{"src/lib.rs", "pub mod a;\npub mod b;\n\npub fn via_b() -> i32 { b::helper(1) }\n"},
        {"src/a.rs", kHelper},
        {"src/b.rs", std::string(kHelper) + "pub fn k() {}\n"}},
       "src/b.rs"},
      {"a copy in the crate root",
       {{"src/a.rs", kHelper},
        {"src/lib.rs", "#![allow(dead_code)]\npub mod a;\n\n" + std::string(kHelper) +
                           "pub fn four() -> i32 { helper(2) }\n"}},
       "src/lib.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crate crate(c.files);
    // A fixture that does not build as written would prove nothing about the edit.
    ASSERT_EQ(compile_errors(*rustc, crate.tree.root()), std::nullopt);
    const auto plan = crate.plan();
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->verdict.reason, std::nullopt) << *plan->verdict.reason;
    ASSERT_TRUE(plan->workspace_edit.has_value());
    const auto after = apply_workspace_edit(crate, *plan->workspace_edit);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_TRUE(after.contains(std::string(c.edited)));
    // Only changed files are written, over their first versions; the rest of the crate is still as
    // it was when it compiled above. The plan is complete by now, so the session is not asked
    // again.
    for (const auto& [path, text] : after)
      crate.tree.write(path, text);
    EXPECT_EQ(compile_errors(*rustc, crate.tree.root()), std::nullopt)
        << after.at(std::string(c.edited));
  }
}

// The cluster the analysis itself reports for two copies of a function is consolidated.
TEST(ConsolidateTest, ClusterOfTheAnalysedReport) {
  // Longer than the helper of the other crates, since here the analysis must find the copies by
  // itself with the session's min_nodes at 30. There are no markers, so the crate's own cluster
  // has no occurrences.
  constexpr std::string_view kBody = "pub fn checksum(data: &[u8]) -> u32 {\n"
                                     "    let mut sum: u32 = 0;\n"
                                     "    for (i, byte) in data.iter().enumerate() {\n"
                                     "        if i % 2 == 0 {\n"
                                     "            sum = sum.wrapping_add(u32::from(*byte) * 31);\n"
                                     "        } else {\n"
                                     "            sum = sum.rotate_left(5) ^ u32::from(*byte);\n"
                                     "        }\n"
                                     "    }\n"
                                     "    sum\n"
                                     "}\n";
  const Crate crate(
      {{"src/lib.rs", "pub mod a;\npub mod b;\n"},
       {"src/a.rs", std::string(kBody)},
       {"src/b.rs", std::string(kBody) + "\npub fn of_b() -> u32 { checksum(b\"b\") }\n"}});
  // Points into the report that the crate holds, which outlives every use here. The wanted cluster
  // is the one that spans both files; if there is none, the pointer stays null and fails the
  // assertion below.
  const report::ReportCluster* found = nullptr;
  for (const auto& cluster : crate.opened->report.clusters)
    if (distinct_file_count(cluster) == 2)
      found = &cluster;
  ASSERT_NE(found, nullptr) << "the analysis found no cluster across the two files";
  // Called directly, because crate.plan() would pass the handmade cluster, which is empty here.
  const auto plan = plan_consolidate(*found, crate.opened->session);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->verdict.reason, std::nullopt) << *plan->verdict.reason;
  EXPECT_EQ(plan->helper_name, "checksum");
  ASSERT_TRUE(plan->workspace_edit.has_value());
  // src/a.rs comes first in the report, so src/b.rs is the one that changes.
  const auto after = apply_workspace_edit(crate, *plan->workspace_edit);
  EXPECT_EQ(after,
            (std::map<std::string, std::string>{
                {"src/b.rs",
                 "pub use crate::a::checksum;\n\npub fn of_b() -> u32 { checksum(b\"b\") }\n"}}));
}

} // namespace
} // namespace kovrix::core::refactor
