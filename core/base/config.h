// The project's settings: reading `.kovrix.toml` into the raw record (exactly what the file
// said, with exact messages for a malformed file) and validating it into the immutable
// effective `Config` that the rest of the system reads. Also the exclusion rule over a `Config`
// and the settings a program lays over every configuration it loads.
#pragma once

#include "core/base/error.h"
#include "core/base/glob.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::config {

/// How clusters of a category are ranked: weight multiplied, dropped (hidden), or left alone.
enum class RankingMode : std::uint8_t { Demote = 0, Ignore = 1, Keep = 2 };
/// Whether suppressed import/prologue ranges become boilerplate hints of the report.
enum class BoilerplateMode : std::uint8_t { Suppress = 0, Report = 1 };

/// "demote", "ignore", "keep".
[[nodiscard]] std::string_view to_string(RankingMode mode);

/// Exactly "demote", "ignore" or "keep"; anything else (other case, blanks) gives
/// "expected demote|ignore|keep, got {text}".
[[nodiscard]] std::expected<RankingMode, std::string> parse_ranking_mode(std::string_view text);

/// What the program that loads a configuration lays over it, whatever the file says (the
/// language server's `--ranking-structural-only`).
struct LoadOptions {
  std::optional<RankingMode> structural_only;
};

// ---- The file as written ----------------------------------------------------------------------

struct RawBoilerplate {
  std::optional<BoilerplateMode> imports;
};

struct RawSection {
  std::vector<std::string> exclude;
  std::vector<std::string> report_hide;
  RawBoilerplate boilerplate;
};

struct RawThreshold {
  std::optional<double> max_duplication_percent;
};

struct RawAnalysis {
  bool allow_cross_language_comparison = false;
  bool include_dependencies = false;
};

struct RawReport {
  bool split_by_language = false;
};

struct RawRanking {
  std::optional<RankingMode> data_clones;
  std::optional<double> data_clone_weight;
  std::optional<RankingMode> structural_only;
  std::optional<double> structural_only_weight;
};

struct RawConfig {
  RawSection defaults;
  /// `[language.<name>]` sections in file order, names exactly as written.
  std::vector<std::pair<std::string, RawSection>> language;
  std::optional<RawThreshold> threshold;
  RawAnalysis analysis;
  RawReport report;
  RawRanking ranking;
};

/// Reads the file's text (TOML 1.1). Unknown keys are skipped at every level; a known key with
/// a value of the wrong kind fails the whole text. The error is the full reader text:
/// "TOML parse error at line L, column C", the offending line with a marker, then the message
/// (e.g. "unknown variant `Keep`, expected one of `demote`, `ignore`, `keep`"), ending in "\n".
[[nodiscard]] std::expected<RawConfig, std::string> parse_raw_config(std::string_view text);

// ---- The effective configuration --------------------------------------------------------------

using Matcher = glob::Gitignore;

/// The compiled form of one `[language.<name>]` section.
struct LanguageSettings {
  Matcher exclude;
  Matcher report_hide;
  /// Unset means `Config::boilerplate_imports` applies.
  std::optional<BoilerplateMode> boilerplate;
};

/// The validated settings for one scan root. Immutable once built; share it as
/// `std::shared_ptr<const Config>`. A default-constructed `Config` is the default configuration
/// (no root, no threshold, empty matchers, weights 0.15, modes Demote / Suppress).
struct Config {
  /// Present only when the file sets it; finite and within [0, 100].
  std::optional<double> max_duplication_percent;
  /// The file that was read, as given to `load`; empty for the defaults.
  std::filesystem::path path;
  Matcher exclude;
  Matcher report_hide;
  /// The scan root the matchers are anchored at, as given.
  std::optional<std::filesystem::path> root;
  double data_clone_weight = 0.15;
  double structural_only_weight = 0.15;
  RankingMode data_clones = RankingMode::Demote;
  RankingMode structural_only = RankingMode::Demote;
  /// Keyed by the section name exactly as written (lookups use lower-case language names).
  std::map<std::string, LanguageSettings> languages;
  BoilerplateMode boilerplate_imports = BoilerplateMode::Suppress;
  bool allow_cross_language_comparison = false;
  bool include_dependencies = false;
  bool split_by_language = false;

