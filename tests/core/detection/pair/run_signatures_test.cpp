// A run's signature table: what it holds, what it reads back, and that it pairs and clusters as
// the plain list of signatures does.
#include "core/detection/pair/run_signatures.h"

#include "core/detection/cluster.h"
#include "core/detection/file_signatures.h"
#include "core/detection/pair.h"
#include "core/lang/language.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::pairing {
namespace {

// Two Python functions whose bodies share most of their fragments.
constexpr std::string_view kTwoListFunctions = "def f(a, b):\n    c = [g(x, a) for x in range(b)]\n"
                                               "    return c + [g(y, b) for y in range(a)]\n\n"
                                               "def h(a, b):\n    c = [g(x, a) for x in range(b)]\n"
                                               "    return c\n";

TEST(RunSignaturesTest, HoldsOnlyTheSignaturesThatAreNotUniqueAndPairsAsThePlainList) {
  // A parsed file twice (equal signatures that are held), its fragments in two files without a
  // tree (equal unique signatures) and once in a file without a language.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::string source(kTwoListFunctions);
  const auto tree = python->parse(source, 1);
  ASSERT_TRUE(tree);
  const auto prints = fingerprint_tree(tree->root(), 1, "python");
  const std::vector<Fingerprint> fragments = testing::copies_in_files(prints, {1U, 2U, 3U, 4U, 5U});
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, source, *tree);
  testing::install_file(files, 2, lang::LanguageId::Python, source, *tree);
  testing::analyse_file(files, 3, lang::LanguageId::Python);
  testing::analyse_file(files, 4, lang::LanguageId::Python);
  files.add("e");
  files.install(5, {.bytes = source, .root = *tree, .fingerprints = {}});
  ASSERT_TRUE(!files.tree(3) && files.tree(5) && !files.language(5));

  const auto plain = fingerprint_signatures(fragments, files);
  const RunSignatures run = compact_fingerprint_signatures(fragments, files);
  ASSERT_EQ(run.size(), fragments.size());
  // One memo over the whole sweep: its first fragment changes from run to run of pairs.
  FirstSignatureMemo memo;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.at(i), plain[i]);
    EXPECT_EQ(run.is_unique(i), plain[i] == unique_signature(fragments[i]));
    EXPECT_EQ(is_unique_signature(plain[i], fragments[i]), run.is_unique(i));
    for (std::size_t j = 0; j < fragments.size(); j += 7) {
      EXPECT_EQ(run.jaccard(i, j), signature_jaccard(plain[i], plain[j]));
      EXPECT_EQ(run.jaccard(i, j, memo), signature_jaccard(plain[i], plain[j]));
    }
  }
  // The tree-less files hold nothing, the others something.
  EXPECT_LE(run.kept_count(), 3 * prints.size());
  EXPECT_GT(run.kept_count(), 0U);

  const auto classes = language_star_classes(fragments, files);
  for (const std::size_t per_pass : {kLshBandEntriesPerPass, std::size_t{7}}) {
    for (const auto& star_classes : {std::vector<std::uint32_t>{}, classes}) {
      SCOPED_TRACE(per_pass);
      const auto banded = lsh_band_pairs_of_run(run, star_classes, per_pass);
      ASSERT_EQ(banded, lsh_band_pairs(plain, star_classes, per_pass));
      EXPECT_EQ(collect_candidate_pairs(fragments, run, banded, {}, star_classes),
                collect_candidate_pairs(fragments, plain, banded, {}, star_classes));
    }
  }
  // The tree-less copies of a held fragment pair through their equal unique signatures.
  const auto banded = lsh_band_pairs_of_run(run, classes);
  std::size_t held = 0;
  while (held < prints.size() && run.is_unique(held))
    ++held;
  ASSERT_LT(held, prints.size());
  const FragmentPair copies{2 * prints.size() + held, 3 * prints.size() + held};
  bool found = false;
  for (std::size_t i = 0; i < banded.size(); ++i)
    found = found || banded[i] == copies;
  EXPECT_TRUE(found);

  const auto components =
      filter_and_close_pairs(collect_candidate_pairs(fragments, run, banded, {}));
  ASSERT_FALSE(components.empty());
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter from_run(components, fragments, run, no_embeddings, &files);
  RankedClusterIter from_plain(components, fragments, plain, no_embeddings, &files);
  for (;;) {
    auto x = from_run.next();
    auto y = from_plain.next();
    ASSERT_EQ(x.has_value(), y.has_value());
    if (!x)
      break;
    EXPECT_EQ(*x, *y);
  }
}

