/*
 * Runs the analysis step of an embedding refresh directly, without a session or the background
 * workers. Each test builds a job over a small tree, passes it to open_session_task and inspects
 * the opened result and the progress reports. The outcome hands the job back, so the failure step
 * can afterwards report on the same sink.
 */
#include "core/live/embedding/refresh.h"

#include "tests/support/counting_provider.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kovrix::core::live {
namespace {

using testing::CountingProvider;
using testing::FixtureTree;
using testing::LogLines;
using testing::python_copy;

struct RefreshProgressLog {
  std::shared_ptr<std::vector<EmbeddingProgress>> seen =
      std::make_shared<std::vector<EmbeddingProgress>>();
  EmbeddingProgressSink sink() const {
    // The callback owns a share of the vector instead of pointing at this object, so it stays
    // valid however long the job is kept. No mutex is needed, as the tests read the vector only
    // after the task has returned.
    auto seen_copy = seen;
    return std::make_shared<const std::function<void(const EmbeddingProgress&)>>(
        [seen_copy](const EmbeddingProgress& p) { seen_copy->push_back(p); });
  }
};

// A null sink is allowed and means a silent job. The 30 and the missing config path match the
// arguments in open_error_text, so both open the tree the same way.
EmbeddingRefreshJob job_for(const FixtureTree& tree, EmbeddingProgressSink sink,
                            std::uint64_t total) {
  return EmbeddingRefreshJob{.root = tree.root(),
                             .provider_id = "counting",
                             .model_id = "m",
                             .config_path = std::nullopt,
                             .provider = std::make_shared<CountingProvider>(),
                             .total = total,
                             .progress = std::move(sink),
                             .min_nodes = 30,
                             .incremental = false};
}

// The core's own text for the failure of opening `tree`.
std::string open_error_text(const FixtureTree& tree) {
  auto opened = pipeline::PipelineSession::open(tree.root(), 30, false, std::nullopt, {});
  EXPECT_FALSE(opened.has_value());
  return opened ? "" : opened.error().message();
}

TEST(EmbeddingRefreshTest, OpenReportsStartingThenCappedRunningCounts) {
  FixtureTree tree;
  tree.write("a.py", python_copy("alpha_"));
  tree.write("b.py", python_copy("beta_"));
  RefreshProgressLog recorder;
  auto outcome = open_session_task(job_for(tree, recorder.sink(), /*total=*/1));

  ASSERT_TRUE(outcome.opened.has_value()) << outcome.opened.error();
  EXPECT_TRUE(outcome.opened->report.embedding_provenance.has_value());
  EXPECT_EQ(outcome.job.model_id, "m");
  const auto& seen = *recorder.seen;
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[0], (EmbeddingProgress{EmbeddingPhase::Starting, "counting", "m", 0, 1, {}}));
  // Starts at 1 because the first report is the Starting one checked above.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].phase, EmbeddingPhase::Running);
    EXPECT_EQ(seen[i].done, 1U); // more subtrees than the total: capped
    EXPECT_EQ(seen[i].total, 1U);
  }
}

TEST(EmbeddingRefreshTest, FailureGivesTheCoreTextAndIsReportedByTheFailureStep) {
  FixtureTree tree;
  tree.write("a.py", python_copy("alpha_"));
  tree.write(".kovrix.toml", "[defaults\n");
  RefreshProgressLog recorder;
  auto outcome = open_session_task(job_for(tree, recorder.sink(), 10));
  ASSERT_FALSE(outcome.opened.has_value());
  // Opens the same broken tree again to get the expected text, so the test does not depend on the
  // parser's wording.
  const auto expected = open_error_text(tree);
  EXPECT_EQ(outcome.opened.error(), expected);
  ASSERT_EQ(recorder.seen->size(), 1U); // only "starting": the pass never ran

  LogLines logs;
  // The task returns the error without sending Failed; that report and the log line come from this
  // separate step, with done at 0 and the total kept at 10.
  report_refresh_failure(outcome.opened.error(), outcome.job);
  ASSERT_EQ(recorder.seen->size(), 2U);
  EXPECT_EQ(recorder.seen->back(),
            (EmbeddingProgress{EmbeddingPhase::Failed, "counting", "m", 0, 10, expected}));
  EXPECT_EQ(logs.count("WARN kovrix_core::live::api: embedding refresh failed error=" + expected),
            1U);
}

TEST(EmbeddingRefreshTest, WithoutASinkNothingIsReported) {
  FixtureTree tree;
  tree.write("a.py", python_copy("alpha_"));
  auto outcome = open_session_task(job_for(tree, nullptr, 10));
  EXPECT_TRUE(outcome.opened.has_value());
  report_refresh_failure("x", outcome.job); // must not call anything
}

} // namespace
} // namespace kovrix::core::live
