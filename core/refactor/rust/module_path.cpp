/*
 * Derives a `crate::...` path from the components of a file path, as text. `rust_module_path`
 * finds the directories below `src`, settles crate roots and `src/bin/` first, then tests each
 * remaining segment with `is_rust_module_identifier` while joining them. A refusal comes back as
 * the variant's string, so callers must check which alternative they hold. `module_position`
 * stands apart from that flow and yields a path for comparing siblings.
 */
#include "core/refactor/rust/module_path.h"

#include "core/base/paths.h"
#include "core/base/text.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

namespace {

// Strict, reserved and 2018+ keywords: a module named by one would need a raw identifier in
// both its `mod` declaration and the `use` line.
constexpr std::string_view kKeywords[] = {
    "Self",     "abstract", "as",      "async",    "await", "become", "box",    "break",  "const",
    "continue", "crate",    "do",      "dyn",      "else",  "enum",   "extern", "false",  "final",
    "fn",       "for",      "if",      "impl",     "in",    "let",    "loop",   "macro",  "match",
    "mod",      "move",     "mut",     "override", "priv",  "pub",    "ref",    "return", "self",
    "static",   "struct",   "super",   "trait",    "true",  "try",    "type",   "typeof", "unsafe",
    "unsized",  "use",      "virtual", "where",    "while", "yield",
};

std::string display_of(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

} // namespace

bool is_rust_module_identifier(std::string_view text) {
  // The empty test must come first, since `front()` below needs a character; a lone `_` would pass
  // the character tests.
  if (text.empty() || text == "_")
    return false;
  if (!text::is_ascii_letter(text.front()) && text.front() != '_')
    return false;
  for (const char c : text)
    if (!text::is_word_char(c))
      return false;
  // The match is exact and case-sensitive: `type` is refused, `Type` is accepted.
  return std::find(std::begin(kKeywords), std::end(kKeywords), text) == std::end(kKeywords);
}

std::filesystem::path module_position(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  // `src/a/mod.rs` becomes `src/a`, whose parent `src` is also that of `src/b.rs`, so the two
  // count as siblings.
  if (paths::file_name(text) == "mod.rs")
    if (const auto dir = paths::parent(text))
      return std::filesystem::path(std::string(*dir));
  return path;
}

std::variant<RustModulePath, std::string> rust_module_path(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  const auto parts = paths::components(text);
  const auto file = paths::file_name(text);
  if (!file || parts.empty() || parts.back().kind != paths::Component::Kind::Normal)
    return "canonical file " + display_of(path) +
           " is not under a `src/` directory — its module path is unknown (v1 gate)";

  // The components between the last `src` directory and the file name.
  std::optional<std::size_t> src;
  // The bound leaves out the file name, and a later match overwrites an earlier one:
  // `src/vendor/src/a.rs` ends with index 2 and gives `crate::a`.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i].kind == paths::Component::Kind::Normal && parts[i].text == "src")
      src = i;
  if (!src)
    return "canonical file " + display_of(path) +
           " is not under a `src/` directory — its module path is unknown (v1 gate)";
  std::vector<std::string_view> dirs;
  for (std::size_t i = *src + 1; i + 1 < parts.size(); ++i) {
    if (parts[i].kind != paths::Component::Kind::Normal)
      return "canonical file " + display_of(path) +
             " is not under a `src/` directory — its module path is unknown (v1 gate)";
    dirs.push_back(parts[i].text);
  }

  // Only directly under `src` are these names roots; `src/a/lib.rs` goes on to become
  // `crate::a::lib`.
  if (dirs.empty() && (*file == "lib.rs" || *file == "main.rs"))
    return RustModulePath{.path = "crate", .is_crate_root = true};
  // Only the first directory counts: `src/a/bin/x.rs` passes, and so does `src/bin.rs`, which has
  // no directories here.
  if (!dirs.empty() && dirs.front() == "bin")
    return "canonical file " + display_of(path) +
           " belongs to a binary target under `src/bin/` — its module path is unknown (v1 gate)";

  // A `mod.rs` names its directory; directly in `src/` it would have to be a module named by
  // the keyword `mod`, which the identifier test below refuses.
  std::vector<std::string_view> segments = dirs;
  if (*file != "mod.rs" || dirs.empty())
    segments.push_back(paths::file_stem(*file).value_or(*file));
  std::string out = "crate";
  // For `src/a/b.rs`, `out` grows from `crate` to `crate::a` to `crate::a::b`; one bad segment
  // refuses the whole path.
  for (const auto segment : segments) {
    if (!is_rust_module_identifier(segment))
      return "canonical file " + display_of(path) + " has no module path — `" +
             std::string(segment) + "` is not a Rust identifier (v1 gate)";
    out += "::";
    out += segment;
  }
  return RustModulePath{.path = std::move(out), .is_crate_root = false};
}

} // namespace kovrix::core::refactor
