/*
 * Runs a small HTTP server on its own thread and answers requests from settings the test can
 * change meanwhile. `serve` polls the listening socket and passes each connection to `handle`,
 * which reads one request, records it, gets a reply from the test's handler or from
 * `ollama_reply`, and writes it before the connection is closed. The setters and the server thread
 * share their state under one mutex, which is not recursive, so code that holds it must not call a
 * method that locks it.
 */
#include "tests/support/fake_ollama_server.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovrix::testing {

namespace {

constexpr const char* kDefaultDigest =
    "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

int bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; `getsockname` below then reads which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE, which by default would end the
    // test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

} // namespace

FakeOllamaServer::FakeOllamaServer() {
  models_ = {{"nomic-embed-text:latest", kDefaultDigest, 274302450}};
  model_info_ = R"({"general.architecture":"bert","bert.context_length":2048})";
  listen_fd_ = bind_loopback(port_);
  ::listen(listen_fd_, 16);
  // Started last, since `serve` uses the listening socket and the settings as soon as it runs.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

FakeOllamaServer::~FakeOllamaServer() {
  // The thread must be joined before the socket is closed, or `serve` could poll a descriptor
  // number that is no longer its own.
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
  ::close(listen_fd_);
}

std::string FakeOllamaServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeOllamaServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeOllamaServer::set_models(std::vector<FakeModel> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void FakeOllamaServer::set_dimensions(std::size_t dimensions) {
  std::lock_guard lock(mutex_);
  dimensions_ = dimensions;
}

void FakeOllamaServer::set_model_info(std::optional<std::string> json_object) {
  std::lock_guard lock(mutex_);
  model_info_ = std::move(json_object);
}

void FakeOllamaServer::set_vector_rule(VectorRule rule) {
  std::lock_guard lock(mutex_);
  vector_rule_ = std::move(rule);
}

std::vector<FakeRequest> FakeOllamaServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeOllamaServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    n += r.path == path ? 1U : 0U;
  return n;
}

std::vector<std::vector<std::string>> FakeOllamaServer::embed_inputs() const {
  std::vector<std::vector<std::string>> out;
  // `requests` locks and returns a copy, so the parsing here runs without the mutex.
  for (const auto& r : requests()) {
    if (r.path != "/api/embed")
      continue;
    // With exceptions off, a malformed body parses to a discarded value and still yields an empty
    // list, so the lists stay aligned with the embed requests.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::vector<std::string> inputs;
    if (!body.is_discarded() && body.contains("input"))
      for (const auto& input : body["input"])
        inputs.push_back(input.get<std::string>());
    out.push_back(std::move(inputs));
  }
  return out;
}

std::vector<float> FakeOllamaServer::vector_for(std::string_view input, std::size_t dims) {
  std::vector<float> v(dims);
  if (input.find(kSameMarker) != std::string_view::npos) {
    for (std::size_t k = 0; k < dims; ++k)
      v[k] = k % 2 == 0 ? 0.5F : -0.25F;
    return v;
  }
  // FNV-1a seeds a splitmix64 stream: different texts give unrelated directions.
  std::uint64_t state = 0xcbf29ce484222325ULL;
  for (const char c : input)
    state = (state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  for (std::size_t k = 0; k < dims; ++k) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The top 53 bits, which a double holds exactly, are scaled from [0, 2^53) to [-1, 1) before
    // the cast to float: a shifted value of 0 gives -1 and 2^52 gives 0.
    v[k] = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return v;
}

FakeReply FakeOllamaServer::ollama_reply(const FakeRequest& request) const {
  std::lock_guard lock(mutex_);
  if (request.path == "/api/tags") {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& m : models_)
      models.push_back({{"name", m.name}, {"digest", m.digest}, {"size", m.size}});
    return {200, nlohmann::json{{"models", models}}.dump()};
  }
  if (request.path == "/api/show") {
    if (!model_info_)
      return {404, R"({"error":"not found"})"};
    // The stored text is spliced in unparsed, so it has to be valid JSON itself.
    return {200, R"({"license":"x","model_info":)" + *model_info_ + "}"};
  }
  if (request.path == "/api/embed") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input"))
      return {400, R"({"error":"bad request"})"};
    nlohmann::json embeddings = nlohmann::json::array();
    for (const auto& input : body["input"]) {
      nlohmann::json row = nlohmann::json::array();
      const std::string text = input.get<std::string>();
      std::optional<std::vector<float>> chosen;
      // The rule runs with the mutex held, so it must not call the server's locking methods, such
      // as `requests`.
      if (vector_rule_)
        chosen = vector_rule_(text);
      for (float c : chosen ? *chosen : vector_for(text, dimensions_))
        row.push_back(static_cast<double>(c));
      embeddings.push_back(std::move(row));
    }
    return {200,
            nlohmann::json{{"model", body.value("model", "")}, {"embeddings", embeddings}}.dump()};
  }
  return {404, "404 page not found"};
}

void FakeOllamaServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 20 ms limit makes the loop look at the stop token even when nobody connects; a blocking
    // accept would hold up the destructor.
    if (::poll(&pfd, 1, 20) <= 0)
      continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    handle(fd, stop);
    ::close(fd);
  }
}

void FakeOllamaServer::handle(int fd, std::stop_token stop) {
  // A client that goes silent for 5 seconds makes `recv` fail, so it does not block the only
  // server thread for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[65536];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::size_t content_length = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos)
      eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    std::string lower = line;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    // The name is 15 characters long with its colon, and `stoul` skips the space after it:
    // "Content-Length: 42" leaves " 42", read as 42.
    if (lower.rfind("content-length:", 0) == 0)
      content_length = std::stoul(line.substr(15));
    pos = eol + 2;
  }
  // The reads for the head may have brought in part of the body already; only the rest is still
  // awaited.
  std::string body = data.substr(head_end + 4);
  while (body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest request;
  // "POST /api/embed HTTP/1.1" has its spaces at 4 and 15, so the path is the 10 characters from
  // 5.
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  request.method = head.substr(0, sp1);
  request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.body = std::move(body);

  Handler handler;
  std::size_t index = 0;
  {
    // The handler is copied here and called after the lock is released, because it may call
    // `ollama_reply`, which takes the same mutex. The index is read before the push, so the first
    // request gets 0.
    std::lock_guard lock(mutex_);
    handler = handler_;
    index = requests_.size();
    requests_.push_back(request);
  }
  const FakeReply reply = handler ? handler(request, index) : ollama_reply(request);
  const auto until = std::chrono::steady_clock::now() + reply.delay;
  // Sleeping in 5 ms steps lets a stop cut a long delay short.
  while (std::chrono::steady_clock::now() < until && !stop.stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (reply.drop)
    return;
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body;
  send_all(fd, response);
}

std::uint16_t closed_loopback_port() {
  std::uint16_t port = 0;
  const int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

} // namespace kovrix::testing
