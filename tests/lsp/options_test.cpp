/*
 * Pins how a command line becomes startup arguments or an error text. Both tests walk a table and
 * send each row through one helper, which puts the program name in front. Accepted rows are
 * compared field by field, refused rows by their exact message. The rows show that position
 * counts: the root is the first argument that does not look like a flag, and a flag standing first
 * is not checked against the supported ones.
 */
#include "lsp/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::lsp {
namespace {

// The tables list only what follows the program name. Without the name in front, a row's first
// argument would sit in its place and every position would shift by one.
std::expected<StartupArgs, std::string> parse(std::vector<std::string_view> rest) {
  rest.insert(rest.begin(), "kovrix-lsp");
  return parse_args(rest);
}

// A value behind a leading flag can count twice: `--nice 5 /ws` gives root "5" and nice 5, and
// `/ws` is left over without an error.
TEST(OptionsTest, AcceptedCommandLines) {
  using core::config::RankingMode;
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::string root;
    std::int32_t nice;
    std::uint64_t workers;
    IpcTransport transport;
    std::optional<RankingMode> ranking;
  } cases[] = {
      {"root only", {"/ws"}, "/ws", 0, 0, IpcTransport::Unix, std::nullopt},
      {"ignored flags after the root",
       {"/ws", "--stdio", "--debug"},
       "/ws",
       0,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"ignored flag before the root",
       {"--stdio", "/ws"},
       "/ws",
       0,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"first position escapes the check",
       {"--help", "/ws"},
       "/ws",
       0,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"a refused flag first takes its value as root",
       {"--embeddings", "auto", "/ws"},
       "auto",
       0,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"a value flag first gives its value as root",
       {"--nice", "5", "/ws"},
       "5",
       5,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"negative nice", {"/ws", "--nice", "-5"}, "/ws", -5, 0, IpcTransport::Unix, std::nullopt},
      {"first occurrence wins",
       {"/ws", "--nice", "5", "--nice", "7"},
       "/ws",
       5,
       0,
       IpcTransport::Unix,
       std::nullopt},
      {"worker count with plus",
       {"/ws", "--worker-threads", "+8"},
       "/ws",
       0,
       8,
       IpcTransport::Unix,
       std::nullopt},
      {"tcp and a ranking mode",
       {"/ws", "--ipc-transport", "tcp", "--ranking-structural-only", "keep"},
       "/ws",
       0,
       0,
       IpcTransport::Tcp,
       RankingMode::Keep},
      {"empty root", {""}, "", 0, 0, IpcTransport::Unix, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = parse(c.args);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->workspace_root.native(), c.root);
    EXPECT_EQ(args->nice, c.nice);
    EXPECT_EQ(args->worker_threads, c.workers);
    EXPECT_EQ(args->ipc_transport, c.transport);
    EXPECT_EQ(args->ranking_structural_only, c.ranking);
    // No row changes these two, so they must hold their defaults throughout, even in the row that
    // passes `--embeddings auto`.
    EXPECT_EQ(args->min_nodes, 30U);
    EXPECT_EQ(args->embedding.policy, core::embedding::EmbeddingPolicy::Off);
  }
}

// Flags match only as whole words with the value as the next argument, so `--nice=5` is
// unsupported. The worker count 18446744073709551616 is 2^64, one more than 64 unsigned bits hold.
TEST(OptionsTest, RefusedCommandLines) {
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{}, "usage: kovrix-lsp <workspace-root>"},
      {{"--stdio"}, "usage: kovrix-lsp <workspace-root>"},
      {{"/ws", "--min-nodes", "5"},
       "unsupported LSP startup flag --min-nodes; configure Kovrix through settings"},
      {{"/ws", "--nice=5"}, "unsupported LSP startup flag --nice=5"},
      {{"/ws", "--foo", "--nice"}, "unsupported LSP startup flag --foo"},
      {{"/ws", "--nice"}, "--nice requires a value"},
      {{"/ws", "--nice", "20"}, "--nice must be in the range -20..=19"},
      {{"/ws", "--nice", "-21"}, "--nice must be in the range -20..=19"},
      {{"/ws", "--nice", "abc"}, "invalid digit found in string"},
      {{"/ws", "--nice", ""}, "cannot parse integer from empty string"},
      {{"/ws", "--worker-threads", "-1"}, "invalid digit found in string"},
      {{"/ws", "--worker-threads", "18446744073709551616"},
       "number too large to fit in target type"},
      {{"/ws", "--ipc-transport", "TCP"}, "--ipc-transport must be `unix` or `tcp`, got \"TCP\""},
      {{"/ws", "--ranking-structural-only", "Keep"},
       "--ranking-structural-only: expected demote|ignore|keep, got \"Keep\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto args = parse(c.args);
    // Stops the test here on an accepted line, since error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), c.message);
  }
}

} // namespace
} // namespace kovrix::lsp
