#include "lsp/open_documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::lsp {
namespace {

using Json = nlohmann::json;
using core::live::source_digest;

constexpr std::string_view kOpenDocumentUri = "file:///ws/a.py";

Json did_open_params(std::string_view text, int version = 1) {
  return {{"textDocument",
           {{"uri", kOpenDocumentUri},
            {"languageId", "python"},
            {"version", version},
            {"text", text}}}};
}

Json ranged_content_change(int start_line, int start_character, int end_line, int end_character,
                           std::string_view text) {
  return {{"range",
           {{"start", {{"line", start_line}, {"character", start_character}}},
            {"end", {{"line", end_line}, {"character", end_character}}}}},
          {"text", text}};
}

Json did_change_params(std::vector<Json> changes, int version) {
  return {{"textDocument", {{"uri", kOpenDocumentUri}, {"version", version}}},
          {"contentChanges", changes}};
}

// The editor's text is rebuilt byte for byte from incremental changes: positions count UTF-16
// units on the text as it stands after the changes before, line breaks may be CRLF.
TEST(OpenDocumentsTest, IncrementalChangesRebuildTheEditorsTextExactly) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Json> changes;
    std::string expected;
  } cases[] = {
      {"insertion",
       "a = 1\nb = 2\n",
       {ranged_content_change(1, 0, 1, 0, "c = 3\n")},
       "a = 1\nc = 3\nb = 2\n"},
      {"replacement across a CRLF line break",
       "a = 1\r\nb = 2\r\n",
       {ranged_content_change(0, 5, 1, 1, " + x\r\nc")},
       "a = 1 + x\r\nc = 2\r\n"},
      {"after a character of two UTF-16 units",
       "s = '\xF0\x9F\x98\x80'\n",
       {ranged_content_change(0, 7, 0, 7, "!")},
       "s = '\xF0\x9F\x98\x80!'\n"},
      {"changes in order, each on the text before it",
       "x\n",
       {ranged_content_change(0, 0, 0, 0, "ab"), ranged_content_change(0, 1, 0, 2, "")},
       "ax\n"},
      {"a whole new text", "old\n", {{{"text", "new\r\n"}}}, "new\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDocuments documents;
    documents.open(did_open_params(c.text));
    documents.change(did_change_params(c.changes, 5));
    const auto held = documents.find("/ws/a.py");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->version, 5);
    EXPECT_EQ(held->digest, source_digest(c.expected));
    EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", source_digest(c.expected)));
    EXPECT_FALSE(buffer_fits(documents, "/ws/a.py", source_digest(c.text)));
  }
}

// A buffer fits an edit only when its text is known to be the edit's; one the server cannot
// vouch for never does, and a closed one is the file again.
TEST(OpenDocumentsTest, ABufferOfUnknownTextFitsNothingAndAClosedOneIsTheFile) {
  const auto bytes = source_digest("x = 1\n");
  OpenDocuments documents;
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", bytes)) << "not open: the file is applied to";
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", std::nullopt));

  documents.open(did_open_params("x = 1\n"));
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", bytes));
  EXPECT_FALSE(buffer_fits(documents, "/ws/a.py", std::nullopt)) << "analysed bytes unknown";
  EXPECT_TRUE(buffer_fits(documents, "/ws/b.py", std::nullopt)) << "another file, not open";

  // A change whose range does not read: the text is lost, the document still open.
  documents.change(did_change_params({{{"range", "nowhere"}, {"text", "y"}}}, 2));
  EXPECT_FALSE(buffer_fits(documents, "/ws/a.py", bytes));
  ASSERT_TRUE(documents.find("/ws/a.py").has_value());
  EXPECT_EQ(documents.find("/ws/a.py")->version, 2);
  // A ranged change does not bring it back; a whole new text does.
  documents.change(did_change_params({ranged_content_change(0, 0, 0, 0, "x")}, 3));
  EXPECT_FALSE(buffer_fits(documents, "/ws/a.py", bytes));
  documents.change(did_change_params({{{"text", "x = 1\n"}}}, 4));
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", bytes));

  documents.close(Json{{"textDocument", {{"uri", kOpenDocumentUri}}}});
  EXPECT_FALSE(documents.find("/ws/a.py").has_value());
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", bytes));

  // A change to a document whose opening was never heard: open, text unknown.
  documents.change(did_change_params({ranged_content_change(0, 0, 0, 0, "z")}, 7));
  EXPECT_FALSE(buffer_fits(documents, "/ws/a.py", bytes));
  // Opened again, it is known again.
  documents.open(did_open_params("x = 1\n", 8));
  EXPECT_TRUE(buffer_fits(documents, "/ws/a.py", bytes));
}

// Params the editor should not send still leave the documents as the protocol's reading of them
// says: a member that does not read is unknown, not a reason to drop the notification, and a
// change that does not read loses the text rather than guessing at it.
TEST(OpenDocumentsTest, ParamsThatDoNotReadLeaveWhatCanBeVouchedFor) {
  const Json well_opened = did_open_params("x = 1\n");
  const struct {
    const char* name;
    Json opened;
    std::optional<Json> changed;
    bool open;
    std::optional<std::int64_t> version;
    std::optional<std::string> text; // none: the text is not known
  } cases[] = {
      {"an opening without a text document", Json{{"uri", kOpenDocumentUri}}, {}, false, {}, {}},
      {"an opening of a URI that names no file",
       {{"textDocument", {{"uri", "untitled:Untitled-1"}, {"version", 1}, {"text", "x"}}}},
       {},
       false,
       {},
       {}},
      {"an opening whose version is a string",
       {{"textDocument", {{"uri", kOpenDocumentUri}, {"version", "3"}, {"text", "x = 1\n"}}}},
       {},
       true,
       {},
       "x = 1\n"},
      {"an opening whose text is a number",
       {{"textDocument", {{"uri", kOpenDocumentUri}, {"version", 2}, {"text", 5}}}},
       {},
       true,
       2,
       {}},
      {"a change without content changes",
       well_opened,
       Json{{"textDocument", {{"uri", kOpenDocumentUri}, {"version", 2}}}},
       true,
       2,
       {}},
      {"a change with no changes in its list", well_opened, did_change_params({}, 2), true, 2,
       "x = 1\n"},
      {"a whole text that is not a string",
       well_opened,
       did_change_params({{{"text", 5}}}, 2),
       true,
       2,
       {}},
      {"a null range",
       well_opened,
       did_change_params({{{"range", nullptr}, {"text", "y = 2\n"}}}, 2),
       true,
       2,
       {}},
      {"a change that is no object, then a whole text", well_opened,
       did_change_params({"y", {{"text", "y = 2\n"}}}, 2), true, 2, "y = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDocuments documents;
    documents.open(c.opened);
    if (c.changed)
      documents.change(*c.changed);
    const auto held = documents.find("/ws/a.py");
    ASSERT_EQ(held.has_value(), c.open);
    if (!held)
      continue;
    EXPECT_EQ(held->version, c.version);
    EXPECT_EQ(held->digest, c.text ? std::optional(source_digest(*c.text)) : std::nullopt);
  }
}

} // namespace
} // namespace kovrix::lsp
