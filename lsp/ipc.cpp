#include "lsp/ipc.h"

#include "core/base/json/value.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/live/side_channel/ipc_endpoint.h"
#include "lsp/ipc_dispatch.h"
#include "lsp/json_depth.h"
#include "lsp/notifications.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
using core::live::ReportChangedParams;

constexpr std::string_view kIpcLogTarget = "kovrix_lsp::ipc";
constexpr std::string_view kTransportTarget = "kovrix_core::live::transport";
constexpr std::size_t kReadChunk = 8192;
// The token is 64 hex digits; a line many times longer is nobody's token.
constexpr std::size_t kMaxTokenLineBytes = 256;
// Between two looks at whether a quiet subscriber's peer has gone or the server is stopping.
constexpr auto kSubscriberPoll = std::chrono::milliseconds(250);
// How long a client has for its whole token line, and for its whole request line: a peer
// that connects and then sends nothing, or a byte now and then, holds a thread only this long.
constexpr auto kTokenDeadline = std::chrono::seconds(5);
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// Between two looks of the accept thread at finished connection threads and at the stop.
constexpr int kAcceptPollMs = 250;
// After an accept that failed (descriptors exhausted, say): a pause, so that the loop does not
// spin while the cause lasts.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// How long a closing connection waits for its client to finish sending, and how much it reads
// meanwhile: closing with unread input resets a TCP connection, which can destroy the reply
// before the client has read it.
constexpr auto kDrainTimeout = std::chrono::seconds(1);
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

/// Where a connection is: waiting for its token line, waiting for its request line, or being
/// answered (a subscription included). Only a connection that has sent its request holds its
/// place for sure; the others give way to newcomers when every place is taken.
enum class Phase : std::uint8_t { Token, Request, Answering };

/// What every connection thread shares, and the register of the connections, through which
/// the accept thread makes room and the server, when it stops, wakes and joins every thread.
/// Thread-safe: the facade and the sender are, the register is guarded by `mutex`.
struct Channel {
  Channel(core::live::LiveApi live, core::live::BroadcastSender<ReportChangedParams> changed)
      : api(std::move(live)), report_changed(std::move(changed)),
        wake_fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~Channel() {
    if (wake_fd >= 0)
      ::close(wake_fd);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  struct Slot {
    int fd = -1; // valid while !finished: the thread closes it only after saying so here
    Phase phase = Phase::Request;
    bool dropped = false; // woken to make room or because the server stops
    bool finished = false;
    std::thread thread;
  };

  void set_phase(std::uint64_t id, Phase phase) {
    std::lock_guard lock(mutex);
    slots.at(id).phase = phase;
  }
  [[nodiscard]] bool dropped(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return slots.at(id).dropped;
  }
  void finish(std::uint64_t id) {
    std::lock_guard lock(mutex);
    slots.at(id).finished = true;
  }
  // Wakes a connection's reads and writes; its thread then ends on its own. Under `mutex`.
  static void drop(Slot& slot) {
    if (slot.finished || slot.dropped)
      return;
    slot.dropped = true;
    ::shutdown(slot.fd, SHUT_RDWR);
  }
  /// The threads of finished connections, out of the register, to be joined.
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> done;
    std::lock_guard lock(mutex);
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->second.finished && it->second.thread.joinable()) {
        done.push_back(std::move(it->second.thread));
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  core::live::LiveApi api;
  core::live::BroadcastSender<ReportChangedParams> report_changed;
  std::atomic<bool> stopping{false};
  int wake_fd; // readable once the server stops

  std::mutex mutex;
  std::map<std::uint64_t, Slot> slots; // in arrival order
  std::uint64_t next_id = 0;
};

void join_all(std::vector<std::thread> threads) {
  for (auto& thread : threads)
    thread.join();
}

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name); // at most 15 bytes
}

// ---- Lines ------------------------------------------------------------------------------------

enum class LineRead : std::uint8_t { Line, TooLong, Failed, TimedOut };

