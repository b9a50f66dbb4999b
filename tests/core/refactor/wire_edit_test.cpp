/*
 * Checks how edits given as byte offsets become the JSON of a language server workspace edit, and
 * how paths become file URIs. The source text is needed to turn offsets into line and character,
 * so a source that is not UTF-8 yields no edit. The annotation is declared once and its id
 * repeated in the text edits. Edits are compared as compact JSON text, which pins the key order
 * too.
 */
#include "core/refactor/wire_edit.h"

#include "core/base/json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

// A fragment without its outer braces, put after an opening `{` by the rows. The label is spelled
// out, so a change to the constant shows as a failure.
constexpr std::string_view kMergeAnnotations =
    R"("changeAnnotations":{"kovrix.merge":{"label":"Kovrix: merge duplicates into one )"
    R"(parameterised helper","needsConfirmation":false}})";

// The arguments run from start to end, but the JSON keys are in alphabetical order, so `end`
// precedes `start`. `text` is pasted in as it is, so a newline has to be passed already escaped.
std::string edit_json(const char* annotation, const char* text, int start_line, int start_char,
                      int end_line, int end_char) {
  return std::string(R"({"annotationId":")") + annotation + R"(","newText":")" + text +
         R"(","range":{"end":{"character":)" + std::to_string(end_char) + R"(,"line":)" +
         std::to_string(end_line) + R"(},"start":{"character":)" + std::to_string(start_char) +
         R"(,"line":)" + std::to_string(start_line) + "}}}";
}

TEST(WireEditTest, WorkspaceEditShapes) {
  // é (2 bytes), LF, U+1F600 (4 bytes), x
  const std::string_view source = "\xC3\xA9\n\xF0\x9F\x98\x80x";
  struct Case {
    const char* name;
    std::vector<FileEdits> files;
    std::string expected;
  };
  const Case cases[] = {
      {"no files", {}, "{" + std::string(kMergeAnnotations) + R"(,"documentChanges":[]})"},
      {"a file without edits",
       {{"/src/a.rs", {}, "fn a() {}\n"}},
       "{" + std::string(kMergeAnnotations) +
           R"(,"documentChanges":[{"edits":[],"textDocument":{"uri":"file:///src/a.rs",)"
           R"("version":null}}]})"},
      {"an insertion has equal ends",
       {{"/src/a.rs", {{"x", 10, 10}}, "fn a() {}\n"}},
       "{" + std::string(kMergeAnnotations) + R"(,"documentChanges":[{"edits":[)" +
           edit_json("kovrix.merge", "x", 1, 0, 1, 0) +
           R"(],"textDocument":{"uri":"file:///src/a.rs","version":null}}]})"},
      // Written in the order given: unsorted, a mid-character end, an astral character, and
      // offsets past the end.
      {"edits keep their order and offsets become positions",
       {{"/src/b.rs", {{"A", 0, 1}, {"B", 3, 7}, {"C", 99, 200}}, source}},
       "{" + std::string(kMergeAnnotations) + R"(,"documentChanges":[{"edits":[)" +
           edit_json("kovrix.merge", "A", 0, 0, 0, 0) + "," +
           edit_json("kovrix.merge", "B", 1, 0, 1, 2) + "," +
           edit_json("kovrix.merge", "C", 1, 3, 1, 3) +
           R"(],"textDocument":{"uri":"file:///src/b.rs","version":null}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edit = wire_workspace_edit(c.files, kMergeAnnotationId, kMergeAnnotationLabel);
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(json::compact_text(*edit), c.expected);
  }
}

TEST(WireEditTest, FilesKeepTheirOrderUnderTheConsolidationAnnotation) {
  // b.rs stands before a.rs to show that files are not sorted. The first edit is a deletion, the
  // second an insertion.
  const std::vector<FileEdits> files = {{"/w/b.rs", {{"", 0, 3}}, "abc"},
                                        {"/w/a.rs", {{"use x;\n", 0, 0}}, "fn f() {}"}};
  const auto edit =
      wire_workspace_edit(files, kConsolidateAnnotationId, kConsolidateAnnotationLabel);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(json::compact_text(*edit),
            R"({"changeAnnotations":{"kovrix.consolidate":{"label":"Kovrix: consolidate )"
            R"(identical duplicates into one canonical definition","needsConfirmation":false}},)"
            R"("documentChanges":[{"edits":[)" +
                edit_json("kovrix.consolidate", "", 0, 0, 0, 3) +
                R"(],"textDocument":{"uri":"file:///w/b.rs","version":null}},{"edits":[)" +
                edit_json("kovrix.consolidate", "use x;\\n", 0, 0, 0, 0) +
                R"(],"textDocument":{"uri":"file:///w/a.rs","version":null}}]})");
}

TEST(WireEditTest, SourceThatIsNotUtf8GivesNoEdit) {
  const FileEdits good{"/w/a.rs", {{"x", 0, 1}}, "abc"};
  // The edit covers only the valid `a`, so the whole source is checked, not just the replaced
  // part.
  const FileEdits bad{"/w/b.rs", {{"x", 0, 1}}, "a\xFF"};
  EXPECT_TRUE(text_document_edit(good, kMergeAnnotationId).has_value());
  EXPECT_FALSE(text_document_edit(bad, kMergeAnnotationId).has_value());
  // One bad file spoils the whole edit, wherever it stands.
  EXPECT_FALSE(
      wire_workspace_edit(std::vector{good, bad}, kMergeAnnotationId, kMergeAnnotationLabel)
          .has_value());
  EXPECT_FALSE(
      wire_workspace_edit(std::vector{bad, good}, kMergeAnnotationId, kMergeAnnotationLabel)
          .has_value());
}

TEST(WireEditTest, FileUri) {
  struct Case {
    std::string_view path;
    std::string_view uri;
  };
  // A drive letter's colon stays while a later one is escaped: `z:\a:b` ends in `z:/a%3Ab`. Unlike
  // a source, a path with a bad byte is still accepted, with U+FFFD, EF BF BD in UTF-8, in its
  // place.
  const Case cases[] = {
      {"/home/dev/my file.rs", "file:///home/dev/my%20file.rs"},
      {"C:\\src\\lib.rs", "file:///C:/src/lib.rs"},
      {"\\\\?\\C:\\src\\lib.rs", "file:///C:/src/lib.rs"},
      {"\\\\host\\share\\a.rs", "file:///host/share/a.rs"},
      {"/tmp/a:b/\xC3\xA9.rs", "file:///tmp/a%3Ab/%C3%A9.rs"},
      {"", "file:///"},
      {"///", "file:///"},
      {"//?/", "file:///"},
      {"rel/x~_-.rs", "file:///rel/x~_-.rs"},
      {"z:\\a:b", "file:///z:/a%3Ab"},
      {"/x\xFF.rs", "file:///x%EF%BF%BD.rs"},
      {"/a#b?c%d", "file:///a%23b%3Fc%25d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_uri(std::string(c.path)), c.uri);
  }
}

} // namespace
} // namespace kovrix::core::refactor
