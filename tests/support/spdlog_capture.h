// Captures what core logs through spdlog's default logger while a test runs.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::test {

/// Replaces the default logger for its lifetime; restores the previous one on destruction.
class SpdlogCapture {
public:
  SpdlogCapture()
      : previous_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~SpdlogCapture() { spdlog::set_default_logger(previous_); }
  SpdlogCapture(const SpdlogCapture&) = delete;
  SpdlogCapture& operator=(const SpdlogCapture&) = delete;

  /// Each line as "<level> <message and fields>", e.g. "warning fingerprint cache ...".
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->last_formatted(); }

  /// How many captured lines contain `text`.
  [[nodiscard]] std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
      n += line.find(text) != std::string::npos;
    return n;
  }

private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

} // namespace kovrix::test
