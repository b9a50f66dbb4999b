/*
 * Feeds JSON parameter objects to the query readers once per route and checks that both routes
 * give the same typed query or the same refusal. The first test covers accepted shapes of the
 * path, range, cluster id, set-model and find-similar queries; the second varies the model
 * endpoint alone. A reader returns either a query or an error, so the tests assert which one it
 * holds before they look inside.
 */
#include "core/live/query/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace kovrix::core::live {
namespace {

using Json = nlohmann::json;

// Both tests loop over this list, so a route left out of it goes untested here.
constexpr RequestRoute kRoutes[] = {RequestRoute::Editor, RequestRoute::SideChannel};

const char* route_name(RequestRoute route) {
  return route == RequestRoute::Editor ? "editor" : "side channel";
}

// The same object of params makes the same query on both routes, every field in its place.
TEST(RequestsTest, BothRoutesMakeOneQueryOfOneObject) {
  for (const RequestRoute route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    const auto path = read_path_query(Json::parse(R"({"path": "src/a.py", "x": 1})"), route);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->path, "src/a.py");

    // The start, 7, lies past the end, 3, and the query is still accepted: the reader keeps each
    // number under its own name and neither swaps nor rejects a reversed range.
    const auto range =
        read_range_query(Json::parse(R"({"end_byte": 3, "path": "a.py", "start_byte": 7})"), route);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(std::tie(range->path, range->start_byte, range->end_byte),
              std::tuple(std::string("a.py"), 7U, 3U));

    const auto id = read_cluster_id_query(Json::parse(R"({"id": "0123abc"})"), route);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->id, "0123abc");

    const auto model =
        read_set_model_query(Json::parse(R"({"provider_id": "ollama", "model_id": "nomic",
                        "endpoint": "http://127.0.0.1:11434"})"),
                             route);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(std::tie(model->provider_id, model->model_id), std::tuple("ollama", "nomic"));
    EXPECT_EQ(model->endpoint, "http://127.0.0.1:11434");
    // Leaving the endpoint out is valid and stays visible as nullopt. That differs from an empty
    // string, which the next test expects to be refused. An empty model_id is accepted too.
    const auto default_endpoint =
        read_set_model_query(Json::parse(R"({"provider_id": "off", "model_id": ""})"), route);
    ASSERT_TRUE(default_endpoint.has_value());
    EXPECT_EQ(default_endpoint->endpoint, std::nullopt);

    const auto similar = read_find_similar_query(
        Json::parse(R"({"input": {"kind": "open_range", "path": "a.py", "start_byte": 10,
                                  "end_byte": 20}, "max_results": 4})"),
        route);
    ASSERT_TRUE(similar.has_value());
    // The kind in the JSON picks the alternative of the input variant. get_if gives null for
    // another alternative, so the pointer is asserted before it is used.
    const auto* open = std::get_if<OpenRangeInput>(&similar->input);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(std::tie(open->path, open->start_byte, open->end_byte),
              std::tuple(std::string("a.py"), 10U, 20U));
    EXPECT_EQ(similar->max_results, 4U);
  }
}

// A model endpoint is checked alike on both routes, whichever way each read the record.
TEST(RequestsTest, AModelEndpointOffThisMachineIsRefusedOnBothRoutes) {
  const std::string refused =
      "endpoint must be a loopback http URL (127.0.0.0/8, [::1] or localhost), got ";
  // Accepted hosts span the whole 127 block, and the scheme may be in capitals. The refused ones
  // include near misses: text before an @ is user information, so the real host there is
  // evil.test; 0127 and 127.1 are spellings that parsers read differently; and 65536 is one past
  // the highest port.
  const struct {
    const char* endpoint;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:11434", true},
      {"http://localhost/api", true},
      {"HTTP://[::1]:1", true},
      {"http://127.255.0.9", true},
      {"http://example.com:11434", false},
      {"https://127.0.0.1:11434", false},
      {"http://127.0.0.1@evil.test/", false},
      {"http://0127.0.0.1/", false},
      {"http://127.1:11434", false},
      {"http://[::2]:11434", false},
      {"http://localhost.evil.test", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1%2f@evil.test", false},
      {"", false},
  };
  for (const RequestRoute route : kRoutes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route_name(route)) + " " + c.endpoint);
      // "off" too: the endpoint is refused before anything looks at the provider.
      const Json params{{"provider_id", "off"}, {"model_id", "m"}, {"endpoint", c.endpoint}};
      const auto query = read_set_model_query(params, route);
      if (c.loopback) {
        EXPECT_TRUE(query.has_value());
        continue;
      }
      ASSERT_FALSE(query.has_value());
      EXPECT_EQ(query.error().code, -32602);
      // The endpoint is quoted back as a JSON string, so the empty one ends the message with a
      // visible pair of quotes.
      EXPECT_EQ(query.error().message, refused + Json(c.endpoint).dump());
    }
  }
}

} // namespace
} // namespace kovrix::core::live
