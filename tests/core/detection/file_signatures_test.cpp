#include "core/detection/file_signatures.h"

#include "core/base/parallel.h"
#include "core/lang/language.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kovrix::core {
namespace {

// A file with many thousands of fragments: functions alike in shape and differing in their
// constants, so that many signatures are kept and many are unique, and imports here and there.
std::string many_functions(std::string_view language, int count) {
  std::string source;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string m = std::to_string(i % 7 + 2);
    if (language == "python") {
      source += "def f" + n + "(a, b):\n";
      source += "    total = a * " + n + " + b\n";
      source += "    for k in range(b):\n";
      source += "        total += k if k % " + m + " else -k\n";
      if (i % 3 == 0)
        source += "    import os\n";
      source += "    return [total, a, b]\n\n";
    } else {
      if (i % 50 == 0)
        source += "import { g" + n + " } from './g" + n + "';\n";
      source += "function f" + n + "(a, b) {\n";
      source += "  let total = a * " + n + " + b;\n";
      source += "  for (let k = 0; k < b; k++) {\n";
      source += "    total += k % " + m + " ? k : -k;\n";
      source += "  }\n";
      source += "  return [total, a, b];\n}\n";
    }
  }
  return source;
}

void expect_same(const FileSignatures& a, const FileSignatures& b) {
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.value_start, b.value_start);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.codes, b.codes);
}

TEST(FileSignaturesTest, LargeFileSignsAlikeOnOneThreadAndOnMany) {
  // Large enough for many signing batches; every fragment's signature is checked against
  // signing it alone, and the coding must not depend on how many threads made it.
  std::size_t unique = 0; // JavaScript's sibling windows sign uniquely
  for (const std::string_view language : {"javascript", "python"}) {
    SCOPED_TRACE(language);
    const std::string source = many_functions(language, 700);
    auto tree = lang::language_support_by_name(language)->parse(source, 4);
    ASSERT_TRUE(tree.has_value());
    const lang::AstNode root = tree->root();
    const auto prints = fingerprint_tree(root, 5, language);
    ASSERT_GT(prints.size(), 20000u);

    const FileSignatures spread = sign_file_fragments(root, language, prints);
    // Inside a parallel loop the nested loops run inline: the same call on one thread.
    std::array<FileSignatures, 2> inline_runs;
    parallel::for_each_index(
        inline_runs.size(),
        [&](std::size_t i) { inline_runs[i] = sign_file_fragments(root, language, prints); }, 1, 2);
    for (const auto& run : inline_runs)
      expect_same(run, spread);

    std::size_t kept = 0;
    for (std::size_t i = 0; i < prints.size(); ++i) {
      const MinHashSignature expected = fingerprint_signature(prints[i], root, language);
      if (spread.position[i] == FileSignatures::kUnique) {
        ASSERT_EQ(expected, unique_signature(prints[i])) << i;
        continue;
      }
      ++kept;
      for (std::size_t j = 0; j < kMinHashSlots; ++j)
        ASSERT_EQ(spread.slot(spread.position[i], j), expected.slots[j]) << i << " " << j;
    }
    EXPECT_GT(kept, 1000u);
    unique += prints.size() - kept;
  }
  EXPECT_GT(unique, 1000u);
}

