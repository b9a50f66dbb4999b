// Gitignore-style glob matching: the glob syntax of `exclude` / `report_hide` patterns and of
// ignore files, and a matcher that holds pattern lines compiled against a root directory and
// answers for one path, as a file or as a directory, with the last matching line deciding.
// Matching is case-sensitive and works on bytes; it never touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::glob {

/// A pattern the glob compiler refuses. `reason` is one of: "unclosed character class; missing
/// ']'", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)", "unopened
/// alternate group; missing '{' (maybe escape '}' with '[}]'?)", "dangling '\'",
/// "invalid range; 'z' > 'a'", "alternate groups nested too deeply" (more than 64 levels).
struct GlobError {
  std::string pattern;
  std::string reason;
  /// "error parsing glob '{pattern}': {reason}".
  [[nodiscard]] std::string message() const;
};

/// One compiled glob. `*` and `?` never match "/"; `**` is recursive where it forms a whole
/// component (`**/x`, `x/**`, `a/**/b`) and acts as `*` elsewhere; `[...]`, `[!...]` and `[^...]`
/// classes (no escapes inside); `\` escapes the next character; `{a,b}` alternatives (nesting
/// allowed; a "," outside braces is literal). The whole path must match.
class Glob {
public:
  [[nodiscard]] static std::expected<Glob, GlobError> compile(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view path) const;
  [[nodiscard]] const std::string& pattern() const { return pattern_; }
  /// Bytes held by the compiled automaton (not counting the pattern text): linear in the
  /// pattern's length, whatever the pattern.
  [[nodiscard]] std::size_t footprint() const;
  /// States of the compiled automaton.
  [[nodiscard]] std::size_t state_count() const;

  struct Token;
  struct Program;

private:
  std::string pattern_;
  std::shared_ptr<const Program> program_;
};

enum class Match : std::uint8_t {
  None,
  /// The deciding line is an ignore line.
  Ignore,
  /// The deciding line is a negated ("!") line.
  Whitelist,
};

/// Pattern lines of one gitignore file at `root`. Immutable once built; thread-safe to query.
class Gitignore {
public:
  /// An empty matcher without a root; it matches nothing.
  Gitignore() = default;
  /// `root` loses one leading "./" ("." itself is kept).
  explicit Gitignore(std::string_view root);

  /// Adds one line with gitignore's rules: "#" comments and blank lines are skipped; trailing
  /// white space is removed unless the line ends with "\ "; "!" negates, "\!" and "\#" are
  /// literal; a trailing "/" restricts the line to directories; a leading or inner "/" anchors
  /// it at the root, otherwise it matches at any depth; "x/**" matches below x but not x.
  /// A refused glob leaves the matcher unchanged; the error's pattern is the trimmed line.
  std::expected<void, GlobError> add_line(std::string_view line);

  /// The verdict of the last line matching `path`. The path loses a leading "./", then (unless
  /// the root is "." or the path has no "/") the root as a byte prefix followed by one "/".
  /// Only the path itself is tested, not its parent directories. No lines → None.
  [[nodiscard]] Match matched(std::string_view path, bool is_dir) const;

  [[nodiscard]] bool empty() const { return lines_.empty(); }
  [[nodiscard]] std::size_t size() const { return lines_.size(); }
  [[nodiscard]] const std::string& root() const { return root_; }

  /// The path as the lines see it (see `matched`).
  [[nodiscard]] std::string_view strip(std::string_view path) const;

private:
  struct Line {
    Glob glob;
    bool whitelist = false;
    bool only_dir = false;
  };
  std::string root_;
  std::vector<Line> lines_;
};

} // namespace kovrix::core::glob
