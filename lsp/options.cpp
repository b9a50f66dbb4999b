/*
 * Checks the command line and turns it into `StartupArgs`, or into a single message saying why it
 * is refused. `parse_args` first runs `validate_flags` over the arguments, then picks the root,
 * then reads each value flag through `flag_value` and converts it; the first failure ends the
 * parse. The help query and its page stand apart from this path and are meant to be used before
 * it.
 */
#include "lsp/options.h"

#include "core/base/manifest.h"
#include "core/base/text.h"

#include <algorithm>
#include <array>

namespace kovrix::lsp {

std::string_view ipc_transport_name(IpcTransport transport) {
  switch (transport) {
  case IpcTransport::Unix:
    return "Unix";
  case IpcTransport::Tcp:
    return "Tcp";
  }
  // Only a value outside the two enumerators gets here.
  return "Unix";
}

namespace {

// Flags followed by a value. A new one must be listed here, or the check refuses it, and must be
// read in `parse_args`, or its value has no effect.
constexpr std::array<std::string_view, 4> kValueFlags{
    "--nice", "--ipc-transport", "--worker-threads", "--ranking-structural-only"};
// The help flags are in none of these lists, so the check treats them as unknown: `help_requested`
// has to be asked before `parse_args`.
constexpr std::array<std::string_view, 2> kIgnoredFlags{"--stdio", "--debug"};
// Analysis settings of the command-line program; an editor changes them through requests.
constexpr std::array<std::string_view, 5> kSettingsFlags{
    "--min-nodes", "--embeddings", "--embedding-model", "--embedding-provider",
    "--embedding-endpoint"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view arg) {
  return std::find(set.begin(), set.end(), arg) != set.end();
}

std::expected<void, std::string> validate_flags(std::span<const std::string_view> args) {
  // Index 0 is the program name and 1 the place of the root. In `kovrix-lsp /ws --nice 5 --foo`,
  // index 2 is a value flag and skips index 3, and index 4 is refused.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (one_of(kValueFlags, arg)) {
      ++i; // the value is not examined, whatever it looks like
      continue;
    }
    // Further arguments without a dash pass without a message. Flags are compared whole, so
    // `--nice=5` is not `--nice` and ends in the refusal below.
    if (one_of(kIgnoredFlags, arg) || arg.empty() || !arg.starts_with('-'))
      continue;
    if (one_of(kSettingsFlags, arg))
      return std::unexpected("unsupported LSP startup flag " + std::string(arg) +
                             "; configure Kovrix through settings");
    return std::unexpected("unsupported LSP startup flag " + std::string(arg));
  }
  return {};
}

// The value after the first occurrence of `flag`; none when the flag is absent.
std::expected<std::optional<std::string_view>, std::string>
flag_value(std::span<const std::string_view> args, std::string_view flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  // Absence is a success holding no value, which lets the caller keep its default; only a flag
  // standing last, with nothing after it, is an error.
  if (it == args.end())
    return std::nullopt;
  if (it + 1 == args.end())
    return std::unexpected(std::string(flag) + " requires a value");
  return *(it + 1);
}

} // namespace

bool help_requested(std::span<const std::string_view> args) {
  // The program name is skipped, but an empty vector has none, and stepping past its end would be
  // undefined.
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](std::string_view a) { return a == "-h" || a == "--help"; });
}

