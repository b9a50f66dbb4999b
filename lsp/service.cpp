/*
 * Dispatches JSON-RPC messages from one input to registered coroutine handlers. A reader thread
 * cuts the input into bodies and posts them to a single-threaded Asio context; there `on_frame`
 * parses a body, `take_message` checks it against the client's lifecycle and queues it, and `pump`
 * starts waiting messages while there is room. The end of a request leads through `finish_request`
 * to its answer and to the next start. The queue and the maps need no lock because, while serving,
 * they are touched on the thread inside `serve`; handlers must be registered before that.
 */
#include "lsp/service.h"

#include "core/base/json/value.h"
#include "core/base/log.h"
#include "lsp/framing.h"
#include "lsp/json_depth.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kovrix::lsp {

static constexpr std::string_view kServiceLogTarget = "kovrix_lsp::service";

// A started message together with the signal that cancels its handler. It lives on the heap so
// that both keep their address when ownership passes from `in_progress_` to `abandoned_`.
struct Service::InProgress {
  Message message;
  asio::cancellation_signal cancel;
};

std::string id_key(const nlohmann::json& id) {
  return core::json::compact_text(id);
}

static nlohmann::json error_message(const nlohmann::json& id, const ResponseError& error) {
  nlohmann::json body = {{"code", error.code}, {"message", error.message}};
  if (error.data)
    body["data"] = *error.data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

/// A response of the client: its error when it has one, else its result.
static ClientAnswer client_answer(const nlohmann::json& response) {
  const auto error = response.find("error");
  if (error == response.end())
    return response.value("result", nlohmann::json());
  // Fallback for an error that is no object or lacks usable members. A code outside 32 bits, such
  // as 3000000000, leaves the internal error code in place instead of being cut to fit.
  ResponseError out{rpc_error::kInternalError, "", std::nullopt};
  if (error->is_object()) {
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer() &&
                                               code->get<std::int64_t>() >= INT32_MIN &&
                                               code->get<std::int64_t>() <= INT32_MAX)
      out.code = code->get<int>();
    if (const auto message = error->find("message");
        message != error->end() && message->is_string())
      out.message = message->get<std::string>();
    if (const auto data = error->find("data"); data != error->end())
      out.data = *data;
  }
  return std::unexpected(std::move(out));
}

/// Why a request of the server fails once the client can no longer answer it.
static ResponseError no_answer() {
  return {rpc_error::kInternalError, "no answer from the client", std::nullopt};
}

static bool valid_id(const nlohmann::json& id) {
  return id.is_number_integer() || id.is_string() || id.is_null();
}

Service::Service(std::shared_ptr<Client> client)
    : client_(std::move(client)), io_(std::make_unique<asio::io_context>(1)) {}

Service::~Service() {
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

void Service::on_request(std::string method, RequestHandler handler) {
  requests_[std::move(method)] = std::move(handler);
}

void Service::on_notification(std::string method, NotificationHandler handler) {
  notifications_[std::move(method)] = std::move(handler);
}

void Service::serve(int in_fd, std::string already_read) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Without the guard `run` would return at once when no message has arrived yet; with it, the
  // loop lasts until `stop`.
  auto work = asio::make_work_guard(*io_);
  {
    // The reader only frames and hands bodies over; everything else happens on this thread.
    std::jthread reader([this, in_fd, already = std::move(already_read)]() mutable {
      FrameReader frames(in_fd, wake_fd_, std::move(already));
      std::string body;
      for (;;) {
        const auto status = frames.next(body);
        if (status == FrameReader::Status::Stopped)
          return;
        if (status == FrameReader::Status::End) {
          // Posted rather than done here, so that it runs after the frames posted before it.
          // Failing the server's own requests lets handlers that wait for the client finish;
          // without that the loop might never drain.
          asio::post(*io_, [this] {
            input_ended_ = true;
            client_->fail_requests(no_answer());
            stop_if_drained();
          });
          return;
        }
        asio::post(*io_, [this, b = std::move(body)] { on_frame(b); });
        body.clear();
      }
    });
    io_->run();
    if (on_stopped_)
      on_stopped_();
    // The client may keep its end open after `exit`: wake the reader instead of waiting for
    // input that may never come.
    const std::uint64_t one = 1;
    // The jthread is joined at the end of this block, so the wake has to come first; after the
    // join the reader no longer posts to `io_` and it can be replaced.
    if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) != sizeof one)
      core::log::warn(kServiceLogTarget, "could not wake the stdin reader");
  }
  work.reset();
  // Handlers still suspended are destroyed here, while what they refer to is alive.
  io_.reset();
  in_progress_.clear();
  abandoned_.clear();
  io_ = std::make_unique<asio::io_context>(1);
}

