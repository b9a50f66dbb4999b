#include "core/detection/storage/fpcache.h"

#include "core/base/digest.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kovrix::core {

using lang::AstNode;

namespace {

constexpr std::string_view kFpcacheLogTarget = "kovrix_core::fpcache";
constexpr const char* kShortEntry = "failed to fill whole buffer";
constexpr std::size_t kRecordSize = 56;
// Kinds read back take at most this many slots of the process's kind table, so that a run
// of hostile entries cannot crowd out the grammars' own kinds.
constexpr std::uint32_t kCachedKindLimit = lang::kKindCapacity - (std::uint32_t{1} << 14);
// The writer never stores an entry above `max_entry_bytes`, so the reader can refuse anything
// larger unread: an entry is the tree (a 24-byte header and the kind per node) and up to one
// 56-byte record per node; even a source dense with short tokens stays far below this many
// bytes per source byte, and a tiny source gets the fixed allowance.
constexpr std::uint64_t kEntryBytesPerSourceByte = 512;
constexpr std::uint64_t kEntryBytesFixed = std::uint64_t{1} << 20;

// True the first time this process asks about `dir`. Only a killed run leaves a temporary
// file behind, so one sweep per directory and process finds what earlier runs left; a live
// session opens the cache on every save, and listing thousands of entries each time is waste.
bool first_sweep_of(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::unordered_set<std::string> swept;
  std::lock_guard lock(mutex);
  return swept.insert(dir.native()).second;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// The byte offset of the first ill-formed sequence, for the entry warning.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + len > s.size() || !text::is_valid_utf8(s.substr(i, len)))
      return i;
    i += len;
  }
  return s.size();
}

std::expected<FingerprintCacheEntry, std::string> decode_entry(std::string_view bytes,
                                                               std::uint32_t file_id) {
  EntryCursor cursor(bytes);
  std::uint32_t magic = 0;
  if (!cursor.read_u32(magic))
    return std::unexpected(kShortEntry);
  if (magic != kFingerprintCacheMagic)
    return std::unexpected("fingerprint cache magic mismatch");
  auto root = decode_tree(cursor, file_id, 0);
  if (!root)
    return std::unexpected(std::move(root.error()));
  std::uint64_t count = 0;
  if (!cursor.read_u64(count) || count > cursor.remaining() / kRecordSize)
    return std::unexpected(kShortEntry);
  FingerprintCacheEntry entry{std::move(*root), {}};
  entry.fingerprints.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    FingerprintHash digest{};
    std::string_view hash;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t nodes = 0;
    if (!cursor.take(digest.size(), hash) || !cursor.read_u64(start) || !cursor.read_u64(end) ||
        !cursor.read_u64(nodes))
      return std::unexpected(kShortEntry);
    // The tree's offsets are 32-bit: a wider one was not written for a tree of ours.
    if (start > std::numeric_limits<std::uint32_t>::max() ||
        end > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("cached fingerprint " + std::to_string(start) + ".." +
                             std::to_string(end) + " lies past the 32-bit offset range");
    std::copy(hash.begin(), hash.end(), digest.begin());
    entry.fingerprints.push_back(make_fingerprint(digest, start, end, nodes, file_id));
  }
  std::uint32_t tag = 0;
  if (cursor.read_u32(tag) && tag == kInnerCountsTag) {
    if (auto failed = decode_inner_counts(cursor, entry.root))
      return std::unexpected(std::move(*failed));
    entry.counts_inner_nodes = true;
  }
  return entry;
}

std::string range_text(const AstNode& node) {
  return std::to_string(node.start_byte()) + ".." + std::to_string(node.end_byte());
}

// Why a decoded tree cannot be the parse of a source of `size` bytes, or none. A parse gives
// ranges inside the source, each child inside its parent and siblings in order without
// overlap; an entry that breaks any of this was not written for these bytes (or not by us),
// and every later step trusts these ranges to slice the source.
std::optional<std::string> misfit(const AstNode& root, std::uint64_t size) {
  if (root.start_byte() > root.end_byte() || root.end_byte() > size)
    return "cached node " + range_text(root) + " lies outside the source's " +
           std::to_string(size) + " bytes";
  std::vector<AstNode> stack{root};
  while (!stack.empty()) {
    const AstNode parent = stack.back();
    stack.pop_back();
    std::optional<AstNode> previous;
    for (const AstNode child : parent.children()) {
      if (child.start_byte() > child.end_byte() || child.start_byte() < parent.start_byte() ||
          child.end_byte() > parent.end_byte())
        return "cached node " + range_text(child) + " lies outside its parent " +
               range_text(parent);
      if (previous && child.start_byte() < previous->end_byte())
        return "cached node " + range_text(child) + " overlaps or precedes its sibling " +
               range_text(*previous);
      previous = child;
      stack.push_back(child);
    }
  }
  return std::nullopt;
}

