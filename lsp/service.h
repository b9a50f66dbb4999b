// The protocol service: JSON-RPC 2.0 messages over the framed standard streams, the lifecycle
// rules (nothing before `initialize`, nothing after `shutdown` but `exit`), dispatch by exact
// method name, cancellation, and the limit on messages in progress. Handlers are coroutines on
// the serving thread: they interleave only where they wait. It implements no method itself
// beyond the lifecycle's bookkeeping.
#pragma once

#include "lsp/awaitable.h"
#include "lsp/client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace kovrix::lsp {

/// `params` is none when the message had no `params` member (`"params": null` is present).
using RequestHandler =
    std::function<Awaitable<HandlerResult>(std::optional<nlohmann::json> params)>;
using NotificationHandler = std::function<Awaitable<void>(std::optional<nlohmann::json> params)>;

/// Runs on the thread that calls `serve`; the handlers run there too. Not thread-safe apart
/// from what the shared `Client` offers.
class Service {
public:
  /// Client messages (requests and notifications) whose handlers may be in progress at once;
  /// later ones wait in arrival order. Cancellations, `exit` and client answers are taken at
  /// once whatever is in progress.
  static constexpr std::size_t kMaxInProgress = 4;

  explicit Service(std::shared_ptr<Client> client);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Registers the handler of a request method (exact name). `initialize` and `shutdown` are
  /// registered like any other; the service applies their lifecycle effect.
  void on_request(std::string method, RequestHandler handler);
  /// Registers the handler of a notification method (exact name); `exit` and `$/cancelRequest` are
  /// the service's.
  void on_notification(std::string method, NotificationHandler handler);

  /// Reads frames from `in_fd` on a reader thread and serves them until `exit`, or until the
  /// input has ended and nothing is in progress or waiting. Returns normally in both cases.
  /// `already_read` holds bytes taken from `in_fd` before, which are read first.
  void serve(int in_fd, std::string already_read = {});

  /// Called once serving has stopped, before the handlers still suspended are destroyed.
  void on_stopped(std::function<void()> hook) { on_stopped_ = std::move(hook); }

  /// The executor handlers run on (timers and the like).
  [[nodiscard]] asio::io_context& context() { return *io_; }

private:
  struct Message {
    std::uint64_t serial = 0;
    std::string method;
    std::optional<nlohmann::json> id; // none for a notification
    std::optional<nlohmann::json> params;
  };
  /// A message whose handler runs, with the signal that cancels it.
  struct InProgress;

  void on_frame(const std::string& body);
  void take_message(Message message);
  void take_cancel(const std::optional<nlohmann::json>& params);
  void pump();
  void start(Message message);
  void finish_request(std::uint64_t serial, std::exception_ptr failure, HandlerResult result);
  void finish_notification(std::uint64_t serial);
  void stop_serving();
  void stop_if_drained();
  void answer(const nlohmann::json& id, HandlerResult result);

  std::shared_ptr<Client> client_;
  std::unique_ptr<asio::io_context> io_;
  std::map<std::string, RequestHandler, std::less<>> requests_;
  std::map<std::string, NotificationHandler, std::less<>> notifications_;
  std::deque<Message> waiting_;
  /// By serial. Entries leave when their handler completes or is cancelled.
  std::map<std::uint64_t, std::unique_ptr<InProgress>> in_progress_;
  /// Cancelled handlers whose coroutines have not completed yet: their cancellation signals
  /// must outlive them.
  std::map<std::uint64_t, std::unique_ptr<InProgress>> abandoned_;
  /// The serial of every request waiting or in progress, under its `id_key`: a new message is
  /// checked against it, and a cancellation finds its request, without a scan.
  std::unordered_map<std::string, std::uint64_t> live_ids_;
  std::uint64_t next_serial_ = 0;
  bool input_ended_ = false;
  int wake_fd_ = -1;
  std::function<void()> on_stopped_;
};

/// The key under which an id is compared: its compact JSON text (1 and "1" differ).
[[nodiscard]] std::string id_key(const nlohmann::json& id);

} // namespace kovrix::lsp
