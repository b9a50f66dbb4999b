#include "core/live/snapshot_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kovrix::core::live {
namespace {

// A report whose one cluster is named `id`; the baseline keeps the id.
std::shared_ptr<const report::Report> report_named(std::string id) {
  auto r = std::make_shared<report::Report>();
  r->clusters.emplace_back().id = std::move(id);
  return r;
}

std::string name_of(const std::shared_ptr<const pipeline::DeltaBaseline>& baseline) {
  return baseline == nullptr || baseline->clusters().empty() ? "" : baseline->clusters()[0].id;
}

TEST(SnapshotHistoryTest, RecordingAGenerationAgainReplacesItsReport) {
  SnapshotHistory history;
  history.record(7, report_named("first"));
  history.record(7, report_named("second"));
  EXPECT_EQ(history.size(), 1U);
  ASSERT_NE(history.find(7), nullptr);
  EXPECT_EQ(name_of(history.find(7)), "second");
  EXPECT_EQ(history.find(6), nullptr);
}

TEST(SnapshotHistoryTest, KeepsOnlyTheMostRecentGenerations) {
  SnapshotHistory history;
  for (std::uint64_t g = 1; g <= 100; ++g)
    history.record(g, report_named(std::to_string(g)));
  EXPECT_EQ(history.size(), SnapshotHistory::kCapacity);
  EXPECT_EQ(history.find(36), nullptr); // pruned: answered as never recorded
  ASSERT_NE(history.find(37), nullptr);
  EXPECT_EQ(name_of(history.find(37)), "37");
  EXPECT_NE(history.find(100), nullptr);

  // A late recording of an old generation does not push out a newer one.
  history.record(5, report_named("late"));
  EXPECT_EQ(history.find(5), nullptr);
  EXPECT_NE(history.find(37), nullptr);
}

TEST(SnapshotHistoryTest, KeepsNoRecordedReportAndReleasesPrunedFaces) {
  SnapshotHistory history;
  auto first = report_named("1");
  const std::weak_ptr<const report::Report> report_watch = first;
  history.record(1, std::move(first));
  EXPECT_TRUE(report_watch.expired());
  const std::weak_ptr<const pipeline::DeltaBaseline> baseline_watch = history.find(1);
  ASSERT_FALSE(baseline_watch.expired());
  for (std::uint64_t g = 2; g <= SnapshotHistory::kCapacity + 1; ++g)
    history.record(g, report_named(std::to_string(g)));
  EXPECT_TRUE(baseline_watch.expired());
}

TEST(SnapshotHistoryTest, ALaterRecordingHoldsItsReportUntilSettledOrRead) {
  SnapshotHistory history;
  auto replaced = report_named("3");
  const std::weak_ptr<const report::Report> watch = replaced;
  history.record_later(3, std::move(replaced));
  EXPECT_FALSE(watch.expired());
  history.settle();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(name_of(history.find(3)), "3");

  // A read before the settling finds the generation all the same.
  history.record_later(4, report_named("4"));
  EXPECT_EQ(name_of(history.find(4)), "4");

  // A recording after a later one leaves both, the later one's report not kept.
  auto held = report_named("5");
  const std::weak_ptr<const report::Report> held_watch = held;
  history.record_later(5, std::move(held));
  history.record(6, report_named("6"));
  EXPECT_TRUE(held_watch.expired());
  EXPECT_EQ(name_of(history.find(5)), "5");
  EXPECT_EQ(name_of(history.find(6)), "6");
  EXPECT_EQ(history.size(), 4U);
}

} // namespace
} // namespace kovrix::core::live
