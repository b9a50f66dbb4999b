// Refactoring edits against an editor's unsaved buffers: the real server, driven as an editor
// drives it (didOpen with the text, incremental didChange, didClose), must never hand out an
// edit computed for text other than what the buffer holds, and must version the edits an editor
// may hold so that it refuses them once the buffer moves on.
#include "core/refactor/positions.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kArchiveTwice =
    "import json\n\n\n"
    "def archive(record, path):\n"
    "    text = json.dumps(record, indent=2, sort_keys=True)\n"
    "    with open(path, \"w\") as handle:\n"
    "        handle.write(text)\n"
    "        handle.write(\"\\n\")\n"
    "        handle.flush()\n"
    "    return path\n\n\n"
    "def mirror(record, path):\n"
    "    text = json.dumps(record, indent=2, sort_keys=True)\n"
    "    with open(path, \"w\") as handle:\n"
    "        handle.write(text)\n"
    "        handle.write(\"\\n\")\n"
    "        handle.flush()\n";

// Three lines typed above the copies: every later line moves down.
constexpr std::string_view kTyped = "def ready():\n    return True\n\n\n";

constexpr std::string_view kRustDigestFn =
    "pub fn digest(data: &[u8], seed: u32) -> u32 {\n"
    "    let mut acc = seed;\n"
    "    for byte in data {\n"
    "        acc = acc.wrapping_mul(33).wrapping_add(u32::from(*byte));\n"
    "        acc ^= acc >> 5;\n"
    "    }\n"
    "    acc\n"
    "}\n";

Json buffer_position(std::string_view text, std::uint64_t offset) {
  const auto p = core::refactor::byte_offset_to_position(text, offset);
  return {{"line", p.line}, {"character", p.character}};
}

/// Python's verdict on `source`: empty when it compiles, else its messages.
std::string python_compile_errors(const std::filesystem::path& python, std::string_view source) {
  const FixtureTree dir;
  const auto file = dir.write("edited.py", source);
  const auto log = dir / "log.txt";
  const std::string command = "'" + python.string() + "' -m py_compile '" + file.string() +
                              "' > '" + log.string() + "' 2>&1";
  if (std::system(command.c_str()) == 0)
    return {};
  const std::string errors = testing::read_bytes(log);
  return errors.empty() ? std::string("py_compile failed without a message") : errors;
}

/// An editor on a workspace, with or without versioned document changes in its capabilities.
class BufferEditor {
public:
  /// The server serves `ws`; the editor names its files under `uri_base` (the workspace root
  /// when empty).
  BufferEditor(const FixtureTree& ws, bool document_changes, std::filesystem::path uri_base = {})
      : base_(uri_base.empty() ? ws.root() : std::move(uri_base)),
        client_(ws.root(), {ws.root().string()}) {
    Json params = LspClient::initialize_params();
    if (document_changes)
      params["capabilities"] = {{"workspace", {{"workspaceEdit", {{"documentChanges", true}}}}}};
    client_.request(1, "initialize", params);
    EXPECT_TRUE(client_.answer(1, 60s).value().contains("result"));
    client_.notify("initialized", Json::object());
  }

  ~BufferEditor() {
    client_.close_input();
    EXPECT_EQ(client_.wait(10s), 0);
  }

  std::string uri(std::string_view relative) const {
    return "file://" + (base_ / relative).string();
  }

  void open(std::string_view relative, int version, std::string_view text) {
    client_.notify("textDocument/didOpen", {{"textDocument",
                                             {{"uri", uri(relative)},
                                              {"languageId", "python"},
                                              {"version", version},
                                              {"text", text}}}});
  }

  /// Replaces [start, end) of `text` (the buffer as it stands) with `inserted`, as one
  /// incremental change; returns the new buffer.
  std::string change(std::string_view relative, int version, const std::string& text,
                     std::uint64_t start, std::uint64_t end, std::string_view inserted) {
    client_.notify("textDocument/didChange",
                   {{"textDocument", {{"uri", uri(relative)}, {"version", version}}},
                    {"contentChanges", Json::array({{{"range",
                                                      {{"start", buffer_position(text, start)},
                                                       {"end", buffer_position(text, end)}}},
                                                     {"text", inserted}}})}});
    std::string changed = text;
    changed.replace(start, end - start, inserted);
    return changed;
  }

  void close(std::string_view relative) {
    client_.notify("textDocument/didClose", {{"textDocument", {{"uri", uri(relative)}}}});
  }

