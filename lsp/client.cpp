#include "lsp/client.h"

#include "core/json/value.h"
#include "core/log.h"

namespace kovrix::lsp {

void Client::notify(std::string_view method, nlohmann::json params) const {
  const Lifecycle state = lifecycle_.load();
  if (state != Lifecycle::Initialized && state != Lifecycle::ShutDown) {
    core::log::trace("kovrix_lsp::client", "server not initialized, suppressing message",
                     {{"method", method}});
    return;
  }
  nlohmann::json message = nlohmann::json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  send(message);
}

void Client::send(const nlohmann::json& message) const {
  writer_->write(core::json::compact_text(message));
}

} // namespace kovrix::lsp
