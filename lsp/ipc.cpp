#include "lsp/ipc.h"

#include "core/json/value.h"
#include "core/live/ipc_endpoint.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "lsp/ipc_dispatch.h"
#include "lsp/json_depth.h"
#include "lsp/notifications.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
using core::live::ReportChangedParams;

constexpr std::string_view kTarget = "kovrix_lsp::ipc";
constexpr std::string_view kTransportTarget = "kovrix_core::live::transport";
constexpr std::size_t kReadChunk = 8192;
// The token is 64 hex digits; a line many times longer is nobody's token.
constexpr std::size_t kMaxTokenLineBytes = 256;
// Between two looks at whether a quiet subscriber's peer has gone.
constexpr auto kSubscriberPoll = std::chrono::seconds(1);
// After an accept that failed (descriptors exhausted, say): a pause, so that the loop does not
// spin while the cause lasts.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// How long a closing connection waits for its client to finish sending, and how much it reads
// meanwhile: closing with unread input resets a TCP connection, which can destroy the reply
// before the client has read it.
constexpr auto kDrainTimeout = std::chrono::seconds(1);
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

/// What every connection thread shares. Thread-safe: the facade and the sender are, the count
/// is atomic.
struct Channel {
  Channel(core::live::LiveApi live, core::live::BroadcastSender<ReportChangedParams> changed)
      : api(std::move(live)), report_changed(std::move(changed)) {}

  core::live::LiveApi api;
  core::live::BroadcastSender<ReportChangedParams> report_changed;
  std::atomic<std::size_t> open_connections{0};
};

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name); // at most 15 bytes
}

// ---- Lines ------------------------------------------------------------------------------------

enum class LineRead : std::uint8_t { Line, TooLong, Failed };

/// Reads lines from one connection through one buffer, so that a token line and a request
/// line sent in one write are both found.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line with its line feed, or what is left at the end of the stream (possibly
  /// empty). `Failed` on a read error or bytes that are not UTF-8; `TooLong` past `limit`.
  LineRead next(std::string& line, std::size_t limit) {
    for (;;) {
      const auto feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        if (feed + 1 > limit)
          return LineRead::TooLong;
        line.assign(pending_, 0, feed + 1);
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        return checked(line);
      }
      scanned_ = pending_.size();
      if (pending_.size() > limit)
        return LineRead::TooLong;
      char chunk[kReadChunk];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return LineRead::Failed;
      if (n == 0) {
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return checked(line);
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  static LineRead checked(const std::string& line) {
    return core::text::is_valid_utf8(line) ? LineRead::Line : LineRead::Failed;
  }

  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0; // bytes of pending_ known to hold no line feed
};

/// Writes the value's compact text and a line feed. A peer that has gone yields false, never
/// a signal.
bool write_line(int fd, const Json& value) {
  std::string text = core::json::compact_text(value);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the connection after its answer: no more output, then whatever the client still sends
// is read and dropped, for a bounded time and amount, so that closing does not reset it.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval timeout{};
  timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kDrainTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::size_t drained = 0;
  char chunk[kReadChunk];
  while (drained < kMaxDrainBytes) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    drained += static_cast<std::size_t>(n);
  }
}

// Constant time in the token's length, so that the time of a refusal tells nothing about how
// much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  unsigned int diff = given.size() == token.size() ? 0U : 1U;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto theirs = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    diff |= static_cast<unsigned int>(static_cast<unsigned char>(token[i]) ^ theirs);
  }
  return diff == 0;
}

// ---- One connection ---------------------------------------------------------------------------

void serve_subscription(int fd, const Json& id, Channel& channel) {
  // Subscribed before the generation is read, so that no change after that generation is
  // missed; one just before it may be announced although the reply already covers it.
  auto changes = channel.report_changed.subscribe();
  std::uint64_t generation = 0;
  {
    const auto& cell = channel.api.session();
    std::lock_guard lock(cell->mutex);
    generation = cell->session.generation();
  }
  if (!write_line(fd, reply_envelope(id, Json{{"generation", generation}, {"subscribed", true}})))
    return;
  for (;;) {
    auto received =
        changes.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(kSubscriberPoll));
    if (const auto* params = std::get_if<ReportChangedParams>(&received)) {
      const Json notification{{"jsonrpc", "2.0"},
                              {"method", "report/changed"},
                              {"params", report_changed_to_value(*params)}};
      if (!write_line(fd, notification)) {
        core::log::debug(kTarget, "ipc_subscribe_client_disconnected");
        return;
      }
    } else if (const auto* lagged = std::get_if<core::live::Lagged>(&received)) {
      core::log::warn(kTarget, "ipc_subscribe_lagged", {{"skipped", lagged->missed}});
    } else if (std::holds_alternative<core::live::Closed>(received)) {
      return;
    } else {
      // Nothing to send: a peer that closed its end entirely frees its slot now rather than
      // at the next change. A peer that only stopped sending is still listening.
      pollfd watched{fd, 0, 0};
      if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) {
        core::log::debug(kTarget, "ipc_subscribe_client_disconnected");
        return;
      }
    }
  }
}

