/*
 * Ties a live session to the disk and passes the results on to the editor. Paths reported by the
 * watcher flow into a scheduler built on the session and its mutex; the scheduler publishes report
 * changes and analysis states on two broadcast channels, and a forwarder thread turns what it
 * receives there into client notifications. The order of construction follows that flow: the
 * scheduler needs the watcher's path channel, and the forwarder needs receivers subscribed from
 * the scheduler.
 */
#include "lsp/file_watch.h"

#include "core/base/config.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "lsp/notifications.h"

#include <chrono>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace kovrix::lsp {

static constexpr std::string_view kFileWatchLogTarget = "kovrix_lsp::file_watch";

// How long the forwarder waits on one channel before looking at the other and at the stop
// request: short enough that an analysis state is never held up noticeably.
static constexpr std::chrono::milliseconds kForwarderPoll{20};

// Generation 7 with 2 clusters added, 1 removed, none updated and a worst weight of 12.3 reads
// "Kovrix analysis pass 7: 2 added, 1 removed, 0 updated (worst weight 12)".
std::string analysis_pass_message(const core::live::ReportChangedParams& params) {
  const auto& s = params.summary;
  return "Kovrix analysis pass " + std::to_string(params.generation) + ": " +
         std::to_string(s.clusters_added) + " added, " + std::to_string(s.clusters_removed) +
         " removed, " + std::to_string(s.clusters_updated) + " updated (worst weight " +
         core::text::fixed_f64(s.worst_weight, 0) + ")";
}

core::live::LiveResult<std::unique_ptr<FileWatch>>
start_file_watch(const std::filesystem::path& root,
                 const std::optional<std::filesystem::path>& explicit_config,
                 const core::live::SessionHandle& session, std::shared_ptr<const Client> client,
                 std::optional<std::chrono::system_clock::time_point> changed_since) {
  std::vector<std::string> extensions;
  for (std::string_view e : core::lang::supported_extensions())
    extensions.emplace_back(e);
  const auto config_paths = core::config::config_watch_paths(root, explicit_config);

  core::live::SharedConfig config;
  {
    // Held only while the configuration is fetched, so the session is not locked while the watcher
    // starts.
    std::lock_guard lock(session->mutex);
    config = session->session.shared_config();
  }
  auto started = core::live::start_watcher(root, extensions, config, config_paths, changed_since);
  // Returning here leaves the session as it was: the rebuild hook is installed only once a watcher
  // exists.
  if (!started)
    return std::unexpected(std::move(started.error()));
  {
    // A refresh analyses everything again; the watches are checked first, so that a directory
    // whose watch went missing is heard from then on.
    std::lock_guard lock(session->mutex);
    session->session.set_before_rebuild(started->watcher->rescanner());
  }

  auto watch = std::make_unique<FileWatch>();
  watch->watcher = std::move(started->watcher);
  watch->scheduler = std::make_unique<core::live::Scheduler>(session->session, session->mutex,
                                                             std::move(started->paths));
  // Both receivers are taken before the thread exists and then moved into it, so the forwarder
  // never touches the scheduler itself.
  auto changes = watch->scheduler->subscribe_report_changed();
  auto states = watch->scheduler->subscribe_analysis_state();
  // The closure holds its own share of the client, which keeps the reference given to the loop
  // valid until the thread ends. The stop token is the jthread's own, so destroying the jthread
  // requests the stop and joins.
  watch->forwarder = std::jthread([changes = std::move(changes), states = std::move(states),
                                   client = std::move(client)](std::stop_token stop) mutable {
    forward_broadcasts(std::move(changes), std::move(states), *client, stop);
  });

  // The separator goes in front of each path but the first; with no paths the log shows "[]".
  std::string shown;
  for (const auto& p : config_paths)
    shown += (shown.empty() ? "" : ", ") + core::text::debug_quote_path(core::paths::display(p));
  core::log::info(kFileWatchLogTarget, "file_watch started",
                  {{"root", core::log::Shown{core::paths::display(root)}},
                   {"config_paths", core::log::Shown{"[" + shown + "]"}}});
  return watch;
}

