#include "cli/main.h"

#include "core/manifest.h"
#include "core/paths.h"
#include "core/text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kovrix::cli {

namespace fs = std::filesystem;

// =============================================================================================
// Errors

Error Error::context(std::string message) && {
  messages.insert(messages.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty())
      out += ": ";
    out += m;
  }
  return out;
}

// =============================================================================================
// Texts

std::string display_path(const fs::path& path) { return core::paths::display(path); }

// =============================================================================================
// Command line

namespace {

enum class ArgKind : std::uint8_t { Value, Switch, Repeat };

enum class ValueCheck : std::uint8_t { Text, Path, MinNodes, FailOver };

struct OptionSpec {
  std::string_view name; // without the leading "--"
  std::string_view value_name;
  ArgKind kind;
  ValueCheck check;
  std::string_view default_value; // empty: no default shown
  std::string_view help;
};

constexpr std::string_view kAbout =
    "Find, rank, and help fix duplicated code across a codebase — worst offenders first.";

constexpr std::string_view kPathHelp =
    "Directory to analyse. Defaults to the current working directory";

// Declaration order is the help page's order.
constexpr std::array<OptionSpec, 23> kOptions{{
    {"min-nodes", "MIN_NODES", ArgKind::Value, ValueCheck::MinNodes, "30",
     "Minimum AST subtree node count to consider a clone candidate"},
    {"output", "PATH_PREFIX", ArgKind::Value, ValueCheck::Path, "",
     "Base path for the rendered reports. Extensions `.json`, `.txt`, `.html` are appended. "
     "Defaults to `.kovrix/kovrix-report` under the scan root; logs follow the reports into "
     "`<dir>/logs/`"},
    {"from-report", "FILE", ArgKind::Value, ValueCheck::Path, "",
     "Skip analysis and re-render the canonical JSON report at this path into `.txt` and `.html` "
     "(and, unless `--nojson` is set, copy the JSON itself)"},
    {"debug-ast", "FILE", ArgKind::Value, ValueCheck::Path, "",
     "Parse a single source file and print the normalised AST to stdout, then exit. Developer "
     "tool — bypasses the analysis pipeline, writes nothing to disk, and mutates no caches. "
     "Conflicts with `--from-report`"},
    {"config", "FILE", ArgKind::Value, ValueCheck::Path, "",
     "Path to an explicit `.kovrix.toml` exclusion config. Defaults to `.kovrix.toml` next to the "
     "scan root"},
    {"split-by-language", "", ArgKind::Switch, ValueCheck::Text, "",
     "Divide the HTML report into one section per language ([OUTPUT-HUMAN-HTML-LANGUAGE-SECTIONS]). "
     "Also enabled by `[report] split_by_language = true` in `.kovrix.toml`"},
    {"nojson", "", ArgKind::Switch, ValueCheck::Text, "", "Suppress the canonical JSON output"},
    {"notext", "", ArgKind::Switch, ValueCheck::Text, "",
     "Suppress the terse AI-readable text output"},
    {"nohtml", "", ArgKind::Switch, ValueCheck::Text, "", "Suppress the human-readable HTML output"},
    {"embeddings", "MODE", ArgKind::Value, ValueCheck::Text, "off",
     "Embedding-layer policy. `auto` probes the provider and falls back with a warning; `required` "
     "hard-fails when the provider is unreachable; `off` skips embeddings entirely"},
    {"embedding-provider", "ID", ArgKind::Value, ValueCheck::Text, "ollama",
     "Embedding provider registry key. Only `ollama` is implemented today; future providers slot "
     "in behind the same flag"},
    {"embedding-model", "MODEL", ArgKind::Value, ValueCheck::Text, "nomic-embed-text",
     "Embedding model identifier as understood by the provider. For `ollama`, this is the model "
     "name shown by `ollama list`"},
    {"embedding-endpoint", "URL", ArgKind::Value, ValueCheck::Text, kDefaultEmbeddingEndpoint,
     "Embedding provider endpoint. Defaults to the Ollama loopback URL"},
    {"no-incremental", "", ArgKind::Switch, ValueCheck::Text, "",
     "Disable the on-disk fingerprint cache ([PIPELINE-INCREMENTAL]). The cache is **on by "
     "default**: the pipeline caches parsed AST + fingerprints under "
     "`<root>/.kovrix/cache/fingerprints/...` keyed by `(language, tool_version, min_nodes, "
     "content_hash)`, so the next run skips tree-sitter entirely for unchanged files. This is the "
     "same first-class incremental path the LSP runs on — a batch run is just \"incremental "
     "starting from an empty cache\". Pass this flag to analyse without reading or writing the "
     "cache; an unwritable cache directory already degrades to a full parse on its own, so "
     "read-only checkouts need no flag"},
    {"log-to-console", "", ArgKind::Switch, ValueCheck::Text, "",
     "Send log events to stderr instead of a timestamped file. By default the CLI writes logs to "
     "`logs/kovrix-<timestamp>.log` beside the report so the stderr stream stays readable"},
    {"log-level", "LEVEL", ArgKind::Value, ValueCheck::Text, "info",
     "Minimum log severity emitted. Accepts `error`, `warn`, `info`, `debug`, `trace`. Overridden "
     "by `KOVRIX_LOG` when set"},
    {"no-color", "", ArgKind::Switch, ValueCheck::Text, "",
     "Disable colour in the stderr preamble / summary. Colour is also suppressed automatically "
     "when stderr is not a TTY or the `NO_COLOR` environment variable is set"},
    {"fail-over", "PERCENT", ArgKind::Value, ValueCheck::FailOver, "",
     "Duplication percentage above which `kovrix` exits `3` ([EXIT-CODES]). Finite float in "
     "`[0.0, 100.0]`. Takes precedence over `[threshold] max_duplication_percent` in "
     "`.kovrix.toml`. Mutually exclusive with `--no-fail-over`"},
    {"no-fail-over", "", ArgKind::Switch, ValueCheck::Text, "",
     "Clears any `.kovrix.toml` fail-over threshold for this run so the CLI can never exit `3`. "
     "Useful when running the tool locally against a repo whose CI gate the developer does not "
     "want to trip"},
    {"technical", "", ArgKind::Switch, ValueCheck::Text, "",
     "Show the researcher view on stderr — taxonomy IDs (Type-1/2/3), signal letters "
     "(s=structural, j=token, e=embedding), AST node counts, weight, LSH terminology. Off by "
     "default; the plain English summary is what humans actually want"},
    {"rerun-touch", "PATH", ArgKind::Repeat, ValueCheck::Path, "",
     "After the initial analysis, re-run each listed path through the incremental session "
     "([`PipelineSession::update_files`]) and emit the [`ReportDelta`] between the two "
     "generations as `<base>.delta.json`. Primary use: simulating a watcher or LSP transport "
     "driving [LIVE-STATE] updates end-to-end"},
    {"rerun-remove", "PATH", ArgKind::Repeat, ValueCheck::Path, "",
     "Remove each listed path from disk between the initial analysis and the rerun. Simulates a "
     "file deletion observed by a watcher: the rerun sees the path as missing and drops it from "
     "the corpus ([LIVE-STATE] `drop_path`). Implies `--rerun-touch` for each listed path. Must "
     "name a path inside the scan root"},
    {"rerun-add", "SRC=DST", ArgKind::Repeat, ValueCheck::Text, "",
     "Copy `SRC` to `DST` between the initial analysis and the rerun, then replay `DST` through "
     "[`PipelineSession::update_files`]. Simulates a new file appearing mid-session: the initial "
     "corpus does not see `DST`; the rerun does and the delta surfaces the new clusters it joins "
     "([LIVE-DELTA] `clusters_added`). Spec is `SRC=DST`; both paths must be absolute or "
     "resolvable against the current working directory"},
}};

// Pairs of options that may not be given together (either order).
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kConflicts{{
    {"from-report", "debug-ast"},
    {"fail-over", "no-fail-over"},
}};

std::string option_display(const OptionSpec& spec) {
  std::string out = "--" + std::string(spec.name);
  if (spec.kind != ArgKind::Switch)
    out += " <" + std::string(spec.value_name) + ">";
  if (spec.kind == ArgKind::Repeat)
    out += "...";
  return out;
}

const OptionSpec* find_option(std::string_view name) {
  for (const auto& spec : kOptions)
    if (spec.name == name)
      return &spec;
  return nullptr;
}

std::string program_name_of(std::span<const std::string> args) {
  if (args.empty())
    return "kovrix";
  const fs::path p(args.front());
  const std::string name = core::text::lossy_utf8(p.filename().native());
  return name.empty() ? std::string("kovrix") : name;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  return core::text::parse_int<std::uint32_t>(text);
}

struct Parsed {
  // Values per option index, in command-line order; a switch stores one empty value.
  std::array<std::vector<std::string>, kOptions.size()> values;
  std::array<std::size_t, kOptions.size()> first_seen{};
  std::optional<std::string> path;
};

std::string error_report(std::string_view program, std::string_view message) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(program) +
         " [OPTIONS] [PATH]\n\nFor more information, try '--help'.\n";
}

} // namespace