  /// The actions for [start, end) of `text` (the buffer the editor shows); a cursor when `end`
  /// is left out.
  Json actions(std::string_view relative, std::string_view text, std::uint64_t start,
               std::optional<std::uint64_t> end = std::nullopt) {
    const int id = next_id_++;
    client_.request(id, "textDocument/codeAction",
                    {{"textDocument", {{"uri", uri(relative)}}},
                     {"range",
                      {{"start", buffer_position(text, start)},
                       {"end", buffer_position(text, end.value_or(start))}}},
                     {"context", {{"diagnostics", Json::array()}}}});
    const auto answer = client_.answer(id).value();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json());
  }

  /// `actions` asked again until the answer is a list (the analysis of a save has to come
  /// first); null when none came before the deadline.
  Json actions_once_analysed(std::string_view relative, std::string_view text,
                             std::uint64_t offset) {
    const auto deadline = testing::deadline_in(30s);
    Json list = actions(relative, text, offset);
    while (list.is_null() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      list = actions(relative, text, offset);
    }
    return list;
  }

  Json resolve(const Json& action) {
    const int id = next_id_++;
    client_.request(id, "codeAction/resolve", action);
    const auto answer = client_.answer(id).value();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json());
  }

  LspClient& client() { return client_; }

private:
  std::filesystem::path base_;
  LspClient client_;
  int next_id_ = 2;
};

/// The text edits of the extract action `action` for `document_uri`, with the version its edit
/// names (none for the unversioned form).
struct BufferExtractEdits {
  Json edits;
  std::optional<Json> version;
};

BufferExtractEdits buffer_extract_edits(const Json& action, const std::string& document_uri) {
  const Json& edit = action.at("edit");
  if (edit.contains("changes")) {
    EXPECT_EQ(edit.size(), 1u) << edit.dump();
    return {edit["changes"].at(document_uri), std::nullopt};
  }
  EXPECT_EQ(edit["documentChanges"].size(), 1u) << edit.dump();
  const Json& change = edit["documentChanges"].at(0);
  EXPECT_EQ(change["textDocument"]["uri"], document_uri);
  return {change["edits"], change["textDocument"]["version"]};
}

std::size_t count_in_buffer(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The whole route of an editor with unsaved text: offered on clean text; nothing once three lines
// are typed above the copies; the action listed before that names the old version; after the save
// the action comes back, names the new version and its edit compiles; a closed buffer is the
// file again. Both kinds of editor: with versioned document changes and without.
TEST(UnsavedEditsTest, AnExtractIsOfferedOnlyForTheTextTheBufferHolds) {
  const auto python = core::refactor::testing::program_on_path("python3");
  for (const bool versioned : {true, false}) {
    SCOPED_TRACE(versioned ? "versioned document changes" : "changes by URI");
    FixtureTree ws;
    ws.write("archive.py", kArchiveTwice);
    BufferEditor editor(ws, versioned);
    const std::string uri = editor.uri("archive.py");
    std::string buffer(kArchiveTwice);
    editor.open("archive.py", 1, buffer);

    const auto cursor = [&] { return buffer.rfind("with open") + 1; };
    const Json listed = editor.actions("archive.py", buffer, cursor());
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["title"], "Extract identical code to shared method");
    const auto early = buffer_extract_edits(listed[0], uri);
    if (versioned) {
      EXPECT_EQ(early.version, Json(1));
    } else {
      EXPECT_FALSE(early.version.has_value());
    }
    const std::string extracted = testing::apply_text_edits(buffer, early.edits);
    EXPECT_EQ(count_in_buffer(extracted, "with open(path, \"w\") as handle:"), 1u) << extracted;
    if (python) {
      EXPECT_EQ(python_compile_errors(*python, extracted), "") << extracted;
    }

    // Typed, not saved: the disk still holds the analysed bytes, the buffer does not.
    const auto above = buffer.find("def archive");
    buffer = editor.change("archive.py", 2, buffer, above, above, kTyped);
    // Neither at the copy nor over the whole buffer, whichever text its positions are read on.
    EXPECT_TRUE(editor.actions("archive.py", buffer, cursor()).is_null());
    EXPECT_TRUE(editor.actions("archive.py", buffer, 0, buffer.size()).is_null());
    // The edit listed before would break the buffer; a versioned one names the version it was
    // made for, which the buffer has left, so an editor refuses it.
    if (python) {
      EXPECT_NE(python_compile_errors(*python, testing::apply_text_edits(buffer, early.edits)), "");
    }
    if (versioned) {
      EXPECT_NE(early.version, Json(2));
    }

    // Saved: the analysis catches up and the action returns, made for the saved text.
    testing::rewrite_later(ws / "archive.py", buffer);
    const Json after_save = editor.actions_once_analysed("archive.py", buffer, cursor());
    ASSERT_EQ(after_save.size(), 1u) << after_save.dump();
    const auto saved = buffer_extract_edits(after_save[0], uri);
    if (versioned) {
      EXPECT_EQ(saved.version, Json(2));
    }
    const std::string applied = testing::apply_text_edits(buffer, saved.edits);
    EXPECT_EQ(count_in_buffer(applied, "with open(path, \"w\") as handle:"), 1u) << applied;
    EXPECT_EQ(count_in_buffer(applied, "def ready():"), 1u) << applied;
    if (python) {
      EXPECT_EQ(python_compile_errors(*python, applied), "") << applied;
    }

    // Unsaved again, then closed without saving: the buffer is gone, the file is what counts.
    const std::string dirty = editor.change("archive.py", 3, buffer, 0, 0, "# draft\n");
    EXPECT_TRUE(editor.actions("archive.py", dirty, 0, dirty.size()).is_null());
    editor.close("archive.py");
    const Json closed = editor.actions("archive.py", buffer, cursor());
    ASSERT_EQ(closed.size(), 1u) << closed.dump();
    if (versioned) {
      EXPECT_EQ(buffer_extract_edits(closed[0], uri).version, Json());
    }
  }
}

