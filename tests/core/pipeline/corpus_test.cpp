/*
 * Checks the fingerprinting of source files with and without an on-disk cache, and the queue that
 * hands sources out to threads. A source is looked up by its content; a hit returns the stored
 * tree and fingerprints under the caller's file id, while a miss parses and writes an entry. The
 * tests observe this through the hit and miss counters, a parse count kept by a Python profile
 * with a replaced grammar function, and captured log lines. The queue is checked first step by
 * step on one thread, then with six threads at once.
 */
#include "core/pipeline/corpus.h"

#include "core/base/digest.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/detection/lsh.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LogLines;
using testing::read_bytes;

constexpr std::string_view kUnavailable =
    "fingerprint cache unavailable — falling back to full parse";

// The Python profile, counting how often a parse asks for the grammar (once per parse). The count
// starts at zero with each instance.
struct CountingPython : lang::LanguageProfile {
  // Starts as a copy of the registered Python profile and swaps only the grammar function, so
  // parsing gives the usual trees while being counted.
  CountingPython() : lang::LanguageProfile(*lang::language_support_by_name("python")) {
    grammar = &counting_grammar;
    parses = 0;
  }

  static const TSLanguage* counting_grammar() {
    ++parses;
    return lang::language_support_by_name("python")->grammar();
  }

  // The count is static because the grammar function takes no argument through which it could
  // reach an instance. Resetting it through one instance therefore resets it for all, and it can
  // change while the profile is passed as const.
  static inline int parses = 0;
};

const std::vector<std::string> kFiles = {
    "import os\n\ndef total(items):\n    s = 0\n    for i in items:\n        s += i.value * 2\n"
    "    return s\n",
    "def mean(xs):\n    if not xs:\n        return 0\n    return sum(xs) / len(xs)\n",
    // the same content as the first file: one entry serves both
    "import os\n\ndef total(items):\n    s = 0\n    for i in items:\n        s += i.value * 2\n"
    "    return s\n",
};

struct PassResult {
  CacheCounters counters;
  std::vector<CorpusFile> files;
};

// Runs the three sources through fingerprint_file_cached with their index as file id. The map of
// open caches is new in each call, so hits in a second pass must come from entries on disk. With
// cached false a null cache is passed, which turns lookup and counting off.
PassResult run_pass(const fs::path& root, const CountingPython& python, bool cached) {
  PassResult result;
  FingerprintCacheMap caches;
  for (std::uint32_t id = 0; id < kFiles.size(); ++id) {
    // The 5 here has to match the one given to fingerprint_file_cached: it is part of the cache
    // directory's path, so entries made with another value lie elsewhere.
    const FingerprintCache* cache =
        cached ? fingerprint_cache_for_language(caches, root, python.name, 5) : nullptr;
    auto file = fingerprint_file_cached(cache, python, kFiles[id], id, 5, result.counters);
    // GoogleTest's ASSERT macros need a function that returns void, so a failure is recorded here
    // and the if below keeps an empty result from being read.
    EXPECT_TRUE(file.has_value());
    if (file)
      result.files.push_back(std::move(*file));
  }
  return result;
}

TEST(CorpusTest, SecondPassHitsEveryFileAndParsesNothing) {
  FixtureTree tmp;
  const fs::path cache_root = tmp.root() / ".kovrix" / "cache";
  CountingPython python;
  // The uncached pass is the reference for the comparison at the end; it counts neither hits nor
  // misses and creates no cache directory.
  const PassResult uncached = run_pass(tmp.root(), python, false);
  EXPECT_EQ(uncached.counters, (CacheCounters{0, 0}));
  EXPECT_FALSE(fs::exists(cache_root));
  python.parses = 0;

  const PassResult first = run_pass(tmp.root(), python, true);
  // The third file repeats the first one's content and is already a hit.
  EXPECT_EQ(first.counters, (CacheCounters{1, 2}));
  EXPECT_EQ(python.parses, 2);
  // The file name is the hash of the content, not of the path, which is why sources 0 and 2 share
  // one entry and three sources cost two parses.
  const fs::path entry = cache_root / "fingerprints" / "python" / std::string(kToolVersion) / "5" /
                         (blake3_hex(kFiles[0]) + ".bin");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_bytes(entry).substr(0, 4), std::string("\x7E\xD1\xDE\xC0", 4));

  python.parses = 0;
  const PassResult second = run_pass(tmp.root(), python, true);
  EXPECT_EQ(second.counters, (CacheCounters{3, 0}));
  EXPECT_EQ(python.parses, 0);

  // Hits give exactly what a parse gives, with the file id of this pass.
  ASSERT_EQ(second.files.size(), uncached.files.size());
  for (std::size_t i = 0; i < second.files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(second.files[i].fingerprints.empty());
    EXPECT_EQ(second.files[i].fingerprints, uncached.files[i].fingerprints);
    // Files 0 and 2 read the same entry yet must carry ids 0 and 2, so the id has to come from the
    // call and not from the stored tree.
    EXPECT_EQ(second.files[i].root.file_id(), i);
    EXPECT_EQ(subtree_hash(second.files[i].root.root()),
              subtree_hash(uncached.files[i].root.root()));
  }
}

