/*
 * Decodes and checks UTF-8, and words OS errors. Decoding and checking both step through the bytes
 * with `sequence_length`: the sign of its result tells well-formed from ill-formed, its magnitude
 * how many bytes to pass. It is never 0, so both loops advance.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace kovrix::core::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed prefix negated (at least -1), following the Unicode table
// of well-formed byte sequences.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return 1;
  // `need` counts the continuation bytes; `lo` and `hi` narrow only the first one. After E0 or F0
  // the raised `lo` excludes overlongs, after ED the lowered `hi` excludes surrogates, after F4
  // values past U+10FFFF.
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return -1;
  }
  // The offending byte is not counted, so it is read again as a possible start: F0 9F 98 41 fails
  // at k = 3 and returns -3, leaving 41 to decode. Input ending early counts the same way.
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size())
      return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h)
      return -k;
  }
  return need + 1;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n < 0)
      return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string io_error_text(int errno_value) {
  char buf[256];
  // The GNU strerror_r returns the message pointer, which may or may not be
  // `buf`.
  const char *msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string io_error_text(std::error_code ec) {
  // Other categories number their errors themselves, so their values are not passed off as errno.
  if (ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

} // namespace kovrix::core::text
