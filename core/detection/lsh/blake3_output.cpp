#include "core/detection/lsh/blake3_output.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kovrix::core {

namespace {

// The first chaining value, whose first half also fills the third row of every compression.
constexpr std::array<std::uint32_t, 8> kXofIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kXofChunkStart = 1;
constexpr std::uint32_t kXofChunkEnd = 2;
constexpr std::uint32_t kXofRoot = 8;
constexpr std::size_t kXofChunkBytes = 1024;
constexpr std::size_t kXofRounds = 7;

// The message word each of a round's sixteen G inputs reads: in order in the first round, and
// each later round's order is the one before it taken through the fixed permutation.
constexpr std::array<std::array<std::uint8_t, 16>, kXofRounds> kXofSchedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation{2, 6,  3,  10, 7, 0,  4,  13,
                                                     1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, kXofRounds> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i)
    schedule[0][i] = i;
  for (std::size_t r = 1; r < kXofRounds; ++r)
    for (std::size_t i = 0; i < 16; ++i)
      schedule[r][i] = schedule[r - 1][permutation[i]];
  return schedule;
}();

// One compression's word in each lane: a plain word, or one word of each of 8 or 16 output
// blocks side by side.
using XofLanes8 [[gnu::vector_size(32)]] = std::uint32_t;
using XofLanes16 [[gnu::vector_size(64)]] = std::uint32_t;
using XofBytes32 [[gnu::vector_size(32)]] = std::uint8_t;

// Vectors are passed by reference throughout: the helpers themselves are built for the baseline
// processor and only ever run inlined into the AVX2 and AVX-512F functions.
template <int N>
[[gnu::always_inline]] inline void xof_rotr(std::uint32_t& x) {
  x = std::rotr(x, N);
}

template <int N>
[[gnu::always_inline]] inline void xof_rotr(XofLanes16& x) {
  // One instruction (vprord) with AVX-512F.
  x = (x >> N) | (x << (32 - N));
}

template <int N>
[[gnu::always_inline]] inline void xof_rotr(XofLanes8& x) {
  // AVX2 has no rotate: whole-byte turns are one byte shuffle instead of two shifts and an or.
  if constexpr (N == 16) {
    const XofBytes32 order{2,  3,  0,  1,  6,  7,  4,  5,  10, 11, 8,  9,  14, 15, 12, 13,
                           18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29};
    x = reinterpret_cast<XofLanes8>(__builtin_shuffle(reinterpret_cast<XofBytes32>(x), order));
  } else if constexpr (N == 8) {
    const XofBytes32 order{1,  2,  3,  0,  5,  6,  7,  4,  9,  10, 11, 8,  13, 14, 15, 12,
                           17, 18, 19, 16, 21, 22, 23, 20, 25, 26, 27, 24, 29, 30, 31, 28};
    x = reinterpret_cast<XofLanes8>(__builtin_shuffle(reinterpret_cast<XofBytes32>(x), order));
  } else {
    x = (x >> N) | (x << (32 - N));
  }
}

template <typename Word>
[[gnu::always_inline]] inline void xof_g(Word& a, Word& b, Word& c, Word& d, std::uint32_t x,
                                         std::uint32_t y) {
  a = a + b + x;
  d ^= a;
  xof_rotr<16>(d);
  c = c + d;
  b ^= c;
  xof_rotr<12>(b);
  a = a + b + y;
  d ^= a;
  xof_rotr<8>(d);
  c = c + d;
  b ^= c;
  xof_rotr<7>(b);
}

