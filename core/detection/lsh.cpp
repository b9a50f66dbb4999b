/*
 * Turns a code fragment into a 128-slot MinHash signature, so that fragments sharing many 5-token
 * shingles agree in many slots. The two tree-based entry points pick a token stream and pass it to
 * minhash_signature, which folds each window of five tokens into a running minimum. Where there is
 * no tree, no usable stream or too few tokens, the signature is drawn from the fragment's hash and
 * byte range instead.
 */
#include "core/detection/lsh.h"

#include "core/detection/lsh/blake3_output.h"
#include "core/detection/lsh/shingle_values.h"
#include "core/lang/language.h"

#include <bit>
#include <cstring>
#include <string>

namespace kovrix::core {

using lang::AstNode;

void release_shingle_memo() {
  lsh::shingle_memo().release();
}

MinHashSignature fingerprint_signature(const Fingerprint& fingerprint, std::optional<AstNode> tree,
                                       std::optional<std::string_view> language) {
  if (!tree)
    return unique_signature(fingerprint);
  // The profile flag is tested first, so the range is searched for imports only when the language
  // doesn't already demand the import-free stream. With no language given, the spanning node's
  // tokens are used as they are.
  if (language && (lang::profile_named(*language).hide.signatures_always_skip_imports ||
                   lsh::range_has_import_boilerplate(*tree, fingerprint.start_byte,
                                                     fingerprint.end_byte, *language))) {
    const auto tokens = lsh::fragment_tokens_without_imports(*tree, fingerprint, language);
    if (!tokens)
      return unique_signature(fingerprint);
    return minhash_signature(*tokens, fingerprint);
  }
  const auto spanning = lsh::node_spanning(*tree, fingerprint.start_byte, fingerprint.end_byte);
  if (!spanning)
    return unique_signature(fingerprint);
  return minhash_signature(lsh::fragment_tokens(*spanning), fingerprint);
}

MinHashSignature canonical_signature(const Fingerprint& fingerprint, std::optional<AstNode> tree,
                                     std::optional<std::string_view> language) {
  if (!tree)
    return unique_signature(fingerprint);
  const auto tokens = lsh::canonical_tokens(*tree, fingerprint, language);
  if (!tokens)
    return unique_signature(fingerprint);
  return minhash_signature(*tokens, fingerprint);
}

MinHashSignature minhash_signature(std::span<const Token> tokens, const Fingerprint& fingerprint) {
  if (tokens.size() < kShingleLength)
    return unique_signature(fingerprint);
  MinHashSignature sig = lsh::all_max();
  std::string buffer;
  // Windows overlap, so 7 tokens give shingles starting at 0, 1 and 2.
  for (std::size_t i = 0; i + kShingleLength <= tokens.size(); ++i)
    lsh::fold_shingle(sig, tokens.subspan(i, kShingleLength), buffer);
  return sig;
}

MinHashSignature minhash_update(std::span<const Shingle> shingles) {
  // The maximum is the identity of a minimum, so the first shingle folded in sets the slots.
  MinHashSignature sig = lsh::all_max();
  std::string buffer;
  for (const Shingle& s : shingles)
    lsh::fold_shingle(sig, s, buffer);
  return sig;
}

// The bytes a fragment's unique signature is drawn from: its hash and byte range.
static std::array<std::uint8_t, 48> unique_signature_input(const Fingerprint& fingerprint) {
  std::array<std::uint8_t, 48> input{};
  std::memcpy(input.data(), fingerprint.hash.data(), 32);
  // Shifting fixes little-endian order on every host: a start of 300 (0x012C) puts 0x2C in byte 32
  // and 0x01 in byte 33. Widening to 64 bits first keeps shifts of up to 56 defined.
  for (int i = 0; i < 8; ++i) {
    input[static_cast<std::size_t>(32 + i)] =
        static_cast<std::uint8_t>(std::uint64_t{fingerprint.start_byte} >> (8 * i));
    input[static_cast<std::size_t>(40 + i)] =
        static_cast<std::uint8_t>(std::uint64_t{fingerprint.end_byte} >> (8 * i));
  }
  return input;
}

MinHashSignature unique_signature(const Fingerprint& fingerprint) {
  const auto input = unique_signature_input(fingerprint);
  return lsh::blake3_slots(input.data(), input.size());
}

bool is_unique_signature(const MinHashSignature& signature, const Fingerprint& fingerprint) {
  // The output of a shorter read is the start of the longer one's.
  const auto input = unique_signature_input(fingerprint);
  constexpr std::size_t kPrefixSlots = 8;
  std::uint8_t prefix[kPrefixSlots * sizeof(std::uint64_t)];
  blake3_output_64(input, prefix);
  for (std::size_t k = 0; k < kPrefixSlots; ++k) {
    std::uint64_t v = 0;
    std::memcpy(&v, prefix + 8 * k, sizeof v);
    // Slots are compared as little-endian values, so a big-endian host must swap the loaded bytes.
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    if (v != signature.slots[k])
      return false;
  }
  // Eight equal slots don't prove the other 120 match, so the whole signature is compared.
  return signature == unique_signature(fingerprint);
}

} // namespace kovrix::core
