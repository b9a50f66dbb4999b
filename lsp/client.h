// The server's handle on the editor: notifications to the client, and the lifecycle state that
// decides whether they may be sent. Shared by the service, the backend and its background work.
#pragma once

#include "lsp/framing.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kovrix::lsp {

/// The protocol's lifecycle as the service tracks it.
enum class Lifecycle : std::uint8_t { Uninitialized, Initializing, Initialized, ShutDown, Exited };

/// Thread-safe; usable from any thread for the life of the process.
class Client {
public:
  explicit Client(std::shared_ptr<FrameWriter> writer) : writer_(std::move(writer)) {}

  /// Sends a notification when the client may receive one: after the `initialize` answer has
  /// been written and until `exit`. Otherwise it is dropped with a trace line; it is never
  /// queued or retried. A closed output loses it too (the writer logs that).
  void notify(std::string_view method, nlohmann::json params) const;

  /// Writes one message as it stands (answers of the service).
  void send(const nlohmann::json& message) const;

  [[nodiscard]] Lifecycle lifecycle() const { return lifecycle_.load(); }
  void set_lifecycle(Lifecycle state) { lifecycle_.store(state); }

private:
  std::shared_ptr<FrameWriter> writer_;
  std::atomic<Lifecycle> lifecycle_{Lifecycle::Uninitialized};
};

} // namespace kovrix::lsp
