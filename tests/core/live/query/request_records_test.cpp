/*
 * Checks how JSON request parameters become typed records and what error text a bad value
 * produces. Each record can arrive as an object with named fields or as an array with the fields
 * in order, and both forms go through the same decoder. The first test is a table of inputs and
 * exact error texts, with an empty text meaning success. The second reads the decoded values back,
 * including absent optionals and the two alternatives of a similarity request's input.
 */
#include "core/live/query/request_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace kovrix::core::live {
namespace {

using Json = nlohmann::json;

/// The error text of one decoder, or "" when the value decoded.
using Check = std::function<std::string(const Json&)>;

// The decoders return different record types, and this reduces them to a plain string so that they
// can share one table. An empty string stands for success, so an error with no text would pass as
// one.
template <typename T>
std::string error_of(const Decoded<T>& decoded) {
  return decoded ? std::string() : decoded.error();
}

// These wrappers hide each decoder's record type behind one signature. They live at namespace
// scope, so the references stored in the table's rows stay valid.
const Check kPath = [](const Json& v) { return error_of(decode_path_params(v)); };
const Check kRange = [](const Json& v) { return error_of(decode_range_params(v)); };
const Check kClusterId = [](const Json& v) { return error_of(decode_cluster_id_params(v)); };
const Check kDelta = [](const Json& v) { return error_of(decode_report_delta_params(v)); };
const Check kSetModel = [](const Json& v) { return error_of(decode_set_model_params(v)); };
const Check kUri = [](const Json& v) { return error_of(decode_virtual_document_params(v)); };
const Check kSimilar = [](const Json& v) { return error_of(read_find_similar_request(v)); };

// Object keys are visited in byte order, so with "path" and "end_byte" both wrong, the error is
// about "end_byte". A wrong value is reported before a missing field, and missing fields are
// reported in the order of the record: with just "start_byte" given, "path" is named.
TEST(RequestRecordsTest, DecodersAcceptBothFormsAndRefuseWithExactTexts) {
  // Array elements are checked before the length, so [5] for a range complains about the 5, not
  // about the two missing elements. An optional field may be left out of an object, but its place
  // in an array must be filled, if need be with null: ["ollama","m"] is refused as having length 2
  // of 3.
  const struct {
    const char* name;
    const Check& check;
    // In the array form of a similarity input the first element is the tag and is not counted:
    // ["open_range","a.py",10] has length 2 where 3 are needed, and ["snippet","x","go","more"]
    // has length 3 where 2 are.
    const char* params; // JSON text, read the way the wire is read
    // Numbers are quoted as the parser stored them. 18446744073709551616 is one more than a 64-bit
    // unsigned integer can hold, so it is parsed as a floating point value and the error shows it
    // rounded, ending in 552000.0.
    const char* error;  // "" when the record decodes
  } cases[] = {
      {"path: unknown keys skipped", kPath, R"({"path":"a.py","extra":{"x":[1]}})", ""},
      {"path: array form", kPath, R"(["a.py"])", ""},
      {"path: a number", kPath, "5", "invalid type: integer `5`, expected struct PathParams"},
      {"path: null", kPath, "null", "invalid type: unit value, expected struct PathParams"},
      {"path: a string, quoted with escapes", kPath, R"("a\"b\n")",
       R"(invalid type: string "a\"b\n", expected struct PathParams)"},
      {"path: empty array", kPath, "[]",
       "invalid length 0, expected struct PathParams with 1 element"},
      {"path: array too long", kPath, R"(["a.py","b.py"])",
       "invalid length 2, expected fewer elements in array"},
      {"path: key case matters", kPath, R"({"Path":"a.py"})", "missing field `path`"},
      {"path: not a string", kPath, R"({"path":3})",
       "invalid type: integer `3`, expected path string"},
      {"range: negative start", kRange, R"({"path":"a","start_byte":-1,"end_byte":2})",
       "invalid value: integer `-1`, expected usize"},
      {"range: minus zero is a float", kRange, R"({"path":"a","start_byte":-0,"end_byte":2})",
       "invalid type: floating point `-0.0`, expected usize"},
      {"range: fraction", kRange, R"({"path":"a","start_byte":1.5,"end_byte":2})",
       "invalid type: floating point `1.5`, expected usize"},
      {"range: beyond u64", kRange,
       R"({"path":"a","start_byte":18446744073709551616,"end_byte":2})",
       "invalid type: floating point `18446744073709552000.0`, expected usize"},
      {"range: keys visited in byte order", kRange, R"({"path":5,"end_byte":"x"})",
       R"(invalid type: string "x", expected usize)"},
      {"range: wrong value before missing key", kRange, R"({"start_byte":true})",
       "invalid type: boolean `true`, expected usize"},
      {"range: first missing in field order", kRange, R"({"start_byte":1})",
       "missing field `path`"},
      {"range: short array", kRange, R"(["a",1])",
       "invalid length 2, expected struct RangeParams with 3 elements"},
      {"range: elements read before the length", kRange, "[5]",
       "invalid type: integer `5`, expected path string"},
      {"cluster id: a number", kClusterId, R"({"id":12})",
       "invalid type: integer `12`, expected a string"},
      {"delta: empty object", kDelta, "{}", ""},
      {"delta: array holding null", kDelta, "[null]", ""},
      {"delta: empty array", kDelta, "[]",
       "invalid length 0, expected struct ReportDeltaParams with 1 element"},
      {"delta: a float", kDelta, R"({"since_generation":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"delta: negative", kDelta, R"({"since_generation":-3})",
       "invalid value: integer `-3`, expected u64"},
      {"set model: no endpoint", kSetModel, R"({"provider_id":"ollama","model_id":"m"})", ""},
      {"set model: endpoint a number", kSetModel,
       R"({"provider_id":"ollama","model_id":"m","endpoint":3})",
       "invalid type: integer `3`, expected a string"},
      {"set model: optional element still needed", kSetModel, R"(["ollama","m"])",
       "invalid length 2, expected struct SetModelParams with 3 elements"},
      {"uri: a list", kUri, "[[]]", "invalid type: sequence, expected a string"},
      {"uri: an object for the params", kUri, R"({"uri":{}})",
       "invalid type: map, expected a string"},
      {"similar: camel-case limit ignored", kSimilar,
       R"({"input":{"kind":"snippet","snippet":"x","language":"go"},"maxResults":3})", ""},
      {"similar: input in array form", kSimilar, R"({"input":["open_range","a.py",10,20]})", ""},
      {"similar: whole request in array form", kSimilar,
       R"([{"kind":"snippet","snippet":"x","language":"go"},null])", ""},
      {"similar: tag not a string", kSimilar, R"({"input":{"kind":0}})",
       "invalid type: integer `0`, expected variant identifier"},
      {"similar: no tag", kSimilar, R"({"input":{"path":"a.py"}})", "missing field `kind`"},
      {"similar: empty input array", kSimilar, R"({"input":[]})", "missing field `kind`"},
      {"similar: unknown tag", kSimilar, R"({"input":{"kind":"range"}})",
       "unknown variant `range`, expected `open_range` or `snippet`"},
      {"similar: variant field missing", kSimilar, R"({"input":{"kind":"snippet","snippet":"x"}})",
       "missing field `language`"},
      {"similar: variant field of the wrong type", kSimilar,
       R"({"input":{"kind":"open_range","path":"a","start_byte":"0","end_byte":1}})",
       R"(invalid type: string "0", expected usize)"},
      {"similar: no input", kSimilar, R"({"max_results":3})", "missing field `input`"},
      {"similar: input a number", kSimilar, R"({"input":7})",
       "invalid type: integer `7`, expected internally tagged enum FindSimilarInput"},
      {"similar: short variant array", kSimilar, R"({"input":["open_range","a.py",10]})",
       "invalid length 2, expected struct variant FindSimilarInput::OpenRange with 3 elements"},
      {"similar: long variant array", kSimilar, R"({"input":["snippet","x","go","more"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"similar: short request array", kSimilar, R"([["snippet","x","go"]])",
       "invalid length 1, expected struct FindSimilarRequest with 2 elements"},
      {"similar: long request array", kSimilar, R"([["snippet","x","go"],null,1])",
       "invalid length 3, expected fewer elements in array"},
      {"similar: negative limit", kSimilar, R"({"input":["snippet","x","go"],"max_results":-2})",
       "invalid value: integer `-2`, expected usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::parse throws on malformed text, so a slip in a row's JSON shows up as an exception and
    // not as a wrong error text.
    EXPECT_EQ(c.check(Json::parse(c.params)), c.error);
  }
}

TEST(RequestRecordsTest, DecodedRecordsCarryTheirValues) {
  // The array form assigns by position: path, then start, then end.
  const auto range = decode_range_params(Json::parse(R"(["src/a.py",7,3])"));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->path, "src/a.py");
  EXPECT_EQ(range->start_byte, 7U);
  EXPECT_EQ(range->end_byte, 3U); // an inverted range is the live service's to judge