// The seven rounds over a state `v`, every lane with the same message `m`.
template <typename Word>
[[gnu::always_inline]] inline void xof_rounds(std::array<Word, 16>& v, const std::uint32_t* m) {
#pragma GCC unroll 7
  for (std::size_t r = 0; r < kXofRounds; ++r) {
    const auto& s = kXofSchedule[r];
    xof_g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    xof_g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    xof_g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    xof_g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    xof_g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    xof_g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    xof_g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    xof_g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
}

std::uint32_t xof_load_word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void xof_store_word(std::uint32_t w, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// The state after one compression, of one block at one counter.
std::array<std::uint32_t, 16> xof_compress(const std::array<std::uint32_t, 8>& cv,
                                           const std::array<std::uint32_t, 16>& m,
                                           std::uint64_t counter, std::uint32_t length,
                                           std::uint32_t flags) {
  std::array<std::uint32_t, 16> v;
  std::copy(cv.begin(), cv.end(), v.begin());
  std::copy_n(kXofIv.begin(), 4, v.begin() + 8);
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = length;
  v[15] = flags;
  xof_rounds(v, m.data());
  return v;
}

// What every output block of a one-chunk input shares: the chaining value going into the last
// input block, that block (zero-padded), its length and flags. Only the counter differs between
// output blocks.
struct XofRootBlock {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint32_t, 16> words;
  std::uint32_t length;
  std::uint32_t flags;
};

// For an input of at most one chunk: the blocks before the last are chained one after the other
// (they depend on each other, so there is nothing to do side by side).
XofRootBlock xof_root_block(std::span<const std::uint8_t> input) {
  XofRootBlock root{};
  root.cv = kXofIv;
  const std::size_t blocks =
      input.empty() ? 1 : (input.size() + kBlake3BlockBytes - 1) / kBlake3BlockBytes;
  for (std::size_t b = 0; b + 1 < blocks; ++b) {
    std::array<std::uint32_t, 16> m;
    for (std::size_t i = 0; i < 16; ++i)
      m[i] = xof_load_word(input.data() + kBlake3BlockBytes * b + 4 * i);
    const auto v = xof_compress(root.cv, m, 0, kBlake3BlockBytes, b == 0 ? kXofChunkStart : 0);
    for (std::size_t i = 0; i < 8; ++i)
      root.cv[i] = v[i] ^ v[i + 8];
  }
  const std::size_t done = kBlake3BlockBytes * (blocks - 1);
  std::array<std::uint8_t, kBlake3BlockBytes> last{};
  root.length = static_cast<std::uint32_t>(input.size() - done);
  if (root.length != 0)
    std::memcpy(last.data(), input.data() + done, root.length);
  for (std::size_t i = 0; i < 16; ++i)
    root.words[i] = xof_load_word(last.data() + 4 * i);
  root.flags = kXofChunkEnd | kXofRoot | (blocks == 1 ? kXofChunkStart : 0);
  return root;
}

// Output block `counter` of the root, as 64 bytes.
void xof_root_output(const XofRootBlock& root, std::uint64_t counter, std::uint8_t* out) {
  const auto v = xof_compress(root.cv, root.words, counter, root.length, root.flags);
  for (std::size_t i = 0; i < 8; ++i) {
    xof_store_word(v[i] ^ v[i + 8], out + 4 * i);
    xof_store_word(v[i + 8] ^ root.cv[i], out + 32 + 4 * i);
  }
}

// The library's output of `out.size()` bytes.
void xof_library(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
}

#if defined(__x86_64__) && defined(__GNUC__)
// The state of `Lanes` compressions of the root block, lane i at output block `first` + i.
template <typename Word, std::size_t Lanes>
[[gnu::always_inline]] inline std::array<Word, 16> xof_root_lanes(const XofRootBlock& root,
                                                                  std::uint32_t first) {
  Word counters{};
  for (std::size_t i = 0; i < Lanes; ++i)
    counters[i] = first + static_cast<std::uint32_t>(i);
  std::array<Word, 16> v;
  for (std::size_t i = 0; i < 8; ++i)
    v[i] = Word{} + root.cv[i];
  for (std::size_t i = 0; i < 4; ++i)
    v[8 + i] = Word{} + kXofIv[i];
  v[12] = counters;
  v[13] = Word{}; // the counters stay far below 2^32
  v[14] = Word{} + root.length;
  v[15] = Word{} + root.flags;
  xof_rounds(v, root.words.data());
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] ^= v[i + 8];
    v[i + 8] ^= root.cv[i];
  }
  return v;
}

// Where each lane of an interleave of `a` and `b` comes from (lanes of `b` counted after those of
// `a`): within each group of `group` lanes, the `half` (0 low, 1 high) of each input's lanes, in
// runs of `run` lanes taken from `a` and `b` by turns.
template <std::size_t Lanes>
constexpr std::array<std::uint32_t, Lanes> xof_interleave_order(std::size_t run, std::size_t group,
                                                                std::size_t half) {
  std::array<std::uint32_t, Lanes> order{};
  for (std::size_t p = 0; p < Lanes; ++p) {
    const std::size_t q = p % group;
    const std::size_t r = q / run;
    order[p] = static_cast<std::uint32_t>(p - q + half * (group / 2) + (r / 2) * run + q % run +
                                          (r % 2 == 1 ? Lanes : 0));
  }
  return order;
}

// Within groups of four lanes (one 128-bit quarter, where a shuffle is a single cheap
// instruction) or across the whole vector.
template <typename Word, std::size_t Lanes, std::size_t Run, std::size_t Group>
[[gnu::always_inline]] inline void xof_interleave(const Word& a, const Word& b, Word& lo,
                                                  Word& hi) {
  static constexpr Word kLo = std::bit_cast<Word>(xof_interleave_order<Lanes>(Run, Group, 0));
  static constexpr Word kHi = std::bit_cast<Word>(xof_interleave_order<Lanes>(Run, Group, 1));
  lo = __builtin_shuffle(a, b, kLo);
  hi = __builtin_shuffle(a, b, kHi);
}