TEST(CorpusTest, UnusableCacheDirectoryFallsBackToParsingEveryFile) {
  FixtureTree tmp;
  // A regular file stands where a directory is needed, so creating anything below it fails. The
  // temporary stream closes at the end of the statement, which puts the file in place before the
  // pass.
  std::ofstream(tmp.root() / "not-a-dir") << "x";
  CountingPython python;
  LogLines log;
  const PassResult pass = run_pass(tmp.root() / "not-a-dir" / "cache", python, true);
  EXPECT_EQ(pass.counters, (CacheCounters{0, 0}));
  // Without a cache the repeated content is not recognised: three files cost three parses, and no
  // hit or miss is counted.
  EXPECT_EQ(python.parses, 3);
  EXPECT_EQ(pass.files.size(), 3u);
  // Not remembered: every file of the language tries (and warns) again.
  EXPECT_EQ(log.count(kUnavailable), 3u);
  EXPECT_EQ(log.count("WARN kovrix_core::pipeline::corpus: "), 3u);
  EXPECT_EQ(log.count("error=Not a directory (os error 20)"), 3u);
}

TEST(CorpusTest, CacheMapOpensEachLanguageOnce) {
  FixtureTree tmp;
  FingerprintCacheMap caches;
  const FingerprintCache* go = fingerprint_cache_for_language(caches, tmp.root(), "go", 30);
  const FingerprintCache* rust = fingerprint_cache_for_language(caches, tmp.root(), "rust", 30);
  ASSERT_NE(go, nullptr);
  ASSERT_NE(rust, nullptr);
  EXPECT_NE(go, rust);
  // The first pointer must still hold after rust has been added, so adding a language may not move
  // the caches already in the map.
  EXPECT_EQ(fingerprint_cache_for_language(caches, tmp.root(), "go", 30), go);
  EXPECT_EQ(caches.size(), 2u);
  EXPECT_EQ(go->dir(), tmp.root() / ".kovrix" / "cache" / "fingerprints" / "go" /
                           std::string(kToolVersion) / "30");
}

TEST(CorpusTest, ParseFailureCountsAMissAndStoresNothing) {
  FixtureTree tmp;
  FingerprintCacheMap caches;
  CountingPython python;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 30);
  ASSERT_NE(cache, nullptr);
  // 600 nested parentheses go beyond the depth limit of 500 that the error reports.
  const std::string deep = "x = " + std::string(600, '(') + "1" + std::string(600, ')') + "\n";
  CacheCounters counters;
  const auto result = fingerprint_file_cached(cache, python, deep, 0, 30, counters);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CoreError::Kind::AstTooDeep);
  EXPECT_EQ(result.error().limit, 500u);
  // The lookup comes before the parse, so a miss is counted although the parse then fails. Nothing
  // is written, so the same source would be parsed again next time.
  EXPECT_EQ(counters, (CacheCounters{0, 1}));
  EXPECT_FALSE(fs::exists(cache->entry_path(deep)));

  LogLines log;
  log_ast_too_deep("src/deep.py", result.error().language, result.error().limit);
  ASSERT_EQ(log.count("skipping file: AST nests too deep"), 1u);
  EXPECT_EQ(log.count("path=src/deep.py language=\"python\" limit=500"), 1u);
}

