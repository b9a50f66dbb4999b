/*
 * Resumes each search just past the last match, so "aaa" holds "aa" only once.
 */
#include "tests/support/text_count.h"

namespace kovrix::testing {

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

} // namespace kovrix::testing