void Service::on_frame(const std::string& body) {
  if (client_->lifecycle() == Lifecycle::Exited)
    return;
  // Refused before any value is built: copying one nested deeply enough overflows the stack.
  auto json = json_nesting_within(body) ? nlohmann::json::parse(body, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions turned off, `parse` reports bad text as a discarded value, the same value a
  // body nested too deeply was given, so both get this answer. Its id is null because none could
  // be read.
  if (json.is_discarded()) {
    client_->send(error_message(nullptr, {rpc_error::kParseError, "Parse error", std::nullopt}));
    return;
  }
  const ResponseError invalid{rpc_error::kInvalidRequest, "Invalid request", std::nullopt};
  if (!json.is_object() || json.value("jsonrpc", nlohmann::json()) != "2.0") {
    client_->send(error_message(nullptr, invalid));
    return;
  }
  const auto id = json.find("id");
  if (id != json.end() && !valid_id(*id)) {
    client_->send(error_message(nullptr, invalid));
    return;
  }
  const auto method = json.find("method");
  if (method == json.end()) {
    if (id != json.end() && (json.contains("result") || json.contains("error"))) {
      if (!client_->answer_request(*id, client_answer(json)))
        core::log::debug(kServiceLogTarget, "dropping a client response nobody waits for",
                         {{"id", core::log::Shown{id_key(*id)}}});
      return;
    }
    client_->send(error_message(nullptr, invalid));
    return;
  }
  if (!method->is_string()) {
    client_->send(error_message(id != json.end() ? *id : nlohmann::json(), invalid));
    return;
  }
  Message message;
  message.method = method->get<std::string>();
  if (id != json.end())
    message.id = *id;
  if (const auto params = json.find("params"); params != json.end())
    message.params = *params;
  take_message(std::move(message));
}

void Service::take_message(Message message) {
  const ResponseError invalid{rpc_error::kInvalidRequest, "Invalid request", std::nullopt};
  const Lifecycle state = client_->lifecycle();
  // Tested before the lifecycle, so `exit` works in each state up to here, and even with an id it
  // gets no answer.
  if (message.method == "exit") {
    stop_serving();
    return;
  }
  if (!message.id) {
    // Notifications: only once initialised, and only the registered ones.
    if (message.method == "$/cancelRequest") {
      // Handled at once: in the queue it could wait behind the very request it is meant to stop.
      take_cancel(message.params);
      return;
    }
    if (state != Lifecycle::Initialized || !notifications_.contains(message.method)) {
      core::log::debug(kServiceLogTarget, "dropping notification", {{"method", message.method}});
      return;
    }
  } else {
    const nlohmann::json& id = *message.id;
    // The order of these tests picks the error. Until `initialize` has been answered, other
    // requests get "not initialized"; afterwards a second `initialize`, a request named like a
    // notification or one starting with `$/` is invalid, and just the names left over are looked
    // up in `requests_`.
    if (state == Lifecycle::Uninitialized && message.method == "initialize") {
      client_->set_lifecycle(Lifecycle::Initializing);
    } else if (state == Lifecycle::Uninitialized || state == Lifecycle::Initializing) {
      client_->send(error_message(
          id, {rpc_error::kServerNotInitialized, "Server not initialized", std::nullopt}));
      return;
    } else if (state == Lifecycle::ShutDown || message.method == "initialize" ||
               notifications_.contains(message.method) || message.method.starts_with("$/")) {
      client_->send(error_message(id, invalid));
      return;
    } else if (!requests_.contains(message.method)) {
      client_->send(error_message(
          id, {rpc_error::kMethodNotFound, "Method not found", nlohmann::json(message.method)}));
      return;
    } else if (message.method == "shutdown") {
      // The state changes on arrival, not when the handler runs: requests accepted earlier stay
      // queued or running, later ones are refused.
      client_->set_lifecycle(Lifecycle::ShutDown);
    }
    // An id is refused while an earlier request with it is live. The serial stored here must be
    // the one the message gets below, so nothing may advance `next_serial_` in between.
    if (!live_ids_.try_emplace(id_key(id), next_serial_).second) {
      client_->send(error_message(id, invalid));
      return;
    }
  }
  message.serial = next_serial_++;
  waiting_.push_back(std::move(message));
  pump();
}

void Service::take_cancel(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object() || !params->contains("id") || !valid_id(params->at("id")))
    return;
  const auto live = live_ids_.find(id_key(params->at("id")));
  if (live == live_ids_.end())
    return;
  const std::uint64_t serial = live->second;
  live_ids_.erase(live);
  const ResponseError cancelled{rpc_error::kRequestCancelled, "Canceled", std::nullopt};
  // Waiting messages are in serial order.
  const auto waiting =
      std::lower_bound(waiting_.begin(), waiting_.end(), serial,
                       [](const Message& m, std::uint64_t wanted) { return m.serial < wanted; });
  // `lower_bound` gives the first serial not below the wanted one: with 5, 6 and 8 waiting, a
  // search for 7 lands on 8, hence the test for equality.
  if (waiting != waiting_.end() && waiting->serial == serial) {
    client_->send(error_message(*waiting->id, cancelled));
    waiting_.erase(waiting);
    return;
  }
  if (const auto it = in_progress_.find(serial); it != in_progress_.end()) {
    auto entry = std::move(it->second);
    in_progress_.erase(it);
    client_->send(error_message(*entry->message.id, cancelled));
    // The handler stops at the wait it is in; what it did before stays done.
    entry->cancel.emit(asio::cancellation_type::terminal);
    // Keeps the message and the signal alive until the handler has really ended; `finish_request`
    // then drops the entry without a second answer. An abandoned entry does not count towards
    // `kMaxInProgress`, so `pump` can fill its place now.
    abandoned_.emplace(entry->message.serial, std::move(entry));
    pump();
    return;
  }
}

