/*
 * Sends method names and JSON parameters through dispatch() and checks the answer, which is either
 * a JSON value or an error object. Each test writes copies of one piece of Python into its own
 * FixtureTree, opens a LiveSession on that root and wraps it in a LiveApi that the requests then
 * share. Expected ids, counts and generations are mostly read from that same service, so answers
 * are compared with its own state. The session generation tells the two kinds of request apart:
 * refusals must leave it alone, while a successful refresh moves it on by one.
 */
#include "lsp/ipc_dispatch.h"

#include "core/base/json/value.h"
#include "core/live/query/plan_routing.h"
#include "core/report/json.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using core::live::LiveApi;
using core::live::LiveSession;
using core::live::LockedSession;
using Json = nlohmann::json;
using testing::FixtureTree;
using testing::python_copy;

// More copies than the editor is ever sent of one cluster: the side channel sends them all.
constexpr int kCopies = 105;

// Each file gets its own prefix, so c7.py holds the copy made with "p7_". The tests rely on all
// copies landing in one cluster despite the different names: 105 files must give one cluster with
// 105 occurrences.
void write_copies(const FixtureTree& tree, int copies) {
  for (int i = 0; i < copies; ++i)
    tree.write("c" + std::to_string(i) + ".py", python_copy("p" + std::to_string(i) + "_"));
}

// The optional must hold a session, because it is dereferenced without a check. The session moves
// into a shared LockedSession, which tests reach again through api.session() to read the
// generation or try the mutex.
LiveApi make_api(std::optional<LiveSession> session) {
  return LiveApi(std::make_shared<LockedSession>(std::move(*session)),
                 core::live::refactoring_planners());
}

LiveApi open_api(const fs::path& root) {
  // The 30 comes back as min_nodes in the session/config answer, so that expectation has to change
  // with it.
  auto session = LiveSession::open(root, 30, /*incremental=*/false, std::nullopt, nullptr, false);
  EXPECT_TRUE(session.has_value());
  return make_api(std::move(*session));
}

// Params as a client writes them: parsed from text, as the server parses a request line.
IpcAnswer call(const LiveApi& api, std::string_view method, std::string_view params = "null") {
  // Parsing from text keeps number spellings apart, which the refusal table depends on: 4.0 and
  // 1e3 become floating point, -0 becomes a signed integer, and 18446744073709551616 is one too
  // large for 64 unsigned bits and so becomes floating point as well.
  return dispatch(method, Json::parse(params), api);
}

// An nlohmann::json object iterates in sorted key order, so the list is sorted however the object
// was built. Comparing the whole list catches an extra member as well as a missing one.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items())
    out.push_back(key);
  return out;
}

