// The semantic pass end to end: the built `kovrix` binary against the fake Ollama server, which
// gives two differently written functions one vector.
#include "tests/support/fake_ollama_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

class Tree {
public:
  Tree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kovrix-embed-e2e-" + std::to_string(rd()));
    fs::create_directories(root_ / "src");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& relative, std::string_view text) const {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }

private:
  fs::path root_;
};

// Runs the binary in `cwd` with stdout and stderr discarded; returns its exit status.
int run_kovrix(const fs::path& cwd, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      ::_exit(127);
    std::string binary = KOVRIX_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json read_report(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

TEST(EmbeddingsEndToEndTest, SameBehaviourClusterFromTheFakeServer) {
  Tree tree;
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
  ASSERT_EQ(run_kovrix(tree.root(), args), 0);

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
  ASSERT_EQ(run_kovrix(tree.root(), args), 0);
  EXPECT_EQ(server.count("/api/embed"), embeds + 1);
  EXPECT_EQ(read_report(tree.root() / "src/.kovrix/kovrix-report.json")["clusters"],
            report["clusters"]);
}

} // namespace
} // namespace kovrix