// Adjacent literals join into one string, so an option whose text is split over two source lines
// still prints as one line. An option added to the parser needs its line here too.
std::string help_text() {
  // One line per option, so that the page reads well in a terminal and in a CI log.
  return "kovrix-lsp " + std::string(core::kToolVersion) +
         "\n"
         "Language server of kovrix: serves the duplicated code of one workspace over the\n"
         "Language Server Protocol on stdin and stdout, following changes to its files on disk.\n"
         "\n"
         "Usage: kovrix-lsp <workspace-root> [OPTIONS]\n"
         "\n"
         "Options:\n"
         "  --ipc-transport <unix|tcp>        Side channel for local tools: Unix socket (default) "
         "or TCP port\n"
         "  --worker-threads <N>              Worker threads [default: 0, one per CPU]\n"
         "  --nice <-20..19>                  Scheduling priority [default: 0, left unchanged]\n"
         "  --ranking-structural-only <MODE>  demote, ignore or keep structural-only clusters, "
         "over .kovrix.toml\n"
         "  --stdio                           Accepted and ignored: the protocol always runs on "
         "stdio\n"
         "  --debug                           Accepted and ignored\n"
         "  -h, --help                        Print this help and exit\n"
         "  -V, --version                     Print the version and exit (with --json: as JSON)\n"
         "\n"
         "The analysis options of `kovrix` (--min-nodes, --embeddings, ...) are refused: the\n"
         "server reads .kovrix.toml at the workspace root. Logs go to stderr, filtered by\n"
         "KOVRIX_LOG (default info).\n";
}

std::expected<StartupArgs, std::string> parse_args(std::span<const std::string_view> args) {
  // Runs before the search for the root, so a command line with both an unknown flag and no root
  // reports the flag.
  if (auto ok = validate_flags(args); !ok)
    return std::unexpected(std::move(ok.error()));

  StartupArgs parsed;
  // Takes the first argument that does not look like a flag. An empty argument counts as a root
  // too, so it does not lead to the usage message.
  const auto root =
      std::find_if(args.empty() ? args.end() : args.begin() + 1, args.end(),
                   [](std::string_view a) { return a.empty() || !a.starts_with('-'); });
  if (root == args.end())
    return std::unexpected(std::string("usage: kovrix-lsp <workspace-root>"));
  parsed.workspace_root = std::filesystem::path(std::string(*root));

  // The result has two layers, here and for the flags below: an error means the flag came without
  // its value, and an empty optional means it was not given, which leaves the field's default in
  // place.
  auto workers = flag_value(args, "--worker-threads");
  if (!workers)
    return std::unexpected(std::move(workers.error()));
  if (*workers) {
    auto n = core::text::parse_int<std::uint64_t>(**workers);
    // The number parser's own message is passed on unchanged, without the flag's name.
    if (!n)
      return std::unexpected(std::move(n.error()));
    parsed.worker_threads = *n;
  }

  auto nice = flag_value(args, "--nice");
  if (!nice)
    return std::unexpected(std::move(nice.error()));
  if (*nice) {
    auto n = core::text::parse_int<std::int32_t>(**nice);
    if (!n)
      return std::unexpected(std::move(n.error()));
    // Both ends are accepted: -20 and 19 pass, -21 and 20 are refused.
    if (*n < -20 || *n > 19)
      return std::unexpected(std::string("--nice must be in the range -20..=19"));
    parsed.nice = *n;
  }

  auto transport = flag_value(args, "--ipc-transport");
  if (!transport)
    return std::unexpected(std::move(transport.error()));
  if (*transport) {
    // The match is exact and in lower case, so `Unix`, the form `ipc_transport_name` writes, is
    // refused here.
    if (**transport == "unix")
      parsed.ipc_transport = IpcTransport::Unix;
    else if (**transport == "tcp")
      parsed.ipc_transport = IpcTransport::Tcp;
    else
      return std::unexpected("--ipc-transport must be `unix` or `tcp`, got " +
                             core::text::debug_quote(**transport));
  }

  auto ranking = flag_value(args, "--ranking-structural-only");
  if (!ranking)
    return std::unexpected(std::move(ranking.error()));
  if (*ranking) {
    auto mode = core::config::parse_ranking_mode(**ranking);
    // The configuration loader's text shows the value bare; a command line shows it quoted.
    if (!mode)
      return std::unexpected("--ranking-structural-only: expected demote|ignore|keep, got " +
                             core::text::debug_quote(**ranking));
    // Stays empty when the flag is absent, so the state can tell no choice from an explicit one
    // that goes over the project file.
    parsed.ranking_structural_only = *mode;
  }
  // Equal to the field's default; no argument feeds it, and `--min-nodes` is among the refused
  // settings flags.
  parsed.min_nodes = 30;
  return parsed;
}

} // namespace kovrix::lsp
