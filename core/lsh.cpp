/*
 * Turns fragments of a parsed tree into MinHash signatures, where the share of equal slots between
 * two signatures estimates how much their shingle sets overlap. A fingerprint's byte range is
 * matched to tree nodes, the nodes are flattened to a preorder list of kinds, and windows of that
 * list are hashed and folded into the slots by minimum. Import nodes can be dropped and kinds
 * mapped to shared names on the way. A range that matches no nodes, or gives too few tokens, gets
 * a signature derived from the fingerprint itself. The only state kept between calls is a
 * per-thread memo of shingle hashes.
 */
#include "core/lsh.h"

#include <blake3.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace kovrix::core {

using lang::AstNode;

namespace {

constexpr std::size_t kXofBytes = kMinHashSlots * sizeof(std::uint64_t);

MinHashSignature read_slots(const std::uint8_t* bytes) {
  MinHashSignature sig;
  for (std::size_t k = 0; k < kMinHashSlots; ++k) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes + 8 * k, sizeof v);
    // The bytes are defined as little-endian, so a signature has the same slots on either byte
    // order.
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    sig.slots[k] = v;
  }
  return sig;
}

// One BLAKE3 pass stretched to fill every slot: each 8-byte piece of the output serves as a
// separate hash function of the same input.
MinHashSignature xof_slots(const void* data, std::size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  std::uint8_t out[kXofBytes];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return read_slots(out);
}

// The identity for the minimum: the first shingle folded in replaces every slot.
MinHashSignature all_max() {
  MinHashSignature sig;
  sig.slots.fill(std::numeric_limits<std::uint64_t>::max());
  return sig;
}

// Every ancestor of a node re-reads the node's stream, so one file's fragments hash the same
// shingles over and over, and each costs a 1 KiB extendable output. A small per-thread memo of
// recent shingle values (keyed by the full shingle bytes, so never wrong) removes most of that
// work; the values themselves are exactly those of the plain computation.
class ShingleMemo {
public:
  ShingleMemo() : entries_(kEntries) {}

  // The reference holds only until the next call on this thread, which may overwrite the same
  // entry or `overflow_`; use the values before asking for another key.
  const MinHashSignature& values(std::string_view key) {
    const std::uint64_t tag = std::hash<std::string_view>{}(key);
    // A key too long for an entry's buffer is hashed afresh on each call and never stored.
    if (key.size() > kMaxKey) {
      overflow_ = xof_slots(key.data(), key.size());
      return overflow_;
    }
    // Each tag maps to a single entry, and a newcomer overwrites what is there. The mask picks a
    // valid index only while `kEntries` is a power of two.
    Entry& e = entries_[tag & (kEntries - 1)];
    // The length and tag reject most mismatches cheaply; the byte comparison decides, so two keys
    // with equal tags can't be confused.
    if (e.length == key.size() && e.tag == tag && std::memcmp(e.key, key.data(), key.size()) == 0)
      return e.values;
    e.values = xof_slots(key.data(), key.size());
    e.tag = tag;
    e.length = key.size();
    std::memcpy(e.key, key.data(), key.size());
    return e.values;
  }

private:
  static constexpr std::size_t kEntries = 4096; // about 4.6 MiB per thread that signs
  static constexpr std::size_t kMaxKey = 112;

  struct Entry {
    std::uint64_t tag = 0;
    std::size_t length = 0; // 0 marks an empty slot: a shingle is never shorter than 5 bytes
    char key[kMaxKey];
    MinHashSignature values;
  };

  std::vector<Entry> entries_;
  MinHashSignature overflow_;
};

ShingleMemo& shingle_memo() {
  // One memo per thread means no locking; it is built at the thread's first shingle and freed when
  // the thread ends.
  thread_local ShingleMemo memo;
  return memo;
}

// Each token ends in a zero byte, so "ab","c" and "a","bc" hash differently.
void fold_shingle(MinHashSignature& sig, std::span<const Token> shingle, std::string& buffer) {
  buffer.clear();
  for (const Token t : shingle) {
    buffer.append(t);
    buffer.push_back('\0');
  }
  const MinHashSignature& values = shingle_memo().values(buffer);
  // Taking the minimum makes the result independent of shingle order and of repeats.
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    sig.slots[k] = std::min(sig.slots[k], values.slots[k]);
}

bool is_import_node(std::string_view language, const AstNode& node) {
  return is_import_like(language, node.kind) || is_import_boilerplate(language, node);
}

} // namespace