void serve_connection(const core::live::IpcConnection& connection, Channel& channel) {
  const int fd = connection.fd();
  LineReader reader(fd);
  std::string line;
  if (const auto& token = connection.token()) {
    const LineRead read = reader.next(line, kMaxTokenLineBytes);
    if (read == LineRead::Failed)
      return;
    std::string_view given = line;
    while (!given.empty() && (given.back() == '\n' || given.back() == '\r'))
      given.remove_suffix(1);
    if (read == LineRead::TooLong || !same_token(given, *token)) {
      core::log::warn(kTransportTarget, "ipc_tcp_token_rejected");
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }

  if (reader.next(line, kMaxIpcRequestBytes) != LineRead::Line)
    return;
  const std::string_view text = core::text::trim(line);
  // Deeper requests are refused before any value is built from them.
  Json request = json_nesting_within(text) ? Json::parse(text, nullptr, false)
                                           : Json(Json::value_t::discarded);
  if (request.is_discarded()) {
    write_line(fd, reply_envelope(nullptr, std::unexpected(Json{{"code", -32700},
                                                                {"message", "parse error"}})));
    finish(fd);
    return;
  }

  Json id = nullptr;
  std::string method;
  Json params = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end())
      id = std::move(*it);
    if (auto it = request.find("method"); it != request.end() && it->is_string())
      method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end())
      params = std::move(*it);
  }
  if (method == "report/subscribe") {
    serve_subscription(fd, id, channel);
    return;
  }
  write_line(fd, reply_envelope(std::move(id), dispatch(method, params, channel.api)));
  finish(fd);
}

void handle_connection(core::live::IpcConnection connection, std::shared_ptr<Channel> channel) {
  name_thread("kovrix-ipc-conn");
  try {
    serve_connection(connection, *channel);
  } catch (const std::exception& e) {
    // Out of memory, most likely: this connection ends, the server goes on.
    core::log::warn(kTarget, "ipc_connection_failed", {{"error", core::log::Shown{e.what()}}});
  }
  channel->open_connections.fetch_sub(1);
}

void accept_loop(core::live::IpcEndpoint endpoint, std::shared_ptr<Channel> channel) {
  name_thread("kovrix-ipc-acc");
  for (;;) {
    auto connection = endpoint.accept();
    if (!connection) {
      core::log::warn(kTarget, "ipc_accept_error",
                      {{"error", core::log::Shown{connection.error().message()}}});
      std::this_thread::sleep_for(kAcceptBackOff);
      continue;
    }
    if (channel->open_connections.fetch_add(1) >= kMaxIpcConnections) {
      channel->open_connections.fetch_sub(1);
      core::log::warn(kTarget, "ipc_connection_limit_reached", {{"limit", kMaxIpcConnections}});
      continue; // the connection closes here
    }
    try {
      std::thread(handle_connection, std::move(*connection), channel).detach();
    } catch (const std::system_error& e) {
      channel->open_connections.fetch_sub(1);
      core::log::warn(kTarget, "ipc_connection_thread_failed",
                      {{"error", core::log::Shown{e.what()}}});
      std::this_thread::sleep_for(kAcceptBackOff);
    }
  }
}

} // namespace

Json reply_envelope(Json id, std::expected<Json, Json> answer) {
  Json out = Json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  if (answer)
    out["result"] = std::move(*answer);
  else
    out["error"] = std::move(answer.error());
  return out;
}

core::CoreResult<IpcServer>
IpcServer::start(const std::filesystem::path& root, IpcTransport transport, core::live::LiveApi api,
                 core::live::BroadcastSender<ReportChangedParams> report_changed) {
  auto endpoint = core::live::bind_endpoint(root, transport == IpcTransport::Tcp);
  if (!endpoint)
    return std::unexpected(std::move(endpoint.error()));
  IpcServer server(endpoint->files());
  auto channel = std::make_shared<Channel>(std::move(api), std::move(report_changed));
  try {
    std::thread(accept_loop, std::move(*endpoint), std::move(channel)).detach();
  } catch (const std::system_error& e) {
    // `server` removes the endpoint file on the way out.
    return std::unexpected(core::CoreError::io(server.files_.front(), e.what()));
  }
  return server;
}

IpcServer::~IpcServer() {
  for (const auto& file : files_) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    core::log::debug(kTarget, "ipc_endpoint_removed",
                     {{"path", core::log::Shown{core::paths::display(file)}}});
  }
}

} // namespace kovrix::lsp
