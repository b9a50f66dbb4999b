// The editor protocol's shapes: what the server writes and how it reads the standard params.
#include "lsp/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kovrix::lsp {
namespace {

// Optional members that are not set are left out of the JSON altogether, not written as null, so
// the first comparison expects the URI alone.
TEST(ProtocolTest, ShowDocumentParamsCarryOnlyWhatIsSet) {
  ShowDocumentParams params;
  params.uri = "kovrix://report";
  EXPECT_EQ(request_show_document(params), (nlohmann::json{{"uri", "kovrix://report"}}));
  // Set to false, the member must still be written: what counts is whether it holds a value, not
  // whether that value is true.
  params.external = false;
  params.take_focus = true;
  params.selection = PositionRange{{1, 2}, {3, 4}};
  EXPECT_EQ(request_show_document(params),
            (nlohmann::json{{"uri", "kovrix://report"},
                            {"external", false},
                            {"takeFocus", true},
                            {"selection",
                             {{"start", {{"line", 1}, {"character", 2}}},
                              {"end", {{"line", 3}, {"character", 4}}}}}}));
}

// Five events give three paths: the `untitled:` URI and the event without a URI fall out without
// spoiling the rest. The event type plays no part, so the deleted file stays and b.py, reported
// twice, comes out twice.
TEST(ProtocolTest, EventPathsKeepOrderAndDuplicatesAndDropTheUnconvertible) {
  const auto changes = nlohmann::json::parse(R"([
    {"uri":"file:///b.py","type":2},
    {"uri":"untitled:x","type":1},
    {"uri":"file:///a.py","type":3},
    {"type":1},
    {"uri":"file:///b.py","type":1}
  ])");
  const auto paths =
      event_paths(decode_did_change_watched_files_params(nlohmann::json{{"changes", changes}}));
  // Stops on a wrong count, because the lines below index the vector unchecked.
  ASSERT_EQ(paths.size(), 3U);
  EXPECT_EQ(paths[0], "/b.py");
  EXPECT_EQ(paths[1], "/a.py");
  EXPECT_EQ(paths[2], "/b.py");
}

// The decoder takes any string as URI, `untitled:x` included. Whether it names a local file is
// decided later, when document_path turns it into a path.
TEST(ProtocolTest, DocumentUriReadsOnlyAStringUnderTextDocument) {
  const struct {
    const char* params;
    std::optional<std::string> uri;
  } cases[] = {
      {R"({"textDocument":{"uri":"file:///a.py"},"range":{}})", "file:///a.py"},
      {R"({"textDocument":{"uri":"untitled:x"}})", "untitled:x"},
      {R"({"textDocument":{"uri":7}})", std::nullopt},
      {R"({"textDocument":"file:///a.py"})", std::nullopt},
      {R"({"uri":"file:///a.py"})", std::nullopt},
      {R"(["file:///a.py"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto decoded = decode_text_document_params(nlohmann::json::parse(c.params));
    // Wrapped in an optional so that a refused decode and an expected nullopt compare equal,
    // without dereferencing an empty result.
    EXPECT_EQ(decoded ? std::optional(decoded->uri) : std::nullopt, c.uri);
  }
  EXPECT_FALSE(decode_text_document_params(std::nullopt).has_value());
  // The path follows the URI: none for a URI that names no local file.
  EXPECT_EQ(document_path(nlohmann::json::parse(R"({"textDocument":{"uri":"untitled:x"}})")),
            std::nullopt);
}

// The params the server reads by hand-written shape checks: what decodes, and what is refused.
TEST(ProtocolTest, StandardParamsDecodeOnlyTheirShape) {
  // The decoders take optional params, since a message may come without any, so the parsed text is
  // wrapped here.
  const auto parse = [](const char* text) { return std::optional(nlohmann::json::parse(text)); };
  // 4294967295 is the largest unsigned 32-bit number and must come through unchanged. The
  // `context` member is not needed for the decode and does not disturb it.
  const auto action =
      decode_code_action_params(parse(R"({"textDocument":{"uri":"file:///a.rs"},)"
                                      R"("range":{"start":{"line":1,"character":2},)"
                                      R"("end":{"line":3,"character":4294967295}},"context":{}})"));
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(action->uri, "file:///a.rs");
  EXPECT_EQ(action->range, (PositionRange{{1, 2}, {3, 4294967295U}}));
  for (const char* refused : {
           R"({"textDocument":{"uri":"file:///a.rs"}})",
           R"({"textDocument":{"uri":"file:///a.rs"},"range":{"start":{"line":1,"character":2}}})",
           R"({"textDocument":{"uri":"file:///a.rs"},"range":{"start":{"line":1,"character":2},)"
           R"("end":{"line":-1,"character":0}}})",
           R"({"textDocument":{"uri":"file:///a.rs"},"range":{"start":{"line":1,"character":2},)"
           R"("end":{"line":4294967296,"character":0}}})",
       }) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(decode_code_action_params(parse(refused)).has_value());
  }

  // Missing arguments decode to an empty array, not to null, so a caller can treat both forms of
  // the command alike.
  const auto command = decode_execute_command_params(parse(R"({"command":"kovrix.x"})"));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->command, "kovrix.x");
  EXPECT_EQ(command->arguments, nlohmann::json::array());
  const auto with_arguments =
      decode_execute_command_params(parse(R"({"command":"kovrix.x","arguments":["a",1]})"));
  ASSERT_TRUE(with_arguments.has_value());
  EXPECT_EQ(with_arguments->arguments, nlohmann::json::parse(R"(["a",1])"));
  EXPECT_FALSE(decode_execute_command_params(parse(R"({"command":7})")).has_value());
  // Arguments that are present but no array refuse the whole command; they are not replaced by the
  // empty array that stands for missing ones.
  EXPECT_FALSE(
      decode_execute_command_params(parse(R"({"command":"kovrix.x","arguments":{}})")).has_value());

  // Unlike the decoders above, this one returns its struct directly. Params it cannot use, even an
  // array in place of the object, only leave the process id unset, so a bad id does not refuse the
  // initialize request.
  EXPECT_EQ(decode_initialize_params(parse(R"({"processId":4242})")).process_id, 4242U);
  for (const char* unnamed :
       {R"({"processId":null})", R"({"processId":-1})", R"({"processId":4294967296})", R"([])"}) {
    SCOPED_TRACE(unnamed);
    EXPECT_FALSE(decode_initialize_params(parse(unnamed)).process_id.has_value());
  }
}

} // namespace
} // namespace kovrix::lsp