std::string help_page(std::string_view program_name) {
  std::string out;
  out += kAbout;
  out += "\n\nUsage: " + std::string(program_name) + " [OPTIONS] [PATH]\n\nArguments:\n";
  out += "  [PATH]\n          " + std::string(kPathHelp) + "\n\n          [default: .]\n";
  out += "\nOptions:\n";
  for (const auto& spec : kOptions) {
    out += "      " + option_display(spec) + "\n          " + std::string(spec.help) + "\n";
    if (!spec.default_value.empty())
      out += "\n          [default: " + std::string(spec.default_value) + "]\n";
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

std::expected<double, std::string> parse_fail_over(std::string_view text) {
  const auto value = core::text::parse_f64(text);
  if (!value)
    return std::unexpected("--fail-over expects a number: " + value.error());
  if (!std::isfinite(*value))
    return std::unexpected("threshold must be a finite number, got " +
                           core::text::display_f64(*value));
  if (*value < 0.0 || *value > 100.0)
    return std::unexpected("threshold must be within [0.0, 100.0], got " +
                           core::text::display_f64(*value));
  return *value;
}

std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
  const std::string program = program_name_of(args);
  const auto fail = [&](std::string_view message) {
    return std::unexpected(ParseExit{error_report(program, message), 2});
  };
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!core::text::is_valid_utf8(args[i]))
      return fail("invalid UTF-8 was detected in one or more arguments");

  Parsed parsed;
  std::size_t position = 0;
  // Repeatable option whose value list is still open.
  std::optional<std::size_t> open_repeat;
  bool positional_only = false;

  // Checks one value of option `index` and records it.
  const auto take_value = [&](std::size_t index,
                              const std::string& value) -> std::optional<std::string> {
    const OptionSpec& spec = kOptions[index];
    switch (spec.check) {
    case ValueCheck::Text:
      break;
    case ValueCheck::Path:
      if (value.empty())
        return "a value is required for '" + option_display(spec) + "' but none was supplied";
      break;
    case ValueCheck::MinNodes:
      if (auto n = parse_u32(value); !n)
        return "invalid value '" + value + "' for '" + option_display(spec) + "': " + n.error();
      break;
    case ValueCheck::FailOver:
      if (auto p = parse_fail_over(value); !p)
        return "invalid value '" + value + "' for '" + option_display(spec) + "': " + p.error();
      break;
    }
    parsed.values[index].push_back(value);
    return std::nullopt;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    ++position;
    if (!positional_only && arg == "--") {
      positional_only = true;
      open_repeat.reset();
      continue;
    }
    const bool option_like = !positional_only && arg.size() > 1 && arg.front() == '-';
    if (!option_like) {
      if (open_repeat) {
        if (auto err = take_value(*open_repeat, arg))
          return fail(*err);
        continue;
      }
      if (parsed.path)
        return fail("unexpected argument '" + arg + "' found");
      if (arg.empty())
        return fail("a value is required for '[PATH]' but none was supplied");
      parsed.path = arg;
      continue;
    }
    open_repeat.reset();
    if (arg == "-h" || arg == "--help")
      return std::unexpected(ParseExit{help_page(program), 0});
    if (arg == "-V" || arg == "--version")
      return std::unexpected(
          ParseExit{"kovrix " + std::string(core::kToolVersion) + "\n", 0});
    if (arg.size() < 3 || arg[1] != '-')
      return fail("unexpected argument '" + arg + "' found");
    const auto eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) {
      if (name == "help" || name == "version")
        return fail("unexpected value '" + arg.substr(eq + 1) + "' for '--" + name +
                    "' found; no more were expected");
      return fail("unexpected argument '" + arg + "' found");
    }
    const auto index = static_cast<std::size_t>(spec - kOptions.data());
    if (spec->kind != ArgKind::Repeat && !parsed.values[index].empty())
      return fail("the argument '" + option_display(*spec) + "' cannot be used multiple times");
    if (parsed.values[index].empty())
      parsed.first_seen[index] = position;
    if (spec->kind == ArgKind::Switch) {
      if (eq != std::string::npos)
        return fail("unexpected value '" + arg.substr(eq + 1) + "' for '" +
                    option_display(*spec) + "' found; no more were expected");
      parsed.values[index].emplace_back();
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      // A following argument that looks like an option is not taken as the value; a lone "-"
      // is a value.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1].front() == '-'))
        return fail("a value is required for '" + option_display(*spec) +
                    "' but none was supplied");
      value = args[++i];
      ++position;
    }
    if (auto err = take_value(index, value))
      return fail(*err);
    if (spec->kind == ArgKind::Repeat)
      open_repeat = index;
  }

  // Conflicts are judged once every argument has been read.
  for (const auto& [a, b] : kConflicts) {
    const auto ia = static_cast<std::size_t>(find_option(a) - kOptions.data());
    const auto ib = static_cast<std::size_t>(find_option(b) - kOptions.data());
    if (parsed.values[ia].empty() || parsed.values[ib].empty())
      continue;
    const bool a_first = parsed.first_seen[ia] < parsed.first_seen[ib];
    const OptionSpec& first = kOptions[a_first ? ia : ib];
    const OptionSpec& second = kOptions[a_first ? ib : ia];
    return fail("the argument '" + option_display(first) + "' cannot be used with '" +
                option_display(second) + "'");
  }

  Cli cli;
  const auto value_of = [&](std::string_view name) -> const std::vector<std::string>& {
    return parsed.values[static_cast<std::size_t>(find_option(name) - kOptions.data())];
  };
  const auto optional_path = [&](std::string_view name) -> std::optional<fs::path> {
    const auto& v = value_of(name);
    if (v.empty())
      return std::nullopt;
    return fs::path(v.front());
  };
  const auto text = [&](std::string_view name, std::string& field) {
    if (const auto& v = value_of(name); !v.empty())
      field = v.front();
  };
  const auto flag = [&](std::string_view name) { return !value_of(name).empty(); };

  if (parsed.path)
    cli.path = *parsed.path;
  if (const auto& v = value_of("min-nodes"); !v.empty())
    cli.min_nodes = *parse_u32(v.front());
  cli.output = optional_path("output");
  cli.from_report = optional_path("from-report");
  cli.debug_ast = optional_path("debug-ast");
  cli.config = optional_path("config");
  cli.split_by_language = flag("split-by-language");
  cli.suppress.nojson = flag("nojson");
  cli.suppress.notext = flag("notext");
  cli.suppress.nohtml = flag("nohtml");
  text("embeddings", cli.embeddings);
  text("embedding-provider", cli.embedding_provider);
  text("embedding-model", cli.embedding_model);
  text("embedding-endpoint", cli.embedding_endpoint);
  cli.behaviour.no_incremental = flag("no-incremental");
  cli.behaviour.log_to_console = flag("log-to-console");
  text("log-level", cli.behaviour.log_level);
  cli.behaviour.no_color = flag("no-color");
  if (const auto& v = value_of("fail-over"); !v.empty())
    cli.fail_over = *parse_fail_over(v.front());
  cli.no_fail_over = flag("no-fail-over");
  cli.technical = flag("technical");
  for (const auto& v : value_of("rerun-touch"))
    cli.rerun_touch.emplace_back(v);
  for (const auto& v : value_of("rerun-remove"))
    cli.rerun_remove.emplace_back(v);
  cli.rerun_add = value_of("rerun-add");
  return cli;
}

