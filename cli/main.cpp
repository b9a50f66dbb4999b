#include "cli/main.h"

#include "cli/output.h"
#include "core/config.h"
#include "core/embedding/ollama.h"
#include "core/fs.h"
#include "core/lang/ast_dump.h"
#include "core/manifest.h"
#include "core/paths.h"
#include "core/pipeline/session.h"
#include "core/report/json.h"
#include "core/state_dir.h"
#include "core/text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0)
      out += ": ";
    out += messages[i];
  }
  return out;
}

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
     "Divide the HTML report into one section per language. "
     "Also enabled by `[report] split_by_language = true` in `.kovrix.toml`"},
    {"nojson", "", ArgKind::Switch, ValueCheck::Text, "", "Suppress the canonical JSON output"},
    {"notext", "", ArgKind::Switch, ValueCheck::Text, "",
     "Suppress the terse AI-readable text output"},
    {"nohtml", "", ArgKind::Switch, ValueCheck::Text, "",
     "Suppress the human-readable HTML output"},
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
     "Disable the on-disk fingerprint cache. The cache is **on by "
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
     "Duplication percentage above which `kovrix` exits `3`. Finite float in "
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
     "and emit the report delta between the two generations as `<base>.delta.json`. Primary "
     "use: simulating a watcher or LSP transport driving live updates end-to-end"},
    {"rerun-remove", "PATH", ArgKind::Repeat, ValueCheck::Path, "",
     "Remove each listed path from disk between the initial analysis and the rerun. Simulates a "
     "file deletion observed by a watcher: the rerun sees the path as missing and drops it from "
     "the corpus. Implies `--rerun-touch` for each listed path. Must "
     "name a path inside the scan root"},
    {"rerun-add", "SRC=DST", ArgKind::Repeat, ValueCheck::Text, "",
     "Copy `SRC` to `DST` between the initial analysis and the rerun, then replay `DST` through "
     "the incremental session. Simulates a new file appearing mid-session: the initial "
     "corpus does not see `DST`; the rerun does and the delta surfaces the new clusters it joins "
     "(`clusters_added` in the delta). Spec is `SRC=DST`; both paths must be absolute or "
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
  // A negative whole number is a number out of range, not a malformed one.
  if (text.size() > 1 && text.front() == '-' && core::text::parse_int<std::uint64_t>(text.substr(1)))
    return std::unexpected(std::string(text) + " is not in 0..=4294967295");
  return core::text::parse_int<std::uint32_t>(text);
}

// True for a text that reads as a number ("-1", "-0.5", "-inf"), so that after a numeric option
// it was meant as the value.
bool looks_numeric(std::string_view text) {
  return core::text::parse_f64(text).has_value();
}

// The refusal of a numeric option's value, or none when the value is accepted.
std::optional<std::string> value_refusal(const OptionSpec& spec, const std::string& value) {
  std::string reason;
  if (spec.check == ValueCheck::MinNodes) {
    if (auto n = parse_u32(value); !n)
      reason = n.error();
  } else if (spec.check == ValueCheck::FailOver) {
    if (auto p = parse_fail_over(value); !p)
      reason = p.error();
  }
  if (reason.empty())
    return std::nullopt;
  return "invalid value '" + value + "' for '" + option_display(spec) + "': " + reason;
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
    case ValueCheck::FailOver:
      if (auto reason = value_refusal(spec, value))
        return reason;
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
      return std::unexpected(ParseExit{"kovrix " + std::string(core::kToolVersion) + "\n", 0});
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
        return fail("unexpected value '" + arg.substr(eq + 1) + "' for '" + option_display(*spec) +
                    "' found; no more were expected");
      parsed.values[index].emplace_back();
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      // A following argument that looks like an option is not taken as the value; a lone "-"
      // is a value.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
        // "--fail-over -1" reads "-1" as an option, but the user meant a (negative) number:
        // the value check's own reason says more than "no value".
        if (i + 1 < args.size() && looks_numeric(args[i + 1]) &&
            (spec->check == ValueCheck::MinNodes || spec->check == ValueCheck::FailOver))
          if (const auto reason = value_refusal(*spec, args[i + 1]))
            return fail(*reason);
        return fail("a value is required for '" + option_display(*spec) +
                    "' but none was supplied");
      }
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

  if (parsed.path) {
    cli.path = *parsed.path;
    cli.path_given = true;
  }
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