// The parent is tested before its children, so when a node and its only child cover the same bytes
// the outer one is returned.
const AstNode* node_spanning(const AstNode& node, std::uint64_t start, std::uint64_t end) {
  if (node.start_byte == start && node.end_byte == end)
    return &node;
  // Skips the whole subtree, which relies on children lying inside their parent's range.
  if (start < node.start_byte || node.end_byte < end)
    return nullptr;
  for (const auto& child : node.children)
    if (const AstNode* found = node_spanning(child, start, end))
      return found;
  return nullptr;
}

static void append_tokens(const AstNode& node, std::vector<Token>& out) {
  out.push_back(node.kind);
  for (const auto& child : node.children)
    append_tokens(child, out);
}

std::vector<Token> fragment_tokens(const AstNode& node) {
  std::vector<Token> out;
  append_tokens(node, out);
  return out;
}

// Resolves a range to one node or to a run of adjacent siblings. With children at 0-10, 11-20 and
// 21-30, the range 0-20 gives the first two; 0-15 gives nullopt, since no child ends at 15.
std::optional<std::vector<const AstNode*>> fragment_nodes(const AstNode& node, std::uint64_t start,
                                                          std::uint64_t end) {
  if (node.start_byte == start && node.end_byte == end)
    return std::vector<const AstNode*>{&node};
  if (start < node.start_byte || node.end_byte < end)
    return std::nullopt;
  const auto& children = node.children;
  for (std::size_t first = 0; first < children.size(); ++first) {
    if (children[first].start_byte != start)
      continue;
    // Only the first child starting at `start` may open a sibling run.
    std::vector<const AstNode*> run;
    for (std::size_t i = first; i < children.size(); ++i) {
      // The run has overshot without a child ending exactly at `end`; it is discarded and the
      // search goes on inside the children.
      if (children[i].end_byte > end)
        break;
      run.push_back(&children[i]);
      if (children[i].end_byte == end)
        return run;
    }
    break;
  }
  for (const auto& child : children)
    if (auto found = fragment_nodes(child, start, end))
      return found;
  return std::nullopt;
}

void kinds_without_imports(const AstNode& node, std::optional<std::string_view> language,
                           std::vector<Token>& out) {
  // The node goes with its whole subtree. Without a language nothing counts as an import and every
  // kind is kept.
  if (language && is_import_node(*language, node))
    return;
  out.push_back(node.kind);
  for (const auto& child : node.children)
    kinds_without_imports(child, language, out);
}

// nullopt means the range matched no nodes; an empty list means it matched but held nothing except
// imports.
std::optional<std::vector<Token>>
fragment_tokens_without_imports(const AstNode& root, const Fingerprint& fingerprint,
                                std::optional<std::string_view> language) {
  const auto nodes = fragment_nodes(root, fingerprint.start_byte, fingerprint.end_byte);
  if (!nodes)
    return std::nullopt;
  std::vector<Token> out;
  for (const AstNode* n : *nodes)
    kinds_without_imports(*n, language, out);
  return out;
}

bool contains_import_boilerplate(std::string_view language, const AstNode& node) {
  if (is_import_boilerplate(language, node))
    return true;
  for (const auto& child : node.children)
    if (contains_import_boilerplate(language, child))
      return true;
  return false;
}

// True only if a single node covers exactly this range and it or a descendant is import
// boilerplate; a range made of several siblings gives false.
bool range_has_import_boilerplate(const AstNode& node, std::uint64_t start, std::uint64_t end,
                                  std::string_view language) {
  if (node.start_byte == start && node.end_byte == end) {
    if (is_import_boilerplate(language, node))
      return true;
    for (const auto& child : node.children)
      if (contains_import_boilerplate(language, child))
        return true;
    return false;
  }
  if (node.start_byte > start || node.end_byte < end)
    return false;
  for (const auto& child : node.children)
    if (range_has_import_boilerplate(child, start, end, language))
      return true;
  return false;
}

// Records come out in preorder, and the walk continues below a recorded node.
void collect_leaves(const AstNode& node, std::vector<LeafRecord>& out) {
  if (node.kind == lang::kLiteralKind || node.kind == lang::kIdentKind)
    out.push_back(LeafRecord{node.kind, node.start_byte, node.end_byte});
  for (const auto& child : node.children)
    collect_leaves(child, out);
}