TEST(CorpusTest, ReadAndFingerprintSaysWhatBecameOfEachFile) {
  FixtureTree tmp;
  tmp.write("ok.py", kFiles[1]);
  tmp.write("deep.py", "x = " + std::string(600, '(') + "1" + std::string(600, ')') + "\n");
  // This line has 70006 characters, above the limit of 65536. The line in deep.py has 1205, so
  // that file gets past the line check and fails on depth instead.
  tmp.write("wide.py", "x = '" + std::string(70000, 'a') + "'\n");
  struct Case {
    std::string file;
    FileOutcome::Kind kind;
    CacheCounters counters;
    std::string_view warning; // what log_left_out says of it, empty for none
  };
  const Case cases[] = {
      {"ok.py", FileOutcome::Kind::Analysed, {0, 1}, ""},
      {"deep.py", FileOutcome::Kind::TooDeep, {0, 1}, "limit=500"},
      {"wide.py", FileOutcome::Kind::Skipped, {0, 0}, "a line longer than 65536 bytes"},
  };
  FingerprintCacheMap caches;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 5);
  ASSERT_NE(cache, nullptr);
  CountingPython python;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    python.parses = 0;
    const fs::path path = tmp.root() / c.file;
    auto outcome = read_and_fingerprint(path, false, cache, python, 7, 5);
    // A file that is left out is still a successful outcome with its own kind; an error is
    // returned when the file cannot be read, as for gone.py below.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, c.kind);
    // A file refused for its size or shape keeps none of its bytes.
    const bool skipped = c.kind == FileOutcome::Kind::Skipped;
    EXPECT_TRUE(outcome->bytes == (skipped ? std::string() : read_bytes(path)));
    EXPECT_EQ(outcome->counters, c.counters);
    // A file that nests too deep lies between the other two cases: it costs a parse, counts a miss
    // and keeps its bytes, but has no corpus.
    EXPECT_EQ(outcome->corpus.has_value(), c.kind == FileOutcome::Kind::Analysed);
    if (outcome->corpus) {
      EXPECT_EQ(outcome->corpus->root.file_id(), 7u);
      EXPECT_FALSE(outcome->corpus->fingerprints.empty());
    }
    // A file left out unparsed costs no parse and no cache lookup.
    EXPECT_EQ(python.parses, skipped ? 0 : 1);
    LogLines log;
    log_left_out(*outcome, path, "python");
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.count(c.warning), 1u);
    }
  }
  const auto missing = read_and_fingerprint(tmp.root() / "gone.py", false, cache, python, 8, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

TEST(CorpusTest, AnalysedFileComesSignedOnEveryRoute) {
  // Without a cache, on a miss and on a hit (a tree read back from the cache), and when what
  // the file's task left is finished afterwards, the fingerprints are the same and the
  // signatures that come with them are those a run would make of them.
  FixtureTree tmp;
  tmp.write("ok.py", kFiles[0] + kFiles[1]);
  FingerprintCacheMap caches;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 5);
  ASSERT_NE(cache, nullptr);
  const auto& python = *lang::language_support_by_name("python");
  struct Route {
    std::string_view name;
    const FingerprintCache* cache;
    CacheCounters counters;
    // Below the tree's nodes: the file is finished afterwards by `finish_outcome`.
    std::size_t finish_limit;
    // What the first call leaves undone: without a cache the fingerprints and then the signatures,
    // on a hit just the signatures, since the entry already carries the fingerprints.
    FileOutcome::Left left;
    // The fingerprints are made first by `finish_fingerprints`, the rest by `finish_outcome`.
    bool fingerprints_first = false;
  };
  // The order matters: the miss writes the entry that the later routes with a cache then hit.
  // Routes with a null cache leave it untouched.
  const Route routes[] = {
      {"no cache", nullptr, {0, 0}, kFinishEveryFile, FileOutcome::Left::Nothing},
      {"miss", cache, {0, 1}, kFinishEveryFile, FileOutcome::Left::Nothing},
      {"hit", cache, {1, 0}, kFinishEveryFile, FileOutcome::Left::Nothing},
      {"fingerprinted later", nullptr, {0, 0}, 3, FileOutcome::Left::Fingerprints},
      {"fingerprinted, then signed later",
       nullptr,
       {0, 0},
       3,
       FileOutcome::Left::Fingerprints,
       true},
      {"signed later", cache, {1, 0}, 3, FileOutcome::Left::Signatures},
      {"signed later, nothing to fingerprint first",
       cache,
       {1, 0},
       3,
       FileOutcome::Left::Signatures,
       true}};
  std::vector<Fingerprint> first_prints;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    auto outcome = read_and_fingerprint(tmp.root() / "ok.py", false, route.cache, python, 3, 5,
                                        route.finish_limit);
    ASSERT_TRUE(outcome.has_value() && outcome->corpus.has_value());
    EXPECT_EQ(outcome->counters, route.counters);
    EXPECT_EQ(outcome->left, route.left);
    if (route.left != FileOutcome::Left::Nothing) {
      EXPECT_EQ(outcome->corpus->signatures.fragment_count(), 0u);
      // Neither unfinished state has signatures yet, so the fingerprints tell them apart: empty
      // when they are still to be made, present when they came from the cache.
      EXPECT_EQ(outcome->corpus->fingerprints.empty(),
                route.left == FileOutcome::Left::Fingerprints);
      if (route.fingerprints_first) {
        // For a file without fingerprints this does the first half of the work; one that has them
        // from the cache is already at this stage. Both must stand at Signatures afterwards.
        finish_fingerprints(*outcome, python, 5);
        EXPECT_EQ(outcome->left, FileOutcome::Left::Signatures);
        EXPECT_FALSE(outcome->corpus->fingerprints.empty());
        EXPECT_EQ(outcome->corpus->signatures.fragment_count(), 0u);
      }
      finish_outcome(*outcome, python, 5);
      EXPECT_EQ(outcome->left, FileOutcome::Left::Nothing);
    }
    // The first route sets the reference, and the later ones are compared with it.
    if (first_prints.empty())
      first_prints = outcome->corpus->fingerprints;
    EXPECT_TRUE(outcome->corpus->fingerprints == first_prints);
    const CorpusFile& file = *outcome->corpus;
    const FileSignatures& signed_file = file.signatures;
    ASSERT_EQ(signed_file.fragment_count(), file.fingerprints.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < file.fingerprints.size(); ++i) {
      SCOPED_TRACE(i);
      const Fingerprint& fragment = file.fingerprints[i];
      const MinHashSignature expected = fingerprint_signature(fragment, file.root.root(), "python");
      // position[i] is either the row of a stored signature or kUnique. A fragment marked kUnique
      // has no row to compare, so its full signature must equal the one that unique_signature
      // derives from the fragment alone.
      if (signed_file.position[i] == FileSignatures::kUnique) {
        EXPECT_EQ(expected, unique_signature(fragment));
        continue;
      }
      ++kept;
      for (std::size_t j = 0; j < kMinHashSlots; ++j)
        ASSERT_EQ(signed_file.slot(signed_file.position[i], j), expected.slots[j]) << j;
    }
    // At least one stored signature must have been compared, or the slot loop above would have
    // proved nothing.
    EXPECT_GT(kept, 0u);
  }
}

