#include "core/base/parallel.h"

#include "core/base/log.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovrix::core::parallel {

namespace {

constexpr std::string_view kParallelLogTarget = "kovrix_core::parallel";
constexpr std::size_t kMaxThreads = 1024;

thread_local bool t_worker = false;

} // namespace

std::optional<std::size_t> parse_thread_count(const char* value) {
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  const std::size_t length = std::strlen(value);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(value, value + length, count);
  if (ec == std::errc::result_out_of_range && end == value + length)
    return kMaxThreads;
  if (ec != std::errc() || end != value + length || count == 0)
    return std::nullopt;
  return count > kMaxThreads ? kMaxThreads : count;
}

std::size_t thread_count() {
  static const std::size_t count = [] {
    const char* value = std::getenv(std::string(kThreadsEnv).c_str());
    if (auto parsed = parse_thread_count(value))
      return *parsed;
    const std::size_t cores = std::thread::hardware_concurrency();
    const std::size_t fallback = cores == 0 ? 1 : cores;
    if (value != nullptr)
      log::warn(kParallelLogTarget,
                "ignoring KOVRIX_THREADS: not a positive integer; using every core",
                {{"value", std::string(value)}, {"threads", static_cast<std::uint64_t>(fallback)}});
    return fallback;
  }();
  return count;
}

bool in_worker() {
  return t_worker;
}

namespace detail {
void mark_worker(bool on) {
  t_worker = on;
}
} // namespace detail

} // namespace kovrix::core::parallel
