#include "core/detection/storage/fpcache.h"

#include "core/base/digest.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/lang/language.h"
#include "tests/support/ast_builder.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::core {
namespace {

namespace stdfs = std::filesystem;
using lang::AstNode;
using lang::AstTree;
using testing::AstSketch;
using testing::FixtureTree;
using testing::LogLines;
using testing::read_bytes;

constexpr std::string_view kUnreadable = "fingerprint cache entry unreadable — treating as miss";

void write_bytes(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every node of these trees lies in file 2.
AstSketch cache_node(std::string_view kind, std::uint64_t start, std::uint64_t end,
                     std::vector<AstSketch> children = {}) {
  return testing::ast_node(kind, start, end, std::move(children), 2);
}

// A source that `sample_tree` is the tree of: entries are read back only for bytes their ranges
// fit.
constexpr std::string_view kSampleSource = "total(xs);\nreturn 123456";

AstTree sample_tree() {
  return testing::ast_tree(cache_node(
      "__file__", 0, 24,
      {cache_node("expression_statement", 0, 10,
                  {cache_node("call", 0, 9,
                              {cache_node("__ident__", 0, 5), cache_node("argument_list", 5, 9)})}),
       cache_node("return_statement", 11, 24, {cache_node("__literal__", 18, 24)})}));
}

// A chain whose deepest node lies `depth` levels below the root.
AstTree chain(std::uint64_t depth) {
  AstSketch leaf = cache_node("__ident__", 0, 1);
  for (std::uint64_t d = 0; d < depth; ++d)
    leaf = cache_node(d + 1 == depth ? "__file__" : "parenthesized_expression", 0, 1,
                      {std::move(leaf)});
  return testing::ast_tree(leaf);
}

void expect_same_tree(const AstNode& got, const AstNode& want, std::uint32_t file_id) {
  EXPECT_EQ(got.kind(), want.kind());
  EXPECT_EQ(got.start_byte(), want.start_byte());
  EXPECT_EQ(got.end_byte(), want.end_byte());
  EXPECT_EQ(got.file_id(), file_id);
  EXPECT_EQ(got.inner_node_count(), want.inner_node_count());
  ASSERT_EQ(got.children().size(), want.children().size());
  for (std::size_t i = 0; i < got.children().size(); ++i)
    expect_same_tree(got.children()[i], want.children()[i], file_id);
}

TEST(FingerprintCacheTest, EntryLivesAtTheVersionedPathAndStartsWithTheMagic) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 30);
  ASSERT_TRUE(cache.has_value());
  const stdfs::path dir = tmp.root() / ".kovrix" / "cache" / "fingerprints" / "python" /
                          std::string(kToolVersion) / "30";
  EXPECT_EQ(cache->dir(), dir);
  EXPECT_TRUE(stdfs::is_directory(dir));
  EXPECT_EQ(cache->entry_path(""),
            dir / "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262.bin");

  const AstTree tree = sample_tree();
  const auto fps = fingerprint_tree(tree.root(), 1, "python");
  ASSERT_FALSE(cache->write("x = f(y)", tree.root(), fps).has_value());
  const std::string bytes = read_bytes(cache->entry_path("x = f(y)"));
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x7E\xD1\xDE\xC0", 4));
  // magic + 7 nodes (24 bytes plus the kind each) + count + 56 per record + the list of inner
  // node counts (tag and an empty count)
  std::size_t expected = 4 + 8 + 56 * fps.size() + 8;
  for (std::string_view kind : {"__file__", "expression_statement", "call", "__ident__",
                                "argument_list", "return_statement", "__literal__"})
    expected += 24 + kind.size();
  EXPECT_EQ(bytes.size(), expected);
  // Only the entry is left behind: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator{}), 1);
}

