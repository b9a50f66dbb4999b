/*
 * Reads a file under a size cap, then scans its bytes line by line, giving back either the whole
 * text or the reason it is left out.
 */
#include "core/lang/source_file.h"

#include "core/base/fs.h"

#include <cstring>

namespace kovrix::core::lang {

std::string long_line_reason(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const auto* feed =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = feed != nullptr ? feed : end;
    // The line feed is not counted but a carriage return is: 65536 bytes before the feed pass,
    // 65537 do not.
    if (static_cast<std::uint64_t>(line_end - p) > kMaxSourceLineBytes)
      return "a line longer than " + std::to_string(kMaxSourceLineBytes) + " bytes";
    p = line_end + 1;
  }
  return {};
}

CoreResult<SourceFile> read_source_file(const std::filesystem::path& path, bool follow_links) {
  auto bytes =
      fs::read_regular_file(path, {.max_bytes = kMaxSourceBytes, .follow_links = follow_links});
  if (!bytes) {
    if (bytes.error().kind == fs::ReadFailure::Kind::Os)
      return std::unexpected(CoreError::io(path, bytes.error().os));
    // Still a success value, so callers must check `skipped`; empty `bytes` may also be an empty
    // file.
    return SourceFile{{}, bytes.error().text()};
  }
  std::string reason = long_line_reason(*bytes);
  if (!reason.empty())
    return SourceFile{{}, std::move(reason)};
  return SourceFile{std::move(*bytes), {}};
}

} // namespace kovrix::core::lang