void Service::pump() {
  while (in_progress_.size() < kMaxInProgress && !waiting_.empty()) {
    Message message = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(message));
  }
}

void Service::start(Message message) {
  const std::uint64_t serial = message.serial;
  auto entry = std::make_unique<InProgress>();
  entry->message = std::move(message);
  InProgress& slot = *entry;
  // Entered before the handler is spawned, so that its completion finds the entry whenever it
  // comes.
  in_progress_.emplace(serial, std::move(entry));
  if (slot.message.id) {
    // `at` throws for an unknown method. `take_message` looks up the others but lets `initialize`
    // through without a lookup, so a handler for it must be registered.
    const RequestHandler& handler = requests_.at(slot.message.method);
    asio::co_spawn(
        *io_, handler(slot.message.params),
        asio::bind_cancellation_slot(
            slot.cancel.slot(), [this, serial](std::exception_ptr failure, HandlerResult result) {
              finish_request(serial, failure, std::move(result));
            }));
  } else {
    const NotificationHandler& handler = notifications_.at(slot.message.method);
    asio::co_spawn(*io_, handler(slot.message.params),
                   asio::bind_cancellation_slot(
                       slot.cancel.slot(), [this, serial](std::exception_ptr failure) {
                         if (failure)
                           core::log::error(kServiceLogTarget, "notification handler failed");
                         finish_notification(serial);
                       }));
  }
}

void Service::finish_request(std::uint64_t serial, std::exception_ptr failure,
                             HandlerResult result) {
  if (abandoned_.erase(serial) > 0)
    return; // cancelled: answered already
  const auto it = in_progress_.find(serial);
  if (it == in_progress_.end())
    return;
  const auto entry = std::move(it->second);
  in_progress_.erase(it);
  // The id is freed before the answer is sent, so the client may reuse it at once; comparing the
  // serial makes sure the entry is this request's own.
  if (const auto live = live_ids_.find(id_key(*entry->message.id));
      live != live_ids_.end() && live->second == serial)
    live_ids_.erase(live);
  if (failure)
    result = std::unexpected(ResponseError{rpc_error::kInternalError, "Internal error", {}});
  const bool initialize = entry->message.method == "initialize";
  const bool ok = result.has_value();
  answer(*entry->message.id, std::move(result));
  // A failed `initialize` goes back to the first state, so the client may send it again.
  if (initialize)
    // Notifications may flow only once the client has the answer to `initialize`.
    client_->set_lifecycle(ok ? Lifecycle::Initialized : Lifecycle::Uninitialized);
  pump();
  stop_if_drained();
}

void Service::finish_notification(std::uint64_t serial) {
  if (abandoned_.erase(serial) > 0)
    return;
  in_progress_.erase(serial);
  pump();
  stop_if_drained();
}

void Service::answer(const nlohmann::json& id, HandlerResult result) {
  if (client_->lifecycle() == Lifecycle::Exited)
    return;
  if (result)
    client_->send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}});
  else
    client_->send(error_message(id, result.error()));
}

void Service::stop_serving() {
  // Set first, so that handlers woken by the failed requests or the cancellation below can no
  // longer send an answer.
  client_->set_lifecycle(Lifecycle::Exited);
  client_->fail_requests(no_answer());
  waiting_.clear();
  live_ids_.clear();
  // Entries are moved out and the map is cleared afterwards, as erasing inside the loop would
  // invalidate its iterator. `serve` frees them after destroying the context.
  for (auto& [serial, entry] : in_progress_) {
    entry->cancel.emit(asio::cancellation_type::terminal);
    abandoned_.emplace(serial, std::move(entry));
  }
  in_progress_.clear();
  io_->stop();
}

void Service::stop_if_drained() {
  // When the input ends without `exit`, what was accepted is still carried out first; cancelled
  // handlers are not waited for.
  if (input_ended_ && in_progress_.empty() && waiting_.empty())
    io_->stop();
}

} // namespace kovrix::lsp