TEST(FingerprintCacheTest, ReadStampsTheReadersFileId) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "rust", 1);
  ASSERT_TRUE(cache.has_value());
  const AstTree tree = sample_tree();
  const auto fps = fingerprint_tree(tree.root(), 1, "rust");
  ASSERT_FALSE(cache->write(kSampleSource, tree.root(), fps).has_value());

  LogLines log;
  const auto entry = cache->read(kSampleSource, 9);
  ASSERT_TRUE(entry.has_value());
  expect_same_tree(entry->root.root(), tree.root(), 9);
  ASSERT_EQ(entry->fingerprints.size(), fps.size());
  for (std::size_t i = 0; i < fps.size(); ++i) {
    Fingerprint want = fps[i];
    want.file_id = 9;
    EXPECT_EQ(entry->fingerprints[i], want);
  }
  // Kinds read back are the interned texts a fresh parse would carry.
  EXPECT_EQ(entry->root.root().children()[0].kind_id(), lang::intern_kind("expression_statement"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(FingerprintCacheTest, EntriesAreKeyedByRawBytes) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 30);
  ASSERT_TRUE(cache.has_value());
  // Both decode lossily to "a\uFFFDb"; they must still be two entries.
  const std::string first = "a\xff"
                            "b";
  const std::string second = "a\xfe"
                             "b";
  EXPECT_NE(cache->entry_path(first), cache->entry_path(second));
  EXPECT_EQ(cache->entry_path("valid text").filename(), blake3_hex("valid text") + ".bin");

  const AstTree tree_a =
      testing::ast_tree(cache_node("__file__", 0, 3, {cache_node("__ident__", 0, 3)}));
  const AstTree tree_b = testing::ast_tree(
      cache_node("__file__", 0, 3, {cache_node("__ident__", 0, 1), cache_node("__ident__", 2, 3)}));
  ASSERT_FALSE(cache->write(first, tree_a.root(), {}).has_value());
  ASSERT_FALSE(cache->write(second, tree_b.root(), {}).has_value());
  const auto a = cache->read(first, 0);
  const auto b = cache->read(second, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->root.root().children().size(), 1u);
  EXPECT_EQ(b->root.root().children().size(), 2u);
}

TEST(FingerprintCacheTest, OtherMinNodesOrLanguageIsAnotherDirectory) {
  FixtureTree tmp;
  auto thirty = FingerprintCache::open(tmp.root(), "go", 30);
  auto ten = FingerprintCache::open(tmp.root(), "go", 10);
  auto rust = FingerprintCache::open(tmp.root(), "rust", 30);
  ASSERT_TRUE(thirty && ten && rust);
  ASSERT_FALSE(thirty->write(kSampleSource, sample_tree().root(), {}).has_value());
  EXPECT_TRUE(thirty->read(kSampleSource, 0).has_value());
  EXPECT_FALSE(ten->read(kSampleSource, 0).has_value());
  EXPECT_FALSE(rust->read(kSampleSource, 0).has_value());
  EXPECT_EQ(ten->dir().filename(), "10");
}

