// The side channel's server: other local programs send one JSON-RPC request per line over the
// workspace's socket (or its loopback TCP port, after the token line) and get one reply line;
// `report/subscribe` instead keeps the connection and streams `report/changed`. The methods
// themselves are `dispatch`'s.
#pragma once

#include "core/base/error.h"
#include "core/live/api.h"
#include "core/live/channel/broadcast.h"
#include "core/live/scheduler.h"
#include "lsp/options.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kovrix::lsp {

/// At most this many connections are served at once. When all are taken, the one waiting
/// longest for its token or request line is closed to make room for a newcomer; when all are
/// being answered, the newcomer is closed on arrival.
inline constexpr std::size_t kMaxIpcConnections = 64;
/// A request line longer than this closes its connection.
inline constexpr std::size_t kMaxIpcRequestBytes = 4 * 1024 * 1024;

struct IpcThreads;

/// What the server keeps of the side channel: the endpoint file to remove at shut-down and
/// the threads. Destroying it removes that file from the directory it was made in, whatever the
/// root's path leads to by then (DEBUG "ipc_endpoint_removed"), then stops and joins the accept
/// thread and the connection threads. Move-only.
class IpcServer {
public:
  /// Binds the endpoint (`bind_endpoint`) and starts the accept thread, which hands every
  /// connection to a thread of its own. The threads keep copies of `api` and
  /// `report_changed`. A failed bind is returned; nothing is left running then.
  [[nodiscard]] static core::CoreResult<IpcServer>
  start(const std::filesystem::path& root, IpcTransport transport, core::live::LiveApi api,
        core::live::BroadcastSender<core::live::ReportChangedParams> report_changed);

  ~IpcServer();
  IpcServer(IpcServer&& other) noexcept
      : files_(std::move(other.files_)), server_(other.server_),
        threads_(std::move(other.threads_)) {
    other.files_.clear();
  }
  IpcServer& operator=(IpcServer&&) = delete;
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  [[nodiscard]] const std::vector<std::filesystem::path>& files() const { return files_; }

  /// A call saying that the workspace root was removed and made again: the accept thread binds
  /// the endpoint in the new root at its next look, as at start (and removes the old file), and
  /// serves the connections already open on. A root that leads elsewhere than at start (a link
  /// now) gets nothing bound in it. It only sets a flag, so any thread may call it, holding any
  /// lock, also once the server is gone.
  [[nodiscard]] std::function<void()> rebinder() const;

private:
  IpcServer(std::vector<std::filesystem::path> files, std::uint64_t server)
      : files_(std::move(files)), server_(server) {}

  std::vector<std::filesystem::path> files_;
  /// This server's entry among the endpoint files of the process.
  std::uint64_t server_ = 0;
  std::shared_ptr<IpcThreads> threads_;
};

/// Removes the endpoint file of every side channel this process serves, for a process that is
/// about to end on the spot, without its shut-down. A bind in progress is waited for, and no
/// bind or removal happens afterwards: call it only right before the process ends.
void remove_endpoint_files_before_exit();

/// {"id":…,"jsonrpc":"2.0","result":…} or {"error":…,"id":…,"jsonrpc":"2.0"}.
[[nodiscard]] nlohmann::json reply_envelope(nlohmann::json id,
                                            std::expected<nlohmann::json, nlohmann::json> answer);

} // namespace kovrix::lsp