// Decodes one node and its subtree into `builder`; the error text on failure.
std::optional<std::string> decode_cached_node(EntryCursor& cursor, lang::AstTreeBuilder& builder,
                                              std::uint64_t depth) {
  // Counted like the tree builder (root 0), so every tree it can build reads back.
  if (depth > lang::kAstDepthLimit)
    return "cached AST nests deeper than the depth limit";
  std::uint32_t kind_len = 0;
  std::string_view kind;
  if (!cursor.read_u32(kind_len) || !cursor.take(kind_len, kind))
    return kShortEntry;
  if (!text::is_valid_utf8(kind))
    return "cached node kind is not valid UTF-8 at byte " +
           std::to_string(first_invalid_utf8(kind));
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t child_count = 0;
  if (!cursor.read_u64(start) || !cursor.read_u64(end) || !cursor.read_u32(child_count))
    return kShortEntry;
  // No parse gives offsets past 32 bits, and the tree stores them in 32.
  constexpr std::uint64_t kOffsetLimit = std::numeric_limits<std::uint32_t>::max();
  if (start > kOffsetLimit || end > kOffsetLimit)
    return "cached node " + std::to_string(start) + ".." + std::to_string(end) +
           " lies past the 32-bit offset range";
  const auto id = lang::intern_kind(kind, kCachedKindLimit);
  if (!id)
    return "cached node kinds overflow the kind table";
  builder.open(*id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  for (std::uint32_t i = 0; i < child_count; ++i)
    if (auto failed = decode_cached_node(cursor, builder, depth + 1))
      return failed;
  builder.close();
  return std::nullopt;
}

} // namespace

std::uint64_t max_entry_bytes(std::uint64_t source_bytes) {
  return kEntryBytesFixed + source_bytes * kEntryBytesPerSourceByte;
}