TEST(FingerprintCacheTest, DamagedEntriesAreWarnedMisses) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 1);
  ASSERT_TRUE(cache.has_value());
  const AstTree tree = sample_tree();
  const auto fps = fingerprint_tree(tree.root(), 1, "python");
  ASSERT_FALSE(cache->write(kSampleSource, tree.root(), fps).has_value());
  const stdfs::path path = cache->entry_path(kSampleSource);
  const std::string good = read_bytes(path);

  {
    LogLines log;
    EXPECT_FALSE(cache->read("absent", 0).has_value());
    // Something that is not a regular file at the entry's name is a silent miss too.
    stdfs::create_directory(cache->entry_path("a directory"));
    ASSERT_EQ(::mkfifo(cache->entry_path("a fifo").c_str(), 0600), 0);
    EXPECT_FALSE(cache->read("a directory", 0).has_value());
    EXPECT_FALSE(cache->read("a fifo", 0).has_value());
    EXPECT_TRUE(log.lines().empty()) << "an absent entry is a silent miss";
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"three bytes", good.substr(0, 3), "failed to fill whole buffer"},
      {"other magic", "\x7F" + good.substr(1), "fingerprint cache magic mismatch"},
  };
  // The list of inner node counts (tag and an empty count) closes the entry.
  const std::size_t records_end = good.size() - 8;
  // Cut anywhere after the magic, including inside the record list.
  for (std::size_t len = 4; len < records_end; len += (len < 200 ? 1 : 37))
    cases.push_back({"truncated at " + std::to_string(len), good.substr(0, len),
                     "failed to fill whole buffer"});
  // Cut inside the list's count, or inside a listed pair.
  for (const std::size_t len : {records_end + 5, records_end + 7})
    cases.push_back({"truncated at " + std::to_string(len), good.substr(0, len),
                     "failed to fill whole buffer"});
  const auto with_counts = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> counts) {
    std::string out = good.substr(0, records_end + 4);
    const auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(counts.size()));
    for (const auto& [at, inner] : counts) {
      put(at);
      put(inner);
    }
    return out;
  };
  // In pre-order the sample's leaves are nodes 3, 4 and 6 of 7.
  cases.push_back({"listed pair missing", with_counts({{3, 1}}).substr(0, records_end + 12),
                   "failed to fill whole buffer"});
  cases.push_back({"inner counts out of order", with_counts({{6, 1}, {3, 1}}),
                   "cached inner node counts are out of order at node 3"});
  cases.push_back({"one node listed twice", with_counts({{3, 1}, {3, 2}}),
                   "cached inner node counts are out of order at node 3"});
  cases.push_back({"inner count on a node with children", with_counts({{2, 4}}),
                   "cached inner node count names node 2, which has children"});
  cases.push_back({"inner count past the tree", with_counts({{7, 1}}),
                   "cached inner node count names node 7 past the tree's end"});
  std::string bad_kind = good;
  bad_kind[8] = '\xff'; // first byte of the root's kind text
  cases.push_back({"kind not UTF-8", bad_kind, "not valid UTF-8 at byte 0"});
  // The records close the entry: hash, then start, end and node count as u64 each.
  ASSERT_FALSE(fps.empty());
  std::string wide_start = good;
  const std::size_t first_record = records_end - fps.size() * (32 + 3 * 8);
  wide_start[first_record + 32 + 4] = '\x01'; // start += 2^32
  cases.push_back({"fingerprint offset past 32 bits", wide_start,
                   "cached fingerprint " + std::to_string(fps[0].start_byte + (1ull << 32)) + ".." +
                       std::to_string(fps[0].end_byte) + " lies past the 32-bit offset range"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    LogLines log;
    EXPECT_FALSE(cache->read(kSampleSource, 0).has_value());
    ASSERT_EQ(log.count(kUnreadable), 1u);
    EXPECT_NE(log.lines()[0].find("WARN kovrix_core::fpcache: "), std::string::npos);
    EXPECT_NE(log.lines()[0].find("path=" + path.string()), std::string::npos);
    EXPECT_NE(log.lines()[0].find(c.error), std::string::npos) << log.lines()[0];
  }

  // Bytes after the last record are ignored.
  write_bytes(path, good + "trailing");
  EXPECT_TRUE(cache->read(kSampleSource, 0).has_value());
  // An entry that ends at its records, or whose bytes after them are not the list, is read
  // without inner node counts; the corpus does not take such an entry for an analysis tree.
  for (const std::string& without : {good.substr(0, records_end), good.substr(0, records_end + 3),
                                     good.substr(0, records_end) + "trailing"}) {
    write_bytes(path, without);
    LogLines log;
    const auto entry = cache->read(kSampleSource, 0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->counts_inner_nodes);
    EXPECT_TRUE(log.lines().empty());
  }
  write_bytes(path, with_counts({{3, 2}, {6, 5}}));
  const auto counted = cache->read(kSampleSource, 0);
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(counted->counts_inner_nodes);
  EXPECT_EQ(subtree_node_count(counted->root.root()), 7u + 2u + 5u);
  EXPECT_EQ(counted->root.root().children()[1].children()[0].inner_node_count(), 5u);
  // Rewriting repairs a damaged entry.
  write_bytes(path, "junk");
  ASSERT_FALSE(cache->write(kSampleSource, tree.root(), fps).has_value());
  EXPECT_TRUE(cache->read(kSampleSource, 0).has_value());
}

