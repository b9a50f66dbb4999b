/*
 * Turns the argument list into a Cli value, or into a ParseExit holding the text to print and the
 * exit status. One option table drives both the parser and the help page. Arguments are checked
 * for UTF-8, read left to right into per-option value lists, tested for conflicting pairs, and
 * only then converted to typed settings. Values are validated while they are read, and the
 * conversion relies on that when it parses the numbers again without testing the result. Help and
 * version requests travel the same early-exit path as errors, but with status 0.
 */
#include "cli/command_line.h"

#include "cli/output.h"
#include "core/base/manifest.h"
#include "core/base/text.h"

#include <array>
#include <cmath>
#include <iostream>
#include <utility>

namespace kovrix::cli {

namespace fs = std::filesystem;

namespace {

// Value takes one argument and may be given once, Switch takes none and may be given once, and
// Repeat may be given many times and also collects several values after one mention.
enum class ArgKind : std::uint8_t { Value, Switch, Repeat };

// Text accepts any string, even an empty one, and Path refuses only an empty one. The two numeric
// checks run the same parsers that cli_from uses later. Switches carry Text merely as a filler,
// because they never reach the check.
enum class ValueCheck : std::uint8_t { Text, Path, MinNodes, FailOver };

// One row of the option table. A new row needs the array size raised and a matching line in
// cli_from, which looks options up by name; without that line the option is accepted but has no
// effect.
struct OptionSpec {
  std::string_view name; // without the leading "--"
  std::string_view value_name;
  ArgKind kind;
  ValueCheck check;
  // Only printed on the help page. The default in force is whatever the Cli field holds when its
  // option is absent, so the two have to be changed together.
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

// Gives the form used in both help and error messages: "--nojson" for a switch, "--min-nodes
// <MIN_NODES>" for a value, "--rerun-touch <PATH>..." for a repeatable option.
std::string option_display(const OptionSpec& spec) {
  std::string out = "--" + std::string(spec.name);
  if (spec.kind != ArgKind::Switch)
    out += " <" + std::string(spec.value_name) + ">";
  if (spec.kind == ArgKind::Repeat)
    out += "...";
  return out;
}

// Matches the full name only, so an abbreviation such as "min" is unknown. The pointer returned
// leads into kOptions, and callers subtract the start of the array to get an index.
const OptionSpec* find_option(std::string_view name) {
  for (const auto& spec : kOptions)
    if (spec.name == name)
      return &spec;
  return nullptr;
}

// Keeps the last path component, so "/usr/bin/kovrix" shows as "kovrix". The conversion is lossy
// because the first argument is left out of the UTF-8 check. The fixed name covers an empty
// argument list and a path that ends in a slash.
std::string program_name_of(std::span<const std::string> args) {
  if (args.empty())
    return "kovrix";
  const fs::path p(args.front());
  const std::string name = core::text::lossy_utf8(p.filename().native());
  return name.empty() ? std::string("kovrix") : name;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  // A negative whole number is a number out of range, not a malformed one.
  if (text.size() > 1 && text.front() == '-' &&
      core::text::parse_int<std::uint64_t>(text.substr(1)))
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
  // An empty reason stands for acceptance, so Text and Path options, which match neither branch,
  // are never refused here.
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
  // Argument position of the first use, meaningful only where `values` has an entry for the same
  // index; the zero of an unused option says nothing.
  std::array<std::size_t, kOptions.size()> first_seen{};
  // Stays unset when no path was given, which lets cli_from tell an explicit "." from the default.
  std::optional<std::string> path;
};

std::string error_report(std::string_view program, std::string_view message) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(program) +
         " [OPTIONS] [PATH]\n\nFor more information, try '--help'.\n";
}

// The exit of a command line that does not parse: the error report, status 2.
ParseExit command_line_failure(std::string_view program, std::string_view message) {
  // The status is 2 for each kind of usage error, which keeps it apart from the 3 that the help
  // text assigns to the duplication threshold.
  return ParseExit{error_report(program, message), 2};
}

// The index of an option in `kOptions`; `name` must be one of them.
std::size_t option_index(std::string_view name) {
  // find_option returns null for an unknown name, and the subtraction would then be undefined. The
  // callers pass literals that must stay in step with the table.
  return static_cast<std::size_t>(find_option(name) - kOptions.data());
}

// Reads the arguments in order into `Parsed`. Each step answers the exit that ends the parse
// early (an error, the help page or the version), or none to go on.
class ArgumentReader {
public:
  ArgumentReader(std::span<const std::string> args, std::string_view program)
      : args_(args), program_(program) {}

