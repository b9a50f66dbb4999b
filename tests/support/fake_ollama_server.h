// A small Ollama look-alike for tests: an HTTP/1.1 server on 127.0.0.1 (ephemeral port, its own
// thread) that answers /api/tags, /api/show and /api/embed deterministically and can be scripted
// to fail. One connection at a time; every request is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kovrix::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
  /// Close the connection without answering.
  bool drop = false;
  /// Wait this long before answering.
  std::chrono::milliseconds delay{0};

  static FakeReply dropped() {
    FakeReply reply;
    reply.drop = true;
    return reply;
  }
  static FakeReply with(int status, std::string body = {},
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.delay = delay;
    return reply;
  }
};

struct FakeModel {
  std::string name;
  std::string digest;
  std::uint64_t size = 0;
};

/// Thread-safe: settings may change between requests.
class FakeOllamaServer {
public:
  /// `index` counts the requests received before this one.
  using Handler = std::function<FakeReply(const FakeRequest& request, std::size_t index)>;

  FakeOllamaServer();
  ~FakeOllamaServer();
  FakeOllamaServer(const FakeOllamaServer&) = delete;
  FakeOllamaServer& operator=(const FakeOllamaServer&) = delete;

  /// "http://127.0.0.1:PORT".
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }

  /// Replaces the Ollama behaviour; a handler may call `ollama_reply` for the default answer.
  void set_handler(Handler handler);
  /// The default answer to a request.
  [[nodiscard]] FakeReply ollama_reply(const FakeRequest& request) const;

  void set_models(std::vector<FakeModel> models);
  void set_dimensions(std::size_t dimensions);
  /// The JSON object answered as "model_info" by /api/show; none answers 404.
  void set_model_info(std::optional<std::string> json_object);
  /// Chooses the vector of an input before the default rule; none falls back to it. Lets a
  /// test give exactly the snippets it names one shared vector (nested subtrees excluded).
  using VectorRule = std::function<std::optional<std::vector<float>>(std::string_view input)>;
  void set_vector_rule(VectorRule rule);

  [[nodiscard]] std::vector<FakeRequest> requests() const;
  [[nodiscard]] std::size_t count(std::string_view path) const;
  /// The inputs of every /api/embed request, one list per request.
  [[nodiscard]] std::vector<std::vector<std::string>> embed_inputs() const;

  /// Inputs containing this text all get the same vector.
  static constexpr std::string_view kSameMarker = "KOVRIX_SAME_VECTOR";

  /// The vector the default /api/embed answers for `input`.
  [[nodiscard]] static std::vector<float> vector_for(std::string_view input, std::size_t dims);

private:
  void serve(std::stop_token stop);
  void handle(int fd, std::stop_token stop);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;                       // Guarded by mutex_.
  std::vector<FakeModel> models_;         // Guarded by mutex_.
  std::size_t dimensions_ = 16;           // Guarded by mutex_.
  std::optional<std::string> model_info_; // Guarded by mutex_.
  VectorRule vector_rule_;                // Guarded by mutex_.
  std::vector<FakeRequest> requests_;     // Guarded by mutex_.
  std::jthread thread_;
};

/// A loopback port with nothing listening on it (bound once, then released).
[[nodiscard]] std::uint16_t closed_loopback_port();

} // namespace kovrix::testing