// The encoding is the one entries have always had (a node is kind length, kind, start, end as
// u64 and child count, little-endian, in pre-order), and offsets up to the 32-bit limit the
// tree keeps read back exactly; a larger one cannot be a parse's and is refused.
TEST(FingerprintCacheTest, OffsetsRoundTripThroughTheEncoding) {
  constexpr std::uint64_t kTop = 0xFFFFFFFF;
  const AstSketch sketch =
      cache_node("__file__", 0, kTop,
                 {cache_node("call", 0x80000000, kTop, {cache_node("__ident__", kTop, kTop)}),
                  cache_node("x", 1, 2)});
  const AstTree tree = testing::ast_tree(sketch);
  std::string encoded;
  encode_tree(tree.root(), encoded);
  const auto node = [](std::string_view kind, std::uint64_t start, std::uint64_t end,
                       std::uint32_t children) {
    std::string out;
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>(kind.size() >> (8 * i)));
    out.append(kind);
    for (const std::uint64_t v : {start, end})
      for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>(children >> (8 * i)));
    return out;
  };
  EXPECT_EQ(encoded, node("__file__", 0, kTop, 2) + node("call", 0x80000000, kTop, 1) +
                         node("__ident__", kTop, kTop, 0) + node("x", 1, 2, 0));

  EntryCursor cursor(encoded);
  const auto decoded = decode_tree(cursor, 5, 0);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(cursor.remaining(), 0u);
  EXPECT_EQ(decoded->file_id(), 5u);
  EXPECT_TRUE(testing::ast_sketch(decoded->root()) == sketch);
  std::string again;
  encode_tree(decoded->root(), again);
  EXPECT_EQ(again, encoded);

  for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, kTop + 1},
                                   std::pair<std::uint64_t, std::uint64_t>{kTop + 1, kTop + 1}}) {
    const std::string past = node("__file__", 0, kTop, 1) + node("call", start, end, 0);
    EntryCursor past_cursor(past);
    const auto refused = decode_tree(past_cursor, 0, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cached node " + std::to_string(start) + ".." + std::to_string(end) +
                                   " lies past the 32-bit offset range");
  }
}

TEST(FingerprintCacheTest, CorruptCountsFailWithoutHugeAllocations) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge_children;
  huge_children.append("\x08\0\0\0__file__", 12);
  huge_children.append(16, '\0');
  huge_children.append("\xff\xff\xff\xff", 4);
  std::string huge_kind("\xff\xff\xff\xff", 4);
  std::string huge_records;
  huge_records.append("\x08\0\0\0__file__", 12);
  huge_records.append(16 + 4, '\0');
  huge_records.append(8, '\xff');
  const Case cases[] = {{"child count", huge_children}, {"kind length", huge_kind}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryCursor cursor(c.bytes);
    const auto root = decode_tree(cursor, 0, 0);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), "failed to fill whole buffer");
  }

  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "go", 1);
  ASSERT_TRUE(cache.has_value());
  // A root node followed by a record count of 2^64 - 1 and no records.
  write_bytes(cache->entry_path("x"), std::string("\x7E\xD1\xDE\xC0", 4) + huge_records);
  LogLines log;
  EXPECT_FALSE(cache->read("x", 0).has_value());
  EXPECT_EQ(log.count("failed to fill whole buffer"), 1u);
}

