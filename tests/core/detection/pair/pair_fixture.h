// Inputs the pair tests share: signatures that agree in chosen bands, families of near-copies,
// files in three languages, parsed runs, and the plain computation of stars that the fast paths
// are checked against. Header-only.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/detection/pair.h"
#include "core/detection/storage/file_table.h"
#include "core/lang/language.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::pairing::fixture {

/// A signature whose slots share nothing with a signature of another seed.
inline MinHashSignature signature(std::uint64_t seed) {
  MinHashSignature sig;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    sig.slots[k] = seed * 1'000'003 + k * 7 + 1;
  return sig;
}

inline void copy_band(const MinHashSignature& from, std::size_t from_band, MinHashSignature& to,
                      std::size_t to_band) {
  for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
    to.slots[to_band * kLshRowsPerBand + r] = from.slots[from_band * kLshRowsPerBand + r];
}

/// Families of near-copies: each copy keeps some bands of its original, some moved to other band
/// numbers, and repeats a band of its own now and then.
inline std::vector<MinHashSignature> signature_families(std::uint32_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<MinHashSignature> sigs(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& slot : sigs[i].slots)
      slot = rng() % 64 == 0 ? 0 : rng();
    if (i % 5 == 0)
      continue;
    const MinHashSignature& original = sigs[i - i % 5];
    for (std::size_t n = rng() % 4; n > 0; --n)
      copy_band(original, rng() % kLshBands, sigs[i], rng() % kLshBands);
    if (rng() % 3 == 0)
      copy_band(sigs[i], 1, sigs[i], 2);
  }
  return sigs;
}

// Files 0..49 analysed in three languages, every fourth one skipped; the rest have none.
inline FileTable mixed_languages() {
  FileTable files;
  for (std::uint32_t file = 0; file < 50; file += file % 4 == 3 ? 2U : 1U)
    testing::analyse_file(files, file,
                          file % 3 == 0
                              ? lang::LanguageId::Python
                              : (file % 3 == 1 ? lang::LanguageId::Rust : lang::LanguageId::Go));
  return files;
}

// A pair without structural support, of fragments 0 and 1.
inline CandidatePair lsh_pair(double jaccard, std::uint64_t min_nodes, std::uint64_t max_nodes,
                              std::uint64_t gate) {
  CandidatePair pair;
  pair.a = 0;
  pair.b = 1;
  pair.min_node_count = min_nodes;
  pair.max_node_count = max_nodes;
  pair.gate_node_count = gate;
  pair.token_jaccard = jaccard;
  return pair;
}

/// The fragments, trees and signatures of a few parsed files, as an analysis run holds them.
struct ParsedRun {
  std::vector<Fingerprint> fragments;
  std::vector<MinHashSignature> signatures;
  FileTable files;
};

inline ParsedRun parse_run(const std::vector<std::pair<std::string, std::string>>& files) {
  ParsedRun run;
  for (const auto& [path, source] : files) {
    const std::uint32_t id = run.files.add(path);
    const lang::LanguageProfile* support = lang::language_support_for_path(path);
    EXPECT_NE(support, nullptr);
    auto tree = support->parse(source, id);
    EXPECT_TRUE(tree.has_value());
    auto fingerprints = fingerprint_tree(tree->root(), /*min_nodes=*/10, support->name);
    run.fragments.insert(run.fragments.end(), fingerprints.begin(), fingerprints.end());
    run.files.analyse(id, support->id);
    run.files.install(
        id, {.bytes = source, .root = std::move(*tree), .fingerprints = std::move(fingerprints)});
  }
  for (const Fingerprint& fp : run.fragments)
    run.signatures.push_back(fingerprint_signature(
        fp, run.files.tree(fp.file_id), lang::profile(*run.files.language(fp.file_id)).name));
  return run;
}

// The plain computation of the stars of one group, kept as the reference for the sorted-list
// versions.
inline void reference_stars(const std::vector<std::uint64_t>& members,
                            std::span<const std::uint32_t> classes,
                            std::vector<FragmentPair>& out) {
  std::map<std::uint32_t, std::uint64_t> centres;
  for (const std::uint64_t m : members) {
    const std::uint32_t cls =
        classes.empty() ? 0 : (m < classes.size() ? classes[m] : kNoStarClass);
    if (cls == kNoStarClass)
      continue;
    const auto [centre, added] = centres.try_emplace(cls, m);
    if (!added && centre->second != m)
      out.emplace_back(centre->second, m);
  }
}

} // namespace kovrix::core::pairing::fixture