/// Reads lines from one connection through one buffer, so that a token line and a request
/// line sent in one write are both found.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line with its line feed, or what is left at the end of the stream (possibly
  /// empty). `Failed` on a read error or bytes that are not UTF-8; `TooLong` past `limit`;
  /// `TimedOut` when the whole line has not come by `deadline`.
  LineRead next(std::string& line, std::size_t limit,
                std::chrono::steady_clock::time_point deadline) {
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
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return LineRead::TimedOut;
      pollfd watched{fd_, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready < 0)
        return LineRead::Failed;
      if (ready == 0)
        return LineRead::TimedOut;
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
  while (!channel.stopping.load()) {
    auto received = changes.receive_for(kSubscriberPoll);
    if (const auto* params = std::get_if<ReportChangedParams>(&received)) {
      const Json notification{{"jsonrpc", "2.0"},
                              {"method", "report/changed"},
                              {"params", report_changed_to_value(*params)}};
      if (!write_line(fd, notification)) {
        core::log::debug(kIpcLogTarget, "ipc_subscribe_client_disconnected");
        return;
      }
    } else if (const auto* lagged = std::get_if<core::live::Lagged>(&received)) {
      core::log::warn(kIpcLogTarget, "ipc_subscribe_lagged", {{"skipped", lagged->missed}});
    } else if (std::holds_alternative<core::live::Closed>(received)) {
      return;
    } else {
      // Nothing to send: a peer that closed its end entirely frees its slot now rather than
      // at the next change. A peer that only stopped sending is still listening.
      pollfd watched{fd, 0, 0};
      if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) {
        core::log::debug(kIpcLogTarget, "ipc_subscribe_client_disconnected");
        return;
      }
    }
  }
}