TEST(FingerprintCacheTest, TreesAtTheFullDepthLimitReadBack) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 1);
  ASSERT_TRUE(cache.has_value());
  struct Case {
    std::uint64_t depth;
    bool readable;
  };
  // The tree builder keeps nodes down to 500 levels below the root; the reader must too.
  for (const Case c : {Case{499, true}, Case{500, true}, Case{501, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string source = "depth " + std::to_string(c.depth);
    const AstTree tree = chain(c.depth);
    ASSERT_FALSE(cache->write(source, tree.root(), {}).has_value());
    LogLines log;
    const auto entry = cache->read(source, 0);
    EXPECT_EQ(entry.has_value(), c.readable);
    EXPECT_EQ(log.count("cached AST nests deeper than the depth limit"), c.readable ? 0u : 1u);
  }
}

TEST(FingerprintCacheTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  FixtureTree tmp;
  write_bytes(tmp.root() / "file", "x");
  const auto under_file = FingerprintCache::open(tmp.root() / "file", "go", 30);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, CoreError::Kind::Io);
  EXPECT_NE(under_file.error().source.find("os error"), std::string::npos);

  // A file where the last directory should be.
  const stdfs::path version_dir =
      tmp.root() / "c" / ".kovrix" / "cache" / "fingerprints" / "go" / std::string(kToolVersion);
  stdfs::create_directories(version_dir);
  write_bytes(version_dir / "30", "x");
  EXPECT_FALSE(FingerprintCache::open(tmp.root() / "c", "go", 30).has_value());
}

TEST(FingerprintCacheTest, OpenRefusesALinkedStateDirectory) {
  FixtureTree tmp;
  FixtureTree outside;
  tmp.symlink(outside.root().string(), ".kovrix");
  const auto cache = FingerprintCache::open(tmp.root(), "go", 30);
  ASSERT_FALSE(cache.has_value());
  EXPECT_NE(cache.error().source.find("is a symbolic link"), std::string::npos)
      << cache.error().source;
  EXPECT_TRUE(stdfs::is_empty(outside.root()));
}

// A live session opens the cache on every save: the directory is swept of killed runs'
// temporary files once per process, not each time.
TEST(FingerprintCacheTest, OnlyTheFirstOpenSweepsDeadRunsTemporaryFiles) {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child);

  FixtureTree tmp;
  const auto made = FingerprintCache::open(tmp.root(), "go", 30);
  ASSERT_TRUE(made.has_value());
  const stdfs::path left = made->dir() / ("entry.bin.tmp-" + dead + "-0");
  write_bytes(left, "x");
  // Another tree's cache is a directory of its own, swept on its first open.
  FixtureTree other;
  stdfs::create_directories(other.root() / made->dir().lexically_relative(tmp.root()));
  const stdfs::path other_left =
      other.root() / made->dir().lexically_relative(tmp.root()) / left.filename();
  write_bytes(other_left, "x");
  ASSERT_TRUE(FingerprintCache::open(other.root(), "go", 30).has_value());
  EXPECT_FALSE(stdfs::exists(other_left));

  // The first open of `tmp` made the directory and found it empty; this one leaves the file.
  ASSERT_TRUE(FingerprintCache::open(tmp.root(), "go", 30).has_value());
  EXPECT_TRUE(stdfs::exists(left));
}

TEST(FingerprintCacheTest, WriteReportsTheOsError) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "go", 30);
  ASSERT_TRUE(cache.has_value());
  stdfs::remove_all(cache->dir());
  const auto err = cache->write("x", sample_tree().root(), {});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->source.find("No such file or directory"), std::string::npos) << err->source;
}

