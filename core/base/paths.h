// Path components with the semantics the tool's path tests rely on: repeated "/", inner "."
// and a trailing "/" dropped, a leading "." and every ".." kept, comparison component by
// component as bytes. std::filesystem::path keeps "." elements and an empty trailing element,
// and orders differently, so keys and accessors go through this layer instead.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovrix::core::paths {

/// One component of a path. Kinds order before names: RootDir < CurDir < ParentDir < Normal.
struct Component {
  enum class Kind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };
  Kind kind;
  /// The component's bytes: "/" for RootDir, "." for CurDir, ".." for ParentDir, else the name.
  std::string_view text;
  /// Byte offsets of the component within the parsed path.
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// The components of `path` (bytes, '/' separated). A leading "/" (any number of them) gives
/// RootDir; "." is kept only as the first component of a relative path.
/// `a//b/./c/` → [a, b, c]; `./a/./b` → [., a, b]; `a/b/.` → [a, b]; "" → [].
[[nodiscard]] std::vector<Component> components(std::string_view path);

/// A normalised path used as a key: equality, order and hash are component-wise, so `a/./b` ==
/// `a/b`, `a/b/` == `a/b`, `./a` != `a`, `/a/bc` does not start with `/a/b`, and `a/b` < `a-b`.
class PathKey {
public:
  PathKey() = default;
  explicit PathKey(std::string_view path);
  explicit PathKey(const char* path) : PathKey(std::string_view(path)) {}
  explicit PathKey(const std::string& path) : PathKey(std::string_view(path)) {}
  explicit PathKey(const std::filesystem::path& path) : PathKey(std::string_view(path.native())) {}

  /// The components as texts ("/" for the root, "." for a leading current directory).
  [[nodiscard]] const std::vector<std::string>& parts() const { return parts_; }
  [[nodiscard]] bool empty() const { return parts_.empty(); }
  [[nodiscard]] bool is_absolute() const { return !parts_.empty() && parts_[0] == "/"; }

  /// Component-wise prefix / suffix tests; every path starts and ends with the empty path.
  [[nodiscard]] bool starts_with(const PathKey& prefix) const;
  [[nodiscard]] bool ends_with(const PathKey& suffix) const;
  /// The rest after `prefix` when this path starts with it (empty when equal).
  [[nodiscard]] std::optional<PathKey> strip_prefix(const PathKey& prefix) const;

  /// The normalised text: "/a/b", "./a", "a/b"; "" for the empty path. Raw bytes.
  [[nodiscard]] std::string str() const;
  [[nodiscard]] std::filesystem::path path() const { return std::filesystem::path(str()); }

  friend bool operator==(const PathKey& a, const PathKey& b) { return a.parts_ == b.parts_; }
  friend std::strong_ordering operator<=>(const PathKey& a, const PathKey& b);

private:
  std::vector<std::string> parts_;
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const noexcept;
};

/// Last component when it is a name: `reports/` → reports, `foo/.` → foo; `..`, `/`, `.` and ""
/// → none. The result is a slice of `path`.
[[nodiscard]] std::optional<std::string_view> file_name(std::string_view path);

/// The text after the last "." of the file name unless that "." is its first byte:
/// `.gitignore` → none, `..cs` → "cs", `name.` → "" (present but empty), `a.b.c` → "c".
[[nodiscard]] std::optional<std::string_view> extension(std::string_view path);

/// The file name without its extension: `lib.rs` → lib, `.hidden` → .hidden, `..cs` → ".".
[[nodiscard]] std::optional<std::string_view> file_stem(std::string_view path);

/// The path without its last component, as a prefix slice of `path` with trailing separators
/// and "." components removed: `run` → "" (present, empty), `/a` → "/", `/` and "" → none.
[[nodiscard]] std::optional<std::string_view> parent(std::string_view path);

/// `base` + "/" + `rest`; an absolute `rest` replaces `base`; no separator after an empty base
/// or one that already ends with "/".
[[nodiscard]] std::string join(std::string_view base, std::string_view rest);

/// Replaces the file name (parent, then push), or pushes when there is none:
/// `a/b.txt` with `c` → `a/c`; `.` with `.json` → `./.json`; `reports/` with `r.json` → `r.json`.
[[nodiscard]] std::string with_file_name(std::string_view path, std::string_view name);

/// The path shown with invalid UTF-8 replaced by U+FFFD and control characters escaped
/// (`text::escape_controls`: a newline shows as `\n`, ESC as `\u{1b}`).
[[nodiscard]] std::string display(const std::filesystem::path& path);

/// realpath(3): symbolic links, "." and ".." resolved, absolute; fails when the path does not
/// exist (or holds a NUL byte).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code>
canonicalize(const std::filesystem::path& path);

/// The normal components (no root, ".", ".."), each ASCII-lower-cased; components that are not
/// valid UTF-8 are left out. An empty path gives [].
[[nodiscard]] std::vector<std::string> component_strings(std::string_view path);

} // namespace kovrix::core::paths