void serve_connection(const core::live::IpcConnection& connection, Channel& channel,
                      std::uint64_t slot) {
  using steady = std::chrono::steady_clock;
  const int fd = connection.fd();
  LineReader reader(fd);
  std::string line;
  if (const auto& token = connection.token()) {
    const LineRead read = reader.next(line, kMaxTokenLineBytes, steady::now() + kTokenDeadline);
    if (read == LineRead::Failed || read == LineRead::TimedOut || channel.dropped(slot))
      return;
    std::string_view given = line;
    while (!given.empty() && (given.back() == '\n' || given.back() == '\r'))
      given.remove_suffix(1);
    if (read == LineRead::TooLong || !same_token(given, *token)) {
      core::log::warn(kTransportTarget, "ipc_tcp_token_rejected");
      ::shutdown(fd, SHUT_WR);
      return;
    }
    channel.set_phase(slot, Phase::Request);
  }

  if (reader.next(line, kMaxIpcRequestBytes, steady::now() + kRequestDeadline) != LineRead::Line ||
      channel.dropped(slot))
    return;
  channel.set_phase(slot, Phase::Answering);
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

void handle_connection(core::live::IpcConnection connection, std::shared_ptr<Channel> channel,
                       std::uint64_t id) {
  name_thread("kovrix-ipc-conn");
  try {
    serve_connection(connection, *channel, id);
  } catch (const std::exception& e) {
    // Out of memory, most likely: this connection ends, the server goes on.
    core::log::warn(kIpcLogTarget, "ipc_connection_failed",
                    {{"error", core::log::Shown{e.what()}}});
  }
  // Before the descriptor closes with `connection`, so that nobody wakes a reused one.
  channel->finish(id);
}

/// Registers a new connection; none when it must be refused. When every place is taken, the
/// connection waiting longest for its token line, else for its request line, is woken and
/// closed to make room: idle peers can never keep a client that talks out. Connections being
/// answered are never dropped for a newcomer.
std::optional<std::uint64_t> admit(Channel& channel, int fd, bool tcp) {
  std::lock_guard lock(channel.mutex);
  std::size_t waiting = 0; // threads that have not ended yet, dropped ones included
  std::size_t active = 0;
  for (const auto& [id, slot] : channel.slots) {
    waiting += slot.finished ? 0 : 1;
    active += slot.finished || slot.dropped ? 0 : 1;
  }
  if (waiting >= 2 * kMaxIpcConnections)
    return std::nullopt;
  if (active >= kMaxIpcConnections) {
    Channel::Slot* idle = nullptr;
    for (const Phase phase : {Phase::Token, Phase::Request}) {
      for (auto& [id, slot] : channel.slots)
        if (!slot.finished && !slot.dropped && slot.phase == phase) {
          idle = &slot;
          break;
        }
      if (idle != nullptr)
        break;
    }
    if (idle == nullptr)
      return std::nullopt;
    core::log::debug(kIpcLogTarget, "ipc_idle_connection_dropped");
    Channel::drop(*idle);
  }
  const std::uint64_t id = channel.next_id++;
  Channel::Slot& slot = channel.slots[id];
  slot.fd = fd;
  slot.phase = tcp ? Phase::Token : Phase::Request;
  return id;
}

// The endpoint files of the side channels this process serves, by server, kept where a process
// ending on the spot can find them. The lock is held from a bind until its file is listed, so
// that no file is created unlisted.
struct EndpointFiles {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<const core::live::EndpointFile>>
      files;                     // Guarded by mutex.
  std::uint64_t next_server = 0; // Guarded by mutex.
};

EndpointFiles& endpoint_files() {
  // Never destroyed: a thread may still reach it while the process ends.
  static auto* const files = new EndpointFiles();
  return *files;
}

// The wait is poll's, so that the stop is seen; a connection gone between poll and accept
// must then not block the accept.
void accept_without_blocking(const core::live::IpcEndpoint& endpoint) {
  if (const int flags = ::fcntl(endpoint.fd(), F_GETFL); flags >= 0)
    ::fcntl(endpoint.fd(), F_SETFL, flags | O_NONBLOCK);
}

/// The workspace root was removed and made again (`rm -rf` and a fresh clone, say): the
/// endpoint file went with the old one, so no client can find the server. The endpoint is bound
/// in the new root as at start, and the old file is removed from where it was made (a root moved
/// away keeps nothing of ours); connections already open are served on. A root that leads
/// somewhere else than at start (replaced by a link) is not the workspace: nothing is bound
/// there. A failed bind is logged, and the old listener stays.
void bind_again(std::optional<core::live::IpcEndpoint>& endpoint, const std::filesystem::path& root,
                const std::filesystem::path& real_root, std::uint64_t server, bool tcp) {
  if (const auto now = core::paths::canonicalize(root);
      now && core::paths::PathKey(*now) != core::paths::PathKey(real_root)) {
    const std::string why = "the workspace root now leads to " + core::paths::display(*now) +
                            "; nothing is bound there";
    core::log::warn(kIpcLogTarget, "ipc_rebind_failed", {{"e", core::log::Shown{why}}});
    return;
  }
  auto& listed = endpoint_files();
  std::lock_guard lock(listed.mutex);
  const auto old = listed.files.find(server);
  // Gone from the list: the server is shutting down, and whatever were bound now would stay.
  if (old == listed.files.end())
    return;
  // Ours, wherever it is: the new bind must not take it for another server's live endpoint.
  (void)old->second->remove();
  auto bound = core::live::bind_endpoint(root, tcp);
  if (!bound) {
    core::log::warn(kIpcLogTarget, "ipc_rebind_failed",
                    {{"e", core::log::Shown{bound.error().message()}}});
    return;
  }
  listed.files.insert_or_assign(server, bound->file());
  endpoint.reset();
  endpoint.emplace(std::move(*bound));
  accept_without_blocking(*endpoint);
  core::log::info(kIpcLogTarget, "ipc endpoint bound again in the workspace root made again",
                  {{"root", core::log::Shown{core::paths::display(root)}}});
}

std::filesystem::path resolved(const std::filesystem::path& root) {
  auto real = core::paths::canonicalize(root);
  return real ? std::move(*real) : root;
}

void accept_loop(std::optional<core::live::IpcEndpoint>& bound, const std::filesystem::path& root,
                 const std::filesystem::path& real_root, std::uint64_t server,
                 std::atomic<bool>& root_made_again, const std::shared_ptr<Channel>& channel) {
  name_thread("kovrix-ipc-acc");
  accept_without_blocking(*bound);
  const bool tcp = bound->is_tcp();
  while (!channel->stopping.load()) {
    if (root_made_again.exchange(false))
      bind_again(bound, root, real_root, server, tcp);
    const core::live::IpcEndpoint& endpoint = *bound;
    pollfd watched[2] = {{endpoint.fd(), POLLIN, 0}, {channel->wake_fd, POLLIN, 0}};
    const int ready = ::poll(watched, 2, kAcceptPollMs);
    join_all(channel->take_finished());
    if (ready <= 0 || (watched[0].revents & POLLIN) == 0 || channel->stopping.load())
      continue;
    auto connection = endpoint.accept();
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      core::log::warn(kIpcLogTarget, "ipc_accept_error",
                      {{"error", core::log::Shown{connection.error().message()}}});
      std::this_thread::sleep_for(kAcceptBackOff);
      continue;
    }
    const auto id = admit(*channel, connection->fd(), endpoint.is_tcp());
    if (!id) {
      core::log::warn(kIpcLogTarget, "ipc_connection_limit_reached",
                      {{"limit", kMaxIpcConnections}});
      continue; // the connection closes here
    }
    try {
      std::thread thread(handle_connection, std::move(*connection), channel, *id);
      std::lock_guard lock(channel->mutex);
      channel->slots.at(*id).thread = std::move(thread);
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(channel->mutex);
        channel->slots.erase(*id);
      }
      core::log::warn(kIpcLogTarget, "ipc_connection_thread_failed",
                      {{"error", core::log::Shown{e.what()}}});
      std::this_thread::sleep_for(kAcceptBackOff);
    }
  }
}

} // namespace