  /// Reads and validates `path`, anchoring the matchers at `root`. Errors, first failure only:
  /// Io (unreadable, not a regular file, or not UTF-8; a FIFO is refused without being
  /// opened), ConfigParse, ConfigPattern (defaults, then languages in file
  /// order), ConfigThreshold (threshold, then data_clone_weight, then structural_only_weight).
  /// `options` replace what the file sets.
  [[nodiscard]] static CoreResult<Config> load(const std::filesystem::path& path,
                                               const std::filesystem::path& root,
                                               const LoadOptions& options = {});

  /// `load(<root>/.kovrix.toml, root, options)` when anything is at that name, else
  /// `defaults(root, options)`. Only a missing name or an unreadable parent give the defaults;
  /// an unreadable file, a directory, a FIFO or a link to nothing is an Io error, since a
  /// configuration the user meant must never be replaced by the defaults silently.
  [[nodiscard]] static CoreResult<Config> load_for_root(const std::filesystem::path& root,
                                                        const LoadOptions& options = {});

  /// The default configuration with `root` set and `options` laid over it.
  [[nodiscard]] static Config defaults(const std::filesystem::path& root,
                                       const LoadOptions& options = {});

  /// The `[language.<name>]` mode when that section (exact name) sets one, else
  /// `boilerplate_imports`.
  [[nodiscard]] BoilerplateMode boilerplate_mode(std::string_view language) const;

  /// The exclusion rule: true when the file must not be analysed. In order: a built-in
  /// directory name among the components below `root` (ASCII case ignored; the dependency
  /// names only without `include_dependencies`); a `[defaults]` exclude match of the path as a
  /// file; a match of the language's own exclude patterns. Parent directories are not matched
  /// against the patterns, so `gen/` excludes nothing below it while `gen/**` does.
  [[nodiscard]] bool is_excluded(const std::filesystem::path& path,
                                 std::optional<std::string_view> language) const;
};

/// Directory names always excluded, and those excluded unless dependencies are included.
inline constexpr std::string_view kAlwaysExcludedDirs[] = {
    "dist", ".git", "build", "target", ".claude", ".dart_tool", "__pycache__"};
inline constexpr std::string_view kDependencyDirs[] = {"node_modules", "vendor", ".cargo",
                                                       ".pub-cache", ".venv"};

/// One gitignore matcher anchored at `root` (one leading "./" removed) from `patterns` in
/// order. The first refused pattern gives ConfigPattern with `path`, the pattern and the glob
/// error text.
[[nodiscard]] CoreResult<Matcher> compile_patterns(const std::filesystem::path& path,
                                                   const std::filesystem::path& root,
                                                   const std::vector<std::string>& patterns);

/// Absent → 0.15; a value must be finite and in (0.0, 1.0], else ConfigThreshold with
/// "{name} must be finite, got {v}" / "{name} must be in the range (0.0, 1.0], got {v}".
[[nodiscard]] CoreResult<double> check_weight(const std::filesystem::path& path,
                                              std::string_view name, std::optional<double> value);

struct ResolvedRanking {
  double data_clone_weight;
  double structural_only_weight;
  RankingMode data_clones;
  RankingMode structural_only;
};

/// Both weights checked (data_clone_weight first); absent modes become Demote.
[[nodiscard]] CoreResult<ResolvedRanking> resolve_ranking(const std::filesystem::path& path,
                                                          const RawRanking& ranking);

/// The paths whose change means the configuration must be re-read: `<root>/.kovrix.toml`
/// canonicalised (kept as joined when that fails), then `explicit_file` canonicalised the same
/// way (kept as given) when there is one.
[[nodiscard]] std::vector<std::filesystem::path>
config_watch_paths(const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& explicit_file);

} // namespace kovrix::core::config
