#include "core/live/snapshot_history.h"

#include <gtest/gtest.h>

#include <memory>

namespace kovrix::core::live {
namespace {

std::shared_ptr<const report::Report> report_named(std::string version) {
  auto r = std::make_shared<report::Report>();
  r->tool_version = std::move(version);
  return r;
}

TEST(SnapshotHistoryTest, RecordingAGenerationAgainReplacesItsReport) {
  SnapshotHistory history;
  history.record(7, report_named("first"));
  history.record(7, report_named("second"));
  EXPECT_EQ(history.size(), 1U);
  ASSERT_NE(history.find(7), nullptr);
  EXPECT_EQ(history.find(7)->tool_version, "second");
  EXPECT_EQ(history.find(6), nullptr);
}

TEST(SnapshotHistoryTest, KeepsOnlyTheMostRecentGenerations) {
  SnapshotHistory history;
  for (std::uint64_t g = 1; g <= 100; ++g)
    history.record(g, report_named(std::to_string(g)));
  EXPECT_EQ(history.size(), SnapshotHistory::kCapacity);
  EXPECT_EQ(history.find(36), nullptr); // pruned: answered as never recorded
  ASSERT_NE(history.find(37), nullptr);
  EXPECT_EQ(history.find(37)->tool_version, "37");
  EXPECT_NE(history.find(100), nullptr);

  // A late recording of an old generation does not push out a newer one.
  history.record(5, report_named("late"));
  EXPECT_EQ(history.find(5), nullptr);
  EXPECT_NE(history.find(37), nullptr);
}

TEST(SnapshotHistoryTest, PrunedReportsAreReleased) {
  SnapshotHistory history;
  auto first = report_named("1");
  std::weak_ptr<const report::Report> watch = first;
  history.record(1, std::move(first));
  for (std::uint64_t g = 2; g <= SnapshotHistory::kCapacity + 1; ++g)
    history.record(g, report_named(std::to_string(g)));
  EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace kovrix::core::live
