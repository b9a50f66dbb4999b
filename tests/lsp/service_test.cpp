#include "lsp/service.h"

#include "lsp/framing.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

using namespace std::chrono_literals;

// A service on pipes, served on a thread of its own, with three test methods: `test/wait` waits
// on a long timer (so it stays in progress until cancelled), `test/started` answers how many
// `test/wait` handlers have started, and `test/ask` sends its params to the client as the
// request `test/question` and answers with the client's answer.
class ServedService {
public:
  ServedService() {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_service_ = in[1];
    from_service_ = out[0];
    service_in_ = in[0];
    service_out_ = out[1];
    client_ = std::make_shared<Client>(std::make_shared<FrameWriter>(service_out_));
    service_ = std::make_unique<Service>(client_);
    service_->on_request("initialize",
                         [](std::optional<nlohmann::json>) -> asio::awaitable<HandlerResult> {
                           co_return nlohmann::json::object();
                         });
    service_->on_request("test/wait",
                         [this](std::optional<nlohmann::json>) -> asio::awaitable<HandlerResult> {
                           ++started_;
                           asio::steady_timer timer(service_->context(), 60s);
                           co_await timer.async_wait(asio::use_awaitable);
                           co_return nlohmann::json("waited");
                         });
    service_->on_request("test/started",
                         [this](std::optional<nlohmann::json>) -> asio::awaitable<HandlerResult> {
                           co_return nlohmann::json(started_);
                         });
    service_->on_request(
        "test/ask", [this](std::optional<nlohmann::json> params) -> asio::awaitable<HandlerResult> {
          co_return co_await client_->request("test/question", params.value_or(nullptr));
        });
    thread_ = std::thread([this] {
      service_->serve(service_in_);
      ::close(service_out_);
    });
    reader_ = std::make_unique<FrameReader>(from_service_, -1);
  }

  ~ServedService() {
    // `exit` rather than the end of input: the latter lets handlers in progress finish first.
    if (to_service_ >= 0) {
      send({{"jsonrpc", "2.0"}, {"method", "exit"}});
      close_input();
    }
    thread_.join();
    ::close(service_in_);
    ::close(from_service_);
  }

  void send(const nlohmann::json& message) {
    const std::string frame = encode_frame(message.dump());
    ASSERT_EQ(::write(to_service_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  void request(int id, const std::string& method) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}});
  }
  void close_input() {
    ::close(to_service_);
    to_service_ = -1;
  }
  void cancel(int id) {
    send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}});
  }
  /// The next frame, or none once the service has ended.
  std::optional<nlohmann::json> next() {
    std::string body;
    if (reader_->next(body) != FrameReader::Status::Frame)
      return std::nullopt;
    return nlohmann::json::parse(body);
  }

private:
  int to_service_ = -1;
  int from_service_ = -1;
  int service_in_ = -1;
  int service_out_ = -1;
  int started_ = 0;
  std::shared_ptr<Client> client_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<FrameReader> reader_;
  std::thread thread_;
};

nlohmann::json error_reply(int id, int code, const char* message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

TEST(ServiceTest, CancelledRequestIsAnsweredOnceAndFreesItsPlace) {
  ServedService s;
  s.request(0, "initialize");
  ASSERT_EQ(s.next().value()["id"], 0);
  for (int id = 1; id <= 5; ++id)
    s.request(id, "test/wait");
  s.request(6, "test/started");
  s.cancel(99); // unknown: ignored
  s.request(3, "test/wait");
  // The id is in progress already.
  EXPECT_EQ(s.next(), error_reply(3, -32600, "Invalid request"));

  // Four handlers are in progress; the fifth and the query wait behind them.
  s.cancel(1);
  EXPECT_EQ(s.next(), error_reply(1, -32800, "Canceled"));
  s.cancel(2);
  EXPECT_EQ(s.next(), error_reply(2, -32800, "Canceled"));
  // Only now could the query start: all five waits had started before it.
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 6}, {"result", 5}}));

  // A request still waiting for a place is cancelled without ever running.
  s.request(7, "test/wait");
  s.request(8, "test/wait");
  s.request(9, "test/started");
  s.cancel(8);
  EXPECT_EQ(s.next(), error_reply(8, -32800, "Canceled"));
  s.cancel(3);
  EXPECT_EQ(s.next(), error_reply(3, -32800, "Canceled"));
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", 6}}));
}