TEST(CorpusTest, FileAtTheFullDepthLimitIsReadBackFromTheCache) {
  // n is the number of parentheses on each side: nested(2) gives x = ((1)).
  const auto nested = [](int n) {
    return "x = " + std::string(static_cast<std::size_t>(n), '(') + "1" +
           std::string(static_cast<std::size_t>(n), ')') + "\n";
  };
  CountingPython python;
  // The deepest nesting the parser still accepts puts a node exactly at the depth limit.
  int lo = 1, hi = 600;
  ASSERT_TRUE(python.parse(nested(lo), 0).has_value());
  ASSERT_FALSE(python.parse(nested(hi), 0).has_value());
  // The bisection keeps two facts: lo parses and hi does not. It stops when they are neighbours,
  // so lo is the deepest accepted nesting. The first step tries (1 + 600) / 2 = 300 and moves lo
  // or hi there. As hi - lo is at least 2 inside the loop, the middle lies strictly between them
  // and the range shrinks each time.
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    (python.parse(nested(mid), 0).has_value() ? lo : hi) = mid;
  }
  const std::string deepest = nested(lo);

  FixtureTree tmp;
  FingerprintCacheMap caches;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 30);
  ASSERT_NE(cache, nullptr);
  CacheCounters counters;
  LogLines log;
  ASSERT_TRUE(fingerprint_file_cached(cache, python, deepest, 0, 30, counters).has_value());
  // Clears the parses of the search and of the first call, so that a zero below shows the second
  // call read the entry. The counters are not cleared and end at one hit and one miss.
  python.parses = 0;
  const auto again = fingerprint_file_cached(cache, python, deepest, 1, 30, counters);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(counters, (CacheCounters{1, 1}));
  EXPECT_EQ(python.parses, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(CorpusTest, FailedCacheWriteWarnsAndKeepsTheResult) {
  FixtureTree tmp;
  FingerprintCacheMap caches;
  CountingPython python;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 5);
  ASSERT_NE(cache, nullptr);
  // The cache object stays in use while its directory is gone: the lookup finds nothing and counts
  // a miss, the parse succeeds, and the write then fails with a warning.
  fs::remove_all(cache->dir());
  CacheCounters counters;
  LogLines log;
  const auto result = fingerprint_file_cached(cache, python, kFiles[1], 3, 5, counters);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->fingerprints.empty());
  EXPECT_EQ(result->fingerprints.front().file_id, 3u);
  EXPECT_EQ(counters, (CacheCounters{0, 1}));
  EXPECT_EQ(
      log.count("fingerprint cache write failed error=No such file or directory (os error 2)"), 1u);
}

