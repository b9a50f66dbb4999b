/*
 * Checks which argument lists count as a version request and what text answers them, plain or
 * JSON. version_text is run over a table of command lines, while manifest_json is compared
 * directly for key order, the final newline and escaping of the name.
 */
#include "core/base/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {
namespace {

constexpr std::string_view kLspManifest =
    "{\"manifestVersion\":1,\"name\":\"kovrix-lsp\",\"version\":\"0.32.0\",\"kind\":\"lsp\","
    "\"language\":\"cpp\",\"product\":\"kovrix\"}\n";

TEST(ManifestTest, VersionRequests) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> expected;
  };
  // The first argument is skipped as the program's own name, so {"-V"} and {"-V", "x"} ask for
  // nothing. JSON needs --json on either side of the version flag, or --format followed by a
  // separate, lower-case json; --format=json, JSON or a missing value still gives the plain line.
  const Case cases[] = {
      {{"kovrix-lsp", "/repo", "-V"}, "kovrix-lsp 0.32.0\n"},
      {{"kovrix-lsp", "-V", "--json"}, kLspManifest},
      {{"kovrix-lsp", "--json", "--version"}, kLspManifest},
      {{"kovrix-lsp", "--version", "--format", "json"}, kLspManifest},
      {{"kovrix-lsp", "--version", "--format"}, "kovrix-lsp 0.32.0\n"},
      {{"kovrix-lsp", "--version", "--format=json"}, "kovrix-lsp 0.32.0\n"},
      {{"kovrix-lsp", "--version", "--format", "JSON"}, "kovrix-lsp 0.32.0\n"},
      {{"kovrix-lsp", "--json"}, std::nullopt},
      {{"-V"}, std::nullopt},
      {{"-V", "x"}, std::nullopt},
      {{"kovrix-lsp", "--Version"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(version_text(c.args, "kovrix-lsp", ProgramKind::Lsp), c.expected);
  }
}

TEST(ManifestTest, CliManifestKeysInOrder) {
  EXPECT_EQ(manifest_json("kovrix", ProgramKind::Cli),
            "{\"manifestVersion\":1,\"name\":\"kovrix\",\"version\":\"0.32.0\",\"kind\":\"cli\","
            "\"language\":\"cpp\",\"product\":\"kovrix\"}\n");
}

TEST(ManifestTest, NameIsJsonEscaped) {
  EXPECT_NE(manifest_json("a\"b", ProgramKind::Mcp).find("\"name\":\"a\\\"b\",\"version\""),
            std::string::npos);
}

} // namespace
} // namespace kovrix::core
