/*
 * Checks the live API against small source trees written to disk, where two renamed copies of one
 * function form a single cluster. A read through the API first compares the files with the
 * session's snapshot and re-analyses changed ones, which raises the generation by one; reading the
 * settings skips that step. The generation is what deltas and stored merge plans are measured
 * against, and copies of an API object share the session, the recorded snapshots and the plans.
 * Tests that reach into the session directly hold its mutex while they do so. The last two tests
 * probe an Ollama endpoint instead and need no session.
 */
#include "core/live/api.h"

#include "tests/support/fake_ollama_server.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::cluster_ids;
using testing::FixtureTree;
using testing::open_live_session;
using testing::python_copy;
using testing::rewrite_later;
using testing::write_python_pair;

LiveApi open_api(const fs::path& root) {
  // The session sits behind a shared pointer together with its mutex, so a test can reach the same
  // object the API works on. The planners stay empty, so a merge plan from this API can only be a
  // refusal.
  return LiveApi(std::make_shared<LockedSession>(testing::open_live_session(root)),
                 MergePlanners{});
}

TEST(LiveApiTest, ReadsFirstReanalyseFilesChangedOnDisk) {
  FixtureTree tree;
  write_python_pair(tree);
  const auto api = open_api(tree.root());
  const auto first = api.report();
  ASSERT_EQ(first->clusters.size(), 1U);
  EXPECT_EQ(api.session()->session.generation(), 1U);

  // A longer copy moves the end of its occurrence: the read sees it at once.
  const auto longer = python_copy("much_longer_prefix_");
  rewrite_later(tree / "b.py", longer);
  const auto file = api.report_for_file("b.py");
  // Exactly one step up: the read itself noticed the new b.py, without any call that announced the
  // change.
  EXPECT_EQ(api.session()->session.generation(), 2U);
  ASSERT_EQ(file.clusters.size(), 1U);
  EXPECT_EQ(file.clusters[0].occurrences.size(), 2U);
  EXPECT_EQ(api.report()->clusters, file.clusters);
  EXPECT_EQ(api.session()->session.generation(), 2U); // nothing more changed

  // The session's settings are read without that step.
  rewrite_later(tree / "b.py", "y = 2\n");
  // b.py is already out of date here. If this call checked the disk, the generation below would be
  // 3 instead of 2.
  const auto config = api.session_config();
  EXPECT_EQ(api.session()->session.generation(), 2U);
  EXPECT_EQ(config.workspace_root, tree.root());
  EXPECT_EQ(config.cache_root, tree.root() / ".kovrix" / "cache");
  EXPECT_EQ(config.min_nodes, 30U);
  EXPECT_FALSE(config.incremental);
  EXPECT_EQ(config.languages,
            (std::vector<std::string>{"csharp", "rust", "python", "dart", "javascript",
                                      "typescript", "tsx", "php", "fsharp", "go"}));
  // This read picks up the edit that was left waiting above. With b.py reduced to one assignment
  // only the copy in a.py remains, and one copy alone makes no cluster, so both the range and the
  // whole report come back empty.
  EXPECT_TRUE(api.report_for_range("b.py", 0, 10).empty());
  EXPECT_EQ(api.session()->session.generation(), 3U);
  EXPECT_TRUE(api.report()->clusters.empty());
}

TEST(LiveApiTest, ReportDeltaFromRecordedAndUnrecordedGenerations) {
  FixtureTree tree;
  write_python_pair(tree);
  const auto api = open_api(tree.root());
  const auto copy = api; // copies share the session and the history
  const auto old_cluster = api.report()->clusters.at(0);

  // An empty result means that nothing is newer than the generation asked about; it is not an
  // error.
  EXPECT_FALSE(api.report_delta(1).has_value()); // current

  // An editor change: the replaced snapshot is recorded after the lock is let go.
  std::shared_ptr<const report::Report> replaced;
  {
    std::lock_guard lock(api.session()->mutex);
    // Taken before apply_changes, which puts a new report in its place. The shared pointer keeps
    // the old one alive until it is recorded below.
    replaced = api.session()->session.report();
    tree.write("c.py", python_copy("gamma_"));
    rewrite_later(tree / "b.py", "y = 2\n");
    // Both paths go into one call, so the move from b.py to c.py becomes a single generation, from
    // 1 to 2.
    const std::vector<fs::path> changed = {tree / "b.py", tree / "c.py"};
    ASSERT_TRUE(api.session()->session.apply_changes(changed).has_value());
  }
  // Recorded through the copy but asked for through `api` below, which works only if both use one
  // history.
  copy.record_snapshot(1, replaced);
  ASSERT_EQ(api.session()->session.generation(), 2U);
  const auto current = api.report();
  // The copy moved from b.py to c.py: the same cluster, with other occurrences.
  ASSERT_EQ(cluster_ids(current->clusters), std::vector<std::string>{old_cluster.id});
  // Without a real difference in the occurrences, the check for updated clusters below would prove
  // nothing.
  ASSERT_NE(current->clusters[0].occurrences, old_cluster.occurrences);

  // Clusters are paired by id. This one keeps its id and changes its contents, so it counts as
  // updated, not as one removed and one added.
  const auto from_recorded = api.report_delta(1);
  ASSERT_TRUE(from_recorded.has_value());
  EXPECT_EQ(from_recorded->from_generation, 1U);
  EXPECT_EQ(from_recorded->to_generation, 2U);
  EXPECT_TRUE(from_recorded->clusters_added.empty());
  EXPECT_TRUE(from_recorded->clusters_removed.empty());
  EXPECT_EQ(from_recorded->clusters_updated, current->clusters);

  // With no snapshot to compare against, the answer starts from nothing: asking since 7 yields a
  // delta from 0 to 2 with each current cluster as added. The caller sees from the 0 that its own
  // number was not used as the base.
  for (const std::uint64_t since : {0ULL, 7ULL, 99ULL}) { // never recorded, or still to come
    SCOPED_TRACE(since);
    const auto delta = api.report_delta(since);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->from_generation, 0U);
    EXPECT_EQ(delta->to_generation, 2U);
    EXPECT_EQ(cluster_ids(delta->clusters_added), cluster_ids(current->clusters));
    EXPECT_TRUE(delta->clusters_removed.empty());
    EXPECT_TRUE(delta->clusters_updated.empty());
  }
  EXPECT_FALSE(api.report_delta(2).has_value());
}

