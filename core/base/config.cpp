/*
 * Reads the TOML configuration in two stages: the text becomes a RawConfig holding what was
 * written, then Config::load checks ranges, compiles the path patterns and fills in defaults to
 * give a Config. The field readers hand back a ReadError with a source span; parse_raw_config
 * frames it against the text, and load adds the file's path. The first failure ends the read,
 * while unknown setting keys are passed over. The finished Config then answers which files are
 * excluded, from fixed directory names and the compiled matchers, and which boilerplate mode
 * applies to a language.
 */
#include "core/base/config.h"

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <sys/stat.h>

namespace kovrix::core::config {

namespace {

// Configuration files are a few kilobytes; anything beyond this is not one.
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{4} << 20;

// ---- Reader errors ----------------------------------------------------------------------------

struct ReadError {
  // Lines and columns count from 1, as toml++ gives them; a 0 means no known position, and `frame`
  // raises it to 1.
  toml::source_position begin;
  // `frame` takes this as one past the last character, so on a single line end.column -
  // begin.column is the span's length.
  toml::source_position end;
  std::string message;
};

ReadError error_at(const toml::source_region& where, std::string message) {
  return ReadError{where.begin, where.end, std::move(message)};
}

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// "TOML parse error at line L, column C", then the line with a marker under the span, then the
// message. Columns count characters.
std::string frame(std::string_view text, const ReadError& err) {
  const std::size_t line_no = std::max<std::size_t>(err.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(err.begin.column, 1);
  std::string_view content = text;
  // Skips line_no - 1 newlines. If the text runs out first the line is shown empty, so a position
  // at the very end of the file still gets a message.
  for (std::size_t i = 1; i < line_no; ++i) {
    const auto nl = content.find('\n');
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  }
  content = content.substr(0, content.find('\n'));
  // In a file with CRLF line ends the carriage return would otherwise be printed and counted as a
  // character of the line.
  if (content.ends_with('\r'))
    content.remove_suffix(1);

  const std::size_t line_chars = text::char_count(content);
  std::size_t marker = 1;
  // A span within one line is marked by its length, one that runs on to a later line up to the end
  // of the first. With 10 characters, column 8 and an end further down, that is 10 - 8 + 1 = 3
  // carets.
  if (err.end.line == err.begin.line && err.end.column > err.begin.column)
    marker = err.end.column - err.begin.column;
  else if (err.end.line > err.begin.line && line_chars >= column)
    marker = line_chars - column + 1;
  // Keeps the marker inside the line but at least one caret wide: in a line of 10 characters,
  // column 8 allows at most 3, and column 11, just past the end, still gets 1.
  marker = std::max<std::size_t>(
      1, std::min(marker, line_chars + 1 > column ? line_chars + 1 - column : std::size_t{1}));

  const std::string num = std::to_string(line_no);
  const std::string gutter(num.size() + 1, ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += num + " | " + std::string(content) + "\n";
  // The gutter is one wider than the number, which puts this bar under the one above. The text
  // starts one space after its bar, so `column` spaces place the first caret under the right
  // character.
  out += gutter + "|" + std::string(column, ' ') + std::string(marker, '^') + "\n";
  out += err.message + "\n";
  return out;
}

// ---- Value descriptions -----------------------------------------------------------------------

std::string float_found(double v) {
  std::string s = text::display_f64(v);
  // Keeps a whole float apart from an integer in messages: 3 becomes 3.0. Infinities and NaN have
  // no point either, hence the test for a finite value.
  if (std::isfinite(v) && s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

// The reader's description of a value found where another kind was expected.
std::string found(const toml::node& node) {
  // The dereferences below rely on the type just switched on, for which value() surely holds
  // something. Dates and times share the wording of a table.
  switch (node.type()) {
  case toml::node_type::string:
    return "string " + text::debug_quote(*node.value<std::string_view>());
  case toml::node_type::integer:
    return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
  case toml::node_type::floating_point:
    return "floating point `" + float_found(*node.value<double>()) + "`";
  case toml::node_type::boolean:
    return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
  case toml::node_type::array:
    return "sequence";
  case toml::node_type::table:
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time:
  case toml::node_type::none:
    return "map";
  }
  return "map";
}

// The error points at the value and not at its key, so the carets fall under what has to be
// changed.
ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node.source(),
                  "invalid type: " + found(node) + ", expected " + std::string(expected));
}

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries(const toml::table& table) {
  // The pointers lead into `table`, which must outlive the list and stay unchanged while it is
  // used.
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (const auto& [key, node] : table)
    out.emplace_back(&key, &node);
  // This order decides which of several mistakes is reported: the first in the file, not the first
  // by name. Columns settle entries on the same line, as in an inline table.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

// ---- Field readers ----------------------------------------------------------------------------

ReadResult<bool> read_bool(const toml::node& node) {
  // value_exact does no conversion, so `1` is refused rather than read as true.
  if (const auto v = node.value_exact<bool>())
    return *v;
  return std::unexpected(invalid_type(node, "a boolean"));
}

ReadResult<double> read_f64(const toml::node& node) {
  if (node.is_floating_point())
    return *node.value<double>();
  // Whole numbers are welcome: `max_duplication_percent = 5` reads as 5.0. TOML's `inf` and `nan`
  // are floats and pass here too; Config::load and check_weight refuse them later.
  if (node.is_integer())
    return static_cast<double>(*node.value<std::int64_t>());
  return std::unexpected(invalid_type(node, "f64"));
}

ReadResult<std::vector<std::string>> read_string_list(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (!array)
    return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  // One element of another kind refuses the whole list, with the error placed at that element. An
  // empty array is a valid empty list.
  for (const toml::node& element : *array) {
    const auto s = element.value_exact<std::string>();
    if (!s)
      return std::unexpected(invalid_type(element, "a string"));
    out.push_back(*s);
  }
  return out;
}

const toml::table* as_section(const toml::node& node) {
  return node.as_table();
}

// The words for read_mode's messages, which differ from those of `found`: "float" and "datetime"
// here, "floating point" and "map" there.
std::string_view kind_word(const toml::node& node) {
  switch (node.type()) {
  case toml::node_type::string:
    return "string";
  case toml::node_type::integer:
    return "integer";
  case toml::node_type::floating_point:
    return "float";
  case toml::node_type::boolean:
    return "boolean";
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time:
    return "datetime";
  case toml::node_type::array:
    return "array";
  case toml::node_type::table:
  case toml::node_type::none:
    return "table";
  }
  return "table";
}

// A mode: one of the spellings, or a one-entry table whose key is a spelling and whose value is
// an empty table or array. `spellings` is in enum order; `unknown` formats the refusal.
template <typename Mode>
ReadResult<Mode> read_mode(const toml::node& node,
                           std::initializer_list<std::string_view> spellings,
                           std::string (*unknown)(std::string_view)) {
  // The position in `spellings` is cast straight to the enum, so "ignore", second in the ranking
  // list, becomes the enumerator with value 1. Reordering or inserting on one side alone would
  // silently select another mode. The comparison is exact, including case.
  const auto lookup = [&](std::string_view text) -> std::optional<Mode> {
    std::size_t i = 0;
    for (const auto s : spellings) {
      if (s == text)
        return static_cast<Mode>(i);
      ++i;
    }
    return std::nullopt;
  };
  if (const auto s = node.value_exact<std::string>()) {
    if (const auto mode = lookup(*s))
      return *mode;
    return std::unexpected(error_at(node.source(), unknown(*s)));
  }
  const toml::table* table = node.as_table();
  if (!table)
    return std::unexpected(error_at(node.source(), "wanted string or table"));
  // Both size checks have to precede the dereference of begin() below, which needs an entry to
  // exist.
  if (table->empty())
    return std::unexpected(error_at(node.source(), "wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1)
    return std::unexpected(
        error_at(node.source(), "wanted exactly 1 element, more than 1 element"));
  // The iterator yields a proxy pair of references into the table.
  const auto entry = *table->begin();
  const toml::key& key = entry.first;
  const toml::node& value = entry.second;
  // `{ ignore = {} }` means the same as the string "ignore". The key is looked up before its value
  // is examined, so an unknown key is reported first even when its value is wrong as well.
  const auto mode = lookup(key.str());
  if (!mode)
    return std::unexpected(error_at(key.source(), unknown(key.str())));
  // The value carries no information and must be empty: `{ ignore = 1 }` fails with "expected
  // table, found integer".
  if (const toml::table* inner = value.as_table()) {
    if (!inner->empty())
      return std::unexpected(error_at(value.source(), "expected empty table"));
  } else if (const toml::array* inner_array = value.as_array()) {
    if (!inner_array->empty())
      return std::unexpected(error_at(value.source(), "expected empty array"));
  } else {
    return std::unexpected(
        error_at(value.source(), "expected table, found " + std::string(kind_word(value))));
  }
  return *mode;
}

std::string unknown_ranking(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected one of `demote`, `ignore`, `keep`";
}

std::string unknown_boilerplate(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected `suppress` or `report`";
}

ReadResult<RankingMode> read_ranking_mode(const toml::node& node) {
  return read_mode<RankingMode>(node, {"demote", "ignore", "keep"}, unknown_ranking);
}

ReadResult<BoilerplateMode> read_boilerplate_mode(const toml::node& node) {
  return read_mode<BoilerplateMode>(node, {"suppress", "report"}, unknown_boilerplate);
}

// Reads a section table: `node` must be a table, else "invalid type: ..., expected {what}";
// `field` is called for each entry in document order and returns an error or nothing.
template <typename Field>
std::optional<ReadError> read_table(const toml::node& node, std::string_view what, Field field) {
  const toml::table* table = as_section(node);
  if (!table)
    return invalid_type(node, what);
  // The field callbacks return nothing for a key they don't know, which is how unknown keys get
  // past without an error.
  for (const auto& [key, value] : entries(*table))
    if (auto err = field(key->str(), *value))
      return err;
  return std::nullopt;
}

// Stores a read value or passes its error on, leaving `target` as it was. The target type is
// separate so that a T can also go into an optional of T, which stays empty when the key is
// absent.
template <typename T, typename Target>
std::optional<ReadError> assign(ReadResult<T> r, Target& target) {
  if (!r)
    return std::move(r.error());
  target = std::move(*r);
  return std::nullopt;
}

std::optional<ReadError> read_boilerplate(const toml::node& node, RawBoilerplate& out) {
  return read_table(node, "struct RawBoilerplate",
                    [&](std::string_view key, const toml::node& v) -> std::optional<ReadError> {
                      if (key == "imports")
                        return assign(read_boilerplate_mode(v), out.imports);
                      return std::nullopt;
                    });
}

// Serves both `defaults` and the sections under `language`, so a key added here becomes valid in
// both places.
std::optional<ReadError> read_section(const toml::node& node, RawSection& out) {
  return read_table(node, "struct RawSection",
                    [&](std::string_view key, const toml::node& v) -> std::optional<ReadError> {
                      if (key == "exclude")
                        return assign(read_string_list(v), out.exclude);
                      if (key == "report_hide")
                        return assign(read_string_list(v), out.report_hide);
                      if (key == "boilerplate")
                        return read_boilerplate(v, out.boilerplate);
                      return std::nullopt;
                    });
}

std::optional<ReadError> read_config(const toml::table& root, RawConfig& out) {
  // Document order also fixes the order of out.language, and through it the order in which
  // Config::load compiles the patterns of the languages.
  for (const auto& [key_ptr, value_ptr] : entries(root)) {
    const std::string_view key = key_ptr->str();
    const toml::node& v = *value_ptr;
    std::optional<ReadError> err;
    if (key == "defaults") {
      err = read_section(v, out.defaults);
    } else if (key == "language") {
      err = read_table(v, "a map", [&](std::string_view name, const toml::node& section) {
        // Read into a fresh section and appended only on success, so no half-read language reaches
        // the list. The name is taken as written, without a check against known languages.
        RawSection raw;
        auto e = read_section(section, raw);
        if (!e)
          out.language.emplace_back(std::string(name), std::move(raw));
        return e;
      });
    } else if (key == "threshold") {
      RawThreshold t;
      err = read_table(v, "struct RawThreshold",
                       [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                         if (k == "max_duplication_percent")
                           return assign(read_f64(x), t.max_duplication_percent);
                         return std::nullopt;
                       });
      // A `threshold` table without the percentage still sets this, with the percentage empty
      // inside it, so a user of the raw form must test both levels as Config::load does.
      out.threshold = t;
    } else if (key == "analysis") {
      err =
          read_table(v, "struct RawAnalysis",
                     [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                       if (k == "allow_cross_language_comparison")
                         return assign(read_bool(x), out.analysis.allow_cross_language_comparison);
                       if (k == "include_dependencies")
                         return assign(read_bool(x), out.analysis.include_dependencies);
                       return std::nullopt;
                     });
    } else if (key == "report") {
      err = read_table(v, "struct RawReport",
                       [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                         if (k == "split_by_language")
                           return assign(read_bool(x), out.report.split_by_language);
                         return std::nullopt;
                       });
    } else if (key == "ranking") {
      RawRanking& r = out.ranking;
      err = read_table(v, "struct RawRanking",
                       [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                         if (k == "data_clones")
                           return assign(read_ranking_mode(x), r.data_clones);
                         if (k == "data_clone_weight")
                           return assign(read_f64(x), r.data_clone_weight);
                         if (k == "structural_only")
                           return assign(read_ranking_mode(x), r.structural_only);
                         if (k == "structural_only_weight")
                           return assign(read_f64(x), r.structural_only_weight);
                         return std::nullopt;
                       });
    }
    if (err)
      return err;
  }
  return std::nullopt;
}

// toml++ refuses a float literal outside the f64 range with its own text, pointing just past
// the literal; the file's readers expect "floating-point number overflowed" at the literal.
ReadError syntax_error(const toml::parse_error& e) {
  const std::string_view desc = e.description();
  ReadError err{e.source().begin, e.source().end, std::string(desc)};
  constexpr std::string_view kFloatPrefix = "Error while parsing floating-point: '";
  // Both ends of the text are compared, so other float errors keep toml++'s wording. This depends
  // on the library's exact phrases; if they change, its own message and position come through.
  if (desc.starts_with(kFloatPrefix) && desc.ends_with("' could not be interpreted as a value")) {
    const std::string_view rest = desc.substr(kFloatPrefix.size());
    const std::string_view literal = rest.substr(0, rest.find('\''));
    const std::size_t len = text::char_count(literal);
    err.message = "floating-point number overflowed";
    // Moves the span back over the literal. For `weight = 1e999` reported at column 15, the 5
    // characters give 15 - 5 = 10 as the begin and 15 as the end, hence five carets. The test
    // keeps the unsigned subtraction from wrapping; when it fails, only the message changes.
    if (err.begin.column > len) {
      err.begin.column = static_cast<toml::source_index>(err.begin.column - len);
      err.end = err.begin;
      err.end.column = static_cast<toml::source_index>(err.begin.column + len);
    }
  }
  return err;
}

// ---- Effective-configuration helpers ----------------------------------------------------------

std::string root_for_matcher(const std::filesystem::path& root) {
  return root.native();
}

// Reads the whole file as UTF-8 text with the system's error texts.
// A FIFO or a device named as the configuration is refused, as is a file far beyond any real
// configuration's size.
CoreResult<std::string> read_text_file(const std::filesystem::path& path) {
  // The limit is 4 << 20 = 4194304 bytes, passed to the reader so that an oversized file is
  // refused by the read itself.
  auto data = fs::read_regular_file(path, {.max_bytes = kMaxConfigBytes});
  if (!data) {
    // A system failure keeps its error code in the CoreError, while other refusals carry only a
    // text.
    if (data.error().kind == fs::ReadFailure::Kind::Os)
      return std::unexpected(CoreError::io(path, data.error().os));
    return std::unexpected(CoreError::io(path, data.error().text()));
  }
  // Tested before parsing, so a badly encoded file is reported as a failed read and not as a TOML
  // syntax error.
  if (!text::is_valid_utf8(*data))
    return std::unexpected(CoreError::io(path, std::string("stream did not contain valid UTF-8")));
  return std::move(*data);
}

bool in_list(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// The words are the ones parse_ranking_mode accepts, so a mode written out here reads back as
// itself; a new mode has to be added to both.
std::string_view to_string(RankingMode mode) {
  switch (mode) {
  case RankingMode::Demote:
    return "demote";
  case RankingMode::Ignore:
    return "ignore";
  case RankingMode::Keep:
    return "keep";
  }
  return "demote";
}

// Matches the exact lower-case words without trimming. It takes bare text and returns a bare
// message, unlike read_ranking_mode, whose error carries a position in the file.
std::expected<RankingMode, std::string> parse_ranking_mode(std::string_view text) {
  if (text == "demote")
    return RankingMode::Demote;
  if (text == "ignore")
    return RankingMode::Ignore;
  if (text == "keep")
    return RankingMode::Keep;
  return std::unexpected("expected demote|ignore|keep, got " + std::string(text));
}

// Checks syntax, shapes and mode words, but no ranges: a percentage of 500 or a weight of nan is
// returned here and refused only by Config::load.
std::expected<RawConfig, std::string> parse_raw_config(std::string_view text) {
  toml::table root;
  // toml++ reports syntax errors by exception; they stop here.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(frame(text, syntax_error(e)));
  }
  RawConfig raw;
  // The error's positions refer to this same text, so `frame` must be given it unaltered to show
  // the right line.
  if (auto err = read_config(root, raw))
    return std::unexpected(frame(text, *err));
  return raw;
}

// The matcher is rooted at the scan root and not at the configuration's directory, even for a file
// that lies elsewhere; `path` serves only the error. The first pattern refused ends the list, and
// the error quotes it.
CoreResult<Matcher> compile_patterns(const std::filesystem::path& path,
                                     const std::filesystem::path& root,
                                     const std::vector<std::string>& patterns) {
  Matcher matcher(root_for_matcher(root));
  for (const std::string& pattern : patterns) {
    auto added = matcher.add_line(pattern);
    if (!added)
      return std::unexpected(CoreError::config_pattern(path, pattern, added.error().message()));
  }
  return matcher;
}

CoreResult<double> check_weight(const std::filesystem::path& path, std::string_view name,
                                std::optional<double> value) {
  // The weight for a file that leaves the key out. Config::defaults does not come through here and
  // uses Config's own initial values, so a change to this number has to be matched there.
  if (!value)
    return 0.15;
  const double v = *value;
  // Comes before the range test so that `inf` and `nan` are told they are not finite, rather than
  // out of range.
  if (!std::isfinite(v))
    return std::unexpected(CoreError::config_threshold(
        path, std::string(name) + " must be finite, got " + text::display_f64(v)));
  // Zero is refused and one is allowed: 0.0 fails, 0.01 and 1.0 pass.
  if (!(v > 0.0) || v > 1.0)
    return std::unexpected(CoreError::config_threshold(
        path, std::string(name) + " must be in the range (0.0, 1.0], got " + text::display_f64(v)));
  return v;
}

// Both weights are checked whatever the modes are, so a bad weight fails the load even where the
// mode is `ignore` or `keep`. An absent mode becomes Demote.
CoreResult<ResolvedRanking> resolve_ranking(const std::filesystem::path& path,
                                            const RawRanking& ranking) {
  const auto data = check_weight(path, "data_clone_weight", ranking.data_clone_weight);
  if (!data)
    return std::unexpected(data.error());
  const auto structural =
      check_weight(path, "structural_only_weight", ranking.structural_only_weight);
  if (!structural)
    return std::unexpected(structural.error());
  return ResolvedRanking{*data, *structural, ranking.data_clones.value_or(RankingMode::Demote),
                         ranking.structural_only.value_or(RankingMode::Demote)};
}

// The checks run in a fixed order: reading, parsing, default patterns, language patterns,
// threshold, ranking. Of several mistakes the earliest in that order is reported, and a Config is
// returned only once they have passed.
CoreResult<Config> Config::load(const std::filesystem::path& path,
                                const std::filesystem::path& root, const LoadOptions& options) {
  auto text_result = read_text_file(path);
  if (!text_result)
    return std::unexpected(std::move(text_result.error()));
  auto raw = parse_raw_config(*text_result);
  if (!raw)
    return std::unexpected(CoreError::config_parse(path, std::move(raw.error())));

  Config config;
  auto exclude = compile_patterns(path, root, raw->defaults.exclude);
  if (!exclude)
    return std::unexpected(std::move(exclude.error()));
  auto report_hide = compile_patterns(path, root, raw->defaults.report_hide);
  if (!report_hide)
    return std::unexpected(std::move(report_hide.error()));
  config.exclude = std::move(*exclude);
  config.report_hide = std::move(*report_hide);

  // File order, so the first bad pattern reported does not depend on a hash order.
  for (auto& [name, section] : raw->language) {
    auto lang_exclude = compile_patterns(path, root, section.exclude);
    if (!lang_exclude)
      return std::unexpected(std::move(lang_exclude.error()));
    auto lang_hide = compile_patterns(path, root, section.report_hide);
    if (!lang_hide)
      return std::unexpected(std::move(lang_hide.error()));
    // The boilerplate mode is stored as read, still empty when the section does not set it, so
    // that boilerplate_mode can fall back to the general one.
    config.languages[name] = LanguageSettings{std::move(*lang_exclude), std::move(*lang_hide),
                                              section.boilerplate.imports};
  }

  if (raw->threshold && raw->threshold->max_duplication_percent) {
    const double t = *raw->threshold->max_duplication_percent;
    // NaN compares false with both bounds below, so without this test it would pass the range
    // check and become the threshold.
    if (!std::isfinite(t))
      return std::unexpected(CoreError::config_threshold(
          path, "threshold must be a finite number, got " + text::display_f64(t)));
    // Both ends are valid, so 0.0 and 100.0 are accepted.
    if (t < 0.0 || t > 100.0)
      return std::unexpected(CoreError::config_threshold(
          path, "threshold must be within [0.0, 100.0], got " + text::display_f64(t)));
    config.max_duplication_percent = t;
  }

  const auto ranking = resolve_ranking(path, raw->ranking);
  if (!ranking)
    return std::unexpected(ranking.error());
  config.data_clone_weight = ranking->data_clone_weight;
  config.structural_only_weight = ranking->structural_only_weight;
  config.data_clones = ranking->data_clones;
  // The caller's option wins over the file, but the file's own value has been read and checked by
  // then, so a misspelt mode there still fails.
  config.structural_only = options.structural_only.value_or(ranking->structural_only);

  config.path = path;
  config.root = root;
  config.boilerplate_imports =
      raw->defaults.boilerplate.imports.value_or(BoilerplateMode::Suppress);
  config.allow_cross_language_comparison = raw->analysis.allow_cross_language_comparison;
  config.include_dependencies = raw->analysis.include_dependencies;
  config.split_by_language = raw->report.split_by_language;
  return config;
}

CoreResult<Config> Config::load_for_root(const std::filesystem::path& root,
                                         const LoadOptions& options) {
  const std::filesystem::path file(paths::join(root.native(), ".kovrix.toml"));
  // Only a name that holds nothing means "no configuration". Whatever is there is meant to be
  // one (a directory, a FIFO, a link that leads nowhere) and `load` refuses it with the reason:
  // taking the defaults instead would silently turn off a threshold gate the user set.
  struct stat st {};
  // lstat looks at the name itself. With stat, a link that leads nowhere would fail and be taken
  // for a missing file.
  if (::lstat(file.c_str(), &st) != 0)
    return defaults(root, options);
  return load(file, root, options);
}

// Sets only the root and the caller's override; the remaining settings, the matchers among them,
// keep Config's initial values. `path` is not set, as no file was read.
Config Config::defaults(const std::filesystem::path& root, const LoadOptions& options) {
  Config config;
  config.root = root;
  if (options.structural_only)
    config.structural_only = *options.structural_only;
  return config;
}

// The language's own mode comes first, then the one from `defaults`. A language section that only
// lists excludes has no mode of its own and takes the general one.
BoilerplateMode Config::boilerplate_mode(std::string_view language) const {
  const auto it = languages.find(std::string(language));
  if (it != languages.end() && it->second.boilerplate)
    return *it->second.boilerplate;
  return boilerplate_imports;
}

// Tests the fixed directory names, then the general patterns, then those of the language; the
// first hit excludes. A language's patterns can therefore exclude more files but never bring back
// one the general patterns have dropped.
bool Config::is_excluded(const std::filesystem::path& file,
                         std::optional<std::string_view> language) const {
  if (root) {
    // Only the part below the root is searched for the fixed names, so a root that itself lies
    // inside such a directory does not lose its files. A file outside the root skips this step and
    // is judged by the patterns alone.
    if (const auto rel = paths::PathKey(file).strip_prefix(paths::PathKey(*root))) {
      for (const std::string& name : paths::component_strings(rel->str())) {
        if (in_list(name, kAlwaysExcludedDirs))
          return true;
        // include_dependencies lifts only this second list; the names in kAlwaysExcludedDirs stay
        // excluded whatever it says.
        if (!include_dependencies && in_list(name, kDependencyDirs))
          return true;
      }
    }
  }
  // The patterns are matched against the path as given, not the stripped one. The view borrows
  // from `file`, which outlives the call.
  const std::string_view p(file.native());
  if (!exclude.empty() && exclude.matched(p, /*is_dir=*/false) == glob::Match::Ignore)
    return true;
  // Without a language only the general patterns count, and a language with no section of its own
  // adds nothing.
  if (language) {
    const auto it = languages.find(std::string(*language));
    if (it != languages.end() && !it->second.exclude.empty() &&
        it->second.exclude.matched(p, /*is_dir=*/false) == glob::Match::Ignore)
      return true;
  }
  return false;
}

// Lists the root's own file first, whether or not it exists, and then the explicit one if given.
// Nothing is merged: an explicit path to the root's own file appears twice.
std::vector<std::filesystem::path>
config_watch_paths(const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& explicit_file) {
  const auto resolved = [](const std::filesystem::path& p) {
    auto c = paths::canonicalize(p);
    // A path that cannot be resolved, such as a file that is not there yet, is kept as it was
    // given instead of being dropped.
    return c ? *c : p;
  };
  std::vector<std::filesystem::path> out;
  out.push_back(resolved(std::filesystem::path(paths::join(root.native(), ".kovrix.toml"))));
  if (explicit_file)
    out.push_back(resolved(*explicit_file));
  return out;
}

} // namespace kovrix::core::config
