#include "cli/main.h"

#include "cli/logging.h"
#include "cli/output.h"
#include "cli/run.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/embedding/provider.h"
#include "core/lang/ast_dump.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace kovrix::cli {

namespace fs = std::filesystem;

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
  if (auto ok = write_to_stdout(*dump); !ok)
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
  const bool caches =
      !cli.from_report && (!cli.behaviour.no_incremental || policy != EmbeddingPolicy::Off);
  if (cli.output && !caches)
    return {};
  if (const auto link = core::state_dir::find_symlink(cli.path))
    return std::unexpected(Error::from(
        core::paths::display(*link) +
        " is a symbolic link; kovrix never writes its cache, logs or reports through one. "
        "Remove the link (or run with --output elsewhere and --no-incremental)."));
  return {};
}

// The run; on success its result is moved to `remains` rather than destroyed.
static int run_keeping(int argc, char** argv, std::optional<RunResult>& remains) {
  // A write to a closed pipe must come back as an error to the writer, which decides: a reader
  // of stdout that stopped early ends the output quietly, any other failure is reported.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);

  const std::vector<std::string_view> views(args.begin(), args.end());
  if (auto version = core::version_text(views, "kovrix", core::ProgramKind::Cli))
    return print_requested(*version, "version");
  auto parsed = parse_command_line(args);
  if (!parsed)
    return print_parse_exit(parsed.error());
  const Cli& cli = *parsed;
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
  const OutputSelection outputs{
      .json = !cli.suppress.nojson, .text = !cli.suppress.notext, .html = !cli.suppress.nohtml};
  print_preamble(palette, PreambleInputs{.scan_path = cli.path,
                                         .base = base,
                                         .log_path = *log_path,
                                         .min_nodes = cli.min_nodes,
                                         .policy = *policy,
                                         .incremental = incremental,
                                         .technical = cli.technical,
                                         .from_report = cli.from_report,
                                         .outputs = outputs});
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
  const auto config = settings_config(cli, *result);
  if (!config)
    return fail(config.error());
  resolve_threshold(cli, config->get(), report);
  const bool split = resolve_split_by_language(cli, config->get());
  auto written = write_reports(report, outputs, base, source_root(cli), split);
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
  const bool breached = report.metrics.threshold.breached;
  print_summary(
      palette, report, cli.technical,
      SummaryContext{.html_written = outputs.html,
                     .config_file = cli.config ? *cli.config
                                               : (cli.path / ".kovrix.toml").lexically_normal()});
  print_done(palette, *written, *log_path, breached);
  const int status = breached ? 3 : 0;
  remains.emplace(std::move(*result));
  return status;
}

void run_and_exit(int argc, char** argv) {
  // Held from a static, so a leak checker counts it as kept to the end.
  static auto* const remains = new std::optional<RunResult>();
  const int status = run_keeping(argc, argv, *remains);
  // `exit` flushes and closes the standard streams and runs the static destructors (the log's
  // sinks among them) as returning from `main` does; only the run's result, with the analysis
  // behind it, goes with the process instead of block by block.
  std::exit(status);
}

} // namespace kovrix::cli