TEST(LiveApiTest, ClusterLookupsCopyFromTheCurrentSnapshot) {
  FixtureTree tree;
  write_python_pair(tree);
  const auto api = open_api(tree.root());
  // Copied out of the snapshot, because the pointer returned by report() is gone at the end of
  // this statement.
  const auto cluster = api.report()->clusters.at(0);

  // Seven characters are the shortest prefix accepted. Six are refused below even though the
  // report has just one cluster they could mean.
  const auto by_prefix = api.cluster_by_id(cluster.id.substr(0, 7));
  ASSERT_TRUE(by_prefix.has_value());
  EXPECT_EQ(*by_prefix, cluster);
  const auto short_prefix = api.cluster_by_id(cluster.id.substr(0, 6));
  ASSERT_FALSE(short_prefix.has_value());
  EXPECT_EQ(short_prefix.error().error_data().code, "unknown_cluster");

  const auto file = api.report_for_file("b.py");
  EXPECT_EQ(file.path, "b.py");
  EXPECT_EQ(file.clusters, std::vector<report::ReportCluster>{cluster});
  // The total counts the whole cluster, the occurrence in a.py included, not just the one in b.py.
  EXPECT_EQ(file.total_occurrences, 2U);

  // The snippet is a renamed copy with a prefix of its own, so the match rests on the structure of
  // the code and not on its names.
  const auto similar = api.find_similar({SnippetInput{python_copy("z_"), "python"}, std::nullopt});
  ASSERT_TRUE(similar.has_value());
  EXPECT_EQ(similar->clusters, std::vector<report::ReportCluster>{cluster});

  // The routing is reached; with no planner wired in the answer is a refusal, not a crash.
  const auto plan = api.merge_plan(cluster.id);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->cluster_id, cluster.id);
  // An id that no cluster has is an error, unlike the refused plan above, which is a value.
  EXPECT_FALSE(api.merge_plan("0000000000000000").has_value());
}

// A consolidation planner that counts its calls and answers with where the copies were.
MergePlanners counting_planners(int& calls) {
  // The lambda keeps a reference to `calls`, so the counter must outlive the planners and the API
  // they are moved into. The paths go into the refusal's reason, which makes a plan from an older
  // snapshot visible in its text.
  return MergePlanners{
      .consolidate = [&calls](const report::ReportCluster& cluster,
                              const pipeline::PipelineSession&) -> CoreResult<refactor::MergePlan> {
        ++calls;
        std::string where;
        for (const auto& occurrence : cluster.occurrences)
          where += occurrence.path.string() + ";";
        return refactor::refused_merge_plan(cluster.id, "python", where);
      },
      .merge = {},
  };
}

