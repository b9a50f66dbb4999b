/*
 * Turns captured events into text lines on demand, so each call reflects the events held at that
 * moment.
 */
#include "tests/support/log_capture.h"

namespace kovrix::testing {

std::vector<std::string> LogLines::lines() const {
  std::vector<std::string> out;
  for (const auto& e : capture_.events()) {
    std::string line =
        std::string(core::log::level_name(e.level)) + " " + e.target + ": " + e.message;
    for (const auto& f : e.fields)
      line += " " + f.name + "=" + f.value.render();
    out.push_back(std::move(line));
  }
  return out;
}

std::size_t LogLines::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& line : lines())
    n += line.find(text) != std::string::npos;
  return n;
}

} // namespace kovrix::testing
