/*
 * Checks the on-disk store that keeps one file of raw floats per embedded text. Opening a cache
 * turns provider, model and version into nested directories under the project root, and put and
 * get then address an entry by the hash of its text. The tests cover the path layout, bit-exact
 * round trips and entries of the wrong size or file type. They also plant links where the writer
 * might put its temporary file, to show that nothing outside the cache is overwritten.
 */
#include "core/embedding/cache.h"

#include "core/base/digest.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::embedding {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

// Opening truncates, so calling this again on the same path replaces the old content and size.
void write_bytes(const fs::path& path, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(count, '\0');
}

TEST(EmbeddingCacheTest, SanitizesComponents) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Replacement works per character, not per byte: the four bytes between x and y become one
  // underscore. An empty component becomes an underscore too, so no directory level vanishes from
  // the path.
  const Case cases[] = {
      {"tag colon", "nomic-embed-text:latest", "nomic-embed-text_latest"},
      {"slash and blank", "a/b c", "a_b_c"},
      {"two-byte character is one underscore", "\xC3\xA9", "_"},
      {"four-byte character", "x\xF0\x9F\x98\x80y", "x_y"},
      {"empty", "", "_"},
      {"kept", "Abc-1.2", "Abc-1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_cache_component(c.in), c.out);
  }
}

TEST(EmbeddingCacheTest, OpensOneDirectoryPerProviderModelAndVersion) {
  FixtureTree root;
  const fs::path cache_root = root.root() / ".kovrix" / "cache";
  auto cache =
      EmbeddingCache::open(root.root(), {"ollama", "nomic-embed-text:latest", "0a1b2c3d4e5f", 4});
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->directory(),
            cache_root / "embeddings" / "ollama" / "nomic-embed-text_latest" / "0a1b2c3d4e5f");
  EXPECT_TRUE(fs::is_directory(cache->directory()));
  // Hashing the text gives a valid file name whatever characters or length the text has.
  EXPECT_EQ(cache->entry_path("abc"), cache->directory() / (blake3_hex("abc") + ".bin"));

  auto empty_version = EmbeddingCache::open(root.root(), {"ollama", "m", "", 4});
  ASSERT_TRUE(empty_version.has_value());
  EXPECT_EQ(empty_version->directory().filename(), "_");
}

TEST(EmbeddingCacheTest, OpenFailsWhenAParentIsAFile) {
  FixtureTree root;
  fs::create_directories(root.root() / ".kovrix");
  // A regular file now stands where a directory is needed, so the directories below it cannot be
  // created.
  write_bytes(root.root() / ".kovrix" / "cache", 1);
  EXPECT_FALSE(EmbeddingCache::open(root.root(), {"ollama", "m", "v", 4}).has_value());
}

TEST(EmbeddingCacheTest, ReturnsTheStoredBits) {
  FixtureTree root;
  auto cache = EmbeddingCache::open(root.root(), {"ollama", "m", "v", 4});
  ASSERT_TRUE(cache.has_value());
  // These values show losses that a plain comparison or a text format could hide: -0.0 equals 0.0
  // under ==, and a denormal may be flushed to zero. That is why the bits are compared.
  const Vector stored{-0.0F, 1.5F, std::numeric_limits<float>::denorm_min(), -3.25e10F};
  // The optional returned by put carries an error, so an empty one means success.
  EXPECT_FALSE(cache->put("fn f() {}", stored).has_value());
  auto loaded = cache->get("fn f() {}");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*loaded)[i]), std::bit_cast<std::uint32_t>(stored[i]));
  // Four floats of four bytes each, with no header.
  EXPECT_EQ(fs::file_size(cache->entry_path("fn f() {}")), 16U);
  // No temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache->directory()), fs::directory_iterator()), 1);
  EXPECT_FALSE(cache->get("another snippet").has_value());
}

TEST(EmbeddingCacheTest, WrongSizeEntryIsAMiss) {
  FixtureTree root;
  auto cache = EmbeddingCache::open(root.root(), {"ollama", "m", "v", 4});
  ASSERT_TRUE(cache.has_value());
  // With 4 dimensions only 16 bytes fit; 12 and 20 are one float short or over. The bytes are all
  // zero, so a hit here depends on size and not on content.
  for (std::size_t size : {12U, 16U, 20U, 0U}) {
    SCOPED_TRACE(size);
    write_bytes(cache->entry_path("k"), size);
    EXPECT_EQ(cache->get("k").has_value(), size == 16);
  }
}

TEST(EmbeddingCacheTest, AnotherModelVersionDoesNotSeeEntries) {
  FixtureTree root;
  // The two caches differ only in version, which gives them separate directories for the same key.
  auto v1 = EmbeddingCache::open(root.root(), {"ollama", "m", "v1", 2});
  auto v2 = EmbeddingCache::open(root.root(), {"ollama", "m", "v2", 2});
  ASSERT_TRUE(v1 && v2);
  EXPECT_FALSE(v1->put("k", {1.0F, 2.0F}).has_value());
  EXPECT_TRUE(v1->get("k").has_value());
  EXPECT_FALSE(v2->get("k").has_value());
}

TEST(EmbeddingCacheTest, EntryThatIsNotARegularFileOfTheRightSizeIsAMiss) {
  FixtureTree root;
  auto cache = EmbeddingCache::open(root.root(), {"ollama", "m", "v", 4});
  ASSERT_TRUE(cache.has_value());
  const fs::path good = root.root() / "good.bin";
  write_bytes(good, 16);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Reading blindly would go wrong in different ways: a FIFO without a writer can block, /dev/zero
  // never ends, and 64 GiB would exhaust memory. The last case shows that a link is refused even
  // when its target has the right 16 bytes.
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"sparse 64 GiB",
       [](const fs::path& p) {
         write_bytes(p, 0);
         // Growing the file this way leaves a hole, so on a file system with sparse files it takes
         // almost no disk space.
         fs::resize_file(p, 64ULL << 30);
       }},
      {"link to an entry of the right size",
       [&](const fs::path& p) { fs::create_symlink(good, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = cache->entry_path("k");
    // Clears what the previous case planted, directories included. A link is removed without
    // touching its target, so good.bin survives.
    fs::remove_all(path);
    c.plant(path);
    EXPECT_FALSE(cache->get("k").has_value());
  }
}

TEST(EmbeddingCacheTest, PutNeverWritesThroughAPlantedTemporaryFile) {
  FixtureTree root;
  auto cache = EmbeddingCache::open(root.root(), {"ollama", "m", "v", 2});
  ASSERT_TRUE(cache.has_value());
  const fs::path canary = root.root() / "canary";
  std::ofstream(canary) << "keep";
  const fs::path target = cache->entry_path("k");
  // Every temporary name the writer could pick first, old and new spellings alike.
  for (int n = 0; n < 4; ++n) {
    // The writer runs in this same process, so the test can predict a name built from the process
    // id.
    const std::string pid = std::to_string(::getpid());
    fs::create_symlink(canary, target.native() + ".tmp-" + pid + "-" + std::to_string(n));
    fs::create_symlink(canary, target.native() + ".tmp." + pid + "." + std::to_string(n));
  }
  EXPECT_FALSE(cache->put("k", {1.0F, 2.0F}).has_value());
  // Had put followed one of the links, the canary would now hold the two floats instead of its
  // text.
  std::ifstream in(canary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  ASSERT_TRUE(cache->get("k").has_value());
  EXPECT_EQ((*cache->get("k"))[1], 2.0F);
}

} // namespace
} // namespace kovrix::core::embedding