TEST(LiveApiTest, PlansAreMadeOncePerGenerationAndAgainAfterAChange) {
  FixtureTree tree;
  write_python_pair(tree);
  int calls = 0;
  // Built by hand because open_api passes no planners. `calls` is declared earlier and is
  // therefore destroyed after the API.
  const LiveApi api(std::make_shared<LockedSession>(open_live_session(tree.root())),
                    counting_planners(calls));
  const auto copy = api; // copies share the plans
  const std::string id = api.report()->clusters.at(0).id;

  const auto plan = [](const LiveApi& from, const std::string& cluster_id) {
    auto planned = from.merge_plan(cluster_id);
    EXPECT_TRUE(planned.has_value());
    // A missing plan has already failed the expectation; the empty default lets the test go on
    // without reading a value that is not there.
    return planned.value_or(refactor::MergePlan{});
  };
  const auto first = plan(api, id);
  EXPECT_EQ(first.verdict.reason, "a.py;b.py;");
  EXPECT_EQ(plan(copy, id), first);
  EXPECT_EQ(plan(api, id), first);
  // Three requests through two API objects, one call of the planner: the second and third were
  // answered from the shared plan.
  EXPECT_EQ(calls, 1);
  // What is kept is what planning gives.
  {
    std::lock_guard lock(api.session()->mutex);
    // This goes straight to the planning function, past the stored plans, so the counter rises
    // again. That is why it is set back to 0 before the next count.
    const auto direct = plan_for_cluster(api.session()->session, id, counting_planners(calls));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, first);
  }

  // The copy moves from b.py to c.py. c.py comes in through a change (a new generation, with
  // the copy in three files); b.py's new text only through the freshness step before planning.
  tree.write("c.py", python_copy("gamma_"));
  {
    std::lock_guard lock(api.session()->mutex);
    const std::vector<fs::path> changed = {tree / "c.py"};
    ASSERT_TRUE(api.session()->session.apply_changes(changed).has_value());
  }
  calls = 0;
  EXPECT_EQ(plan(api, id).verdict.reason, "a.py;b.py;c.py;");
  EXPECT_EQ(calls, 1);
  rewrite_later(tree / "b.py", "y = 2\n");
  calls = 0;
  // The session has not been told about b.py. Planning must check the disk before it looks for a
  // stored plan, or it would return the one for generation 2, which still names b.py.
  const auto moved = plan(copy, id);
  EXPECT_EQ(moved.verdict.reason, "a.py;c.py;");
  EXPECT_EQ(plan(api, id), moved);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(api.session()->session.generation(), 3U);
}

TEST(LiveApiTest, SeedWindowConfigListsTheSnapshotsLanguagesSorted) {
  FixtureTree tree;
  tree.write("z.ts", testing::typescript_copy("one_"));
  tree.write("y.ts", testing::typescript_copy("two_"));
  tree.write("src/a.rs", testing::rust_copy("one_"));
  tree.write("src/b.rs", testing::rust_copy("two_"));
  tree.write("notes.txt", "nothing to see\n");
  // The full session is opened first, over the same root, since the second session below starts
  // from the cache found there.
  const auto opened = open_api(tree.root());
  ASSERT_EQ(opened.report()->clusters.size(), 2U);

  auto seeded = LiveSession::seed_from_cache(tree.root(), 30, true, std::nullopt, nullptr, false);
  ASSERT_TRUE(seeded.has_value());
  const LiveApi api(std::make_shared<LockedSession>(std::move(*seeded)), MergePlanners{});
  const auto config = api.session_config();
  // Only languages with files in the snapshot are listed, in sorted order, although the TypeScript
  // files were written first. The freshly opened session in the first test lists all ten it
  // supports.
  EXPECT_EQ(config.languages, (std::vector<std::string>{"rust", "typescript"}));
  EXPECT_TRUE(config.incremental);
  EXPECT_FALSE(config.embedding_provenance.has_value());
}

TEST(LiveApiTest, EmbeddingModelsFromTheOllamaListing) {
  testing::FakeOllamaServer server;
  server.set_models(
      {{"nomic-embed-text:latest", "0123456789abcdef", 10}, {"plain", "fedcba9876543210", 20}});
  const auto models = probe_embedding_models(server.endpoint());
  ASSERT_EQ(models.size(), 2U);
  EXPECT_EQ(models[0].provider_id, "ollama");
  // The tag ":latest" is cut from the name, while "plain", which has no tag, stays as it is.
  EXPECT_EQ(models[0].model_id, "nomic-embed-text");
  EXPECT_EQ(models[1].model_id, "plain");
  for (const auto& model : models) {
    EXPECT_TRUE(model.model_version.has_value());
    EXPECT_FALSE(model.dimensions.has_value());
    EXPECT_TRUE(model.recommended);
    EXPECT_TRUE(model.reachable);
  }
}

TEST(LiveApiTest, UnreachableOllamaGivesNoModels) {
  // Declared outside the block because the server must be destroyed before the probe, while its
  // address is still needed.
  std::string endpoint;
  {
    testing::FakeOllamaServer gone; // a port that was just free and is closed again
    endpoint = gone.endpoint();
  }
  embedding::OllamaHttpSettings quick;
  quick.timeout = std::chrono::milliseconds(2000);
  // Capturing has to begin before the probe. A failed connection shows only as an empty list and
  // this one log line.
  testing::LogLines logs;
  EXPECT_TRUE(probe_embedding_models(endpoint, quick).empty());
  EXPECT_EQ(logs.count("ollama_unreachable_no_models_returned"), 1U);
}

} // namespace
} // namespace kovrix::core::live