TEST(CorpusTest, DamagedEntryIsReparsedAndRepaired) {
  FixtureTree tmp;
  FingerprintCacheMap caches;
  CountingPython python;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 5);
  ASSERT_NE(cache, nullptr);
  // The five bytes begin like a proper entry and break off right after the magic, so the entry is
  // there but cannot be decoded.
  std::ofstream(cache->entry_path(kFiles[1]), std::ios::binary) << "\x7E\xD1\xDE\xC0\x05";
  CacheCounters counters;
  {
    LogLines log;
    ASSERT_TRUE(fingerprint_file_cached(cache, python, kFiles[1], 0, 5, counters).has_value());
    EXPECT_EQ(log.count("fingerprint cache entry unreadable — treating as miss"), 1u);
  }
  ASSERT_TRUE(fingerprint_file_cached(cache, python, kFiles[1], 0, 5, counters).has_value());
  EXPECT_EQ(counters, (CacheCounters{1, 1}));
  // One parse covers both calls: the first replaces the damaged entry and the second hits the new
  // one.
  EXPECT_EQ(python.parses, 1);
}

// An entry written by a build that kept literals' insides holds a sound tree that hashes
// differently: it is a silent miss, parsed again and replaced by the analysis tree, which then
// hits and fingerprints as a fresh parse does.
TEST(CorpusTest, EntryKeepingLiteralInsidesIsReparsedAndReplaced) {
  // The escape in the first string and the braces of the f-string give literals with nodes inside,
  // which a full parse keeps and the analysis tree leaves out.
  const std::string source = "def f(a):\n    return g(a, 'x\\n', f'{a}')\n";
  FixtureTree tmp;
  FingerprintCacheMap caches;
  CountingPython python;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 1);
  ASSERT_NE(cache, nullptr);
  const auto full = python.parse(source, 0);
  ASSERT_TRUE(full.has_value());
  ASSERT_FALSE(python.is_analysis_tree(full->root()));
  // write returns a value when it fails, so an empty result means the entry was stored.
  ASSERT_FALSE(cache->write(source, full->root(), {}).has_value());
  python.parses = 0;

  CacheCounters counters;
  LogLines log;
  const auto first = fingerprint_file_cached(cache, python, source, 0, 1, counters);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(counters, (CacheCounters{0, 1}));
  EXPECT_EQ(python.parses, 1);
  // An outdated entry is not a damaged one, so unlike the truncated entry above it gives no
  // warning.
  EXPECT_TRUE(log.lines().empty());
  // Reading the entry directly shows that the one on disk was replaced, not merely passed over.
  const auto rewritten = cache->read(source, 0);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_TRUE(python.is_analysis_tree(rewritten->root.root()));

  const auto second = fingerprint_file_cached(cache, python, source, 0, 1, counters);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(counters, (CacheCounters{1, 1}));
  EXPECT_EQ(python.parses, 1);
  EXPECT_EQ(second->fingerprints, first->fingerprints);
}

