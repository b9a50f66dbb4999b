/*
 * Checks that the digest of a RunKey tells apart runs that differ in any input, and that the build
 * identity is repeatable. The digest test starts from sample_key, applies one change at a time to
 * a fresh copy and collects the digests in a set, where a collision shows up as a failed insert.
 */
#include "core/pipeline/run_cache.h"

#include "core/base/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kovrix::core::pipeline::run_cache {
namespace {

// The changes below index config_files[0], files[0] and files[1], so the sample must keep at least
// one config file and two files.
RunKey sample_key() {
  return RunKey{.build = "0.32.0 1 2 3 4 5",
                .root_given = ".",
                .root = "/work/tree",
                .min_nodes = 30,
                .embedding_policy = "off",
                .config_given = "",
                .config_files = {{"/work/tree/.kovrix.toml", "error 2"}},
                .files = {{0, "/work/tree/a.rs", "rust", "bytes 00"},
                          {1, "/work/tree/b.py", "python", "skipped 11 too long"}}};
}

TEST(RunCacheKeyTest, EveryFieldChangesTheDigest) {
  const std::vector<std::pair<std::string, std::function<void(RunKey&)>>> changes = {
      {"build", [](RunKey& k) { k.build = "0.32.0 1 2 3 4 6"; }},
      {"root as given", [](RunKey& k) { k.root_given = "tree"; }},
      {"root", [](RunKey& k) { k.root = "/work/other"; }},
      {"min nodes", [](RunKey& k) { k.min_nodes = 31; }},
      {"policy", [](RunKey& k) { k.embedding_policy = "auto"; }},
      {"config option", [](RunKey& k) { k.config_given = "k.toml"; }},
      {"config path", [](RunKey& k) { k.config_files[0].path = "/work/tree/x.toml"; }},
      {"config bytes", [](RunKey& k) { k.config_files[0].content = "ab"; }},
      {"config added",
       [](RunKey& k) {
         k.config_files.push_back({"/k.toml", "cd"});
       }},
      {"file id", [](RunKey& k) { k.files[1].id = 2; }},
      {"file path", [](RunKey& k) { k.files[0].path = "/work/tree/c.rs"; }},
      {"file language", [](RunKey& k) { k.files[0].language = "go"; }},
      {"file bytes", [](RunKey& k) { k.files[0].content = "bytes 01"; }},
      {"file order", [](RunKey& k) { std::swap(k.files[0], k.files[1]); }},
      {"file removed", [](RunKey& k) { k.files.pop_back(); }},
      // A field boundary moved: the same characters, split differently.
      {"boundary",
       [](RunKey& k) {
         // Joined without separators, "a.rs" with "rust" and "a.rsr" with "ust" both read
         // "a.rsrust". Only a digest that marks where each field ends can tell them apart.
         k.files[0].path = "/work/tree/a.rsr";
         k.files[0].language = "ust";
       }},
      {"config into files",
       [](RunKey& k) {
         // Moves the config entry into the file list with the same path and text, so the digest
         // must also mark where one list ends and the next begins.
         k.files.insert(k.files.begin(), {0, "/work/tree/.kovrix.toml", "error 2", ""});
         k.config_files.clear();
       }},
  };
  const std::string base = key_digest(sample_key());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(key_digest(sample_key()), base);
  // Holding the base and each earlier digest, the set requires every change to differ from the
  // others as well as from the unchanged key.
  std::set<std::string> seen{base};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    RunKey key = sample_key();
    change(key);
    EXPECT_TRUE(seen.insert(key_digest(key)).second);
  }
}

TEST(RunCacheKeyTest, BuildIdentityNamesTheVersionAndIsStable) {
  const auto identity = build_identity();
  ASSERT_TRUE(identity.has_value());
  // The trailing space ends the version, so a longer version that merely starts with the same
  // characters does not match.
  EXPECT_THAT(*identity, ::testing::StartsWith(std::string(kToolVersion) + " "));
  EXPECT_EQ(build_identity(), identity);
}

} // namespace
} // namespace kovrix::core::pipeline::run_cache