TEST(FileSignaturesTest, PackedCodesTakeTheBitsOfEachSlotsValues) {
  // Thousands of kept signatures: slots of more than 256 values need codes wider than a byte,
  // others fewer bits; each slot's codes must read back as what two-byte codes give.
  std::mt19937 random(11);
  // Random nested expressions: thousands of distinct shingles, so small fragments' minima vary.
  const std::function<std::string(int)> expression = [&](int depth) -> std::string {
    if (depth == 0)
      return random() % 2 == 0 ? "a" : "1";
    const std::string x = expression(depth - 1);
    const std::string y = expression(depth - 1);
    switch (random() % 8) {
    case 0:
      return "(" + x + " + " + y + ")";
    case 1:
      return "f(" + x + ", " + y + ")";
    case 2:
      return x + "[" + y + "]";
    case 3:
      return "[" + x + ", " + y + "]";
    case 4:
      return "{" + x + ": " + y + "}";
    case 5:
      return "(" + x + " if " + y + " else b)";
    case 6:
      return "(not " + x + ")";
    default:
      return "(" + x + " < " + y + ")";
    }
  };
  std::string source;
  for (int k = 0; k < 600; ++k) {
    source += "def f" + std::to_string(k) + "(a, b):\n";
    for (int line = 0; line < 4; ++line)
      source += "    a = " + expression(3) + "\n";
  }
  std::size_t narrow = 0; // slots of fewer bits than a byte
  std::size_t wide = 0;   // and of more
  for (const std::string& text : {source, many_functions("python", 700)}) {
    auto tree = lang::language_support_by_name("python")->parse(text, 1);
    ASSERT_TRUE(tree.has_value());
    const auto prints = fingerprint_tree(tree->root(), 5, "python");
    const FileSignatures packed = sign_file_fragments(tree->root(), "python", prints);
    const FileSignatures two = sign_file_fragments(tree->root(), "python", prints, 2);
    ASSERT_EQ(packed.width, 1);
    ASSERT_EQ(two.width, 2);
    for (std::size_t j = 0; j < kMinHashSlots; ++j) {
      const std::size_t values = packed.value_start[j + 1] - packed.value_start[j];
      const std::size_t bits = packed.bit_start[j + 1] - packed.bit_start[j];
      EXPECT_LE(std::size_t{1} << bits, 2 * std::max<std::size_t>(values - 1, 1)) << j;
      EXPECT_GE(std::size_t{1} << bits, values) << j;
      narrow += bits < 8 ? 1U : 0U;
      wide += bits > 8 ? 1U : 0U;
    }
    const std::size_t kept = packed.kept_count();
    EXPECT_EQ(packed.codes.size(),
              (kept * packed.bit_start[kMinHashSlots] + 7) / 8 + FileSignatures::kPackedTail);
    for (std::size_t p = 0; p < kept; ++p)
      for (std::size_t j = 0; j < kMinHashSlots; ++j)
        ASSERT_EQ(packed.slot(p, j), two.slot(p, j)) << p << " " << j;
    // A run of codes read at once, crossing load words and bytes anywhere, reads as its codes
    // read one by one: a whole signature, bands, and a run starting mid-word.
    std::array<std::uint32_t, kMinHashSlots> run{};
    constexpr std::array<std::pair<std::size_t, std::size_t>, 4> kRuns{
        {{0, kMinHashSlots}, {4, 4}, {61, 7}, {124, 4}}};
    for (std::size_t p = 0; p < kept; ++p)
      for (const auto& [first, count] : kRuns) {
        packed.packed_codes(p, first, std::span(run).first(count));
        for (std::size_t k = 0; k < count; ++k)
          ASSERT_EQ(run[k], packed.packed_code(p, first + k)) << p << " " << first + k;
      }
  }
  EXPECT_GT(narrow, 0U);
  EXPECT_GT(wide, 0U);
}

TEST(FileSignaturesTest, WidestCodesStillListWhereEachSlotsValuesWouldStart) {
  // Codes of eight bytes are the values themselves, with no table of values behind them.
  const std::string source = many_functions("python", 40);
  auto tree = lang::language_support_by_name("python")->parse(source, 1);
  ASSERT_TRUE(tree.has_value());
  const auto prints = fingerprint_tree(tree->root(), 5, "python");
  const FileSignatures narrow = sign_file_fragments(tree->root(), "python", prints);
  const FileSignatures wide = sign_file_fragments(tree->root(), "python", prints, 8);
  ASSERT_LT(narrow.width, 8);
  EXPECT_EQ(wide.width, 8);
  EXPECT_TRUE(wide.values.empty());
  EXPECT_EQ(wide.value_start, narrow.value_start);
  EXPECT_EQ(wide.position, narrow.position);
  for (std::size_t p = 0; p < narrow.kept_count(); ++p)
    for (std::size_t j = 0; j < kMinHashSlots; ++j)
      ASSERT_EQ(wide.slot(p, j), narrow.slot(p, j));
}

} // namespace
} // namespace kovrix::core