// An entry holding literals as leaves but not how many inner nodes each stands for (the form
// before literal leaves were sized) would make them weigh one node: it is a silent miss, parsed
// again and replaced by one that keeps the counts, which then hits with the sizes of a fresh
// parse.
TEST(CorpusTest, EntryWithoutInnerNodeCountsIsReparsedAndReplaced) {
  const std::string source = "def f(a):\n    return g(a, 'x\\n', f'{a}', \"\")\n";
  FixtureTree tmp;
  FingerprintCacheMap caches;
  CountingPython python;
  const FingerprintCache* cache = fingerprint_cache_for_language(caches, tmp.root(), "python", 1);
  ASSERT_NE(cache, nullptr);
  const auto fresh = python.parse_for_analysis(source, 0);
  ASSERT_TRUE(fresh.has_value());
  const auto fresh_fps = fingerprint_tree(fresh->root(), 1, "python");
  // Magic, the tree, and no records: nothing after them.
  std::string entry("\x7E\xD1\xDE\xC0", 4);
  // encode_tree appends, so the tree follows the four magic bytes. It does not carry the inner
  // node counts, as the size check below confirms.
  encode_tree(fresh->root(), entry);
  entry.append(8, '\0');
  std::ofstream(cache->entry_path(source), std::ios::binary | std::ios::trunc) << entry;
  const auto stale = cache->read(source, 0);
  // These checks pin down in what way the entry is stale: it decodes and its tree passes
  // is_analysis_tree, but its node count falls short of a fresh parse. The miss below can then be
  // put down to the absent counts.
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(python.is_analysis_tree(stale->root.root()));
  ASSERT_LT(subtree_node_count(stale->root.root()), subtree_node_count(fresh->root()));
  python.parses = 0;

  CacheCounters counters;
  LogLines log;
  const auto first = fingerprint_file_cached(cache, python, source, 0, 1, counters);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(counters, (CacheCounters{0, 1}));
  EXPECT_EQ(python.parses, 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(first->fingerprints, fresh_fps);

  const auto second = fingerprint_file_cached(cache, python, source, 0, 1, counters);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(counters, (CacheCounters{1, 1}));
  EXPECT_EQ(python.parses, 1);
  EXPECT_EQ(second->fingerprints, fresh_fps);
  // The counts have to survive both the write and the read, or a tree from the cache would weigh
  // less than a freshly parsed one.
  EXPECT_EQ(subtree_node_count(second->root.root()), subtree_node_count(fresh->root()));
}

} // namespace
} // namespace kovrix::core::pipeline