TEST(RunSignaturesTest, ReadsStoredSignaturesOnlyForTheFragmentsTheyWereMadeOf) {
  // A file installed with the signatures of its fingerprints is read, not signed again; a run of
  // other fragments of it (another order or another minimum size), a file installed without
  // signatures, or a wider code than stored is signed for the run. Every way gives the same
  // signatures.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::string source(kTwoListFunctions);
  const auto tree = python->parse(source, 0);
  ASSERT_TRUE(tree);
  const auto prints = fingerprint_tree(tree->root(), 1, "python");
  std::vector<Fingerprint> reversed(prints.rbegin(), prints.rend());
  const auto larger = fingerprint_tree(tree->root(), 5, "python");
  ASSERT_NE(larger.size(), prints.size());
  struct Case {
    std::string_view name;
    bool stored;
    std::vector<Fingerprint> run;
    std::size_t min_code_width;
    std::size_t signed_files;
  };
  const Case cases[] = {
      {"stored, same fragments", true, prints, 1, 0},
      {"stored, same count in another order", true, reversed, 1, 1},
      {"stored, other fragments", true, larger, 1, 1},
      {"stored, wider codes asked for", true, prints, 8, 1},
      {"none stored", false, prints, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable files;
    files.add("a.py");
    files.analyse(0, lang::LanguageId::Python);
    files.install(0, {.bytes = source, .root = *tree, .fingerprints = prints},
                  c.stored ? sign_file_fragments(tree->root(), "python", prints)
                           : FileSignatures{});
    const RunSignatures run = compact_fingerprint_signatures(c.run, files, c.min_code_width);
    EXPECT_EQ(run.signed_file_count(), c.signed_files);
    const auto plain = fingerprint_signatures(c.run, files);
    ASSERT_EQ(run.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(run.at(i), plain[i]) << i;
      ASSERT_EQ(run.is_unique(i), is_unique_signature(plain[i], c.run[i])) << i;
    }
    EXPECT_EQ(lsh_band_pairs_of_run(run), lsh_band_pairs(plain));
  }
}

TEST(RunSignaturesTest, EveryCodeWidthReadsBackExactly) {
  // Hundreds of functions built from different statement shapes, coded in each width.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::array<std::string_view, 8> shapes = {
      "    a = b + c\n",  "    if a:\n        b()\n",           "    return [x for x in a]\n",
      "    a[b] = c.d\n", "    while a < b:\n        a += 1\n", "    f(a, b, *c)\n",
      "    a = {b: c}\n", "    with a as b:\n        pass\n"};
  std::string source;
  std::mt19937 random(7);
  for (int k = 0; k < 400; ++k) {
    source += "def f" + std::to_string(k) + "(a, b, c):\n";
    for (int line = 0; line < 6; ++line)
      source += shapes[random() % shapes.size()];
  }
  const auto tree = python->parse(source, 0);
  ASSERT_TRUE(tree);
  const auto fragments = fingerprint_tree(tree->root(), 8, "python");
  FileTable files;
  testing::install_file(files, 0, lang::LanguageId::Python, source, *tree);
  const auto plain = fingerprint_signatures(fragments, files);
  const auto banded = lsh_band_pairs(plain);
  ASSERT_FALSE(banded.empty());
  for (const std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(width);
    const RunSignatures run = compact_fingerprint_signatures(fragments, files, width);
    ASSERT_EQ(run.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(run.at(i), plain[i]) << i;
      const std::size_t j = (i * 7919) % plain.size();
      ASSERT_EQ(run.jaccard(i, j), signature_jaccard(plain[i], plain[j])) << i << " " << j;
    }
    EXPECT_EQ(lsh_band_pairs_of_run(run), banded);
  }
}

} // namespace
} // namespace kovrix::core::pairing
