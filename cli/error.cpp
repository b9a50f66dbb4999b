/*
 * Puts each outer message in front of the ones already held, and joins them, outermost first, with
 * colons.
 */
#include "cli/error.h"

namespace kovrix::cli {

Error Error::context(std::string message) && {
  messages.insert(messages.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0)
      out += ": ";
    out += messages[i];
  }
  return out;
}

} // namespace kovrix::cli
