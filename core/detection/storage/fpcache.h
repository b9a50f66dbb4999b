// The on-disk fingerprint cache: the normalised tree (and fingerprint records) of every source
// text seen before, keyed by content, so a later analysis of the same bytes skips the parse.
// It never stops an analysis: every fault degrades to a miss. No eviction happens here.
#pragma once

#include "core/base/error.h"
#include "core/detection/fingerprint.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// First four bytes of every entry (stored little-endian: 7E D1 DE C0).
inline constexpr std::uint32_t kFingerprintCacheMagic = 0xC0DED17E;

/// The largest entry the writer stores for a source of this many bytes; the reader treats a
/// larger one as a miss without reading it.
[[nodiscard]] std::uint64_t max_entry_bytes(std::uint64_t source_bytes);

/// Marks the list of inner node counts that follows an entry's fingerprint records (stored
/// little-endian: 31 4E 4E 49). The list is u32 M, then M pairs of u32: the pre-order position of
/// a node without children in the entry's tree, and how many inner nodes it stands for
/// (`lang::AstNode::inner_node_count`); positions rise strictly, and a node not listed stands for
/// none. A reader that ends at the records reads the same tree without these counts.
inline constexpr std::uint32_t kInnerCountsTag = 0x494E4E31;

/// What one entry holds: the tree and the fingerprint records, stamped with the reader's file id.
/// `counts_inner_nodes` is false for an entry without the list of inner node counts, written by
/// a build that did not keep them: its leaves then stand for no inner nodes, which sizes the
/// literals of an analysis tree wrongly.
struct FingerprintCacheEntry {
  lang::AstTree root;
  std::vector<Fingerprint> fingerprints;
  bool counts_inner_nodes = false;
};

/// Read position over an entry's bytes; every read is bounds-checked.
class EntryCursor {
public:
  explicit EntryCursor(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  /// False (and nothing consumed) when fewer than `n` bytes remain.
  [[nodiscard]] bool take(std::size_t n, std::string_view& out);
  [[nodiscard]] bool read_u32(std::uint32_t& out);
  [[nodiscard]] bool read_u64(std::uint64_t& out);

private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

/// A decode failure; the text is what the cache's warning reports.
using DecodeResult = std::expected<lang::AstTree, std::string>;

/// Appends the pre-order encoding of a tree: kind length u32, kind, start u64, end u64, child
/// count u32, then the children.
void encode_tree(const lang::AstNode& node, std::string& out);

/// Appends the list of inner node counts of a tree (see `kInnerCountsTag`), tag included.
void encode_inner_counts(const lang::AstNode& root, std::string& out);

/// Reads a list of inner node counts (after its tag) into `tree`; the error text when it is short,
/// out of order, or names a node that is missing or has children.
[[nodiscard]] std::optional<std::string> decode_inner_counts(EntryCursor& cursor,
                                                             lang::AstTree& tree);

/// Decodes one node (at `depth`; the root is depth 0, as in the tree builder) and its subtree
/// as a tree of `file_id`. Refuses nodes deeper than the tree depth limit, kinds that are not
/// UTF-8, offsets past 32 bits, more new kinds than the kind table spares for caches and
/// anything the remaining bytes cannot hold.
[[nodiscard]] DecodeResult decode_tree(EntryCursor& cursor, std::uint32_t file_id,
                                       std::uint64_t depth);

/// The cache of one language, tool version and minimum fragment size: only a directory.
/// Entries are named by the BLAKE3 of the source's raw bytes. No locks: concurrent writers of
/// one entry are safe because entries are replaced whole by rename.
class FingerprintCache {
public:
  /// Creates `<root>/.kovrix/cache/fingerprints/<language>/<tool version>/<min_nodes>` as
  /// needed. Every directory from `.kovrix` down must be a real one: a symbolic link on the way
  /// (wherever it leads) fails the open, and nothing is read or written through it. Temporary
  /// files that killed runs left in the directory are removed (`fs::remove_stale_temporaries`)
  /// by the first open of the directory in this process; later opens leave them.
  [[nodiscard]] static CoreResult<FingerprintCache>
  open(const std::filesystem::path& root, std::string_view language, std::uint32_t min_nodes);

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  /// `<dir>/<blake3 hex of the source bytes>.bin`.
  [[nodiscard]] std::filesystem::path entry_path(std::string_view source) const;

  /// The entry for this content with `file_id` on every node and record; none on a miss. A
  /// missing or unreadable file, or anything but a regular file, is a silent miss; a short,
  /// foreign, malformed or oversized (see `max_entry_bytes`) one is a miss with a warning, and
  /// so is a tree that cannot be a parse of `source`: a range past its end or inverted, a child
  /// outside its parent, siblings out of order or overlapping.
  [[nodiscard]] std::optional<FingerprintCacheEntry> read(std::string_view source,
                                                          std::uint32_t file_id) const;

  /// Stores the tree, fingerprints and the tree's inner node counts for this content, replacing any
  /// earlier entry atomically (a temporary file renamed into place). An entry above
  /// `max_entry_bytes` is not stored. Returns the OS error on failure.
  [[nodiscard]] std::optional<CoreError> write(std::string_view source, const lang::AstNode& root,
                                               std::span<const Fingerprint> fingerprints) const;

private:
  explicit FingerprintCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
};

} // namespace kovrix::core
