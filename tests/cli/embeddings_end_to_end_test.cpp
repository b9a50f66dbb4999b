// The semantic pass end to end: the built `kovrix` binary against the fake Ollama server, which
// gives two differently written functions one vector.
#include "tests/support/fake_ollama_server.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kovrix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoopSum = R"(def loop_sum(values, start, scale, offset):
    total = start
    for value in values:
        if value is not None:
            total = total + value * scale + offset
    return total
)";

constexpr std::string_view kFoldSum = R"(from functools import reduce


def fold_sum(values, start, scale, offset):
    present = [value for value in values if value is not None]
    return reduce(lambda acc, value: acc + value * scale + offset, present, start)
)";

// The analysis output (stdout, stderr) is not looked at here; only the report files are.
int run_quietly(const fs::path& cwd, const std::vector<std::string>& args) {
  return testing::run_kovrix(cwd, args).status;
}

nlohmann::json read_report(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

TEST(EmbeddingsEndToEndTest, SameBehaviourClusterFromTheFakeServer) {
  const testing::FixtureTree tree;
  tree.write("src/loop.py", kLoopSum);
  tree.write("src/fold.py", kFoldSum);
  testing::FakeOllamaServer server;
  // Only the two whole functions share a vector; every other snippet gets its own direction.
  server.set_vector_rule([](std::string_view input) -> std::optional<std::vector<float>> {
    if (input.starts_with("def loop_sum") || input.starts_with("def fold_sum"))
      return std::vector<float>(16, 0.25F);
    return std::nullopt;
  });
  const std::vector<std::string> args{
      "src",      "--embeddings", "required", "--embedding-endpoint", server.endpoint(),
      "--nohtml", "--notext"};
  ASSERT_EQ(run_quietly(tree.root(), args), 0);

  const auto report = read_report(tree.root() / "src/.kovrix/kovrix-report.json");
  ASSERT_FALSE(report.is_discarded());
  std::vector<nlohmann::json> semantic;
  for (const auto& cluster : report["clusters"])
    if (cluster["bucket"] == "same_behavior")
      semantic.push_back(cluster);
  ASSERT_EQ(semantic.size(), 1U);
  std::set<std::string> paths;
  for (const auto& occurrence : semantic[0]["occurrences"])
    paths.insert(occurrence["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"fold.py", "loop.py"}));

  const auto& provenance = report["embedding_provenance"];
  ASSERT_TRUE(provenance.is_object());
  EXPECT_EQ(provenance["provider_id"], "ollama");
  EXPECT_EQ(provenance["model_id"], "nomic-embed-text");
  EXPECT_EQ(provenance["model_version"], "0a1b2c3d4e5f");
  EXPECT_EQ(provenance["dimensions"], 16);
  EXPECT_EQ(provenance["attempted_subtrees"].get<std::uint64_t>(),
            provenance["indexed_subtrees"].get<std::uint64_t>() +
                provenance["failed_subtrees"].get<std::uint64_t>());

  // A second run over the unchanged tree is served by the embedding cache: the only embed
  // request is the dimension probe of connecting.
  const std::size_t embeds = server.count("/api/embed");
  ASSERT_EQ(run_quietly(tree.root(), args), 0);
  EXPECT_EQ(server.count("/api/embed"), embeds + 1);
  EXPECT_EQ(read_report(tree.root() / "src/.kovrix/kovrix-report.json")["clusters"],
            report["clusters"]);
}

} // namespace
} // namespace kovrix
