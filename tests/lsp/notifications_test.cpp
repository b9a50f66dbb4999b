/*
 * Checks the JSON built for notifications to the client, and whether a report delta leads to a
 * message at all. The first test compares a table of values as compact text. The second sends
 * through a Client and FrameWriter into a pipe, closes the writing end and then reads the frames
 * back, so that order has to stay.
 */
#include "lsp/notifications.h"

#include "core/base/json/value.h"
#include "lsp/framing.h"

#include <gtest/gtest.h>

#include <limits>

#include <unistd.h>

namespace kovrix::lsp {
namespace {

TEST(NotificationsTest, ValuesCarryTheirKeysInByteOrder) {
  using core::live::EmbeddingPhase;
  // JSON has no infinity, so the expected text holds null.
  const double inf = std::numeric_limits<double>::infinity();
  // The summary 1, 2, 3 uses different numbers so that swapped counters would show. The start time
  // 1700000000123 does not fit in 32 bits.
  const struct {
    const char* name;
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {"report changed", report_changed_to_value({.generation = 7, .summary = {1, 2, 3, 2.5}}),
       R"({"generation":7,"summary":{"clusters_added":1,"clusters_removed":2,"clusters_updated":3,"worst_weight":2.5}})"},
      {"zero weight stays a number", report_changed_to_value({.generation = 2, .summary = {}}),
       R"({"generation":2,"summary":{"clusters_added":0,"clusters_removed":0,"clusters_updated":0,"worst_weight":0.0}})"},
      {"infinite weight is null",
       report_changed_to_value({.generation = 2, .summary = {0, 0, 0, inf}}),
       R"({"generation":2,"summary":{"clusters_added":0,"clusters_removed":0,"clusters_updated":0,"worst_weight":null}})"},
      {"idle", analysis_state_to_value(AnalysisIdle{}), R"({"state":"idle"})"},
      {"running", analysis_state_to_value(AnalysisRunning{1700000000123}),
       R"({"started_at_ms":1700000000123,"state":"running"})"},
      {"errored", analysis_state_to_value(AnalysisErrored{"boom"}),
       R"({"message":"boom","state":"errored"})"},
      {"progress without message",
       embedding_progress_to_value({EmbeddingPhase::Running, "ollama", "nomic", 64, 100, {}}),
       R"({"done":64,"message":null,"model_id":"nomic","phase":"running","provider_id":"ollama","total":100})"},
      {"progress with message",
       embedding_progress_to_value({EmbeddingPhase::Queued, "ollama", "m", 0, 5, "queued!"}),
       R"({"done":0,"message":"queued!","model_id":"m","phase":"queued","provider_id":"ollama","total":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text is compared because nlohmann::json treats 0 and 0.0 as equal, which would hide a change
    // in how the weight is written.
    EXPECT_EQ(core::json::compact_text(c.value), c.text);
  }
}

// A delta that changes no cluster announces nothing; one that removes a cluster announces the
// generation it leads to.
TEST(NotificationsTest, ReportDeltaIsAnnouncedOnlyWhenAClusterChanged) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Client client(std::make_shared<FrameWriter>(fds[1]));
    client.set_lifecycle(Lifecycle::Initialized);
    // Only the generation is set, which must not be enough for an announcement.
    core::pipeline::ReportDelta unchanged;
    unchanged.to_generation = 4;
    notify_report_delta(client, unchanged);
    core::pipeline::ReportDelta removed;
    removed.to_generation = 5;
    removed.clusters_removed = {"c1"};
    notify_report_delta(client, removed);
  }
  ::close(fds[1]);
  std::vector<nlohmann::json> messages;
  // The writing end is closed by now, so reading stops after the last frame instead of waiting for
  // more.
  FrameReader reader(fds[0], -1);
  for (std::string body; reader.next(body) == FrameReader::Status::Frame; body.clear())
    messages.push_back(nlohmann::json::parse(body));
  ::close(fds[0]);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["method"], "kovrix/reportChanged");
  EXPECT_EQ(messages[0]["params"]["generation"], 5);
  EXPECT_EQ(messages[0]["params"]["summary"]["clusters_removed"], 1);
}

} // namespace
} // namespace kovrix::lsp