// All cases run against one service, so none may disturb the next. The generation is read before
// the table and compared after it, which shows that no refused request led to a new snapshot.
TEST(IpcDispatchTest, RefusalsComeBeforeAnyWorkAndCarryOnlyCodeAndMessage) {
  const FixtureTree tree;
  write_copies(tree, 2);
  const auto api = open_api(tree.root());
  const std::string id = api.report()->clusters.at(0).id;
  const auto generation = api.session()->session.generation();

  struct Case {
    const char* method;
    const char* params;
    int code;
    std::string message;
  };
  const std::string not_found = "method not found";
  // The refusal repeats the endpoint in double quotes exactly as it was sent, so each case appends
  // its own. The check goes by the real host: a loopback address placed before an @, or localhost
  // as the first label of a longer name, is refused. So are the short form 127.1, the leading zero
  // in 0127.0.0.1, and https even on 127.0.0.1.
  const std::string not_loopback =
      "endpoint must be a loopback http URL (127.0.0.0/8, [::1] or localhost), got ";
  // The codes are those of JSON-RPC: -32601 for an unknown method, -32602 for bad parameters and
  // -32603 for an operation that failed. Cases with several faults pin the order of checks. With
  // no path, a start_byte of -1 and a text end_byte, report/forRange names only path; with
  // start_byte 0 it goes on to miss end_byte, so zero is a valid start. The loopback check comes
  // before the provider is acted on, since "off" with an https endpoint is still refused.
  const Case cases[] = {
      // Names are exact, and an unknown one is refused whatever its params.
      {"Report/get", "null", -32601, not_found},
      {"report/get ", "null", -32601, not_found},
      {"report/get/", "null", -32601, not_found},
      {"", "null", -32601, not_found},
      {"report/subscribe", "null", -32601, not_found},
      {"kovrix/reportGet", "[1, {}]", -32601, not_found},
      // Named parameters: the first missing or mistyped one in the method's order.
      {"cluster/byId", R"({"id": 42})", -32602, "missing id"},
      {"cluster/byId", "[]", -32602, "missing id"},
      {"cluster/byId", "null", -32602, "missing id"},
      {"merge/plan", R"({"Id": "x"})", -32602, "missing id"},
      {"report/forFile", R"(["a.py"])", -32602, "missing path"},
      {"report/forRange", R"({"start_byte": -1, "end_byte": "x"})", -32602, "missing path"},
      {"report/forRange", R"({"path": "a.py", "start_byte": -1, "end_byte": 2})", -32602,
       "missing start_byte"},
      {"report/forRange", R"({"path": "a.py", "start_byte": 4.0, "end_byte": 2})", -32602,
       "missing start_byte"},
      {"report/forRange", R"({"path": "a.py", "start_byte": -0, "end_byte": 2})", -32602,
       "missing start_byte"},
      {"report/forRange", R"({"path": "a.py", "start_byte": 1e3, "end_byte": 2})", -32602,
       "missing start_byte"},
      {"report/forRange", R"({"path": "a.py", "start_byte": 18446744073709551616})", -32602,
       "missing start_byte"},
      {"report/forRange", R"({"path": "a.py", "start_byte": 0})", -32602, "missing end_byte"},
      {"embedding/setModel", R"({"provider_id": "ollama"})", -32602, "missing model_id"},
      {"embedding/setModel", R"({"model_id": "m"})", -32602, "missing provider_id"},
      // The model server must be on this machine.
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://example.com:11434"})",
       -32602, not_loopback + "\"http://example.com:11434\""},
      {"embedding/setModel",
       R"({"provider_id": "off", "model_id": "m", "endpoint": "https://127.0.0.1:11434"})", -32602,
       not_loopback + "\"https://127.0.0.1:11434\""},
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://127.0.0.1@evil.test/"})",
       -32602, not_loopback + "\"http://127.0.0.1@evil.test/\""},
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://0127.0.0.1/"})", -32602,
       not_loopback + "\"http://0127.0.0.1/\""},
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://127.1:11434"})", -32602,
       not_loopback + "\"http://127.1:11434\""},
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://[::2]:11434"})", -32602,
       not_loopback + "\"http://[::2]:11434\""},
      {"embedding/setModel",
       R"({"provider_id": "ollama", "model_id": "m", "endpoint": "http://localhost.evil.test"})",
       -32602, not_loopback + "\"http://localhost.evil.test\""},
      // Find-similar params are decoded as a record.
      {"duplicates/findSimilar", "[]", -32602,
       "invalid params: invalid length 0, expected struct FindSimilarRequest with 2 elements"},
      {"duplicates/findSimilar", R"({"max_results": 1})", -32602,
       "invalid params: missing field `input`"},
      {"duplicates/findSimilar", "5", -32602,
       "invalid params: invalid type: integer `5`, expected struct FindSimilarRequest"},
      {"duplicates/findSimilar", R"([["snippet", "x", "python"], null, 3])", -32602,
       "invalid params: invalid length 3, expected fewer elements in array"},
      {"duplicates/findSimilar", R"({"input": 7})", -32602,
       "invalid params: invalid type: integer `7`, expected internally tagged enum "
       "FindSimilarInput"},
      {"duplicates/findSimilar", R"({"input": {"kind": 0}})", -32602,
       "invalid params: invalid type: integer `0`, expected variant identifier"},
      {"duplicates/findSimilar", R"({"input": {"path": "a.py"}})", -32602,
       "invalid params: missing field `kind`"},
      {"duplicates/findSimilar", R"({"input": []})", -32602,
       "invalid params: missing field `kind`"},
      {"duplicates/findSimilar", R"({"input": {"kind": "range"}})", -32602,
       "invalid params: unknown variant `range`, expected `open_range` or `snippet`"},
      {"duplicates/findSimilar", R"({"input": {"kind": "snippet", "snippet": "x"}})", -32602,
       "invalid params: missing field `language`"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "open_range", "path": 5, "start_byte": 0, "end_byte": 1}})", -32602,
       "invalid params: invalid type: integer `5`, expected path string"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "open_range", "path": "a", "start_byte": -1, "end_byte": 1}})", -32602,
       "invalid params: invalid value: integer `-1`, expected usize"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "open_range", "path": "a", "start_byte": -0, "end_byte": 1}})", -32602,
       "invalid params: invalid type: floating point `-0.0`, expected usize"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "snippet", "snippet": "x", "language": "go"}, "max_results": 1.0})",
       -32602, "invalid params: invalid type: floating point `1.0`, expected usize"},
      {"duplicates/findSimilar", R"({"input": ["open_range", "a.py", 1]})", -32602,
       "invalid params: invalid length 2, expected struct variant "
       "FindSimilarInput::OpenRange with 3 elements"},
      {"duplicates/findSimilar", R"({"input": ["snippet", "x", "go", 4]})", -32602,
       "invalid params: invalid length 3, expected 2 elements in sequence"},
      {"duplicates/findSimilar", R"({"input": {"kind": "snippet", "snippet": 1e20}})", -32602,
       "invalid params: invalid type: floating point `100000000000000000000.0`, expected a "
       "string"},
      {"duplicates/findSimilar", R"({"input": {"kind": "snippet", "snippet": ["s"]}})", -32602,
       "invalid params: invalid type: sequence, expected a string"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "open_range", "path": "a", "start_byte": "\"1\"\n", "end_byte": 1}})",
       -32602, R"(invalid params: invalid type: string "\"1\"\n", expected usize)"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "snippet", "snippet": "x", "language": null}})", -32602,
       "invalid params: invalid type: unit value, expected a string"},
      // Live operations that fail.
      {"cluster/byId", R"({"id": "zzzzzzz"})", -32603, "unknown cluster id zzzzzzz"},
      {"merge/plan", R"({"id": "abc"})", -32603, "unknown cluster id abc"},
      {"duplicates/findSimilar",
       R"({"input": {"kind": "snippet", "snippet": "x", "language": "cobol"}})", -32603,
       "language cobol is not supported (registered: [\"csharp\", \"rust\", \"python\", "
       "\"dart\", \"javascript\", \"typescript\", \"tsx\", \"php\", \"fsharp\", \"go\"])"},
      {"embedding/setModel", R"({"provider_id": "nope", "model_id": "m", "endpoint": 11434})",
       -32603, "provider nope is not supported (registered: [\"ollama\"])"},
  };
  for (const auto& c : cases) {
    // Cases differ only in their data, so the trace is what names the failing one.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const auto answer = call(api, c.method, c.params);
    // This has to stop the test, because error() may only be read when there is no value. The
    // streamed dump is evaluated only on failure, which is just when a value exists.
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    // Comparing the whole object means that any member beside code and message, such as data,
    // fails the case.
    EXPECT_EQ(answer.error(), (Json{{"code", c.code}, {"message", c.message}}));
  }
  EXPECT_EQ(api.session()->session.generation(), generation);

  // A loopback endpoint passes the check and reaches the model server, which is not there.
  for (const char* endpoint :
       {"http://127.0.0.1:1", "http://localhost:1/api", "HTTP://[::1]:1", "http://127.255.0.9:1"}) {
    SCOPED_TRACE(endpoint);
    Json params{{"provider_id", "ollama"}, {"model_id", "m"}, {"endpoint", endpoint}};
    const auto answer = dispatch("embedding/setModel", params, api);
    ASSERT_FALSE(answer.has_value());
    // This code is what shows that the endpoint was accepted: the loopback check would have
    // answered -32602.
    EXPECT_EQ(answer.error()["code"], -32603);
    // rfind with position 0 matches only at the start, so this is a prefix test. The text after
    // "unreachable" is left open because it may depend on how the connection failed.
    EXPECT_EQ(answer.error()["message"].get<std::string>().rfind(
                  "embedding provider at " + std::string(endpoint) + " unreachable", 0),
              0U)
        << answer.error();
  }
}

