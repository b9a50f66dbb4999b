// Reading a source file for parsing. Parsing costs far more memory than the text it reads (the
// parser's stack grows with the length of an unbroken construct), so files that are too large,
// or that hold one very long line (minified bundles, data blobs), are left out instead.
#pragma once

#include "core/base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovrix::core::lang {

/// Sources larger than this are not analysed.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{16} << 20;
/// Sources holding a line (up to a line feed) longer than this are not analysed.
inline constexpr std::uint64_t kMaxSourceLineBytes = std::uint64_t{64} << 10;

struct SourceFile {
  std::string bytes;
  /// Why the file is left out ("larger than 16777216 bytes", "a line longer than 65536 bytes",
  /// "not a regular file"); empty when `bytes` is to be analysed.
  std::string skipped;
};

/// Reads a source file; never more than `kMaxSourceBytes` + 1 bytes of it. A refusal for its
/// size, its longest line or its type is answered in `skipped`; an OS error is an Io error.
/// With `follow_links` false a symbolic link is refused as not a regular file.
[[nodiscard]] CoreResult<SourceFile> read_source_file(const std::filesystem::path& path,
                                                      bool follow_links);

/// The reason text for bytes with a line longer than `kMaxSourceLineBytes`, else empty.
[[nodiscard]] std::string long_line_reason(std::string_view bytes);

} // namespace kovrix::core::lang
