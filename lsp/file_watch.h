// Connects the live session to the disk: the recursive watcher of the workspace root with its
// event filter, the change scheduler that debounces what it reports and re-analyses, and the
// forwarder that turns the scheduler's two broadcasts into notifications to the editor.
#pragma once

#include "core/live/api.h"
#include "core/live/channel/broadcast.h"
#include "core/live/error.h"
#include "core/live/scheduler.h"
#include "core/live/watch/watcher.h"
#include "lsp/client.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace kovrix::lsp {

/// Lives as long as the server watches. Destroying it stops the forwarder, then the watcher
/// (which closes the path channel), then the scheduler (which waits for a flush in progress).
struct FileWatch {
  std::unique_ptr<core::live::Scheduler> scheduler;
  std::unique_ptr<core::live::Watcher> watcher;
  std::jthread forwarder;
};

/// Starts the watcher on `root` (extensions of every language, the session's live
/// configuration, the configuration files of `config_watch_paths`), then the scheduler on
/// `session`, then the forwarder to `client`. Fails with `WatcherInit` when the watcher cannot
/// start; nothing else is started then. `changed_since`: the start of the session's analysis,
/// when the watch comes after it (files changed since then are handed on as changes).
[[nodiscard]] core::live::LiveResult<std::unique_ptr<FileWatch>>
start_file_watch(const std::filesystem::path& root,
                 const std::optional<std::filesystem::path>& explicit_config,
                 const core::live::SessionHandle& session, std::shared_ptr<const Client> client,
                 std::optional<std::chrono::system_clock::time_point> changed_since = std::nullopt);

/// The forwarder's body: each report change becomes a `window/logMessage` and then
/// `kovrix/reportChanged`, each analysis state `kovrix/analysisState`. When both channels have
/// something, the one served first is picked at random each turn. Ends when either channel
/// closes or `stop` is requested.
void forward_broadcasts(core::live::BroadcastReceiver<core::live::ReportChangedParams> changes,
                        core::live::BroadcastReceiver<core::live::AnalysisState> states,
                        const Client& client, std::stop_token stop);

/// "Kovrix analysis pass {generation}: {added} added, {removed} removed, {updated} updated
/// (worst weight {rounded})".
[[nodiscard]] std::string analysis_pass_message(const core::live::ReportChangedParams& params);

} // namespace kovrix::lsp