  std::expected<Parsed, ParseExit> read() {
    // The index is passed by reference: an option that takes its value from the next argument
    // advances it, so that value is not read again as an argument of its own. Index 0 is the
    // program name.
    for (std::size_t i = 1; i < args_.size(); ++i)
      if (auto exit = read_argument(i))
        return std::unexpected(std::move(*exit));
    // Moves the result out, so a reader is good for one call.
    return std::move(parsed_);
  }

private:
  // One past the last valid index, so it cannot be mistaken for a real option.
  static constexpr std::size_t kNoOpenRepeat = kOptions.size();

  [[nodiscard]] ParseExit fail(std::string_view message) const {
    return command_line_failure(program_, message);
  }

  // Argument `i`; moves `i` past a value it takes from the next argument.
  std::optional<ParseExit> read_argument(std::size_t& i) {
    const std::string& arg = args_[i];
    ++position_;
    // Only the first "--" acts as a separator; a later one is an ordinary positional. It also
    // closes an open value list, so "--rerun-touch a.py -- src" gives one touched file and the
    // path "src".
    if (!positional_only_ && arg == "--") {
      positional_only_ = true;
      open_repeat_ = kNoOpenRepeat;
      return std::nullopt;
    }
    // A lone "-" and an empty string count as positional, and so does everything after the
    // separator.
    const bool option_like = !positional_only_ && arg.size() > 1 && arg.front() == '-';
    if (!option_like)
      return read_positional(arg);
    // Any option ends the list of the repeatable option before it. If the new option is itself
    // repeatable, read_long_option opens its list again after the first value is accepted.
    open_repeat_ = kNoOpenRepeat;
    // Takes effect as soon as it is reached, so it wins over mistakes further right but not over
    // those further left: "--bogus --help" still fails with status 2.
    if (arg == "-h" || arg == "--help")
      return ParseExit{help_page(program_), 0};
    if (arg == "-V" || arg == "--version")
      return ParseExit{"kovrix " + std::string(core::kToolVersion) + "\n", 0};
    // Short options other than -h and -V do not exist, so "-x" and "-abc" end here. What goes on
    // has two dashes and at least one more character.
    if (arg.size() < 3 || arg[1] != '-')
      return fail("unexpected argument '" + arg + "' found");
    return read_long_option(i);
  }

  // A value of the repeatable option still open, else the path.
  std::optional<ParseExit> read_positional(const std::string& arg) {
    // An open list takes precedence over the path, so in "--rerun-touch a.py src" the word "src"
    // is a second touched file. The path has to come before the option, after another option, or
    // after "--".
    if (open_repeat_ != kNoOpenRepeat) {
      if (auto err = take_value(open_repeat_, arg))
        return fail(*err);
      return std::nullopt;
    }
    if (parsed_.path)
      return fail("unexpected argument '" + arg + "' found");
    if (arg.empty())
      return fail("a value is required for '[PATH]' but none was supplied");
    parsed_.path = arg;
    return std::nullopt;
  }