Cli Cli::parse(std::span<const std::string> args) {
  auto parsed = parse_command_line(args);
  if (parsed)
    return std::move(*parsed);
  auto& stream = parsed.error().status == 0 ? std::cout : std::cerr;
  stream << parsed.error().text;
  stream.flush();
  std::exit(parsed.error().status);
}

// =============================================================================================
// Start-up settings

std::string_view embedding_policy_text(EmbeddingPolicy policy) {
  switch (policy) {
  case EmbeddingPolicy::Off:
    return "off";
  case EmbeddingPolicy::Auto:
    return "auto";
  case EmbeddingPolicy::Required:
    return "required";
  }
  return "off";
}

std::expected<EmbeddingPolicy, std::string> parse_embedding_policy(std::string_view text) {
  if (text == "off")
    return EmbeddingPolicy::Off;
  if (text == "auto")
    return EmbeddingPolicy::Auto;
  if (text == "required")
    return EmbeddingPolicy::Required;
  return std::unexpected("expected one of auto/required/off, got " + core::text::debug_quote(text));
}

std::expected<LogLevel, std::string> parse_log_level(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNames{"error", "warn", "info", "debug",
                                                          "trace"};
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i])
      return static_cast<LogLevel>(i);
  if (auto n = parse_u32(text); n && *n >= 1 && *n <= 5)
    return static_cast<LogLevel>(*n - 1);
  return std::unexpected(
      "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
      "or a number 1-5");
}