// Writes all of `text` to `fd`, repeating partial and interrupted writes. The error names the
// system's reason, or "failed to write whole buffer" for a write that made no progress.
static Result<void> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(Error::from(n < 0 ? core::text::io_error_text(errno)
                                               : std::string("failed to write whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Prints a text the user asked for on stdout; a failed write (a full disk, a closed pipe) is
// an error line and status 1, so that a script never takes a missing page for success.
static int print_requested(std::string_view text, std::string_view what) {
  std::cout.flush();
  if (auto ok = write_all(1, text); !ok) {
    std::cerr << "kovrix: " << std::move(ok.error()).context("write " + std::string(what) + " to stdout").chain()
              << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}

Cli Cli::parse(std::span<const std::string> args) {
  auto parsed = parse_command_line(args);
  if (parsed)
    return std::move(*parsed);
  if (parsed.error().status == 0)
    std::exit(print_requested(parsed.error().text, "help"));
  std::cerr << parsed.error().text;
  std::cerr.flush();
  std::exit(parsed.error().status);
}

// =============================================================================================
// Start-up settings

std::expected<EmbeddingPolicy, std::string> parse_embedding_policy(std::string_view text) {
  if (auto policy = core::embedding::parse_embedding_policy(text))
    return *policy;
  return std::unexpected("expected one of auto/required/off, got " + core::text::debug_quote(text));
}

fs::path report_base(const std::optional<fs::path>& output, const fs::path& root) {
  if (output)
    return *output;
  return root / ".kovrix" / "kovrix-report";
}

// =============================================================================================
// Logging and colour

static bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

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

core::log::Filter effective_log_filter(core::log::Level level) {
  if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) {
    const std::string_view text(env);
    if (core::text::is_valid_utf8(text))
      if (auto filter = core::log::Filter::parse(text))
        return *filter;
  }
  return core::log::Filter(level);
}

namespace {

/// The log file's sink: owns the descriptor for the rest of the process.
class LogFileSink final : public core::log::FdSink {
public:
  explicit LogFileSink(int fd) : FdSink(fd, core::log::LineStyle{}), fd_(fd) {}
  ~LogFileSink() override { ::close(fd_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

private:
  int fd_;
};

/// Hands records of the plain logging library to the structured logger, so that one filter and
/// one destination serve every event of the process. Thread-safe.
class PlainLogBridge final : public spdlog::sinks::sink {
public:
  void log(const spdlog::details::log_msg& msg) override {
    core::log::Level level = core::log::Level::Info;
    switch (msg.level) {
    case spdlog::level::trace:
      level = core::log::Level::Trace;
      break;
    case spdlog::level::debug:
      level = core::log::Level::Debug;
      break;
    case spdlog::level::info:
      level = core::log::Level::Info;
      break;
    case spdlog::level::warn:
      level = core::log::Level::Warn;
      break;
    case spdlog::level::err:
    case spdlog::level::critical:
      level = core::log::Level::Error;
      break;
    case spdlog::level::off:
    case spdlog::level::n_levels:
      return;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    core::log::event(level, name.empty() ? std::string_view("kovrix_core") : name,
                     std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

} // namespace

int create_log_file(const fs::path& log_dir, std::int64_t seconds, fs::path& file) {
  // The log directory usually lies inside the scanned tree, where anyone who can commit can
  // plant a file or a link under the predictable name: the file is only ever created new and
  // never opened through a symbolic link. A taken name (an earlier run in the same second, or a
  // planted entry) moves on to the next numbered one.
  const std::string stem = "kovrix-" + std::to_string(seconds);
  for (int attempt = 0; attempt <= kLogNameAttempts; ++attempt) {
    file = log_dir / (attempt == 0 ? stem + ".log" : stem + "-" + std::to_string(attempt) + ".log");
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1; // errno is still EEXIST
}

Result<std::optional<fs::path>> init_logging(const fs::path& log_dir, bool log_to_console,
                                             core::log::Level level) {
  // The logger is process-wide; a second installation would silently redirect the first one.
  static std::atomic<bool> installed{false};
  if (installed.load())
    return std::unexpected(Error::from(
        "failed to initialise tracing: a global default trace dispatcher has already been set"));
  std::shared_ptr<core::log::Sink> sink;
  std::optional<fs::path> destination;
  if (log_to_console) {
    // Log lines follow their own colour rule: only a non-empty NO_COLOR turns it off.
    const char* no_color = std::getenv("NO_COLOR");
    const bool ansi = no_color == nullptr || *no_color == '\0';
    sink = std::make_shared<core::log::FdSink>(2, core::log::LineStyle{.ansi = ansi});
  } else {
    std::error_code ec;
    if (!log_dir.empty())
      fs::create_directories(log_dir, ec);
    if (!ec && !log_dir.empty() && !fs::is_directory(log_dir, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(Error::from(core::text::io_error_text(ec))
                                 .context("create log directory " + core::paths::display(log_dir)));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    fs::path file;
    const int fd = create_log_file(log_dir, seconds, file);
    if (fd < 0)
      return std::unexpected(Error::from(core::text::io_error_text(errno))
                                 .context("create log file " + core::paths::display(file)));
    sink = std::make_shared<LogFileSink>(fd);
    destination = std::move(file);
  }
  installed.store(true);
  core::log::install(effective_log_filter(level), {std::move(sink)});
  auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<PlainLogBridge>());
  bridge->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(bridge));
  return destination;
}

// =============================================================================================
// Threshold

core::report::ThresholdSummary decide_threshold(std::optional<double> fail_over, bool no_fail_over,
                                                std::optional<double> configured,
                                                double duplication_percent) {
  using core::report::ThresholdSource;
  const auto breach = [&](double percent, ThresholdSource source) {
    // A NaN duplication compares false, so it never breaches.
    return core::report::ThresholdSummary{
        .percent = percent, .breached = duplication_percent > percent, .source = source};
  };
  if (fail_over)
    return breach(*fail_over, ThresholdSource::Cli);
  if (!no_fail_over && configured)
    return breach(*configured, ThresholdSource::Config);
  return core::report::ThresholdSummary{};
}

// The configuration the threshold and the split flag read: `--config` when given, else the
// scan root's own file (or the defaults).
static Result<core::config::Config> load_cli_config(const Cli& cli) {
  if (cli.config) {
    auto config = core::config::Config::load(*cli.config, cli.path);
    if (!config)
      return std::unexpected(Error::from(config.error().message())
                                 .context("load config " + core::paths::display(*cli.config)));
    return std::move(*config);
  }
  auto config = core::config::Config::load_for_root(cli.path);
  if (!config)
    return std::unexpected(Error::from(config.error().message())
                               .context("discover config in " + core::paths::display(cli.path)));
  return std::move(*config);
}

Result<void> resolve_threshold(const Cli& cli, core::report::Report& report) {
  std::optional<double> configured;
  // The file is read only when no option decides.
  if (!cli.fail_over && !cli.no_fail_over) {
    auto config = load_cli_config(cli);
    if (!config)
      return std::unexpected(std::move(config.error()));
    configured = config->max_duplication_percent;
  }
  report.metrics.threshold = decide_threshold(cli.fail_over, cli.no_fail_over, configured,
                                              report.metrics.duplication_percent);
  return {};
}

Result<bool> resolve_split_by_language(const Cli& cli) {
  if (cli.split_by_language)
    return true;
  auto config = load_cli_config(cli);
  if (!config)
    return std::unexpected(std::move(config.error()));
  return config->split_by_language;
}

// =============================================================================================
// Analysis run and replayed rerun

Result<std::pair<fs::path, fs::path>> parse_rerun_add(std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(
        Error::from("--rerun-add spec must be SRC=DST, got " + core::text::debug_quote(spec)));
  return std::pair{fs::path(std::string(spec.substr(0, eq))),
                   fs::path(std::string(spec.substr(eq + 1)))};
}

// The absolute form of a rerun path: its directory resolved through symbolic links as far as it
// exists, its last name kept as written, so that removing a link inside the root is not mistaken
// for touching the link's target.
static fs::path resolve_against(const fs::path& typed, const fs::path& cwd) {
  const fs::path absolute = typed.is_absolute() ? typed : cwd / typed;
  const std::string& text = absolute.native();
  std::error_code ec;
  if (const auto name = core::paths::file_name(text)) {
    const auto parent = core::paths::parent(text);
    const fs::path dir = fs::weakly_canonical(fs::path(std::string(parent.value_or("/"))), ec);
    if (!ec)
      return dir / std::string(*name);
  }
  fs::path whole = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : whole;
}

Result<RerunPlan> plan_rerun(const Cli& cli, const fs::path& cwd) {
  RerunPlan plan;
  std::vector<std::pair<fs::path, fs::path>> add_specs;
  for (const auto& spec : cli.rerun_add) {
    auto pair = parse_rerun_add(spec);
    if (!pair)
      return std::unexpected(std::move(pair.error()));
    add_specs.push_back(std::move(*pair));
  }
  auto root = core::paths::canonicalize(cli.path.is_absolute() ? cli.path : cwd / cli.path);
  if (!root)
    return std::unexpected(Error::from(core::text::io_error_text(root.error()))
                               .context("resolve scan root " + core::paths::display(cli.path)));
  const core::paths::PathKey root_key(*root);
  // The rerun deletes and writes files; a path that leaves the scan root would let a typo
  // delete or overwrite files of another tree, so every path that is changed or replayed must
  // lie inside it. The copy source is only read and may lie anywhere.
  const auto inside = [&](const fs::path& typed, std::string_view option) -> Result<RerunPath> {
    RerunPath p{typed, resolve_against(typed, cwd)};
    if (!core::paths::PathKey(p.resolved).starts_with(root_key))
      return std::unexpected(
          Error::from(std::string(option) + " path " + core::paths::display(typed) +
                      " is outside the scan root " + core::paths::display(*root)));
    return p;
  };
  const auto add_to_set = [&](const fs::path& path, bool dedupe) {
    const core::paths::PathKey key(path);
    if (dedupe && std::any_of(plan.change_set.begin(), plan.change_set.end(),
                              [&](const fs::path& q) { return core::paths::PathKey(q) == key; }))
      return;
    plan.change_set.push_back(path);
  };

  for (const auto& typed : cli.rerun_touch) {
    auto p = inside(typed, "--rerun-touch");
    if (!p)
      return std::unexpected(std::move(p.error()));
    add_to_set(p->resolved, /*dedupe=*/false);
  }
  for (const auto& typed : cli.rerun_remove) {
    auto p = inside(typed, "--rerun-remove");
    if (!p)
      return std::unexpected(std::move(p.error()));
    add_to_set(p->resolved, /*dedupe=*/true);
    plan.removes.push_back(std::move(*p));
  }
  for (auto& [src, dst] : add_specs) {
    auto to = inside(dst, "--rerun-add");
    if (!to)
      return std::unexpected(std::move(to.error()));
    // Only the directory part was resolved: a link at the final name could still lead out of
    // the root (or nowhere yet, and the copy would create its target), so none is written to.
    if (struct stat st {}; ::lstat(to->resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(Error::from("--rerun-add path " + core::paths::display(dst) +
                                         " is a symbolic link; a copy is never written through "
                                         "one"));
    add_to_set(to->resolved, /*dedupe=*/true);
    RerunPath from{src, src.empty() ? src : resolve_against(src, cwd)};
    plan.adds.emplace_back(std::move(from), std::move(*to));
  }
  return plan;
}

// Copies like a plain file copy: the source must be a regular file (links followed), the target
// is created or truncated (never through a symbolic link), gets the source's permissions, and
// its directory is not created.
static Result<void> copy_regular_file(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return std::unexpected(Error::from(core::text::io_error_text(errno)));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    const bool regular = S_ISREG(st.st_mode);
    ::close(in);
    return std::unexpected(Error::from(
        regular ? core::text::io_error_text(err)
                : "the source path is neither a regular file nor a symlink to a regular file"));
  }
  // Truncating the target would empty the source when both name the same file.
  struct stat target {};
  if (::lstat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
      target.st_ino == st.st_ino) {
    ::close(in);
    return std::unexpected(Error::from("the source and destination are the same file"));
  }
  // O_NOFOLLOW: a link planted at the target after the plan was checked is refused, not
  // written through.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(Error::from(core::text::io_error_text(err)));
  }
  std::array<char, 65536> buf{};
  int err = 0;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (err != 0)
      break;
  }
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0)
    err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0)
    err = errno;
  if (err != 0)
    return std::unexpected(Error::from(core::text::io_error_text(err)));
  return {};
}

Result<void> apply_rerun_changes(const RerunPlan& plan) {
  for (const auto& p : plan.removes)
    if (::unlink(p.resolved.c_str()) != 0)
      return std::unexpected(Error::from(core::text::io_error_text(errno))
                                 .context("rerun-remove " + core::paths::display(p.typed)));
  for (const auto& [src, dst] : plan.adds)
    if (auto ok = copy_regular_file(src.resolved, dst.resolved); !ok)
      return std::unexpected(std::move(ok.error())
                                 .context("rerun-add " + core::paths::display(src.typed) + " -> " +
                                          core::paths::display(dst.typed)));
  return {};
}

static Result<RunResult> read_saved_report(const fs::path& path) {
  auto bytes = core::fs::read_file(path);
  if (!bytes)
    return std::unexpected(Error::from(core::text::io_error_text(bytes.error()))
                               .context("read report " + core::paths::display(path)));
  if (!core::text::is_valid_utf8(*bytes))
    return std::unexpected(Error::from("stream did not contain valid UTF-8")
                               .context("read report " + core::paths::display(path)));
  auto report = core::report::read_report_json(*bytes);
  if (!report)
    return std::unexpected(
        Error::from(report.error().text()).context("parse report " + core::paths::display(path)));
  return RunResult{std::move(*report), std::nullopt};
}

// Opens the analysis session on the scan root, then replays the rerun through it. The provider
// and the session live until the run returns.
static Result<RunResult> analyse(const Cli& cli, EmbeddingPolicy policy) {
  std::optional<core::embedding::OllamaProvider> provider;
  if (policy != EmbeddingPolicy::Off) {
    if (cli.embedding_provider != "ollama")
      return std::unexpected(Error::from("unknown embedding provider " +
                                         core::text::debug_quote(cli.embedding_provider)));
    auto connected =
        core::embedding::OllamaProvider::connect(cli.embedding_endpoint, cli.embedding_model);
    if (connected) {
      provider.emplace(std::move(*connected));
    } else if (policy == EmbeddingPolicy::Required) {
      return std::unexpected(Error::from("embedding provider required but unreachable: " +
                                         connected.error().display()));
    } else {
      core::log::warn("kovrix", "embedding provider unreachable — continuing without Type-4 recall",
                      {{"source", core::log::Shown{connected.error().display()}}});
    }
  }
  core::pipeline::RunOptions options;
  options.provider = provider ? &*provider : nullptr;
  options.embedding_policy = policy;

  auto opened = core::pipeline::PipelineSession::open(
      cli.path, cli.min_nodes, !cli.behaviour.no_incremental, cli.config, options);
  if (!opened)
    return std::unexpected(
        Error::from(opened.error().message()).context("analysis pipeline failed"));

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec)
    return std::unexpected(
        Error::from(core::text::io_error_text(ec)).context("read the working directory"));
  auto plan = plan_rerun(cli, cwd);
  if (!plan)
    return std::unexpected(std::move(plan.error()));
  if (plan->change_set.empty())
    return RunResult{std::move(opened->report), std::nullopt};

  if (auto ok = apply_rerun_changes(*plan); !ok)
    return std::unexpected(std::move(ok.error()));
  core::log::info("kovrix", "rerun: replaying paths through PipelineSession::update_files",
                  {{"touched", plan->change_set.size()},
                   {"removed", plan->removes.size()},
                   {"added", plan->adds.size()}});
  auto updated = opened->session.update_files(plan->change_set, options);
  if (!updated)
    return std::unexpected(
        Error::from(updated.error().message()).context("incremental rerun failed"));
  const core::report::Report& first = opened->report;
  // No analysed file changed: the first report stands for the new one.
  core::report::Report newer = updated->has_value() ? std::move(**updated) : first;
  auto delta = core::pipeline::ReportDelta::between(std::pair{std::uint64_t{0}, &first},
                                                    /*to_generation=*/1, newer);
  return RunResult{std::move(newer), std::move(delta)};
}

std::optional<fs::path> source_root(const Cli& cli) {
  if (!cli.from_report || cli.path_given)
    return cli.path;
  const std::string& report = cli.from_report->native();
  const auto dir = core::paths::parent(report);
  if (!dir || core::paths::file_name(*dir) != std::optional<std::string_view>(core::state_dir::kName))
    return std::nullopt;
  const auto tree = core::paths::parent(*dir);
  if (!tree)
    return std::nullopt;
  return tree->empty() ? fs::path(".") : fs::path(std::string(*tree));
}

Result<RunResult> run_analysis(const Cli& cli, EmbeddingPolicy policy) {
  if (cli.from_report)
    return read_saved_report(*cli.from_report);
  return analyse(cli, policy);
}

// =============================================================================================
// The program

// The twelve tool names of the separate MCP server; a scan path spelled like one is a mistake.
constexpr std::array<std::string_view, 12> kToolNames{
    "rescan",          "report-get",       "schema-doc",          "find-similar",
    "report-query",    "top-offenders",    "cluster-by-id",       "session-config",
    "report-for-file", "report-for-range", "set-embedding-model", "list-embedding-models"};

// Prints the error line and gives the exit status.
static int fail(const Error& error) {
  std::cout.flush();
  // One line, whatever a message quoted from a file or a name holds.
  std::cerr << "kovrix: " << core::text::escape_controls(error.chain()) << "\n";
  std::cerr.flush();
  return error.usage ? 2 : 1;
}

// The `--debug-ast` request: the dump on stdout, nothing else.
static int dump_tree(const fs::path& file) {
  auto dump = core::lang::dump_ast(file);
  if (!dump)
    return fail(
        Error::from(dump.error().message()).context("debug-ast " + core::paths::display(file)));
  if (auto ok = write_all(1, *dump); !ok)
    return fail(std::move(ok.error()).context("write ast dump to stdout"));
  return 0;
}

// The start-up guards on the scan root and the outputs.
static Result<void> check_start(const Cli& cli) {
  const std::string& root = cli.path.native();
  if (core::text::is_valid_utf8(root) &&
      std::find(kToolNames.begin(), kToolNames.end(), root) != kToolNames.end())
    return std::unexpected(Error::from(
        core::text::debug_quote(root) +
        " is an MCP tool name / UI label, not a CLI subcommand or directory. To scan the current "
        "workspace run `kovrix .` (or `kovrix <path>`); the MCP tool form is exposed via the "
        "kovrix-mcp server, not the CLI."));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected(Error::from("scan path " + core::paths::display(cli.path) +
                                       " does not exist. Pass a real directory (or no argument "
                                       "to scan the current working directory)."));
  // Reports and logs go under the root by default, which a regular file cannot hold; with
  // --output a single file may still be analysed.
  if (!S_ISDIR(st.st_mode) && !cli.output)
    return std::unexpected(Error::from("scan path " + core::paths::display(cli.path) +
                                       " is not a directory. Pass a directory (or --output to "
                                       "write the reports of a single file elsewhere)."));
  if (cli.suppress.nojson && cli.suppress.notext && cli.suppress.nohtml)
    return std::unexpected(
        Error::usage_error("at least one of --nojson/--notext/--nohtml must remain enabled"));
  return {};
}

Result<void> check_state_dir(const Cli& cli, EmbeddingPolicy policy) {
  // The default report base and the caches live in <root>/.kovrix; an explicit --output with
  // no cache in use (a re-rendering, or no incremental cache and no embeddings) writes nothing
  // there.
  const bool caches = !cli.from_report &&
                      (!cli.behaviour.no_incremental || policy != EmbeddingPolicy::Off);
  if (cli.output && !caches)
    return {};
  if (const auto link = core::state_dir::find_symlink(cli.path))
    return std::unexpected(Error::from(
        core::paths::display(*link) +
        " is a symbolic link; kovrix never writes its cache, logs or reports through one. "
        "Remove the link (or run with --output elsewhere and --no-incremental)."));
  return {};
}

int run(int argc, char** argv) {
  // A closed stdout or stderr pipe must surface as a write error with its own message and
  // status 1, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe, so it happens before anything could start one.
  core::embedding::ollama_http_global_init();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);

  const std::vector<std::string_view> views(args.begin(), args.end());
  if (auto version = core::version_text(views, "kovrix", core::ProgramKind::Cli))
    return print_requested(*version, "version");
  const Cli cli = Cli::parse(args);
  if (cli.debug_ast)
    return dump_tree(*cli.debug_ast);
  if (auto ok = check_start(cli); !ok)
    return fail(ok.error());

  const fs::path base = report_base(cli.output, cli.path);
  const auto policy = parse_embedding_policy(cli.embeddings);
  if (!policy)
    return fail(Error::from("invalid --embeddings value " +
                            core::text::debug_quote(cli.embeddings) + ": " + policy.error()));
  const auto level = core::log::parse_level(cli.behaviour.log_level);
  if (!level)
    return fail(Error::from("invalid --log-level " +
                            core::text::debug_quote(cli.behaviour.log_level) + ": " +
                            level.error()));
  if (auto ok = check_state_dir(cli, *policy); !ok)
    return fail(ok.error());
  const Palette palette = Palette::for_plain(plain_stderr(cli.behaviour.no_color));
  const auto log_path = init_logging(log_directory(base), cli.behaviour.log_to_console, *level);
  if (!log_path)
    return fail(log_path.error());

  const bool incremental = !cli.behaviour.no_incremental;
  print_preamble(palette, PreambleInputs{.scan_path = cli.path,
                                         .base = base,
                                         .log_path = *log_path,
                                         .min_nodes = cli.min_nodes,
                                         .policy = *policy,
                                         .incremental = incremental,
                                         .technical = cli.technical,
                                         .from_report = cli.from_report});
  const OutputSelection outputs{
      .json = !cli.suppress.nojson, .text = !cli.suppress.notext, .html = !cli.suppress.nohtml};
  core::log::info("kovrix", "kovrix invoked",
                  {{"path", core::log::Shown{core::paths::display(cli.path)}},
                   {"min_nodes", cli.min_nodes},
                   {"json", outputs.json},
                   {"text", outputs.text},
                   {"html", outputs.html},
                   {"embeddings", core::embedding::embedding_policy_name(*policy)},
                   {"incremental", incremental}});

  auto result = run_analysis(cli, *policy);
  if (!result) {
    print_failure(palette, result.error(), *log_path);
    return fail(result.error());
  }
  core::report::Report& report = result->report;
  if (auto ok = resolve_threshold(cli, report); !ok)
    return fail(ok.error());
  const auto split = resolve_split_by_language(cli);
  if (!split)
    return fail(split.error());
  auto written = write_reports(report, outputs, base, source_root(cli), *split);
  if (!written)
    return fail(written.error());
  if (result->delta) {
    const fs::path delta_path = report_file_path(base, "delta.json");
    auto delta_json = delta_to_pretty_json(*result->delta);
    if (!delta_json)
      return fail(std::move(delta_json.error()).context("serialise delta as JSON"));
    if (auto ok = write_report_file(delta_path, *delta_json); !ok)
      return fail(ok.error());
    written->push_back(delta_path);
  }
  print_summary(palette, report, cli.technical);
  print_done(palette, *written, *log_path);
  return report.metrics.threshold.breached ? 3 : 0;
}

} // namespace kovrix::cli