namespace {

// Tells the loop what to do next: look again at once, wait, or end.
enum class Outcome { Handled, Nothing, Closed };

Outcome forward_change(core::live::Received<core::live::ReportChangedParams> received,
                       const Client& client) {
  if (auto* params = std::get_if<core::live::ReportChangedParams>(&received)) {
    core::log::debug(kFileWatchLogTarget, "file_watch pushing kovrix/reportChanged",
                     {{"generation", params->generation}});
    // Type 3 is the protocol's Info level.
    client.notify("window/logMessage", {{"type", 3}, {"message", analysis_pass_message(*params)}});
    notify_report_changed(client, *params);
    return Outcome::Handled;
  }
  // Missed reports are only counted in the log, not sent later. This still counts as handled, so
  // the loop looks again without waiting.
  if (const auto* lagged = std::get_if<core::live::Lagged>(&received)) {
    core::log::warn(kFileWatchLogTarget, "report_changed broadcast lagged",
                    {{"skipped", lagged->missed}});
    return Outcome::Handled;
  }
  // An empty channel and an expired wait both end up as Nothing.
  return std::holds_alternative<core::live::Closed>(received) ? Outcome::Closed : Outcome::Nothing;
}

Outcome forward_state(core::live::Received<core::live::AnalysisState> received,
                      const Client& client) {
  if (auto* state = std::get_if<core::live::AnalysisState>(&received)) {
    notify_analysis_state(client, *state);
    return Outcome::Handled;
  }
  if (const auto* lagged = std::get_if<core::live::Lagged>(&received)) {
    core::log::warn(kFileWatchLogTarget, "analysis_state broadcast lagged",
                    {{"skipped", lagged->missed}});
    return Outcome::Handled;
  }
  return std::holds_alternative<core::live::Closed>(received) ? Outcome::Closed : Outcome::Nothing;
}

} // namespace

void forward_broadcasts(core::live::BroadcastReceiver<core::live::ReportChangedParams> changes,
                        core::live::BroadcastReceiver<core::live::AnalysisState> states,
                        const Client& client, std::stop_token stop) {
  std::minstd_rand coin(std::random_device{}());
  bool wait_on_changes = true;
  while (!stop.stop_requested()) {
    // Serve whichever is ready, in random order when both are, so neither starves the other.
    const bool changes_first = (coin() & 1U) != 0;
    bool handled = false;
    for (int i = 0; i < 2; ++i) {
      // With changes_first true, turn 0 compares true with true and serves changes, and turn 1
      // serves states; with it false the two swap. Either way each channel is tried once.
      const Outcome outcome = (i == 0) == changes_first
                                  ? forward_change(changes.try_receive(), client)
                                  : forward_state(states.try_receive(), client);
      // One closed channel ends the forwarder, even if the other still holds messages.
      if (outcome == Outcome::Closed) {
        core::log::debug(kFileWatchLogTarget, "file_watch broadcast forwarder exited");
        return;
      }
      handled = handled || outcome == Outcome::Handled;
    }
    if (handled)
      continue;
    // Nothing ready: wait a little on one channel, alternating, then look at both again.
    const Outcome outcome = wait_on_changes
                                ? forward_change(changes.receive_for(kForwarderPoll), client)
                                : forward_state(states.receive_for(kForwarderPoll), client);
    // A message that arrives during the wait is forwarded by the same call. One on the other
    // channel waits for at most about one poll interval, 20 ms, as does a stop request.
    wait_on_changes = !wait_on_changes;
    if (outcome == Outcome::Closed)
      break;
  }
  core::log::debug(kFileWatchLogTarget, "file_watch broadcast forwarder exited");
}

} // namespace kovrix::lsp