namespace kovrix::core::pipeline {
namespace {

// Sizes in start order, with what a run of claims (and releases between them) is handed.
struct StartQueueCase {
  const char* name;
  std::vector<std::uint64_t> sizes;
  // A step claims (-1) or releases the claim at that position.
  std::vector<int> steps;
  // Positions in sizes, in the order the claims return them. A release step is an index into this
  // list, not into sizes: after the claims 0 and 2, step 1 releases the source at position 2.
  std::vector<std::size_t> claimed;
};

// In the third case 90 goes out alone although it is above 80. Neither 60 nor 20 fits beside it,
// so the next claim gives 5. Once 90 is released, 60 is claimed, and 20 joins it because 60 + 20 =
// 80 just fits.
TEST(CorpusStartQueueTest, LargeSourcesOverTheBudgetWaitWhileOthersGoOn) {
  // Large from 10 bytes, a budget of 80.
  const std::vector<StartQueueCase> cases = {
      {"small sources go in start order", {9, 5, 1}, {-1, -1, -1}, {0, 1, 2}},
      {"a large source that does not fit is passed over",
       {90, 60, 20, 5, 1},
       {-1, -1, -1},
       {0, 3, 4}},
      {"a source passed over goes first once it fits, the largest first",
       {90, 60, 20, 5},
       {-1, -1, 0, -1, -1},
       {0, 3, 1, 2}},
      {"one large source alone is let through over the budget",
       {200, 150, 5},
       {-1, -1, 0, -1},
       {0, 2, 1}},
      {"large sources within the budget go side by side", {40, 30, 10, 5}, {-1, -1, -1}, {0, 1, 2}},
      {"a release of a small source frees nothing", {90, 60, 5, 1}, {-1, -1, 1, -1}, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case must not claim while the only sources left are large ones that do not fit: on a
    // single thread nobody else could release one and end the wait.
    CorpusStartQueue queue(c.sizes, 10, 80);
    std::vector<std::size_t> claimed;
    for (const int step : c.steps) {
      if (step < 0)
        claimed.push_back(queue.claim());
      else
        queue.release(claimed[static_cast<std::size_t>(step)]);
    }
    EXPECT_EQ(claimed, c.claimed);
  }
}

TEST(CorpusStartQueueTest, OnlyLargeSourcesAreLeftOnceEveryOtherIsHandedOut) {
  // Large from 10 bytes, a budget of 80: 60 and 20 wait while 90 is in work.
  CorpusStartQueue queue({90, 60, 20, 5, 1}, 10, 80);
  EXPECT_FALSE(queue.only_large_left());
  EXPECT_EQ(queue.claim(), 0u);
  EXPECT_EQ(queue.claim(), 3u);
  EXPECT_FALSE(queue.only_large_left());
  EXPECT_EQ(queue.claim(), 4u);
  EXPECT_TRUE(queue.only_large_left());
  // Both remaining sources wait for the 90, so this release has to come before the next claim.
  queue.release(0);
  EXPECT_EQ(queue.claim(), 1u);
  EXPECT_EQ(queue.claim(), 2u);
  // The answer stays true once the queue is empty: it says that no small source is left, not that
  // a large one still is.
  EXPECT_TRUE(queue.only_large_left());
}

TEST(CorpusStartQueueTest, ThreadsNeverParseLargeSourcesBeyondTheBudgetAndTakeEachOnce) {
  // Mostly large sources, so that threads often wait on one another.
  std::vector<std::uint64_t> sizes;
  // Gives 134 small sources of 5 bytes and 266 large ones of 10 to 79 bytes: k = 1 yields 10 + 37
  // = 47, and k = 2 yields 10 + 74 % 70 = 14. None exceeds the budget of 100 by itself.
  for (std::uint64_t k = 0; k < 400; ++k)
    sizes.push_back(k % 3 == 0 ? 5 : 10 + (k * 37) % 70);
  // The queue takes sizes in start order, here the largest first, and the positions it returns
  // refer to this sorted list.
  std::stable_sort(sizes.begin(), sizes.end(), std::greater<>());
  CorpusStartQueue queue(sizes, 10, 100);
  std::mutex mutex;
  std::uint64_t large_bytes = 0;
  std::size_t large_count = 0;
  bool over_budget = false;
  std::vector<int> taken(sizes.size(), 0);
  {
    std::vector<std::jthread> threads;
    std::atomic<std::ptrdiff_t> left{static_cast<std::ptrdiff_t>(sizes.size())};
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        // A thread draws a ticket before it claims. fetch_sub returns the old value, so 400 draws
        // see 400 down to 1 and later ones see zero or less. Thus no thread claims from a queue
        // that has nothing left.
        while (left.fetch_sub(1) > 0) {
          const std::size_t position = queue.claim();
          const bool large = sizes[position] >= 10;
          {
            const std::lock_guard lock(mutex);
            ++taken[position];
            if (large) {
              large_bytes += sizes[position];
              ++large_count;
              // A single large source may exceed the budget, hence the test for more than one. The
              // flag stays set once raised, so a brief excess is not lost.
              over_budget = over_budget || (large_count > 1 && large_bytes > 100);
            }
          }
          // Giving up the time slice while the source still counts as in work makes overlaps
          // between threads more likely.
          std::this_thread::yield();
          {
            // The test's own tally is lowered before the queue is told. In the other order another
            // thread could claim the freed bytes and add them while these still counted, and the
            // test would report an excess that never existed.
            const std::lock_guard lock(mutex);
            if (large) {
              large_bytes -= sizes[position];
              --large_count;
            }
          }
          queue.release(position);
        }
      });
  }
  EXPECT_FALSE(over_budget);
  // A source handed out twice or not at all has a count other than 1 and brings this number below
  // 400.
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), static_cast<std::ptrdiff_t>(sizes.size()));
}

} // namespace
} // namespace kovrix::core::pipeline