  // "--name", "--name=value" or "--name value".
  std::optional<ParseExit> read_long_option(std::size_t& i) {
    const std::string& arg = args_[i];
    const auto eq = arg.find('=');
    // In "--min-nodes=40" the equals sign is at index 11, so the name is the 9 characters from
    // index 2. Without one, substr takes the rest. Only the first equals sign splits, so
    // "--rerun-add=a=b" keeps "a=b" as its value.
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) {
      // The bare forms were answered in read_argument, so these names can get here only with "="
      // attached, and `eq` is a valid position.
      if (name == "help" || name == "version")
        return fail("unexpected value '" + arg.substr(eq + 1) + "' for '--" + name +
                    "' found; no more were expected");
      return fail("unexpected argument '" + arg + "' found");
    }
    const auto index = static_cast<std::size_t>(spec - kOptions.data());
    // A non-empty list means the option was already given; this holds for switches too, because
    // they store one empty string.
    if (spec->kind != ArgKind::Repeat && !parsed_.values[index].empty())
      return fail("the argument '" + option_display(*spec) + "' cannot be used multiple times");
    // Recorded before next_value advances the position, and only on the first use, so it marks the
    // option itself and not its value.
    if (parsed_.values[index].empty())
      parsed_.first_seen[index] = position_;
    if (spec->kind == ArgKind::Switch) {
      if (eq != std::string::npos)
        return fail("unexpected value '" + arg.substr(eq + 1) + "' for '" + option_display(*spec) +
                    "' found; no more were expected");
      parsed_.values[index].emplace_back();
      return std::nullopt;
    }
    std::string value;
    if (eq != std::string::npos) {
      // A value attached with "=" skips the leading-dash test in next_value, so "--output=-x" is
      // accepted while "--output -x" is refused.
      value = arg.substr(eq + 1);
    } else if (auto exit = next_value(i, *spec, value)) {
      return exit;
    }
    if (auto err = take_value(index, value))
      return fail(*err);
    // Opened only after one value was accepted, so the option cannot stand without a value; the
    // positionals that follow are added by read_positional.
    if (spec->kind == ArgKind::Repeat)
      open_repeat_ = index;
    return std::nullopt;
  }

  // The value of option `spec` (argument `i`) from the next argument, which `i` moves to.
  std::optional<ParseExit> next_value(std::size_t& i, const OptionSpec& spec, std::string& value) {
    // A following argument that looks like an option is not taken as the value; a lone "-" is a
    // value.
    if (i + 1 >= args_.size() || (args_[i + 1].size() > 1 && args_[i + 1].front() == '-')) {
      // "--fail-over -1" reads "-1" as an option, but the user meant a (negative) number: the
      // value check's own reason says more than "no value".
      if (i + 1 < args_.size() && looks_numeric(args_[i + 1]) &&
          (spec.check == ValueCheck::MinNodes || spec.check == ValueCheck::FailOver))
        if (const auto reason = value_refusal(spec, args_[i + 1]))
          return fail(*reason);
      // Reached at the end of the line and when another option follows, so "--output --nojson"
      // reports a missing value instead of writing to a path named "--nojson".
      return fail("a value is required for '" + option_display(spec) + "' but none was supplied");
    }
    // Both counters move together, so that positions recorded later still follow the order of the
    // command line.
    value = args_[++i];
    ++position_;
    return std::nullopt;
  }

  // Checks one value of option `index` and records it; the refusal otherwise.
  std::optional<std::string> take_value(std::size_t index, const std::string& value) {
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
    parsed_.values[index].push_back(value);
    return std::nullopt;
  }

