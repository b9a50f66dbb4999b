/*
 * Turns an editor's URI into a path and leaves the reverse to the refactoring engine's URI writer.
 * The parser works from the left: scheme, then query and fragment cut off, then host, then the
 * path segment by segment. A part that does not fit ends the parse with none.
 */
#include "lsp/uri.h"

#include "core/refactor/wire_edit.h"

#include <cctype>
#include <string>

namespace kovrix::lsp {

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as written.
static std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: in "a%4" the "%" is at index 1 and 1 + 2 is not
    // below 3, so it is copied.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::isalpha(static_cast<unsigned char>(uri[0])))
    return std::nullopt;
  for (char c : uri.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Cutting comes before decoding, so an encoded "%3F" or "%23" stays in the path as a plain
  // character.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
      return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with('/'))
    return std::nullopt;
  std::string path;
  while (!rest.empty()) {
    rest.remove_prefix(1); // the "/"
    const auto next = rest.find('/');
    path += '/';
    // For "/a%20b/c" the rounds add "/a b", then "/c".
    path += percent_decode(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return std::filesystem::path(std::move(path));
}

std::string path_to_uri(const std::filesystem::path& path) {
  return core::refactor::file_uri(path);
}

} // namespace kovrix::lsp