fs::path report_base(const std::optional<fs::path>& output, const fs::path& root) {
  if (output)
    return *output;
  return root / ".kovrix" / "kovrix-report";
}

// =============================================================================================
// Logging and colour

static bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool plain_stderr(bool no_color) {
  if (no_color || env_present("NO_COLOR"))
    return true;
  if (env_present("KOVRIX_FORCE_COLOR"))
    return false;
  return ::isatty(2) == 0;
}

fs::path log_directory(const fs::path& base) {
  const auto parent = core::paths::parent(base.native());
  if (!parent)
    return fs::path(".") / "logs";
  if (parent->empty())
    return fs::path("logs");
  return fs::path(std::string(*parent)) / "logs";
}

LogFilter LogFilter::at_level(LogLevel level) {
  LogFilter filter;
  filter.directives_.push_back({"", level});
  return filter;
}

static std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A level name of the filter: the five names, "off", or 1..5.
static std::optional<std::optional<LogLevel>> filter_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "off")
    return std::optional<LogLevel>{};
  if (auto level = parse_log_level(text))
    return std::optional<LogLevel>{*level};
  return std::nullopt;
}

static bool is_target_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::optional<LogFilter> LogFilter::parse(std::string_view expression) {
  LogFilter filter;
  std::size_t i = 0;
  while (i <= expression.size()) {
    const std::size_t j = std::min(expression.find(',', i), expression.size());
    const std::string_view raw = trim_ascii(expression.substr(i, j - i));
    i = j + 1;
    if (raw.empty())
      continue;
    const auto eq = raw.find('=');
    if (eq == std::string_view::npos) {
      // A bare word must be a level: a lone target would silence every other target, which is
      // never what a mistyped level meant.
      const auto level = filter_level(raw);
      if (!level)
        return std::nullopt;
      filter.directives_.push_back({"", *level});
      continue;
    }
    const std::string_view target = raw.substr(0, eq);
    const auto level = filter_level(raw.substr(eq + 1));
    if (!is_target_text(target) || !level)
      return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty())
    return std::nullopt;
  return filter;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target))
      continue;
    // Longest target wins; among equals the later directive wins.
    if (best == nullptr || d.target.size() >= best->target.size())
      best = &d;
  }
  return best != nullptr && best->level && level <= *best->level;
}