// A consolidation edits several files: it is listed and resolved only while every open buffer it
// touches holds the analysed text; its edit then names each open document's version (an unopened
// one none); with one of them unsaved, the resolve is disabled with a reason that says to save.
TEST(UnsavedEditsTest, AConsolidationFitsEveryBufferItEditsOrIsDisabled) {
  // The editor may reach the workspace through a link: its buffers are the same files.
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "files named through a link to the root" : "files named as served");
    FixtureTree ws;
    ws.write("src/lib.rs", "pub mod a;\npub mod b;\n");
    ws.write("src/a.rs", kRustDigestFn);
    const std::string b_text =
        std::string(kRustDigestFn) + "\npub fn tag() -> u32 {\n    digest(b\"b\", 1)\n}\n";
    ws.write("src/b.rs", b_text);
    const FixtureTree elsewhere;
    const auto link = elsewhere / "linked";
    std::filesystem::create_directory_symlink(ws.root(), link);
    BufferEditor editor(ws, /*document_changes=*/true,
                        through_link ? link : std::filesystem::path());
    editor.open("src/a.rs", 4, kRustDigestFn);
    editor.open("src/b.rs", 9, b_text);

    const Json listed = editor.actions("src/b.rs", b_text, 20);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["title"], "Consolidate identical duplicates into one canonical definition");
    const Json resolved = editor.resolve(listed[0]);
    ASSERT_TRUE(resolved.contains("edit")) << resolved.dump();
    EXPECT_FALSE(resolved.contains("disabled")) << resolved.dump();
    std::map<std::string, Json> versions;
    for (const auto& change : resolved["edit"]["documentChanges"])
      versions[change["textDocument"]["uri"]] = change["textDocument"]["version"];
    for (const auto& [uri, version] : versions) {
      SCOPED_TRACE(uri);
      if (uri.ends_with("/src/a.rs"))
        EXPECT_EQ(version, Json(4));
      else if (uri.ends_with("/src/b.rs"))
        EXPECT_EQ(version, Json(9));
      else
        EXPECT_EQ(version, Json()); // a file the editor has not open
    }
    ASSERT_FALSE(versions.empty());

    // b.rs typed in and not saved: a.rs is clean, but the edit would touch b.rs too.
    editor.change("src/b.rs", 10, b_text, 0, 0, "// note\n");
    EXPECT_TRUE(editor.actions("src/a.rs", kRustDigestFn, 0, kRustDigestFn.size()).is_null());
    editor.client().skipped.clear();
    const Json refused = editor.resolve(listed[0]);
    EXPECT_FALSE(refused.contains("edit")) << refused.dump();
    ASSERT_TRUE(refused.contains("disabled")) << refused.dump();
    const std::string reason = refused["disabled"]["reason"];
    EXPECT_TRUE(reason.starts_with("src/b.rs has unsaved changes")) << reason;
    EXPECT_NE(reason.find("Save it"), std::string::npos) << reason;
    bool shown = false;
    for (const auto& message : editor.client().skipped)
      shown = shown ||
              (testing::is_method(message, "window/showMessage") &&
               message["params"]["message"].get<std::string>().find(reason) != std::string::npos);
    EXPECT_TRUE(shown);
  }
}

} // namespace
} // namespace kovrix::lsp