// Transposes `Lanes` vectors of `Lanes` words (rows[j][i] to cols[i][j]) with interleaves of ever
// longer runs: pairs of words, then quads (both inside 128-bit quarters), then 128-bit quarters
// and (with 16 lanes) halves across the vector.
template <typename Word, std::size_t Lanes>
[[gnu::always_inline]] inline void xof_transpose(const Word* rows, Word* cols) {
  Word t[Lanes];
  for (std::size_t j = 0; j < Lanes; j += 2)
    xof_interleave<Word, Lanes, 1, 4>(rows[j], rows[j + 1], t[j], t[j + 1]);
  // Then u[4k + m] holds, in its quarter q, words 4k..4k+3 of column 4q + m.
  Word u[Lanes];
  for (std::size_t k = 0; k < Lanes; k += 4) {
    xof_interleave<Word, Lanes, 2, 4>(t[k], t[k + 2], u[k], u[k + 1]);
    xof_interleave<Word, Lanes, 2, 4>(t[k + 1], t[k + 3], u[k + 2], u[k + 3]);
  }
  if constexpr (Lanes == 8) {
    for (std::size_t m = 0; m < 4; ++m)
      xof_interleave<Word, Lanes, 4, 8>(u[m], u[4 + m], cols[m], cols[4 + m]);
  } else {
    static_assert(Lanes == 16);
    for (std::size_t m = 0; m < 4; ++m) {
      Word p[2];
      Word q[2];
      xof_interleave<Word, Lanes, 4, 16>(u[m], u[4 + m], p[0], p[1]);
      xof_interleave<Word, Lanes, 4, 16>(u[8 + m], u[12 + m], q[0], q[1]);
      xof_interleave<Word, Lanes, 8, 16>(p[0], q[0], cols[m], cols[4 + m]);
      xof_interleave<Word, Lanes, 8, 16>(p[1], q[1], cols[8 + m], cols[12 + m]);
    }
  }
}

// The lanes hold output word j of block i at v[j][i], and the output wants each block's words in
// a row.
[[gnu::target("avx512f")]] void xof_1024_lanes16(const XofRootBlock& root, std::uint8_t* out) {
  const auto v = xof_root_lanes<XofLanes16, 16>(root, 0);
  XofLanes16 blocks[16];
  xof_transpose<XofLanes16, 16>(v.data(), blocks);
  std::memcpy(out, blocks, sizeof blocks);
}

// Eight output blocks per pass, each pass's 16 x 8 words transposed as two 8 x 8 halves (the
// first and last 32 bytes of each block).
[[gnu::target("avx2")]] void xof_1024_lanes8(const XofRootBlock& root, std::uint8_t* out) {
  for (std::uint32_t first = 0; first < 16; first += 8) {
    const auto v = xof_root_lanes<XofLanes8, 8>(root, first);
    for (std::size_t half = 0; half < 2; ++half) {
      XofLanes8 blocks[8];
      xof_transpose<XofLanes8, 8>(v.data() + 8 * half, blocks);
      for (std::size_t i = 0; i < 8; ++i)
        std::memcpy(out + kBlake3BlockBytes * (first + i) + 32 * half, &blocks[i],
                    sizeof blocks[i]);
    }
  }
}
#endif

} // namespace

bool blake3_output_way_supported(Blake3OutputWay way) {
  if (way == Blake3OutputWay::Library)
    return true;
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return way == Blake3OutputWay::Lanes16 ? __builtin_cpu_supports("avx512f")
                                         : __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

namespace {

Blake3OutputWay xof_widest_way() {
  if (blake3_output_way_supported(Blake3OutputWay::Lanes16))
    return Blake3OutputWay::Lanes16;
  if (blake3_output_way_supported(Blake3OutputWay::Lanes8))
    return Blake3OutputWay::Lanes8;
  return Blake3OutputWay::Library;
}

} // namespace

void blake3_output_1024_by(Blake3OutputWay way, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t, kBlake3OutputBytes> out) {
  // Past one chunk the output root is a parent node over a tree of chunks, which only the
  // library builds; a shingle that long (a token of a kilobyte) is rare enough to leave to it.
  if (way == Blake3OutputWay::Library || input.size() > kXofChunkBytes) {
    xof_library(input, out);
    return;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  const XofRootBlock root = xof_root_block(input);
  switch (way) {
  case Blake3OutputWay::Library:
    break;
  case Blake3OutputWay::Lanes8:
    xof_1024_lanes8(root, out.data());
    return;
  case Blake3OutputWay::Lanes16:
    xof_1024_lanes16(root, out.data());
    return;
  }
#endif
  xof_library(input, out);
}

void blake3_output_1024(std::span<const std::uint8_t> input,
                        std::span<std::uint8_t, kBlake3OutputBytes> out) {
  static const Blake3OutputWay way = xof_widest_way();
  blake3_output_1024_by(way, input, out);
}

void blake3_output_64(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t, kBlake3BlockBytes> out) {
  if (input.size() > kXofChunkBytes) {
    xof_library(input, out);
    return;
  }
  xof_root_output(xof_root_block(input), 0, out.data());
}

} // namespace kovrix::core
