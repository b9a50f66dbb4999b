/*
 * Checks path handling that works on components and not on bytes. PathKey splits a path once into
 * normalised parts, and its comparison, hash, prefix and suffix tests all have to agree on them;
 * the free functions take names apart, join them and make them printable. Only the canonicalize
 * test touches the disk, in a directory under the system's temporary one that it removes at the
 * end.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovrix::core::paths {
namespace {

std::vector<std::string> parts_of(std::string_view p) {
  return PathKey(p).parts();
}

TEST(PathsTest, ComponentsDropRedundantSeparatorsAndInnerDots) {
  struct Case {
    const char* input;
    std::vector<std::string> expected;
  };
  // The root is a component of its own, and a dot survives only at the very start. ".." is kept,
  // since dropping it together with the name before it would be wrong where that name is a link.
  const std::vector<Case> cases = {
      {"a//b/./c/", {"a", "b", "c"}},
      {"./a/./b", {".", "a", "b"}},
      {"a/b/.", {"a", "b"}},
      {"/a/../b", {"/", "a", "..", "b"}},
      {"//x", {"/", "x"}},
      {"/", {"/"}},
      {".", {"."}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parts_of(c.input), c.expected);
  }
}

TEST(PathsTest, KeysCompareComponentWise) {
  EXPECT_EQ(PathKey("a/./b"), PathKey("a/b"));
  EXPECT_EQ(PathKey("a/b/"), PathKey("a/b"));
  EXPECT_NE(PathKey("./a"), PathKey("a"));
  // By bytes "a-b" < "a/b"; by components "a" is a prefix of "a-b", so a/b comes first.
  EXPECT_LT(PathKey("a/b"), PathKey("a-b"));
  // The root component "/" sorts before any name starting with a letter, so absolute paths come
  // first here.
  EXPECT_LT(PathKey("/z"), PathKey("a"));
  EXPECT_LT(PathKey("a"), PathKey("a/b"));

  std::set<PathKey> ordered{PathKey("b"), PathKey("a-b"), PathKey("a/b")};
  std::vector<std::string> texts;
  for (const auto& k : ordered)
    texts.push_back(k.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"a/b", "a-b", "b"}));

  // Keys that compare equal must also hash equal, however they were spelled, or the lookup would
  // miss.
  std::unordered_set<PathKey, PathKeyHash> set{PathKey("a//b/")};
  EXPECT_TRUE(set.contains(PathKey("a/b")));
}

TEST(PathsTest, PrefixAndSuffixTestsUseWholeComponents) {
  EXPECT_FALSE(PathKey("/a/bc").starts_with(PathKey("/a/b")));
  EXPECT_TRUE(PathKey("/a/b/c").starts_with(PathKey("/a/b/")));
  EXPECT_TRUE(PathKey("src/x.rs").ends_with(PathKey("x.rs")));
  EXPECT_FALSE(PathKey("src/ax.rs").ends_with(PathKey("x.rs")));
  // An empty key has no components and is therefore a prefix of every key.
  EXPECT_TRUE(PathKey("a").starts_with(PathKey("")));

  const auto rest = PathKey("./repo/src/a.rs").strip_prefix(PathKey("./repo"));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->str(), "src/a.rs");
  // The leading dot counts as a component, so "repo" does not match "." in first place.
  EXPECT_FALSE(PathKey("repo/src").strip_prefix(PathKey("./repo")).has_value());
  // Stripping the whole path leaves an empty key, which is different from no match.
  EXPECT_EQ(PathKey("/a/b").strip_prefix(PathKey("/a/b"))->str(), "");
  EXPECT_EQ(PathKey("/a//b/").str(), "/a/b");
}

TEST(PathsTest, FileNameExtensionAndStem) {
  struct Case {
    const char* input;
    std::optional<std::string_view> name, ext, stem;
  };
  // The extension starts after the last dot, unless that dot opens the name: "..cs" gives "." and
  // "cs", while ".gitignore" is all stem. "name." has an extension that is present but empty.
  const std::vector<Case> cases = {
      {"reports/", "reports", std::nullopt, "reports"},
      {"foo/.", "foo", std::nullopt, "foo"},
      {"..", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt, std::nullopt},
      {"a/.gitignore", ".gitignore", std::nullopt, ".gitignore"},
      {"..cs", "..cs", "cs", "."},
      {"name.", "name.", "", "name"},
      {"a.b.c", "a.b.c", "c", "a.b"},
      {"src/lib.rs", "lib.rs", "rs", "lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(file_name(c.input), c.name);
    EXPECT_EQ(extension(c.input), c.ext);
    EXPECT_EQ(file_stem(c.input), c.stem);
  }
}

TEST(PathsTest, ParentJoinAndFileNameReplacement) {
  // A single relative name has the empty path as its parent; only the root and the empty path have
  // none.
  EXPECT_EQ(parent("run"), std::optional<std::string_view>(""));
  EXPECT_EQ(parent("/"), std::nullopt);
  EXPECT_EQ(parent(""), std::nullopt);
  EXPECT_EQ(parent("/a"), std::optional<std::string_view>("/"));
  EXPECT_EQ(parent("./a"), std::optional<std::string_view>("."));
  EXPECT_EQ(parent("a/b/./c/"), std::optional<std::string_view>("a/b"));
  EXPECT_EQ(parent("a/.."), std::optional<std::string_view>("a"));

  // An absolute second part replaces the first altogether.
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join(".", ".kovrix.toml"), "./.kovrix.toml");

  // "." and "/" have no file name to replace, so the new name is appended. "reports/" does have
  // one, and its trailing slash goes with it.
  EXPECT_EQ(with_file_name(".", ".json"), "./.json");
  EXPECT_EQ(with_file_name("reports/", "reports.json"), "reports.json");
  EXPECT_EQ(with_file_name("out/weekly.old", "weekly.old.json"), "out/weekly.old.json");
  EXPECT_EQ(with_file_name("/", "x"), "/x");
}

TEST(PathsTest, DisplayIsLossy) {
  EXPECT_EQ(display(std::filesystem::path("src/a\xFF.rs")), "src/a\xEF\xBF\xBD.rs");
}

TEST(PathsTest, ComponentStringsKeepNamesLowerCased) {
  // The root, dots and the name with an invalid byte are left out. Case folding is ASCII only, as
  // the next check shows: the capital É keeps its bytes while "A" becomes "a".
  EXPECT_EQ(component_strings("/Repo/./Build/../x\xFF/Main.TS"),
            (std::vector<std::string>{"repo", "build", "main.ts"}));
  EXPECT_EQ(component_strings("\xC3\x89t\xC3\xA9/A"),
            (std::vector<std::string>{"\xC3\x89t\xC3\xA9", "a"}));
  EXPECT_TRUE(component_strings("").empty());
}

TEST(PathsTest, CanonicalizeResolvesOrFails) {
  const auto dir = std::filesystem::temp_directory_path() / "kovrix_paths_test";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "f.txt") << "x";
  const auto got = canonicalize(dir / "sub" / ".." / "f.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::canonical(dir / "f.txt"));
  EXPECT_FALSE(canonicalize(dir / "missing").has_value());
  // The explicit length 3 keeps the NUL in the path. A system call would stop reading there and
  // look up "a", so such a path has to fail.
  EXPECT_FALSE(canonicalize(std::filesystem::path(std::string("a\0b", 3))).has_value());
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kovrix::core::paths
