// Text helpers with the exact Unicode behaviour the tool's messages and hashes
// depend on. Byte strings in, UTF-8 out; nothing here allocates more than its
// result.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kovrix::core::text {

/// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with
/// one U+FFFD (F0 9F 98 41 gives U+FFFD then "A"; an encoded surrogate ED A0 80
/// gives three).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
/// values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// "No such file or directory (os error 2)": the OS text followed by the error
/// number.
[[nodiscard]] std::string io_error_text(int errno_value);
[[nodiscard]] std::string io_error_text(std::error_code ec);

} // namespace kovrix::core::text