// An id is taken from the moment its request arrives until it is answered or cancelled,
// however long the queue; ids are told apart by their JSON text, so 5 and "5" differ.
TEST(ServiceTest, AnIdIsTakenWhileItsRequestWaitsOrRunsAndFreeAfterwards) {
  ServedService s;
  s.request(0, "initialize");
  ASSERT_EQ(s.next().value()["id"], 0);
  const auto cancel_text = [&s](const char* id) {
    s.send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}});
  };
  // Four run; the rest wait behind them.
  constexpr int kQueued = 1000;
  for (int id = 1; id <= kQueued; ++id)
    s.request(id, "test/wait");
  for (const int taken : {2, 5, kQueued / 2, kQueued}) {
    s.request(taken, "test/wait");
    EXPECT_EQ(s.next(), error_reply(taken, -32600, "Invalid request"));
  }

  s.send({{"jsonrpc", "2.0"}, {"id", "5"}, {"method", "test/wait"}});
  cancel_text("5");
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"},
                                      {"id", "5"},
                                      {"error", {{"code", -32800}, {"message", "Canceled"}}}}));
  // A waiting request and a running one, each cancelled and its id used again.
  for (const int id : {5, 1}) {
    SCOPED_TRACE(id);
    s.cancel(id);
    EXPECT_EQ(s.next(), error_reply(id, -32800, "Canceled"));
    s.request(id, "test/wait");
    s.cancel(id);
    EXPECT_EQ(s.next(), error_reply(id, -32800, "Canceled"));
  }
  // Cancelling an id twice answers once.
  s.cancel(1);
  s.request(kQueued / 2, "test/wait");
  EXPECT_EQ(s.next(), error_reply(kQueued / 2, -32600, "Invalid request"));
}

TEST(ServiceTest, ExitEndsServingWithoutAnsweringWhatIsInProgress) {
  ServedService s;
  s.request(0, "initialize");
  ASSERT_EQ(s.next().value()["id"], 0);
  s.request(1, "test/wait");
  s.request(2, "test/started");
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", 1}}));
  s.send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  // The service returns although its input stays open; the waiting request gets no answer.
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(ServiceTest, RequestsToTheClientWaitForTheirOwnAnswer) {
  ServedService s;
  s.request(0, "initialize");
  ASSERT_EQ(s.next().value()["id"], 0);
  const auto ask = [&](int id, nlohmann::json params) {
    s.send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "test/ask"}, {"params", params}});
    auto question = s.next().value();
    EXPECT_EQ(question["method"], "test/question");
    EXPECT_EQ(question["params"], params);
    return question["id"];
  };
  const auto reply = [&](const nlohmann::json& id, std::string_view key, nlohmann::json value) {
    s.send({{"jsonrpc", "2.0"}, {"id", id}, {std::string(key), std::move(value)}});
  };

  // Two questions in flight, answered in the other order: each handler gets its own answer. An
  // answer under an id nobody waits for is dropped.
  const auto first = ask(1, {{"n", 1}});
  const auto second = ask(2, {{"n", 2}});
  EXPECT_NE(first, second);
  reply(77, "result", "stray");
  reply(second, "result", {{"ok", 2}});
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"ok", 2}}}}));
  const nlohmann::json refusal = {{"code", -32001}, {"data", {1, 2}}, {"message", "no"}};
  reply(first, "error", refusal);
  EXPECT_EQ(s.next(), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", refusal}}));
  // A second answer to the same question changes nothing.
  reply(first, "result", "late");

  // The input ends before the client answered: the wait fails, the request is answered with
  // that failure, and serving ends.
  ask(3, nullptr);
  s.close_input();
  EXPECT_EQ(s.next(), error_reply(3, -32603, "no answer from the client"));
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(ServiceTest, NotificationsToTheClientFlowOnlyBetweenInitializeAndExit) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Client client(std::make_shared<FrameWriter>(pipe_fds[1]));
  const struct {
    Lifecycle state;
    bool sent;
  } cases[] = {{Lifecycle::Uninitialized, false},
               {Lifecycle::Initializing, false},
               {Lifecycle::Initialized, true},
               {Lifecycle::ShutDown, true},
               {Lifecycle::Exited, false}};
  int serial = 0;
  for (const auto& c : cases) {
    client.set_lifecycle(c.state);
    client.notify("test/note", {{"n", serial++}});
  }
  ::close(pipe_fds[1]);
  FrameReader reader(pipe_fds[0], -1);
  std::string body;
  std::vector<int> seen;
  while (reader.next(body) == FrameReader::Status::Frame)
    seen.push_back(nlohmann::json::parse(body)["params"]["n"]);
  ::close(pipe_fds[0]);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

} // namespace
} // namespace kovrix::lsp