TEST(FingerprintCacheTest, HostileEntriesAreMissesWithoutBeingRead) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 1);
  ASSERT_TRUE(cache.has_value());
  const AstTree tree = sample_tree();
  const auto fps = fingerprint_tree(tree.root(), 1, "python");
  // A valid entry kept elsewhere, for the link that points at it.
  ASSERT_FALSE(cache->write("elsewhere", tree.root(), fps).has_value());
  const stdfs::path valid = tmp.root() / "valid.bin";
  stdfs::rename(cache->entry_path("elsewhere"), valid);

  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    bool warned;
  };
  const Case cases[] = {
      {"sparse 64 GiB",
       [](const stdfs::path& p) { write_bytes(p, ""), stdfs::resize_file(p, 64ULL << 30); }, true},
      {"just above the bound",
       [](const stdfs::path& p) {
         write_bytes(p, "");
         stdfs::resize_file(p, max_entry_bytes(std::string_view("src").size()) + 1);
       },
       true},
      {"link to a valid entry", [&](const stdfs::path& p) { stdfs::create_symlink(valid, p); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = cache->entry_path("src");
    stdfs::remove(path);
    c.plant(path);
    LogLines log;
    EXPECT_FALSE(cache->read("src", 0).has_value());
    EXPECT_EQ(log.count(kUnreadable), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(log.count("larger than " + std::to_string(max_entry_bytes(3)) + " bytes"), 1u);
    }
  }
}

TEST(FingerprintCacheTest, WriterStaysWithinTheEntryBound) {
  // Dense sources (one short token after another, deep nesting) parsed for real: each entry the
  // writer would store fits the bound the reader applies.
  struct Case {
    const char* file;
    std::string source;
  };
  std::string js = "x=[";
  std::string py = "x=[";
  for (int i = 0; i < 20000; ++i) {
    js += "0,";
    py += "a,";
  }
  js += "];";
  py += "]\n";
  const Case cases[] = {
      {"a.js", js},
      {"a.py", py},
      {"b.py", std::string(400, '(') + "a" + std::string(400, ')') + "\n"},
      {"a.rs", "fn f(){" + std::string(150, '{') + std::string(150, '}') + "}"},
      {"a.go", "package p\nvar x = []int{" + std::string(20000, '1') + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* language = lang::language_support_for_path(c.file);
    ASSERT_NE(language, nullptr);
    auto root = language->parse(c.source, 0);
    ASSERT_TRUE(root.has_value());
    const auto fps = fingerprint_tree(root->root(), 1, language->name);
    std::string encoded;
    encode_tree(root->root(), encoded);
    const std::uint64_t size = 4 + encoded.size() + 8 + 56 * fps.size();
    EXPECT_LE(size, max_entry_bytes(c.source.size()));
  }

  // A tree larger than any source of that size could give is not stored at all.
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 1);
  ASSERT_TRUE(cache.has_value());
  std::vector<AstSketch> many(60000, cache_node("__ident__", 0, 1));
  const AstTree huge = testing::ast_tree(cache_node("__file__", 0, 1, std::move(many)));
  EXPECT_FALSE(cache->write("x", huge.root(), {}).has_value());
  EXPECT_FALSE(stdfs::exists(cache->entry_path("x")));
}

// A crafted entry (committed with a repository, say) whose tree cannot be a parse of the bytes
// it is stored for is a miss, so the file is parsed again and the entry rewritten.
TEST(FingerprintCacheTest, EntriesThatDoNotFitTheirSourceAreWarnedMisses) {
  FixtureTree tmp;
  auto cache = FingerprintCache::open(tmp.root(), "python", 1);
  ASSERT_TRUE(cache.has_value());
  const std::string source = "abcdef"; // 6 bytes
  struct Case {
    const char* name;
    AstSketch tree;
    const char* error; // empty: read back
  };
  const Case cases[] = {
      {"fits exactly",
       cache_node("__file__", 0, 6, {cache_node("__ident__", 0, 2), cache_node("__ident__", 2, 6)}),
       ""},
      {"zero-width nodes at the ends",
       cache_node("__file__", 0, 6, {cache_node("__ident__", 0, 0), cache_node("__ident__", 6, 6)}),
       ""},
      {"root past the end", cache_node("__file__", 0, 7), "lies outside the source's 6 bytes"},
      {"root inverted", cache_node("__file__", 4, 2), "lies outside the source's 6 bytes"},
      {"child past its parent", cache_node("__file__", 0, 4, {cache_node("__ident__", 2, 5)}),
       "lies outside its parent 0..4"},
      {"child before its parent", cache_node("__file__", 2, 6, {cache_node("__ident__", 1, 3)}),
       "lies outside its parent 2..6"},
      {"child inverted", cache_node("__file__", 0, 6, {cache_node("__ident__", 4, 3)}),
       "lies outside its parent 0..6"},
      {"grandchild far past the end",
       cache_node("__file__", 0, 6,
                  {cache_node("call", 0, 6, {cache_node("__ident__", 0, 1u << 30)})}),
       "lies outside its parent 0..6"},
      {"siblings out of order",
       cache_node("__file__", 0, 6, {cache_node("__ident__", 3, 5), cache_node("__ident__", 0, 2)}),
       "overlaps or precedes its sibling 3..5"},
      {"siblings overlapping",
       cache_node("__file__", 0, 6, {cache_node("__ident__", 0, 3), cache_node("__ident__", 2, 5)}),
       "overlaps or precedes its sibling 0..3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(cache->write(source, testing::ast_tree(c.tree).root(), {}).has_value());
    LogLines log;
    const auto entry = cache->read(source, 0);
    EXPECT_EQ(entry.has_value(), std::string_view(c.error).empty());
    if (!entry) {
      ASSERT_EQ(log.count(kUnreadable), 1u);
      EXPECT_NE(log.lines()[0].find(c.error), std::string::npos) << log.lines()[0];
    }
  }
}

// Every tree the parsers give, error recovery included, passes the reader's checks: an entry
// the writer stores is always a hit for its own source.
TEST(FingerprintCacheTest, RealParsesReadBack) {
  std::vector<std::pair<stdfs::path, std::string>> sources;
  for (const auto& dir : stdfs::directory_iterator(stdfs::path(KOVRIX_FIXTURES_DIR) / "lang"))
    for (const auto& file : stdfs::directory_iterator(dir.path()))
      sources.emplace_back(file.path().filename(), read_bytes(file.path()));
  sources.emplace_back("broken.py", "def f(:\n  x = (1,\n    y = [\n");
  sources.emplace_back("broken.js", "function f( { return [1, 2");
  sources.emplace_back("broken.rs", "fn f() { let x = ; }} struct {");
  sources.emplace_back("broken.go", "package p\nfunc f( {\n\tx := \n");
  sources.emplace_back("leading.py", "\n\n   # comment\n  \nx = 1\n\n\n");
  FixtureTree tmp;
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name.string());
    const auto* language = lang::language_support_for_path(name);
    ASSERT_NE(language, nullptr);
    // Both forms of the tree; the analysis tree's literal leaves keep their inner node counts.
    for (const bool analysis : {false, true}) {
      auto root = analysis ? language->parse_for_analysis(source, 0) : language->parse(source, 0);
      ASSERT_TRUE(root.has_value());
      auto cache = FingerprintCache::open(tmp.root(), language->name, 1);
      ASSERT_TRUE(cache.has_value());
      ASSERT_FALSE(
          cache->write(source, root->root(), fingerprint_tree(root->root(), 1, language->name)));
      LogLines log;
      const auto entry = cache->read(source, 0);
      ASSERT_TRUE(entry.has_value());
      EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
      EXPECT_TRUE(entry->counts_inner_nodes);
      expect_same_tree(entry->root.root(), root->root(), 0);
      EXPECT_EQ(subtree_node_count(entry->root.root()), subtree_node_count(root->root()));
    }
  }
}

} // namespace
} // namespace kovrix::core
