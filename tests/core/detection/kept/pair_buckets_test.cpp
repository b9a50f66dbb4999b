/*
 * Tests two lookups used for pair buckets: a set of 64-bit keys, and the smallest fragment index
 * for a hash within a language class. Both are filled first and asked afterwards: keys are added,
 * then sealed, then searched; hashes get their slots, then the run is read, then the minima are
 * looked up. The expected minima come from a plain scan over the fragments, which does not depend
 * on how the run is split up.
 */
#include "core/detection/kept/pair_buckets.h"

#include "core/detection/storage/file_table.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kovrix::core {
namespace {

TEST(KeptPairBucketsTest, KeysHoldExactlyTheKeysAdded) {
  // The keys below share the bits the quick filter reads, so only the exact search tells them
  // apart.
  constexpr std::uint64_t kShared = 0xabcde00000000000U;
  KeptPairsKeys keys;
  keys.add(kShared | 1U);
  // A key added twice must still be found, and must not disturb its neighbours.
  keys.add(kShared | 1U);
  keys.add(5);
  // The largest value is a key like the rest, so it cannot double as a mark for an empty place;
  // nor may 0, which is not added, be reported as held.
  keys.add(std::numeric_limits<std::uint64_t>::max());
  keys.seal();
  ASSERT_FALSE(keys.empty());
  const struct {
    std::uint64_t key;
    bool held;
  } cases[] = {
      {kShared | 1U, true},
      {kShared | 2U, false},
      {kShared, false},
      {5, true},
      {4, false},
      {0, false},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {std::numeric_limits<std::uint64_t>::max() - 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys.contains(c.key), c.held) << std::hex << c.key;
}

TEST(KeptPairBucketsTest, MinimaAreTheFirstMembersOfAClassAcrossTheWholeRun) {
  // Enough files that the run is read in several chunks, on several threads: one function is in
  // every file, another only in files far into the run.
  const std::string common = "def common(a, b):\n"
                             "    for x in a:\n"
                             "        if x > b:\n"
                             "            b = x * 2\n"
                             "    return b\n";
  const std::string late = "def late(a, b):\n"
                           "    while a < b:\n"
                           "        a += 1\n"
                           "        f(a, b, *a)\n"
                           "    return {a: b}\n";
  FileTable files;
  std::vector<Fingerprint> fragments;
  std::size_t late_from = 0;
  for (std::uint32_t id = 0; fragments.size() < 3 * 4096; ++id) {
    files.add("m" + std::to_string(1000 + id) + ".py");
    // The 100 to spare puts the first late file clearly past fragment 4096, while the loop runs on
    // to at least 12288.
    const bool with_late = fragments.size() > 4096 + 100;
    // Zero can mean "not set yet" because the first value stored is above 4196.
    if (with_late && late_from == 0)
      late_from = fragments.size();
    testing::install_python_source(files, id, common + (with_late ? late : std::string()), 8);
    const auto& prints = files.content(id)->fingerprints;
    fragments.insert(fragments.end(), prints.begin(), prints.end());
  }
  const RunSignatures signatures = compact_fingerprint_signatures(fragments, files);
  const std::vector<std::uint32_t> classes = language_star_classes(fragments, files);

  // The hash of a fragment of the common function, and one first found in the late files.
  const FingerprintHash common_hash = fragments.front().hash;
  // Late files hold the common function as well, and parts of the two functions may share hashes,
  // so the scan looks for a hash with no occurrence before `late_from`.
  const auto late_at = std::find_if(
      fragments.begin() + static_cast<std::ptrdiff_t>(late_from), fragments.end(),
      [&](const Fingerprint& fragment) {
        return std::none_of(
            fragments.begin(), fragments.begin() + static_cast<std::ptrdiff_t>(late_from),
            [&](const Fingerprint& earlier) { return earlier.hash == fragment.hash; });
      });
  ASSERT_NE(late_at, fragments.end());
  const FingerprintHash late_hash = late_at->hash;

  KeptPairsMinima minima;
  // Slots are asked for before the read, which is given no hashes of its own and so has to know by
  // then which ones to look for.
  const std::uint32_t common_slot = minima.hash_slot(common_hash);
  const std::uint32_t late_slot = minima.hash_slot(late_hash);
  minima.read(fragments, signatures, classes);

  for (const FingerprintHash& hash : {common_hash, late_hash}) {
    const auto first = std::find_if(fragments.begin(), fragments.end(),
                                    [&](const auto& fragment) { return fragment.hash == hash; });
    // For the common hash this is 0, as it was taken from the first fragment. No fragment of the
    // same class and hash can come earlier than the first with that hash in any class.
    const auto index = static_cast<std::uint64_t>(first - fragments.begin());
    const std::uint32_t slot = hash == common_hash ? common_slot : late_slot;
    EXPECT_EQ(minima.smallest(slot, classes[index]), index);
    // The largest 64-bit value stands for "none"; it cannot be mistaken for an index into the run.
    EXPECT_EQ(minima.smallest(slot, classes[index] + 1), std::numeric_limits<std::uint64_t>::max())
        << "no member of another class";
  }
  // Guards the setup: were the late hash found in the first chunk, its minimum would not show that
  // results from later chunks are taken in.
  EXPECT_GE(static_cast<std::uint64_t>(late_at - fragments.begin()), 4096U)
      << "the late bucket begins past the first chunk";
}

} // namespace
} // namespace kovrix::core