// Uses 105 copies so that a cap on occurrences anywhere in the answers would show as a smaller
// count.
TEST(IpcDispatchTest, QueriesAnswerWholeRecordsWithSortedKeys) {
  const FixtureTree tree;
  write_copies(tree, kCopies);
  const auto api = open_api(tree.root());
  const auto report = api.report();
  ASSERT_EQ(report->clusters.size(), 1U);
  // A reference into the report, so the report variable has to stay in scope for as long as
  // cluster is used.
  const auto& cluster = report->clusters[0];
  ASSERT_EQ(cluster.occurrences.size(), static_cast<std::size_t>(kCopies));

  // report/get takes no parameters and ignores what it is given, here an array, instead of
  // refusing it.
  const auto whole = call(api, "report/get", "[1, 2]");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(keys(*whole),
            (std::vector<std::string>{"action_hints", "boilerplate_hints", "cache_stats",
                                      "clusters", "clusters_hidden", "clusters_hidden_by_config",
                                      "embedding_provenance", "files_analysed", "metrics",
                                      "min_nodes", "schema_doc", "tool_version"}));
  // The side channel's report is the report's text, member for member.
  std::string text;
  ASSERT_TRUE(core::report::write_report_json(*report, text).has_value());
  // Both sides are compared as parsed values, so spacing and member order in the written text do
  // not matter, but a missing, extra or different member does.
  EXPECT_EQ(*whole, Json::parse(text));
  EXPECT_EQ(
      keys((*whole)["metrics"]),
      (std::vector<std::string>{"analysed_loc", "clusters_total", "duplicated_files",
                                "duplicated_loc", "duplication_percent", "per_file", "threshold"}));
  EXPECT_EQ((*whole)["metrics"]["threshold"]["source"], "none");
  EXPECT_EQ((*whole)["metrics"]["per_file"].size(), report->metrics.per_file.size());
  EXPECT_EQ((*whole)["files_analysed"], kCopies);
  EXPECT_TRUE((*whole)["embedding_provenance"].is_null());
  EXPECT_FALSE(report->schema_doc.empty());
  EXPECT_EQ((*whole)["schema_doc"], report->schema_doc);
  const auto& sent = (*whole)["clusters"].at(0);
  // The count and the flag belong together: all 105 occurrences are present and the record says
  // that nothing was cut.
  EXPECT_EQ(sent["occurrences"].size(), static_cast<std::size_t>(kCopies));
  EXPECT_EQ(sent["occurrences_truncated"], false);
  EXPECT_EQ(sent["summary"], cluster.summary);
  EXPECT_FALSE(cluster.summary.empty());

  // A path without clusters is an empty answer, not an error. The path comes back as written, with
  // its leading "./", and the unknown member is ignored.
  const auto none = call(api, "report/forFile", R"({"path": "./nope.py", "extra": [1]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(core::json::compact_text(*none),
            R"({"clusters":[],"path":"./nope.py","total_occurrences":0})");
  const auto file = call(api, "report/forFile", R"({"path": "c7.py"})");
  ASSERT_TRUE(file.has_value());
  // The total counts occurrences of the clusters that touch the file, not those inside it: c7.py
  // is one file, yet the answer is 105, and the cluster is sent with all its occurrences.
  EXPECT_EQ((*file)["total_occurrences"], kCopies);
  EXPECT_EQ((*file)["clusters"].at(0)["occurrences"].size(), static_cast<std::size_t>(kCopies));

  // A range that meets no occurrence gives an empty array, not an error. The next request starts
  // at 0 and shows that an end far beyond the code is accepted too.
  const auto outside = call(api, "report/forRange",
                            R"({"path": "c7.py", "start_byte": 900000, "end_byte": 900001})");
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, Json::array());
  const auto range =
      call(api, "report/forRange", R"({"path": "c7.py", "start_byte": 0, "end_byte": 900000})");
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->size(), 1U);
  EXPECT_EQ((*range)[0]["id"], cluster.id);

  // The first seven characters of an id are enough to find its cluster, and the record equals the
  // one inside report/get.
  const auto by_prefix = call(api, "cluster/byId", R"({"id": ")" + cluster.id.substr(0, 7) + "\"}");
  ASSERT_TRUE(by_prefix.has_value());
  EXPECT_EQ(*by_prefix, (*whole)["clusters"][0]);

  // Parameters are ignored here as well, even a bare number.
  const auto config = call(api, "session/config", "7");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(keys(*config),
            (std::vector<std::string>{"cache_root", "embedding_provenance", "exclusion_config_path",
                                      "incremental", "languages", "min_nodes", "workspace_root"}));
  EXPECT_EQ((*config)["workspace_root"], tree.root().string());
  EXPECT_EQ((*config)["cache_root"], (tree / ".kovrix/cache").string());
  EXPECT_TRUE((*config)["exclusion_config_path"].is_null());
  EXPECT_EQ((*config)["min_nodes"], 30);

  // Object and array forms of one request, an unknown member beside `input` ignored.
  for (const char* params :
       {R"({"input": {"kind": "open_range", "path": "c7.py", "start_byte": 0, "end_byte": 900000},
            "maxResults": 0})",
        R"([["open_range", "c7.py", 0, 900000], null])"}) {
    SCOPED_TRACE(params);
    // In the array form position stands for name: first the input, itself led by its kind, then
    // max_results, where null sets no limit. In the object form maxResults is not max_results; had
    // it been read as the limit of 0, clusters would be empty, as in the limited request below.
    const auto similar = call(api, "duplicates/findSimilar", params);
    ASSERT_TRUE(similar.has_value()) << similar.error();
    EXPECT_EQ(keys(*similar),
              (std::vector<std::string>{"below_min_nodes", "clusters", "total_occurrences"}));
    EXPECT_EQ((*similar)["below_min_nodes"], false);
    EXPECT_EQ((*similar)["total_occurrences"], kCopies);
    EXPECT_EQ((*similar)["clusters"].size(), 1U);
  }
  // A limit of 0 means no clusters, not an unlimited number. The input may be an array even when
  // the request around it is an object.
  const auto limited = call(api, "duplicates/findSimilar",
                            R"({"input": ["open_range", "c7.py", 0, 900000], "max_results": 0})");
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ((*limited)["clusters"], Json::array());

  // No model server at the default endpoint in a test run: no models, not an error.
  const auto models = call(api, "embedding/listModels", "{}");
  ASSERT_TRUE(models.has_value());
  // Only the type is checked, so a model server that does happen to run on the machine does not
  // fail the test.
  EXPECT_TRUE(models->is_array());
}