// Brings equivalent constructs of different grammars to one token: "let_declaration" and
// "assignment" both become "__assign__". A kind not in the table is returned unchanged.
Token canonical_token(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view token;
  };
  static constexpr Entry kTable[] = {
      {"call", "__call__"},
      {"invocation_expression", "__call__"},
      {"modifier", "__modifier__"},
      {"mutable_specifier", "__modifier__"},
      {"visibility_modifier", "__modifier__"},
      {"parameters", "__params__"},
      {"parameter_list", "__params__"},
      {"assignment", "__assign__"},
      {"let_declaration", "__assign__"},
      {"variable_declarator", "__assign__"},
      {"variable_declaration", "__assign__"},
      {"assignment_expression", "__assign__"},
      {"local_declaration_statement", "__assign__"},
      {"if_statement", "__if__"},
      {"if_expression", "__if__"},
      {"function_item", "__fn__"},
      {"method_declaration", "__fn__"},
      {"function_definition", "__fn__"},
      {"for_statement", "__for__"},
      {"for_expression", "__for__"},
      {"argument_list", "__args__"},
      {"binary_operator", "__binary__"},
      {"binary_expression", "__binary__"},
      {"comparison_operator", "__binary__"},
      {"return_statement", "__return__"},
      {"return_expression", "__return__"},
      {"range_expression", "__range__"},
      {"expression_statement", "__expr__"},
  };
  for (const auto& e : kTable)
    if (e.kind == kind)
      return e.token;
  return kind;
}

std::optional<std::vector<Token>> canonical_tokens(const AstNode& root,
                                                   const Fingerprint& fingerprint,
                                                   std::optional<std::string_view> language) {
  auto tokens = fragment_tokens_without_imports(root, fingerprint, language);
  if (!tokens)
    return std::nullopt;
  // Mapping is one to one, so the token count, and with it the number of shingles, stays the same.
  for (auto& t : *tokens)
    t = canonical_token(t);
  return tokens;
}

MinHashSignature fingerprint_signature(const Fingerprint& fingerprint, const AstNode* tree,
                                       std::optional<std::string_view> language) {
  if (tree == nullptr)
    return unique_signature(fingerprint);
  // Python always takes the import-free path, which also accepts sibling runs; other languages
  // take it only when the range holds import boilerplate.
  if (language &&
      (*language == "python" || range_has_import_boilerplate(*tree, fingerprint.start_byte,
                                                             fingerprint.end_byte, *language))) {
    const auto tokens = fragment_tokens_without_imports(*tree, fingerprint, language);
    if (!tokens)
      return unique_signature(fingerprint);
    return minhash_signature(*tokens, fingerprint);
  }
  // On this path one node must span the range exactly, and its tokens are used unfiltered.
  const AstNode* spanning = node_spanning(*tree, fingerprint.start_byte, fingerprint.end_byte);
  if (spanning == nullptr)
    return unique_signature(fingerprint);
  return minhash_signature(fragment_tokens(*spanning), fingerprint);
}

// Unlike `fingerprint_signature`, this drops imports and accepts sibling runs for every known
// language.
MinHashSignature canonical_signature(const Fingerprint& fingerprint, const AstNode* tree,
                                     std::optional<std::string_view> language) {
  if (tree == nullptr)
    return unique_signature(fingerprint);
  const auto tokens = canonical_tokens(*tree, fingerprint, language);
  if (!tokens)
    return unique_signature(fingerprint);
  return minhash_signature(*tokens, fingerprint);
}

MinHashSignature minhash_signature(std::span<const Token> tokens, const Fingerprint& fingerprint) {
  // Too short for even one shingle; left at all maximum, such fragments would all look identical
  // to each other.
  if (tokens.size() < kShingleLength)
    return unique_signature(fingerprint);
  MinHashSignature sig = all_max();
  std::string buffer;
  // n tokens give n - `kShingleLength` + 1 overlapping windows. Adding on the left avoids an
  // unsigned subtraction that could wrap.
  for (std::size_t i = 0; i + kShingleLength <= tokens.size(); ++i)
    fold_shingle(sig, tokens.subspan(i, kShingleLength), buffer);
  return sig;
}

// Folds ready-made shingles with no fallback: an empty list returns every slot at its maximum.
MinHashSignature minhash_update(std::span<const Shingle> shingles) {
  MinHashSignature sig = all_max();
  std::string buffer;
  for (const Shingle& s : shingles)
    fold_shingle(sig, s, buffer);
  return sig;
}

// Depends only on the hash and the byte range, so the same fingerprint always gets the same
// signature, while different ones practically never share a slot.
MinHashSignature unique_signature(const Fingerprint& fingerprint) {
  std::uint8_t input[48];
  std::memcpy(input, fingerprint.hash.data(), 32);
  for (int i = 0; i < 8; ++i) {
    // Written byte by byte, lowest first, so host byte order doesn't matter: 258 is stored as 2, 1
    // and six zeros.
    input[32 + i] = static_cast<std::uint8_t>(fingerprint.start_byte >> (8 * i));
    input[40 + i] = static_cast<std::uint8_t>(fingerprint.end_byte >> (8 * i));
  }
  return xof_slots(input, sizeof input);
}

} // namespace kovrix::core