std::optional<LogLevel> LogFilter::most_verbose() const {
  std::optional<LogLevel> out;
  for (const auto& d : directives_)
    if (d.level && (!out || *d.level > *out))
      out = d.level;
  return out;
}

LogFilter effective_log_filter(LogLevel level) {
  if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) {
    const std::string_view text(env);
    if (core::text::is_valid_utf8(text))
      if (auto filter = LogFilter::parse(text))
        return *filter;
  }
  return LogFilter::at_level(level);
}

static std::string_view level_column(LogLevel level) {
  switch (level) {
  case LogLevel::Error:
    return "ERROR";
  case LogLevel::Warn:
    return " WARN";
  case LogLevel::Info:
    return " INFO";
  case LogLevel::Debug:
    return "DEBUG";
  case LogLevel::Trace:
    return "TRACE";
  }
  return " INFO";
}

static std::string_view level_colour(LogLevel level) {
  switch (level) {
  case LogLevel::Error:
    return "\x1b[31m";
  case LogLevel::Warn:
    return "\x1b[33m";
  case LogLevel::Info:
    return "\x1b[32m";
  case LogLevel::Debug:
    return "\x1b[34m";
  case LogLevel::Trace:
    return "\x1b[35m";
  }
  return "";
}

std::string format_log_line(std::int64_t unix_micros, LogLevel level,
                            std::string_view message_and_fields, bool colour) {
  std::int64_t seconds = unix_micros / 1'000'000;
  std::int64_t micros = unix_micros % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  std::string line;
  if (colour) {
    line += "\x1b[2m";
    line += stamp;
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_column(level);
    line += "\x1b[0m ";
  } else {
    line += stamp;
    line += ' ';
    line += level_column(level);
    line += ' ';
  }
  line += message_and_fields;
  return line;
}