TEST(IpcDispatchTest, MergePlanLeavesAnAbsentEditOut) {
  const FixtureTree tree;
  write_copies(tree, 2);
  // The service that gave this id is gone after this statement. Three other services on the same
  // tree are asked about it below, so the id has to stay the same from one session to the next.
  const std::string id = open_api(tree.root()).report()->clusters.at(0).id;

  // Served from the cached report, before any analysis is open: a refusal, not an error.
  const auto seeded =
      make_api(LiveSession::seed_from_cache(tree.root(), 30, false, std::nullopt, nullptr, false));
  // The refusal is a successful answer whose verdict says ai_or_human. Helper fields stay present
  // but empty, while workspace_edit is left out altogether.
  const auto refused = call(seeded, "merge/plan", R"({"id": ")" + id + "\"}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(core::json::compact_text(*refused),
            R"({"cluster_id":")" + id +
                R"(","helper_body":"","helper_name":"","language":"","parameters":[],)"
                R"("verdict":{"kind":"ai_or_human","reason":"analysis is still warming up )"
                R"j((cache-seed window)"}})j");

  // A mechanical plan carries its edit; one whose edit could not be built has no such member.
  Json edit{{"changes", {{"file:///a.py", Json::array()}}}};
  // The planner captures this flag by reference, so changing it later affects services that
  // already hold the planner. Flag and edit are declared before those services and therefore
  // outlive them.
  bool with_edit = true;
  core::live::MergePlanners planners;
  // A fixed plan in place of real planning lets the test decide whether there is an edit, without
  // depending on what the copies contain.
  planners.consolidate = [&](const core::report::ReportCluster& cluster,
                             const core::pipeline::PipelineSession&) {
    core::refactor::MergePlan plan;
    plan.cluster_id = cluster.id;
    plan.language = "python";
    plan.helper_name = "shared";
    plan.helper_body = "def shared(): pass";
    // The values go by position, and the two booleans are easy to swap: the JSON below shows false
    // arriving as is_thunk and true as is_required.
    plan.parameters.push_back({"n", "int", false, true, std::nullopt, {"1", "2"}});
    if (with_edit)
      plan.workspace_edit = edit;
    return core::CoreResult<core::refactor::MergePlan>(std::move(plan));
  };
  auto session = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(session.has_value());
  // Built by hand because make_api would install the regular planners instead of the one above.
  const LiveApi api(std::make_shared<LockedSession>(std::move(*session)), planners);
  const auto planned = call(api, "merge/plan", R"({"id": ")" + id + "\"}");
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(keys(*planned),
            (std::vector<std::string>{"cluster_id", "helper_body", "helper_name", "language",
                                      "parameters", "verdict", "workspace_edit"}));
  EXPECT_EQ((*planned)["workspace_edit"], edit);
  // The planner sets no verdict, so a plan is mechanical unless something says otherwise.
  EXPECT_EQ((*planned)["verdict"], (Json{{"kind", "mechanical"}}));
  EXPECT_EQ(core::json::compact_text((*planned)["parameters"]),
            R"([{"default_value":null,"is_required":true,"is_thunk":false,"name":"n",)"
            R"("per_site_arguments":["1","2"],"type_name":"int"}])");
  // Another service: the first keeps the plan it made until its analysis changes.
  with_edit = false;
  auto reopened = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(reopened.has_value());
  const LiveApi other(std::make_shared<LockedSession>(std::move(*reopened)), planners);
  const auto without = call(other, "merge/plan", R"({"id": ")" + id + "\"}");
  ASSERT_TRUE(without.has_value());
  // Looks for the member itself, since a null workspace_edit would also mean that the key was
  // sent.
  EXPECT_FALSE(without->contains("workspace_edit"));
}

