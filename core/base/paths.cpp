/*
 * Parses slash-separated byte strings into components, and the key, accessor and comparison code
 * rests on that one parse, so they agree on what counts as a name. `PathKey` copies the component
 * texts and can outlive the string it came from, while the accessors cut slices out of the
 * caller's string by the recorded byte offsets and are valid only as long as its bytes are. Apart
 * from `canonicalize`, which asks the OS, the work is purely lexical: a ".." is kept, not
 * resolved.
 */
#include "core/base/paths.h"

#include "core/base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

namespace kovrix::core::paths {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Component::Kind::RootDir, path.substr(0, 1), 0, 1});
    // Skips the whole run of slashes, though the root component covers just the first: `//a` gives
    // "/" at [0, 1) and `a` at [2, 3).
    while (i < path.size() && path[i] == '/')
      ++i;
  }
  // Taken before any name is added, while an empty list still means that no root was found.
  const bool relative = out.empty();
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == ".") {
      // Only a leading "." of a relative path is a component; elsewhere it means nothing.
      if (relative && i == 0)
        out.push_back({Component::Kind::CurDir, part, i, j});
    } else if (part == "..") {
      out.push_back({Component::Kind::ParentDir, part, i, j});
    } else if (!part.empty()) {
      out.push_back({Component::Kind::Normal, part, i, j});
    }
    // Steps over the separator. In `a//b` the next part starts at 2 and is empty, so it adds
    // nothing; after the last part `i` passes the size and the loop ends.
    i = j + 1;
  }
  return out;
}

PathKey::PathKey(std::string_view path) {
  for (const Component& c : components(path))
    parts_.emplace_back(c.text);
}

bool PathKey::starts_with(const PathKey& prefix) const {
  // The size test must come first: `std::equal` is given no end for the second range and would
  // read past a shorter one.
  return prefix.parts_.size() <= parts_.size() &&
         std::equal(prefix.parts_.begin(), prefix.parts_.end(), parts_.begin());
}

bool PathKey::ends_with(const PathKey& suffix) const {
  return suffix.parts_.size() <= parts_.size() &&
         std::equal(suffix.parts_.rbegin(), suffix.parts_.rend(), parts_.rbegin());
}

std::optional<PathKey> PathKey::strip_prefix(const PathKey& prefix) const {
  if (!starts_with(prefix))
    return std::nullopt;
  PathKey rest;
  // The root is a part like the others, so `/a/b` without `/a` leaves the relative `b`.
  rest.parts_.assign(parts_.begin() + static_cast<std::ptrdiff_t>(prefix.parts_.size()),
                     parts_.end());
  return rest;
}

std::string PathKey::str() const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    // The root's text is already a slash, so none is added after it: ["/", "a", "b"] gives `/a/b`,
    // not `//a/b`.
    if (i > 0 && !(i == 1 && parts_[0] == "/"))
      out += '/';
    out += parts_[i];
  }
  return out;
}

// Recovers the order of `Component::Kind` from the text, since a key stores no kinds. By bytes
// alone a name such as `-x` would sort before "." and "..", as '-' is the lower byte.
static int component_rank(const std::string& part) {
  if (part == "/")
    return 0;
  if (part == ".")
    return 1;
  if (part == "..")
    return 2;
  return 3;
}

std::strong_ordering operator<=>(const PathKey& a, const PathKey& b) {
  const std::size_t n = std::min(a.parts_.size(), b.parts_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.parts_[i];
    const std::string& y = b.parts_[i];
    if (const auto r = component_rank(x) <=> component_rank(y); r != 0)
      return r;
    // std::string compares bytes as unsigned char, the byte order of names.
    if (const int c = x.compare(y); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With all shared parts equal the shorter key is less, so a directory sorts before what lies in
  // it: `a` < `a/b`.
  return a.parts_.size() <=> b.parts_.size();
}

std::size_t PathKeyHash::operator()(const PathKey& key) const noexcept {
  std::size_t h = key.parts().size();
  // Multiplying before each xor makes the position of a part count, so `a/b` and `b/a` do not
  // collide merely by holding the same names. Overflow wraps, as the type is unsigned.
  for (const std::string& part : key.parts())
    h = h * 1099511628211u ^ std::hash<std::string>{}(part);
  return h;
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto comps = components(path);
  if (comps.empty() || comps.back().kind != Component::Kind::Normal)
    return std::nullopt;
  return comps.back().text;
}

// Splits a file name at its last dot: (stem, extension).
static std::pair<std::string_view, std::optional<std::string_view>>
split_at_dot(std::string_view name) {
  // Without this case ".." would split at its second dot into "." and an empty extension.
  if (name == "..")
    return {name, std::nullopt};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return {name, std::nullopt};
  // For `name.` the dot is at 4 and the second slice starts at 5, the size of the string, which
  // `substr` allows and answers with an empty view.
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<std::string_view> extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name)
    return std::nullopt;
  return split_at_dot(*name).second;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name)
    return std::nullopt;
  return split_at_dot(*name).first;
}

std::optional<std::string_view> parent(std::string_view path) {
  const auto comps = components(path);
  if (comps.empty() || comps.back().kind == Component::Kind::RootDir)
    return std::nullopt;
  if (comps.size() == 1)
    return path.substr(0, 0);
  // Cuts where the component before the last ends, which drops whatever separators or "." lie
  // between: `a/./b/` gives `a`, and `/a` keeps the root's one byte.
  return path.substr(0, comps[comps.size() - 2].end);
}

std::string join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/')
    return std::string(rest);
  std::string out(base);
  if (!out.empty() && out.back() != '/')
    out += '/';
  out += rest;
  return out;
}

std::string with_file_name(std::string_view path, std::string_view name) {
  // A file name means there is a last component other than the root, so `parent` has a value here
  // and can be dereferenced.
  if (file_name(path))
    return join(*parent(path), name);
  return join(path, name);
}

std::string display(const std::filesystem::path& path) {
  // A file name may hold any byte but "/" and NUL: escape sequences and line breaks in a
  // repository's names must not reach a terminal or split a log line.
  return text::escape_controls(text::lossy_utf8(path.native()));
}

std::expected<std::filesystem::path, std::error_code>
canonicalize(const std::filesystem::path& path) {
  // `c_str()` would end at the NUL, and a shorter path than the one given would be resolved.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Given a null buffer, `realpath` allocates the result with `malloc`, hence `free` as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

std::vector<std::string> component_strings(std::string_view path) {
  std::vector<std::string> out;
  for (const Component& c : components(path)) {
    // Skipped components leave no gap, so an index here is not a position in the path, and ".."
    // cancels nothing: `/Src/../Lib` gives [src, lib].
    if (c.kind != Component::Kind::Normal || !text::is_valid_utf8(c.text))
      continue;
    // ASCII folding only: the names compared against are all ASCII.
    std::string part = text::ascii_lower(c.text);
    out.push_back(std::move(part));
  }
  return out;
}

} // namespace kovrix::core::paths