static std::optional<LogLevel> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace:
    return LogLevel::Trace;
  case spdlog::level::debug:
    return LogLevel::Debug;
  case spdlog::level::info:
    return LogLevel::Info;
  case spdlog::level::warn:
    return LogLevel::Warn;
  case spdlog::level::err:
  case spdlog::level::critical:
    return LogLevel::Error;
  case spdlog::level::off:
  case spdlog::level::n_levels:
    return std::nullopt;
  }
  return std::nullopt;
}

static spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
  case LogLevel::Error:
    return spdlog::level::err;
  case LogLevel::Warn:
    return spdlog::level::warn;
  case LogLevel::Info:
    return spdlog::level::info;
  case LogLevel::Debug:
    return spdlog::level::debug;
  case LogLevel::Trace:
    return spdlog::level::trace;
  }
  return spdlog::level::info;
}

namespace {

/// Formats and writes each event as one line with one write(2), so lines from different threads
/// never interleave and nothing needs a flush before an immediate exit. Thread-safe.
class LineSink final : public spdlog::sinks::sink {
public:
  LineSink(int fd, bool owns_fd, bool colour, LogFilter filter)
      : fd_(fd), owns_fd_(owns_fd), colour_(colour), filter_(std::move(filter)) {}
  ~LineSink() override {
    if (owns_fd_)
      ::close(fd_);
  }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override {
    const auto level = from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!level || !filter_.enabled(target, *level))
      return;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch())
            .count();
    std::string line =
        format_log_line(micros, *level, std::string_view(msg.payload.data(), msg.payload.size()),
                        colour_);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // A lost log line must not stop the run; say so once on stderr.
        static constexpr std::string_view kLost = "kovrix: failed to write a log line\n";
        [[maybe_unused]] auto ignored = ::write(2, kLost.data(), kLost.size());
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
  int fd_;
  bool owns_fd_;
  bool colour_;
  LogFilter filter_;
};

