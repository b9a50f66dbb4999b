#include "lsp/main.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/base/memory.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/embedding/provider.h"
#include "lsp/backend.h"
#include "lsp/client.h"
#include "lsp/framing.h"
#include "lsp/logging.h"
#include "lsp/parent_process.h"
#include "lsp/service.h"
#include "lsp/worker_pool.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace kovrix::lsp {

static constexpr std::string_view kAppTarget = "kovrix_lsp::app";
static constexpr std::string_view kServerTarget = "kovrix_lsp::server";
/// The allocator arenas the server's threads share.
static constexpr int kServerArenas = 4;
/// Blocks from this size up get mappings of their own (the C allocator's starting value, kept
/// from rising).
static constexpr std::size_t kServerMappedBlockBytes = std::size_t{128} << 10;

static int error_exit(std::string_view message) {
  core::log::error(kAppTarget, "kovrix-lsp exited with error",
                   {{"error", core::log::Shown{std::string(message)}}});
  return 1;
}

// Writes a text the user asked for to stdout. A reader that closed the pipe early (`| head -1`)
// took what it wanted and ends the writing quietly; any other failure is an error exit.
static int print_requested(std::string_view text) {
  const int error = core::fs::write_fully(1, text);
  if (error == 0 || error == EPIPE)
    return 0;
  return error_exit(error > 0 ? core::text::io_error_text(error)
                              : std::string("failed to write whole buffer"));
}

static void log_parsed_args(const StartupArgs& args) {
  const std::string ranking =
      args.ranking_structural_only
          ? std::string(core::config::to_string(*args.ranking_structural_only))
          : "none";
  core::log::info(
      kAppTarget, "kovrix-lsp args parsed",
      {{"workspace_root", core::log::Shown{core::paths::display(args.workspace_root)}},
       {"min_nodes", args.min_nodes},
       {"worker_threads", args.worker_threads},
       {"nice", args.nice},
       {"ipc_transport", core::log::Shown{std::string(ipc_transport_name(args.ipc_transport))}},
       {"ranking_structural_only", core::log::Shown{ranking}},
       {"embedding_mode", core::embedding::embedding_policy_name(args.embedding.policy)},
       {"embedding_provider", args.embedding.provider},
       {"embedding_model", args.embedding.model}});
}

int run_stdio(const StartupArgs& args, int in_fd, int out_fd) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(args.workspace_root, ec);
  const bool is_dir = std::filesystem::is_directory(args.workspace_root, ec);
  core::log::info(kServerTarget, "run_stdio booting backend",
                  {{"workspace_root", core::log::Shown{core::paths::display(args.workspace_root)}},
                   {"exists", exists},
                   {"is_dir", is_dir},
                   {"min_nodes", args.min_nodes}});
  auto client = std::make_shared<Client>(std::make_shared<FrameWriter>(out_fd));
  // Nothing is answered before the state is built, but the first message is read meanwhile:
  // an editor that names its process and dies during a long first analysis ends the server
  // then, not once the analysis is over.
  auto parent_monitor = std::make_shared<ParentMonitor>();
  std::optional<FirstMessageReader> first_message(std::in_place, in_fd, parent_monitor);
  auto backend = Backend::create(
      client, BackendOptions{.root = args.workspace_root,
                             .min_nodes = args.min_nodes,
                             .embedding = args.embedding,
                             .ipc_transport = args.ipc_transport,
                             .config_options = {.structural_only = args.ranking_structural_only},
                             .worker_threads = args.worker_threads,
                             .parent_monitor = parent_monitor});
  if (!backend) {
    core::log::error(kServerTarget, "kovrix-lsp backend failed to initialise",
                     {{"error", core::log::Shown{backend.error().message()}}});
    return 1;
  }
  std::string already_read = first_message->take();
  first_message.reset();
  {
    Service service(client);
    (*backend)->register_handlers(service);
    // Work on the worker threads cannot be interrupted: wait for what runs, and drop what has
    // not started while the handlers waiting for it can still be unwound on the service.
    service.on_stopped([&backend] { (*backend)->workers().shut_down(); });
    service.serve(in_fd, std::move(already_read));
  }
  // Joins every thread the server started and removes the side channel's endpoint file.
  backend->reset();
  return 0;
}

/// The root as served from now on: absolute, so that paths joined to it never depend on the
/// working directory again. A root that is not an existing directory is refused before
/// anything is created under it.
static std::expected<std::filesystem::path, std::string>
resolve_root(const std::filesystem::path& given) {
  std::error_code ec;
  const auto status = std::filesystem::status(given, ec);
  const std::string shown = core::paths::display(given);
  if (!std::filesystem::exists(status))
    return std::unexpected("workspace root " + shown + " does not exist");
  if (!std::filesystem::is_directory(status))
    return std::unexpected("workspace root " + shown + " is not a directory");
  auto absolute = std::filesystem::absolute(given, ec);
  if (ec)
    return std::unexpected("workspace root " + shown +
                           " cannot be resolved: " + core::text::io_error_text(ec));
  auto normal = absolute.lexically_normal();
  // "ws/." and "ws/" name "ws": no trailing separator.
  if (!normal.has_filename() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

int run(int argc, char** argv) {
  // Before any thread starts. The server lives as long as the editor, and its analysis passes
  // are short bursts: with an arena per worker thread the memory each pass freed stays spread
  // over many arenas and resident. A few arenas keep it together without making worker threads
  // wait on each other's allocations.
  core::memory::limit_allocator_arenas(kServerArenas);
  // A save's pass frees its large buffers at once, and with the allocator's rising threshold
  // they would stay in the arenas: handing them back would take a walk over the free lists
  // after each save, which the next save would wait for. Mapped apart they go back as they are
  // freed.
  core::memory::map_large_allocations(kServerMappedBlockBytes);
  // A closed stdout must surface as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  init_server_logging();

  const std::vector<std::string> owned(argv, argv + argc);
  const std::vector<std::string_view> args(owned.begin(), owned.end());

  if (auto version = core::version_text(args, "kovrix-lsp", core::ProgramKind::Lsp))
    return print_requested(*version);
  if (help_requested(args))
    return print_requested(help_text());

  for (const auto& a : owned)
    if (!core::text::is_valid_utf8(a))
      return error_exit("argument is not valid UTF-8: " + core::text::debug_quote_path(a));
  auto parsed = parse_args(args);
  if (!parsed)
    return error_exit(parsed.error());
  if (parsed->nice != 0) {
    errno = 0;
    if (::setpriority(PRIO_PROCESS, 0, parsed->nice) != 0)
      return error_exit("failed to apply --nice " + std::to_string(parsed->nice) + ": " +
                        core::text::io_error_text(errno));
  }
  log_parsed_args(*parsed);
  auto root = resolve_root(parsed->workspace_root);
  if (!root)
    return error_exit(root.error());
  parsed->workspace_root = std::move(*root);

  return run_stdio(*parsed, 0, 1);
}

} // namespace kovrix::lsp