  const auto delta = decode_report_delta_params(Json::parse(R"({"since_generation":4})"));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->since_generation, 4U);
  // An explicit null decodes to an absent value, so a caller using the array form can still ask
  // without a generation.
  EXPECT_EQ(decode_report_delta_params(Json::parse("[null]"))->since_generation, std::nullopt);

  // The null holds the endpoint's place, as the array form requires all three elements, and
  // decodes to no endpoint.
  const auto model = decode_set_model_params(Json::parse(R"(["ollama","nomic",null])"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->provider_id, "ollama");
  EXPECT_EQ(model->model_id, "nomic");
  EXPECT_EQ(model->endpoint, std::nullopt);
  // The same field given by name in the object form must carry its text through unchanged.
  EXPECT_EQ(decode_set_model_params(
                Json::parse(R"({"provider_id":"o","model_id":"m","endpoint":"http://h:1"})"))
                ->endpoint,
            "http://h:1");

  const auto range_request =
      read_find_similar_request(Json::parse(R"({"input":["open_range","a.py",10,20]})"));
  ASSERT_TRUE(range_request);
  // get_if returns null when the variant holds the other alternative, so the assertion after it
  // both checks the tag's choice and guards the reads that follow.
  const auto* open = std::get_if<OpenRangeInput>(&range_request->input);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->path, "a.py");
  EXPECT_EQ(open->start_byte, 10U);
  EXPECT_EQ(open->end_byte, 20U);
  // A limit that was not sent stays absent and is not turned into 0, which a search would take as
  // "return nothing".
  EXPECT_EQ(range_request->max_results, std::nullopt);

  // The tag is written last here on purpose of order: nlohmann::json keeps object keys sorted, so
  // the position of "kind" in the text has no effect on which alternative is chosen.
  const auto snippet_request = read_find_similar_request(Json::parse(
      R"({"input":{"language":"python","snippet":"x = 1","kind":"snippet"},"max_results":2})"));
  ASSERT_TRUE(snippet_request);
  const auto* snippet = std::get_if<SnippetInput>(&snippet_request->input);
  ASSERT_NE(snippet, nullptr);
  EXPECT_EQ(snippet->snippet, "x = 1");
  EXPECT_EQ(snippet->language, "python");
  // The limit belongs to the request and not to the input, so it is read from the outer object,
  // next to "input".
  EXPECT_EQ(snippet_request->max_results, 2U);
}

} // namespace
} // namespace kovrix::core::live
