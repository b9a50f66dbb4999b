/*
 * Checks how Observability records analysis phases and counts requests. A phase lasts as long as
 * the guard from begin_phase lives; snapshot() then gives the current phase, the recent history
 * and the counters, and cpu_report_to_value turns that into JSON.
 */
#include "lsp/observability.h"

#include <gtest/gtest.h>

namespace kovrix::lsp {
namespace {

TEST(ObservabilityTest, PhasesAreCurrentWhileTheirGuardLivesAndTheLast100AreKept) {
  auto record = std::make_shared<Observability>();
  {
    // The guard needs a name, since an unnamed one would end the phase within this statement.
    const auto first = record->begin_phase(AnalysisPhase::ReportRendering);
    EXPECT_EQ(record->snapshot().current_phase, AnalysisPhase::ReportRendering);
    {
      // Overlapping phases: the first to end makes idle current although the other runs on.
      const auto second = record->begin_phase(AnalysisPhase::ReportRendering, {"a.py"});
    }
    EXPECT_EQ(record->snapshot().current_phase, AnalysisPhase::Idle);
  }
  // Runs 101 times, one more than the history holds, and each discarded guard ends its phase at
  // once.
  for (int i = 0; i <= 100; ++i)
    (void)record->begin_phase(AnalysisPhase::Parsing, {std::to_string(i)});

  const auto snapshot = record->snapshot();
  // 2 + 101 phases make 103, so the oldest 3 are gone.
  ASSERT_EQ(snapshot.history.size(), Observability::kHistory);
  // Both overlapping phases and the first of the 101 later ones fell out of the window.
  EXPECT_EQ(snapshot.history.front().files_touched, std::vector<std::string>{"1"});
  EXPECT_EQ(snapshot.history.back().files_touched, std::vector<std::string>{"100"});
  for (const auto& phase : snapshot.history)
    EXPECT_EQ(phase.cpu_ms, phase.duration_ms);
}

TEST(ObservabilityTest, CpuReportShape) {
  auto record = std::make_shared<Observability>();
  record->count_request("kovrix/cpuReport");
  record->count_request("did_open");
  record->count_request("did_open");
  (void)record->begin_phase(AnalysisPhase::ReportRendering);

  const auto value = cpu_report_to_value(record->snapshot());
  // These 19 characters show compact output with current_phase as the first key.
  EXPECT_EQ(value.dump().substr(0, 19), R"({"current_phase":"i)");
  EXPECT_EQ(value["current_phase"], "idle");
  EXPECT_EQ(value["handler_counts"], (nlohmann::json{{"did_open", 2}, {"kovrix/cpuReport", 1}}));
  EXPECT_EQ(value["in_flight"], (nlohmann::json{{"in_progress_parse_batch", nullptr},
                                                {"pending_embed_requests", 0},
                                                {"pending_watcher_events", 0}}));
  ASSERT_EQ(value["last_100_phases"].size(), 1U);
  const auto& phase = value["last_100_phases"][0];
  EXPECT_EQ(phase["phase"], "report_rendering");
  // Leaving the files out gives an empty array, not null.
  EXPECT_EQ(phase["files_touched"], nlohmann::json::array());
  EXPECT_EQ(phase["cpu_ms"], phase["duration_ms"]);
  // A time in seconds would be far below this bound.
  EXPECT_GT(phase["started_at_ms"].get<std::uint64_t>(), 1'600'000'000'000U);
}

} // namespace
} // namespace kovrix::lsp