// Targets of the program's own events; core modules log through the default logger, whose name
// is the core library's target.
constexpr std::array<std::string_view, 2> kProgramTargets{"kovrix", "kovrix::output"};
constexpr std::string_view kCoreTarget = "kovrix_core";

} // namespace

Result<std::optional<fs::path>> init_logging(const fs::path& log_dir, bool log_to_console,
                                             LogLevel level) {
  if (spdlog::get(std::string(kProgramTargets.front())) != nullptr)
    return std::unexpected(Error::from(
        "failed to initialise tracing: a global default trace dispatcher has already been set"));
  const LogFilter filter = effective_log_filter(level);
  std::shared_ptr<LineSink> sink;
  std::optional<fs::path> destination;
  if (log_to_console) {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0';
    sink = std::make_shared<LineSink>(2, false, colour, filter);
  } else {
    std::error_code ec;
    // An empty directory name means the working directory, which exists.
    if (!log_dir.empty())
      fs::create_directories(log_dir, ec);
    if (!ec && !log_dir.empty() && !fs::is_directory(log_dir, ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(Error::from(core::text::io_error_text(ec))
                                 .context("create log directory " + display_path(log_dir)));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    fs::path file = log_dir / ("kovrix-" + std::to_string(seconds) + ".log");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return std::unexpected(Error::from(core::text::io_error_text(errno))
                                 .context("create log file " + display_path(file)));
    sink = std::make_shared<LineSink>(fd, true, false, filter);
    destination = std::move(file);
  }
  // The logger level is only a fast pre-check; the sink applies the per-target filter.
  const auto verbose = filter.most_verbose();
  const auto logger_level = verbose ? to_spdlog(*verbose) : spdlog::level::off;
  auto core_logger = std::make_shared<spdlog::logger>(std::string(kCoreTarget), sink);
  core_logger->set_level(logger_level);
  spdlog::set_default_logger(core_logger);
  for (auto target : kProgramTargets) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(logger_level);
    spdlog::register_logger(logger);
  }
  return destination;
}

LogField text_field(std::string name, std::string_view value) {
  return {std::move(name), core::text::debug_quote(value)};
}

LogField display_field(std::string name, std::string value) {
  return {std::move(name), std::move(value)};
}

LogField bool_field(std::string name, bool value) {
  return {std::move(name), value ? "true" : "false"};
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  auto logger = spdlog::get(std::string(target));
  if (logger == nullptr)
    return;
  if (!logger->should_log(to_spdlog(level)))
    return;
  std::string text(message);
  for (const auto& f : fields)
    text += " " + f.name + "=" + f.value;
  logger->log(to_spdlog(level), "{}", text);
}

// =============================================================================================
// The program

int run(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);

  std::vector<std::string_view> views(args.begin(), args.end());
  if (auto version = core::version_text(views, "kovrix", core::ProgramKind::Cli)) {
    std::cout << *version;
    std::cout.flush();
    return 0;
  }
  const Cli cli = Cli::parse(args);
  (void)cli;
  return 0;
}

} // namespace kovrix::cli
