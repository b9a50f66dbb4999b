#include "cli/run.h"

#include "cli/rerun.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/embedding/registry.h"
#include "core/pipeline/run_cache.h"
#include "core/pipeline/session.h"
#include "core/report/json.h"
#include "core/report/threshold.h"

#include <string>
#include <system_error>
#include <utility>

namespace kovrix::cli {

namespace fs = std::filesystem;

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
  return RunResult{std::move(*report), std::nullopt, nullptr, nullptr};
}

// The provider `--embedding-provider` names, built through the registry; none when the policy is
// `off`, or when it is `auto` and the provider cannot be reached.
static Result<core::embedding::SharedProvider> embedding_provider(const Cli& cli,
                                                                  EmbeddingPolicy policy) {
  if (policy == EmbeddingPolicy::Off)
    return nullptr;
  const auto registry = core::embedding::default_provider_registry();
  auto built = registry.build(cli.embedding_provider, cli.embedding_model,
                              std::optional<std::string>(cli.embedding_endpoint));
  if (built)
    return std::move(*built);
  const core::embedding::RegistryError& failed = built.error();
  switch (failed.kind) {
  case core::embedding::RegistryError::Kind::Unsupported:
    return std::unexpected(Error::from("unknown embedding provider " +
                                       core::text::debug_quote(cli.embedding_provider)));
  case core::embedding::RegistryError::Kind::Provider:
    break;
  }
  const std::string reason = failed.provider_error ? failed.provider_error->display() : "";
  if (policy == EmbeddingPolicy::Required)
    return std::unexpected(Error::from("embedding provider required but unreachable: " + reason));
  core::log::warn("kovrix", "embedding provider unreachable — continuing without Type-4 recall",
                  {{"source", core::log::Shown{reason}}});
  return nullptr;
}

// The rerun plan, its paths read against the working directory.
static Result<RerunPlan> plan_in_working_directory(const Cli& cli) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec)
    return std::unexpected(
        Error::from(core::text::io_error_text(ec)).context("read the working directory"));
  return plan_rerun(cli, cwd);
}

// The whole-run result cache applies to a plain incremental run: no embedding pass (its
// results live in their own cache and depend on the provider) and no rerun to replay.
static std::optional<core::pipeline::run_cache::RunCache>
whole_run_cache(const Cli& cli, EmbeddingPolicy policy,
                const core::embedding::EmbeddingProvider* provider) {
  if (cli.behaviour.no_incremental || provider != nullptr || !cli.rerun_touch.empty() ||
      !cli.rerun_remove.empty() || !cli.rerun_add.empty())
    return std::nullopt;
  return core::pipeline::run_cache::RunCache::begin(cli.path, cli.config, cli.min_nodes,
                                                    core::embedding::embedding_policy_name(policy));
}

// Opens the analysis session on the scan root, then replays the rerun through it. The provider
// and the session live until the run returns. A plain incremental run over a tree that has not
// changed since the last one takes that run's stored result instead.
static Result<RunResult> analyse(const Cli& cli, EmbeddingPolicy policy) {
  auto provider = embedding_provider(cli, policy);
  if (!provider)
    return std::unexpected(std::move(provider.error()));
  core::pipeline::RunOptions options;
  options.provider = provider->get();
  options.embedding_policy = policy;
  // Without a rerun to replay, the session is analysed once.
  options.single_analysis =
      cli.rerun_touch.empty() && cli.rerun_remove.empty() && cli.rerun_add.empty();

  const auto run_cache = whole_run_cache(cli, policy, options.provider);
  if (run_cache)
    if (auto reused = run_cache->lookup()) {
      if (auto plan = plan_in_working_directory(cli); !plan)
        return std::unexpected(std::move(plan.error()));
      return RunResult{std::move(reused->report), std::nullopt, std::move(reused->config), nullptr};
    }

  auto opened = core::pipeline::PipelineSession::open(
      cli.path, cli.min_nodes, !cli.behaviour.no_incremental, cli.config, options);
  if (!opened)
    return std::unexpected(
        Error::from(opened.error().message()).context("analysis pipeline failed"));

  auto plan = plan_in_working_directory(cli);
  if (!plan)
    return std::unexpected(std::move(plan.error()));
  // The session goes with the result rather than here: taking apart its many small blocks costs
  // a good part of a second on a large tree, which a program about to end need not spend.
  const auto kept_session = [&] {
    return std::make_shared<core::pipeline::PipelineSession>(std::move(opened->session));
  };
  if (plan->change_set.empty()) {
    if (run_cache)
      run_cache->store(opened->session, opened->report);
    auto config = opened->session.config();
    return RunResult{std::move(opened->report), std::nullopt, std::move(config), kept_session()};
  }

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
  auto config = opened->session.config();
  return RunResult{std::move(newer), std::move(delta), std::move(config), kept_session()};
}

std::optional<fs::path> source_root(const Cli& cli) {
  if (!cli.from_report || cli.path_given)
    return cli.path;
  const std::string& report = cli.from_report->native();
  const auto dir = core::paths::parent(report);
  if (!dir ||
      core::paths::file_name(*dir) != std::optional<std::string_view>(core::state_dir::kName))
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

// `--config` when given, else the scan root's own file (or the defaults).
static Result<std::shared_ptr<const core::config::Config>> load_config(const Cli& cli) {
  auto config = cli.config ? core::config::Config::load(*cli.config, cli.path)
                           : core::config::Config::load_for_root(cli.path);
  if (!config)
    return std::unexpected(
        Error::from(config.error().message())
            .context(cli.config ? "load config " + core::paths::display(*cli.config)
                                : "discover config in " + core::paths::display(cli.path)));
  return std::make_shared<const core::config::Config>(std::move(*config));
}

Result<std::shared_ptr<const core::config::Config>> settings_config(const Cli& cli,
                                                                    const RunResult& run) {
  if (run.config)
    return run.config;
  const bool threshold_open = !cli.fail_over && !cli.no_fail_over;
  if (!threshold_open && cli.split_by_language)
    return nullptr;
  return load_config(cli);
}

void resolve_threshold(const Cli& cli, const core::config::Config* config,
                       core::report::Report& report) {
  report.metrics.threshold = core::report::decide_threshold(
      cli.fail_over, cli.no_fail_over,
      config != nullptr ? config->max_duplication_percent : std::nullopt,
      report.metrics.duplication_percent);
}

bool resolve_split_by_language(const Cli& cli, const core::config::Config* config) {
  return cli.split_by_language || (config != nullptr && config->split_by_language);
}

} // namespace kovrix::cli
