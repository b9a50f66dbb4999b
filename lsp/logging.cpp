/*
 * Sets up the process's logging once, on stderr, filtered as the environment asks or else at INFO.
 */
#include "lsp/logging.h"

#include <atomic>
#include <cstdlib>
#include <memory>

namespace kovrix::lsp {

core::log::Filter server_log_filter() {
  if (auto filter = core::log::Filter::from_env())
    return *filter;
  return core::log::Filter(core::log::Level::Info);
}

void init_server_logging() {
  static std::atomic<bool> installed{false};
  // `exchange` sets the flag and returns its old value in one step, so of two simultaneous callers
  // only one installs.
  if (installed.exchange(true))
    return;
  const char* no_color = std::getenv("NO_COLOR");
  const bool ansi = no_color == nullptr || *no_color == '\0';
  core::log::install(server_log_filter(),
                     {std::make_shared<core::log::FdSink>(
                         2, core::log::LineStyle{.with_target = true, .ansi = ansi})});
}

} // namespace kovrix::lsp