/// The side channel's running part: the accept thread and, through the register, every
/// connection thread. Destroying it wakes them all and joins them; a request being answered
/// is finished first.
struct IpcThreads {
  IpcThreads(core::live::IpcEndpoint bound, std::filesystem::path root_path,
             std::uint64_t server_id, std::shared_ptr<Channel> shared)
      : endpoint(std::move(bound)), root(std::move(root_path)), real_root(resolved(root)),
        server(server_id), channel(std::move(shared)), acceptor([this] {
          accept_loop(endpoint, root, real_root, server, *root_made_again, channel);
        }) {}
  ~IpcThreads() {
    channel->stopping.store(true);
    const std::uint64_t one = 1;
    if (::write(channel->wake_fd, &one, sizeof one) != sizeof one)
      core::log::warn(kIpcLogTarget, "could not wake the side channel's accept thread");
    acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(channel->mutex);
      for (auto& [id, slot] : channel->slots) {
        Channel::drop(slot);
        if (slot.thread.joinable())
          threads.push_back(std::move(slot.thread));
      }
    }
    join_all(std::move(threads));
  }
  IpcThreads(const IpcThreads&) = delete;
  IpcThreads& operator=(const IpcThreads&) = delete;

  // Owned by the accept thread once it runs: it binds again in a root made again.
  std::optional<core::live::IpcEndpoint> endpoint;
  std::filesystem::path root;
  // Where the root led at start: a bind again goes only where it still leads.
  std::filesystem::path real_root;
  std::uint64_t server;
  // Set from any thread, taken by the accept thread at its next look (`kAcceptPollMs`). Shared,
  // so that whoever sets it never keeps the threads alive.
  std::shared_ptr<std::atomic<bool>> root_made_again = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Channel> channel;
  std::thread acceptor; // last: it uses the members above
};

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

void remove_endpoint_files_before_exit() {
  auto& listed = endpoint_files();
  // Kept locked: the process ends before anything could bind again.
  listed.mutex.lock();
  for (const auto& [server, file] : listed.files)
    (void)file->remove();
}

core::CoreResult<IpcServer>
IpcServer::start(const std::filesystem::path& root, IpcTransport transport, core::live::LiveApi api,
                 core::live::BroadcastSender<ReportChangedParams> report_changed) {
  std::vector<std::filesystem::path> files;
  std::optional<core::live::IpcEndpoint> endpoint;
  std::uint64_t id = 0;
  {
    auto& listed = endpoint_files();
    std::lock_guard lock(listed.mutex);
    auto bound = core::live::bind_endpoint(root, transport == IpcTransport::Tcp);
    if (!bound)
      return std::unexpected(std::move(bound.error()));
    files = bound->files();
    id = listed.next_server++;
    listed.files.insert_or_assign(id, bound->file());
    endpoint.emplace(std::move(*bound));
  }
  IpcServer server(std::move(files), id);
  auto channel = std::make_shared<Channel>(std::move(api), std::move(report_changed));
  if (channel->wake_fd < 0)
    return std::unexpected(
        core::CoreError::io(server.files_.front(), core::text::io_error_text(errno)));
  try {
    server.threads_ =
        std::make_shared<IpcThreads>(std::move(*endpoint), root, id, std::move(channel));
  } catch (const std::system_error& e) {
    // `server` removes the endpoint file on the way out.
    return std::unexpected(core::CoreError::io(server.files_.front(), e.what()));
  }
  return server;
}

std::function<void()> IpcServer::rebinder() const {
  if (!threads_)
    return [] {};
  return [made_again = threads_->root_made_again] { made_again->store(true); };
}

IpcServer::~IpcServer() {
  // The file first: no new client should find a server being taken down.
  if (!files_.empty()) {
    auto& listed = endpoint_files();
    std::lock_guard lock(listed.mutex);
    // From the directory it was made in, whatever the root's path leads to by now.
    if (const auto bound = listed.files.find(server_); bound != listed.files.end()) {
      (void)bound->second->remove();
      core::log::debug(kIpcLogTarget, "ipc_endpoint_removed",
                       {{"path", core::log::Shown{core::paths::display(bound->second->path())}}});
      listed.files.erase(bound);
    }
  }
  threads_.reset();
}

} // namespace kovrix::lsp