TEST(IpcDispatchTest, RefreshRecordsTheSnapshotItReplaces) {
  const FixtureTree tree;
  write_copies(tree, 2);
  const auto api = open_api(tree.root());
  const auto before = api.session()->session.generation();
  // A third copy on disk that no read has seen yet.
  tree.write("z.py", python_copy("z_"));

  // The third copy joins the cluster the first two already form, so the refresh counts one updated
  // cluster and none added. The file is written after the generation was read, so the step to
  // before + 1 belongs to this refresh.
  const auto refreshed = call(api, "kovrix.lsp.refreshReport", "{\"ignored\": 1}");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(core::json::compact_text(*refreshed),
            R"({"clustersAdded":0,"clustersRemoved":0,"clustersUpdated":1,)"
            R"("command":"kovrix.lsp.refreshReport","generation":)" +
                std::to_string(before + 1) + "}");
  EXPECT_EQ(api.session()->session.generation(), before + 1);
  // The replaced snapshot is kept: a delta from its generation is not one from scratch.
  const auto delta = api.report_delta(before);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->from_generation, before);
  // The cluster already existed at the earlier generation. Counted from scratch it would be listed
  // as added.
  EXPECT_TRUE(delta->clusters_added.empty());

  // The table header is never closed, so the file is not valid TOML and the next refresh fails on
  // it.
  tree.write(".kovrix.toml", "[defaults\n");
  const auto failed = call(api, "kovrix.lsp.refreshReport");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()["code"], -32603);
  EXPECT_NE(failed.error()["message"].get<std::string>().find(".kovrix.toml"), std::string::npos)
      << failed.error();
  // Still the number left by the successful refresh: a failed one does not advance the generation.
  EXPECT_EQ(api.session()->session.generation(), before + 1);
  // The lock was let go on the failure too.
  EXPECT_TRUE(api.session()->mutex.try_lock());
  // A successful try_lock leaves the mutex held by this test, so it is released before the service
  // is destroyed.
  api.session()->mutex.unlock();
}

TEST(IpcDispatchTest, SwitchingEmbeddingsOffAnswersNull) {
  const FixtureTree tree;
  write_copies(tree, 2);
  const auto api = open_api(tree.root());
  const auto answer =
      call(api, "embedding/setModel", R"({"provider_id": "off", "model_id": "", "endpoint": 3})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Null is the result of a success here, so has_value() is checked first to tell it from a
  // refusal.
  EXPECT_TRUE(answer->is_null());
}

} // namespace
} // namespace kovrix::lsp