  std::span<const std::string> args_;
  std::string program_;
  Parsed parsed_;
  std::size_t position_ = 0;
  // The repeatable option whose value list is still open, or kNoOpenRepeat.
  std::size_t open_repeat_ = kNoOpenRepeat;
  bool positional_only_ = false;
};

// The first pair of options given together that exclude each other, named in the order they
// were first given; none when there is none.
std::optional<std::string> conflict_refusal(const Parsed& parsed) {
  for (const auto& [a, b] : kConflicts) {
    const auto ia = option_index(a);
    const auto ib = option_index(b);
    if (parsed.values[ia].empty() || parsed.values[ib].empty())
      continue;
    // For "--no-fail-over --fail-over 5" the positions are 1 and 2, so the message names
    // --no-fail-over first although the table lists the pair the other way round.
    const bool a_first = parsed.first_seen[ia] < parsed.first_seen[ib];
    const OptionSpec& first = kOptions[a_first ? ia : ib];
    const OptionSpec& second = kOptions[a_first ? ib : ia];
    return "the argument '" + option_display(first) + "' cannot be used with '" +
           option_display(second) + "'";
  }
  return std::nullopt;
}

// The settings the parsed arguments give; every value was checked when it was read.
Cli cli_from(const Parsed& parsed) {
  // Returns a reference into `parsed`, so the explicit return type matters: without it the lambda
  // would copy the vector on each lookup.
  const auto value_of = [&](std::string_view name) -> const std::vector<std::string>& {
    return parsed.values[option_index(name)];
  };
  const auto optional_path = [&](std::string_view name) -> std::optional<fs::path> {
    const auto& v = value_of(name);
    if (v.empty())
      return std::nullopt;
    return fs::path(v.front());
  };
  // Leaves the field alone when the option is absent, which keeps the default set by Cli. An
  // option given with an empty text does overwrite it.
  const auto text = [&](std::string_view name, std::string& field) {
    if (const auto& v = value_of(name); !v.empty())
      field = v.front();
  };
  const auto flag = [&](std::string_view name) { return !value_of(name).empty(); };

  Cli cli;
  if (parsed.path) {
    cli.path = *parsed.path;
    cli.path_given = true;
  }
  // Dereferenced without a test because take_value stored the text only after the same parser had
  // accepted it; fail-over below relies on the same rule.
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
  // The three rerun lists stay separate and in command-line order. Entries of rerun-remove are not
  // added to rerun_touch here, and each rerun-add entry is kept as the raw "SRC=DST" text, neither
  // split nor checked.
  for (const auto& v : value_of("rerun-touch"))
    cli.rerun_touch.emplace_back(v);
  for (const auto& v : value_of("rerun-remove"))
    cli.rerun_remove.emplace_back(v);
  cli.rerun_add = value_of("rerun-add");
  return cli;
}

} // namespace

// Builds the page from the option table in its declared order. Help and version are not in that
// table, so their entries are written by hand at the end and must match the spellings tested in
// read_argument.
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
  // Must come before the range test: NaN compares false with both bounds and would otherwise pass
  // as a valid threshold.
  if (!std::isfinite(*value))
    return std::unexpected("threshold must be a finite number, got " +
                           core::text::display_f64(*value));
  // Both ends are allowed, so 0 and 100 pass while 100.5 and -1 are refused.
  if (*value < 0.0 || *value > 100.0)
    return std::unexpected("threshold must be within [0.0, 100.0], got " +
                           core::text::display_f64(*value));
  return *value;
}

std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
  const std::string program = program_name_of(args);
  // Runs over all the arguments before any is interpreted, so a malformed one is reported even
  // when --help stands before it. The texts placed in later messages are therefore valid UTF-8.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!core::text::is_valid_utf8(args[i]))
      return std::unexpected(
          command_line_failure(program, "invalid UTF-8 was detected in one or more arguments"));
  auto parsed = ArgumentReader(args, program).read();
  // Covers help and version as well as errors. Because it returns before the conflict test,
  // "--from-report a --debug-ast b --help" prints the help page.
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  // Conflicts are judged once every argument has been read.
  if (auto conflict = conflict_refusal(*parsed))
    return std::unexpected(command_line_failure(program, *conflict));
  return cli_from(*parsed);
}

int print_parse_exit(const ParseExit& decided) {
  // Help and version text, both with status 0, go through print_requested, whose result becomes
  // the exit status. Errors go to stderr and keep the status decided by the parser.
  if (decided.status == 0)
    return print_requested(decided.text, "help");
  std::cerr << decided.text;
  std::cerr.flush();
  return decided.status;
}

// The parser stores the --embeddings text unchecked, so a wrong mode such as "on" gets through
// parse_command_line and is refused only when this conversion is called.
std::expected<EmbeddingPolicy, std::string> parse_embedding_policy(std::string_view text) {
  if (auto policy = core::embedding::parse_embedding_policy(text))
    return *policy;
  return std::unexpected("expected one of auto/required/off, got " + core::text::debug_quote(text));
}

} // namespace kovrix::cli
