// The server's handle on the editor: notifications to the client, the server's own requests to
// it with their answers, and the lifecycle state that decides whether they may be sent. Shared
// by the service, the backend and its background work.
#pragma once

#include "lsp/awaitable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::lsp {

class FrameWriter;

/// JSON-RPC error codes, as sent on the wire.
namespace rpc_error {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerNotInitialized = -32002;
inline constexpr int kRequestCancelled = -32800;
} // namespace rpc_error

/// The error member of an answer; `data` is left out when absent.
struct ResponseError {
  int code = rpc_error::kInternalError;
  std::string message;
  std::optional<nlohmann::json> data;

  friend bool operator==(const ResponseError&, const ResponseError&) = default;
};

/// The client's answer to a request of the server: its `result`, or its `error`.
using ClientAnswer = std::expected<nlohmann::json, ResponseError>;
/// A request handler's answer to the client: its `result`, or its `error`.
using HandlerResult = std::expected<nlohmann::json, ResponseError>;

/// The protocol's lifecycle as the service tracks it.
enum class Lifecycle : std::uint8_t { Uninitialized, Initializing, Initialized, ShutDown, Exited };

/// Thread-safe; usable from any thread for the life of the process, except `request`, which
/// waits on the serving thread's executor.
class Client {
public:
  explicit Client(std::shared_ptr<FrameWriter> writer);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends a notification when the client may receive one: after the `initialize` answer has
  /// been written and until `exit`. Otherwise it is dropped with a trace line; it is never
  /// queued or retried. A closed output loses it too (the writer logs that).
  void notify(std::string_view method, nlohmann::json params) const;

  /// Sends the request `method` under a fresh id and waits for the client's answer, which the
  /// service hands over through `answer_request`. Fails at once when the client may not be
  /// sent anything (the same rule as `notify`), and with `fail_requests`'s error when the
  /// client's input ends or serving stops first. Call it from a handler on the serving thread;
  /// a cancelled handler stops waiting.
  [[nodiscard]] Awaitable<ClientAnswer> request(std::string_view method, nlohmann::json params);

  /// Hands `answer` to the request waiting under `id`; false when none is (an unknown id, or a
  /// second answer). Called on the serving thread.
  bool answer_request(const nlohmann::json& id, ClientAnswer answer);

  /// Fails every request still waiting with `error`: no answer can come any more.
  void fail_requests(const ResponseError& error);

  /// Writes one message as it stands (answers of the service).
  void send(const nlohmann::json& message) const;

  [[nodiscard]] Lifecycle lifecycle() const { return lifecycle_.load(); }
  void set_lifecycle(Lifecycle state) { lifecycle_.store(state); }

private:
  struct Waiter;

  [[nodiscard]] bool may_send() const;

  std::shared_ptr<FrameWriter> writer_;
  std::atomic<Lifecycle> lifecycle_{Lifecycle::Uninitialized};
  std::atomic<std::uint64_t> next_request_id_{0};
  std::mutex requests_mutex_;
  /// By id key; each entry lives in the frame of the `request` waiting on it and leaves with it.
  std::map<std::string, Waiter*, std::less<>> waiting_; // Guarded by requests_mutex_.
};

} // namespace kovrix::lsp
