// The values of shingles: each shingle's 128 hash values drawn from an extendable output, the
// per-thread memo that spares recomputing them, and the slot-wise minimum that folds them into a
// signature. Every way of signing goes through these, once per position of a stream.
#pragma once

#include "core/detection/lsh.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::lsh {

/// The 128 slots read from the 1 KiB extendable output of `size` bytes at `data`.
[[nodiscard]] MinHashSignature blake3_slots(const void* data, std::size_t size);

/// Every slot at the u64 maximum: the start of a slot-wise minimum.
[[nodiscard]] inline MinHashSignature all_max() {
  MinHashSignature sig;
  sig.slots.fill(std::numeric_limits<std::uint64_t>::max());
  return sig;
}

// Five tokens by identity (address and length). Equal keys have equal texts and so one value;
// equal texts at different addresses (kinds interned on different threads) only cost a second
// entry.
struct ShingleKey {
  std::array<const char*, kShingleLength> data{};
  std::array<std::size_t, kShingleLength> size{};

  friend bool operator==(const ShingleKey&, const ShingleKey&) = default;
};

struct ShingleKeyHash {
  std::size_t operator()(const ShingleKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < kShingleLength; ++i) {
      h ^= reinterpret_cast<std::uintptr_t>(key.data[i]) + (key.size[i] << 48);
      h *= 0xff51afd7ed558ccdu;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// Every ancestor of a node re-reads the node's stream, so one file's fragments hash the same
// shingles over and over, and each costs a 1 KiB extendable output. A small per-thread memo of
// recent shingle values (keyed by the full shingle bytes, or by the tokens' addresses where
// their texts never go away, so never wrong) removes most of that work; the values themselves
// are exactly those of the plain computation. Every signing thread holds one, so its size is
// paid once per thread: since the output is worked out sixteen blocks at a time, a small memo
// keeps nearly all of the gain at a fraction of the memory a large one would hold.
class ShingleMemo {
public:
  // The entries are made on first use, and again after `release`.
  void release() { std::vector<Entry>().swap(entries_); }

  const MinHashSignature& values(std::string_view key) {
    if (entries_.empty()) [[unlikely]]
      entries_.resize(kEntries);
    const std::uint64_t tag = std::hash<std::string_view>{}(key);
    if (key.size() > kMaxKey) {
      overflow_ = blake3_slots(key.data(), key.size());
      return overflow_;
    }
    Entry& e = entries_[tag & (kEntries - 1)];
    if (e.length == key.size() && e.tag == tag && std::memcmp(e.key, key.data(), key.size()) == 0)
      return e.values;
    e.values = blake3_slots(key.data(), key.size());
    e.tag = tag;
    e.length = key.size();
    e.by_identity = false;
    std::memcpy(e.key, key.data(), key.size());
    return e.values;
  }

  // The same values for tokens whose texts live as long as the process (node kinds and
  // canonical tokens), looked up by the tokens' addresses: no text is put together or hashed
  // unless the shingle is new. Such an entry is never found by its text, so a text lookup
  // cannot meet a key it did not check.
  template <typename MakeText>
  const MinHashSignature& values_by_identity(const ShingleKey& key, MakeText make_text) {
    if (entries_.empty()) [[unlikely]]
      entries_.resize(kEntries);
    Entry& e = entries_[ShingleKeyHash{}(key) & (kEntries - 1)];
    if (e.by_identity && e.identity == key)
      return e.values;
    const std::string_view text = make_text();
    e.values = blake3_slots(text.data(), text.size());
    e.length = 0;
    e.identity = key;
    e.by_identity = true;
    return e.values;
  }

private:
  // A power of two, so a slot is a mask of the hash; each entry holds a shingle's 1 KiB of values.
  static constexpr std::size_t kEntries = 1024;
  static constexpr std::size_t kMaxKey = 112;

  struct Entry {
    std::uint64_t tag = 0;
    std::size_t length = 0; // 0 marks no text key: a shingle is never shorter than 5 bytes
    bool by_identity = false;
    ShingleKey identity;
    char key[kMaxKey];
    MinHashSignature values;
  };

  std::vector<Entry> entries_;
  MinHashSignature overflow_;
};

inline ShingleMemo& shingle_memo() {
  thread_local ShingleMemo memo;
  return memo;
}

// Folding one shingle's 128 values into a minimum is the inner step of all signing, once per
// position and once per node of every file. The baseline x86-64 instruction set has no unsigned
// 64-bit compare, so the plain loop runs one slot at a time; where the processor has AVX-512 or
// AVX2 the same minima are taken eight or four slots at a time.
using FoldMinFn = void (*)(std::uint64_t*, const std::uint64_t*);

/// The widest way of folding this build has and the processor runs.
[[nodiscard]] FoldMinFn pick_fold_min();
/// The slot-wise minimum of `sig` and `values`, once by each way of folding this build has and
/// the processor runs (plain, and vectors of four or eight slots where it has them).
[[nodiscard]] std::vector<MinHashSignature> fold_min_each_way(const MinHashSignature& sig,
                                                              const MinHashSignature& values);

/// `sig` becomes the slot-wise minimum of itself and `values`.
inline void fold_min(MinHashSignature& sig, const MinHashSignature& values) {
  static const FoldMinFn fold = pick_fold_min();
  fold(sig.slots.data(), values.slots.data());
}

/// The values of one shingle, through the thread's memo. Each token ends in a zero byte, so
/// "ab","c" and "a","bc" hash differently; `buffer` is scratch space.
inline const MinHashSignature& shingle_values(std::span<const Token> shingle, std::string& buffer) {
  buffer.clear();
  for (const Token t : shingle) {
    buffer.append(t);
    buffer.push_back('\0');
  }
  return shingle_memo().values(buffer);
}

/// `shingle_values` of tokens whose texts live as long as the process.
inline const MinHashSignature& lasting_shingle_values(std::span<const Token> shingle,
                                                      std::string& buffer) {
  ShingleKey key;
  for (std::size_t i = 0; i < kShingleLength; ++i) {
    key.data[i] = shingle[i].data();
    key.size[i] = shingle[i].size();
  }
  return shingle_memo().values_by_identity(key, [&]() -> std::string_view {
    buffer.clear();
    for (const Token t : shingle) {
      buffer.append(t);
      buffer.push_back('\0');
    }
    return buffer;
  });
}

inline void fold_shingle(MinHashSignature& sig, std::span<const Token> shingle,
                         std::string& buffer) {
  fold_min(sig, shingle_values(shingle, buffer));
}

} // namespace kovrix::core::lsh