bool EntryCursor::take(std::size_t n, std::string_view& out) {
  if (n > remaining())
    return false;
  out = bytes_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool EntryCursor::read_u32(std::uint32_t& out) {
  std::string_view b;
  if (!take(4, b))
    return false;
  out = 0;
  for (int i = 3; i >= 0; --i)
    out = (out << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return true;
}

bool EntryCursor::read_u64(std::uint64_t& out) {
  std::string_view b;
  if (!take(8, b))
    return false;
  out = 0;
  for (int i = 7; i >= 0; --i)
    out = (out << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return true;
}

void encode_tree(const AstNode& node, std::string& out) {
  const std::string_view kind = node.kind();
  put_u32(out, static_cast<std::uint32_t>(kind.size()));
  out.append(kind);
  put_u64(out, node.start_byte());
  put_u64(out, node.end_byte());
  const lang::AstChildren children = node.children();
  put_u32(out, static_cast<std::uint32_t>(children.size()));
  for (const AstNode child : children)
    encode_tree(child, out);
}

static void collect_inner_counts(const AstNode& node, std::uint32_t& position,
                                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  if (const std::uint32_t inner = node.inner_node_count(); inner != 0)
    out.emplace_back(position, inner);
  ++position;
  for (const AstNode child : node.children())
    collect_inner_counts(child, position, out);
}

void encode_inner_counts(const AstNode& root, std::string& out) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  std::uint32_t position = 0;
  collect_inner_counts(root, position, counts);
  put_u32(out, kInnerCountsTag);
  put_u32(out, static_cast<std::uint32_t>(counts.size()));
  for (const auto& [at, inner] : counts) {
    put_u32(out, at);
    put_u32(out, inner);
  }
}

std::optional<std::string> decode_inner_counts(EntryCursor& cursor, lang::AstTree& tree) {
  std::uint32_t listed = 0;
  if (!cursor.read_u32(listed) || listed > cursor.remaining() / 8)
    return kShortEntry;
  // Pre-order over the tree, matched against the rising positions of the list.
  std::vector<AstNode> pending{tree.root()};
  std::uint32_t position = 0;
  for (std::uint32_t i = 0; i < listed; ++i) {
    std::uint32_t at = 0;
    std::uint32_t inner = 0;
    if (!cursor.read_u32(at) || !cursor.read_u32(inner))
      return kShortEntry;
    if (at < position)
      return "cached inner node counts are out of order at node " + std::to_string(at);
    for (;;) {
      if (pending.empty())
        return "cached inner node count names node " + std::to_string(at) + " past the tree's end";
      const AstNode node = pending.back();
      pending.pop_back();
      const lang::AstChildren children = node.children();
      pending.insert(pending.end(), children.rbegin(), children.rend());
      if (position++ == at) {
        if (!tree.set_inner_node_count(node, inner))
          return "cached inner node count names node " + std::to_string(at) +
                 ", which has children";
        break;
      }
    }
  }
  return std::nullopt;
}

DecodeResult decode_tree(EntryCursor& cursor, std::uint32_t file_id, std::uint64_t depth) {
  lang::AstTreeBuilder builder(file_id);
  if (auto failed = decode_cached_node(cursor, builder, depth))
    return std::unexpected(std::move(*failed));
  return builder.finish();
}

CoreResult<FingerprintCache> FingerprintCache::open(const std::filesystem::path& root,
                                                    std::string_view language,
                                                    std::uint32_t min_nodes) {
  std::filesystem::path dir = state_dir::cache_dir(root) / "fingerprints" / std::string(language) /
                              std::string(kToolVersion) / std::to_string(min_nodes);
  auto opened = state_dir::open_below(root, dir, /*create=*/true);
  if (!opened)
    return std::unexpected(opened.error().error());
  if (first_sweep_of(dir))
    (void)fs::remove_stale_temporaries(opened->get());
  return FingerprintCache(std::move(dir));
}

std::filesystem::path FingerprintCache::entry_path(std::string_view source) const {
  // Keyed by the raw bytes: two files that differ only inside invalid UTF-8 must not share
  // an entry (they would get each other's byte ranges). Valid UTF-8 keys as its text.
  return dir_ / (blake3_hex(source) + ".bin");
}

std::optional<FingerprintCacheEntry> FingerprintCache::read(std::string_view source,
                                                            std::uint32_t file_id) const {
  const std::filesystem::path path = entry_path(source);
  // Entries are only ever regular files written by rename: a link, a FIFO or a directory at the
  // name is a silent miss, and an entry larger than the writer could have made is not read.
  const auto bytes = fs::read_regular_file(
      path, {.max_bytes = max_entry_bytes(source.size()), .follow_links = false});
  if (!bytes) {
    if (bytes.error().kind == fs::ReadFailure::Kind::TooLarge)
      log::warn(kFpcacheLogTarget, "fingerprint cache entry unreadable — treating as miss",
                {{"path", log::Shown{text::lossy_utf8(path.native())}},
                 {"error", log::Shown{bytes.error().text()}}});
    return std::nullopt;
  }
  auto entry = decode_entry(*bytes, file_id);
  std::optional<std::string> refusal;
  if (!entry)
    refusal = std::move(entry.error());
  else
    refusal = misfit(entry->root.root(), source.size());
  if (refusal) {
    log::warn(
        kFpcacheLogTarget, "fingerprint cache entry unreadable — treating as miss",
        {{"path", log::Shown{text::lossy_utf8(path.native())}}, {"error", log::Shown{*refusal}}});
    return std::nullopt;
  }
  return std::move(*entry);
}

std::optional<CoreError> FingerprintCache::write(std::string_view source, const AstNode& root,
                                                 std::span<const Fingerprint> fingerprints) const {
  const std::filesystem::path path = entry_path(source);
  std::string buffer;
  buffer.reserve(1024);
  put_u32(buffer, kFingerprintCacheMagic);
  encode_tree(root, buffer);
  put_u64(buffer, fingerprints.size());
  for (const auto& f : fingerprints) {
    buffer.append(reinterpret_cast<const char*>(f.hash.data()), f.hash.size());
    put_u64(buffer, f.start_byte);
    put_u64(buffer, f.end_byte);
    put_u64(buffer, f.node_count);
  }
  encode_inner_counts(root, buffer);
  if (buffer.size() > max_entry_bytes(source.size())) {
    // The reader would refuse it; the source is simply parsed again next time.
    log::debug(kFpcacheLogTarget, "fingerprint cache entry not stored: larger than the entry bound",
               {{"path", log::Shown{text::lossy_utf8(path.native())}},
                {"bytes", static_cast<std::uint64_t>(buffer.size())}});
    return std::nullopt;
  }
  if (const auto failed = fs::write_file_atomically(path, buffer))
    return CoreError::io(path, failed->error);
  return std::nullopt;
}

} // namespace kovrix::core
