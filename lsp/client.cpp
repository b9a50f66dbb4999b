/*
 * Writes the server's messages as compact JSON through the frame writer and matches its own
 * requests with the answers that come back. A request keeps a waiter in its coroutine frame, lists
 * it in a map under the id's text, sends the message and suspends on the waiter's channel;
 * answering or failing it pushes the outcome into that channel. The mutex guards the map and, with
 * it, the lifetime of the waiters it points to.
 */
#include "lsp/client.h"

#include "core/base/json/value.h"
#include "core/base/log.h"
#include "lsp/framing.h"

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace kovrix::lsp {

static constexpr std::string_view kClientLogTarget = "kovrix_lsp::client";

/// One request waiting for its answer: a channel with room for the one answer, so handing it
/// over never waits.
struct Client::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}

  asio::experimental::channel<void(asio::error_code, ClientAnswer)> channel;
};

Client::Client(std::shared_ptr<FrameWriter> writer) : writer_(std::move(writer)) {}

Client::~Client() = default;

bool Client::may_send() const {
  const Lifecycle state = lifecycle_.load();
  return state == Lifecycle::Initialized || state == Lifecycle::ShutDown;
}

void Client::notify(std::string_view method, nlohmann::json params) const {
  if (!may_send()) {
    core::log::trace(kClientLogTarget, "server not initialized, suppressing message",
                     {{"method", method}});
    return;
  }
  nlohmann::json message = nlohmann::json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  send(message);
}

asio::awaitable<ClientAnswer> Client::request(std::string_view method, nlohmann::json params) {
  if (!may_send())
    co_return std::unexpected(ResponseError{rpc_error::kInternalError,
                                            "the client cannot take requests now", std::nullopt});
  const nlohmann::json id = next_request_id_.fetch_add(1);
  // An answer's id is turned into text the same way, so the number 7 matches, while a string "7"
  // keeps its quotes and finds no waiter.
  const std::string key = core::json::compact_text(id);
  Waiter waiter(co_await asio::this_coro::executor);
  {
    // Listed before the message goes out, so that even an immediate answer finds its waiter.
    std::lock_guard lock(requests_mutex_);
    waiting_.emplace(key, &waiter);
  }
  // Declared after the waiter, so the entry leaves before the channel does, also when the
  // frame is destroyed unfinished.
  struct Forget {
    Client& client;
    const std::string& key;
    ~Forget() {
      std::lock_guard lock(client.requests_mutex_);
      // Does nothing when an answer has already removed the entry.
      client.waiting_.erase(key);
    }
  } forget{*this, key};

  nlohmann::json message = nlohmann::json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  send(message);

  asio::error_code ec;
  ClientAnswer answer =
      co_await waiter.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Set when the wait ends without an answer, as on cancellation; an error passed to
  // `fail_requests` arrives inside `answer` instead.
  if (ec)
    co_return std::unexpected(
        ResponseError{rpc_error::kRequestCancelled, "the request was cancelled", std::nullopt});
  co_return answer;
}

bool Client::answer_request(const nlohmann::json& id, ClientAnswer answer) {
  // Held until the answer is in the channel: the waiting frame needs this lock to leave the map,
  // so the waiter cannot be destroyed in between.
  std::lock_guard lock(requests_mutex_);
  const auto it = waiting_.find(core::json::compact_text(id));
  if (it == waiting_.end())
    return false;
  Waiter& waiter = *it->second;
  // Only the first answer counts. The receiver is resumed later, never inside this call.
  waiting_.erase(it);
  return waiter.channel.try_send(asio::error_code(), std::move(answer));
}

void Client::fail_requests(const ResponseError& error) {
  std::lock_guard lock(requests_mutex_);
  for (const auto& [key, waiter] : waiting_)
    if (!waiter->channel.try_send(asio::error_code(), ClientAnswer(std::unexpected(error))))
      core::log::debug(kClientLogTarget, "request already answered",
                       {{"id", core::log::Shown{key}}});
  waiting_.clear();
}

void Client::send(const nlohmann::json& message) const {
  writer_->write(core::json::compact_text(message));
}

} // namespace kovrix::lsp
