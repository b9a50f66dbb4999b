#include "core/lang/parse_arena.h"

#include <tree_sitter/api.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace kovrix::core::lang {

namespace {

// Every block is a chunk: an 8-byte header (its size) and the caller's bytes, which start on a
// 16-byte boundary as the C allocator's do.
constexpr std::size_t kAlign = 16;
constexpr std::size_t kHeader = 8;
// Chunks up to this size come in 16-byte steps (a raw tree's nodes and short child lists); larger
// ones in powers of two up to `kLargestChunk`, the sizes of the arrays the parser doubles.
constexpr std::size_t kFineLimit = 1024;
constexpr std::size_t kLargestChunk = std::size_t{128} << 10;
constexpr std::size_t kFineClasses = kFineLimit / kAlign;
// 2 KiB .. 128 KiB.
constexpr std::size_t kCoarseClasses = 7;
constexpr std::size_t kClasses = kFineClasses + 1 + kCoarseClasses;
// A larger block is a mapping of its own: its header holds the mapping's length with this bit.
constexpr std::uint64_t kOwnMapping = std::uint64_t{1} << 63;
// The caller's bytes of a block of its own mapping start this far in, on a 16-byte boundary.
constexpr std::size_t kOwnOffset = 16;
// The first block is kept from parse to parse, so that a small file's parse maps nothing; the
// others grow by doubling, up to this.
constexpr std::size_t kFirstBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kLargestBlockBytes = std::size_t{32} << 20;
// A raw tree of ~200 MiB takes some twenty blocks of doubling size; a parse that needed more
// would map them all at the largest size.
constexpr std::size_t kMaxBlocks = 256;
constexpr std::size_t kPage = 4096;
// Blocks from this size on are backed by huge pages where the system allows it.
constexpr std::size_t kHugePageBlockBytes = std::size_t{4} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

struct Block {
  char* base = nullptr;
  std::size_t bytes = 0;
};

[[noreturn]] void out_of_memory(std::size_t bytes) {
  // As tree-sitter's own allocator does: it has no way to report a failed allocation.
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", bytes);
  std::abort();
}

void* map_bytes(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    out_of_memory(bytes);
  return p;
}

// A thread's arena. Plain data, so that reaching it costs no initialisation check; the kept
// block is handed back by `KeptBlockRelease` when the thread ends.
struct Arena {
  bool active = false;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t next_block_bytes = kFirstBlockBytes;
  std::size_t mapped = 0;
  std::size_t block_count = 0;
  std::array<Block, kMaxBlocks> blocks{};
  // Freed chunks by size class, linked through their first 8 bytes.
  std::array<void*, kClasses> free_chunks{};
};

thread_local Arena arena;

struct KeptBlockRelease {
  bool armed = false;
  ~KeptBlockRelease() {
    for (std::size_t i = 0; i < arena.block_count; ++i)
      ::munmap(arena.blocks[i].base, arena.blocks[i].bytes);
    arena.block_count = 0;
    arena.mapped = 0;
  }
};

thread_local KeptBlockRelease kept_block_release;

// The class of a chunk of `chunk` bytes (a multiple of 16, at most kLargestChunk), and the
// chunk size that class serves.
std::size_t class_of(std::size_t chunk) {
  if (chunk <= kFineLimit)
    return chunk / kAlign;
  std::size_t c = kFineClasses + 1;
  for (std::size_t size = 2 * kFineLimit; size < chunk; size *= 2)
    ++c;
  return c;
}

std::size_t class_bytes(std::size_t c) {
  if (c <= kFineClasses)
    return c * kAlign;
  return kFineLimit << (c - kFineClasses);
}

void start_block(Arena& a, std::size_t at_least) {
  std::size_t bytes = std::max(a.next_block_bytes, round_up(at_least + kAlign, kPage));
  if (a.block_count == kMaxBlocks)
    out_of_memory(at_least);
  char* base = static_cast<char*>(map_bytes(bytes));
  // A bundle's raw tree fills blocks of megabytes, and faulting them in a page at a time makes
  // its parse wait on the kernel: huge pages where the system offers them. The first blocks,
  // which a smaller file may fill only in part, stay in small pages.
  if (bytes >= kHugePageBlockBytes)
    (void)::madvise(base, bytes, MADV_HUGEPAGE);
  a.blocks[a.block_count++] = Block{base, bytes};
  a.mapped += bytes;
  a.next_block_bytes = std::min(a.next_block_bytes * 2, kLargestBlockBytes);
  // The header sits 8 bytes before a 16-byte boundary.
  a.next = base + kHeader;
  a.end = base + bytes;
}

void* allocate_own_mapping(Arena& a, std::size_t size) {
  const std::size_t bytes = round_up(size + kOwnOffset, kPage);
  char* base = static_cast<char*>(map_bytes(bytes));
  a.mapped += bytes;
  const std::uint64_t header = kOwnMapping | bytes;
  std::memcpy(base + kOwnOffset - kHeader, &header, sizeof header);
  return base + kOwnOffset;
}

std::uint64_t header_of(void* p) {
  std::uint64_t header = 0;
  std::memcpy(&header, static_cast<char*>(p) - kHeader, sizeof header);
  return header;
}

void* allocate(Arena& a, std::size_t size) {
  const std::size_t chunk = round_up(std::max<std::size_t>(size, 1) + kHeader, kAlign);
  if (chunk > kLargestChunk)
    return allocate_own_mapping(a, size);
  const std::size_t c = class_of(chunk);
  if (void* p = a.free_chunks[c]) {
    std::memcpy(&a.free_chunks[c], p, sizeof(void*));
    return p;
  }
  const std::size_t bytes = class_bytes(c);
  if (static_cast<std::size_t>(a.end - a.next) < bytes)
    start_block(a, bytes);
  char* header = a.next;
  a.next += bytes;
  const std::uint64_t value = bytes;
  std::memcpy(header, &value, sizeof value);
  return header + kHeader;
}

void release(Arena& a, void* p) {
  const std::uint64_t header = header_of(p);
  if ((header & kOwnMapping) != 0) {
    const std::size_t bytes = header & ~kOwnMapping;
    ::munmap(static_cast<char*>(p) - kOwnOffset, bytes);
    a.mapped -= bytes;
    return;
  }
  const std::size_t c = class_of(header);
  std::memcpy(p, &a.free_chunks[c], sizeof(void*));
  a.free_chunks[c] = p;
}

void* reallocate(Arena& a, void* p, std::size_t size) {
  if (p == nullptr)
    return allocate(a, size);
  const std::uint64_t header = header_of(p);
  if ((header & kOwnMapping) != 0) {
    const std::size_t bytes = header & ~kOwnMapping;
    const std::size_t wanted = round_up(size + kOwnOffset, kPage);
    if (round_up(size + kHeader, kAlign) > kLargestChunk) {
      if (wanted == bytes)
        return p;
      // The pages move with the mapping: nothing is copied.
      void* moved = ::mremap(static_cast<char*>(p) - kOwnOffset, bytes, wanted, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED)
        out_of_memory(size);
      a.mapped = a.mapped - bytes + wanted;
      const std::uint64_t value = kOwnMapping | wanted;
      std::memcpy(static_cast<char*>(moved) + kOwnOffset - kHeader, &value, sizeof value);
      return static_cast<char*>(moved) + kOwnOffset;
    }
    void* q = allocate(a, size);
    std::memcpy(q, p, size);
    release(a, p);
    return q;
  }
  const std::size_t capacity = header - kHeader;
  if (size <= capacity)
    return p;
  void* q = allocate(a, size);
  std::memcpy(q, p, capacity);
  release(a, p);
  return q;
}

void* checked(void* p, std::size_t bytes) {
  if (p == nullptr && bytes > 0)
    out_of_memory(bytes);
  return p;
}

void* hook_malloc(std::size_t size) {
  Arena& a = arena;
  if (!a.active)
    return checked(std::malloc(size), size);
  return allocate(a, size);
}

void* hook_calloc(std::size_t count, std::size_t size) {
  Arena& a = arena;
  if (!a.active)
    return checked(std::calloc(count, size), count * size);
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    out_of_memory(std::numeric_limits<std::size_t>::max());
  void* p = allocate(a, count * size);
  std::memset(p, 0, count * size);
  return p;
}

void* hook_realloc(void* p, std::size_t size) {
  Arena& a = arena;
  if (!a.active)
    return checked(std::realloc(p, size), size);
  return reallocate(a, p, size);
}

void hook_free(void* p) {
  Arena& a = arena;
  if (!a.active) {
    std::free(p);
    return;
  }
  if (p != nullptr)
    release(a, p);
}

} // namespace

ParseArenaBlocks::~ParseArenaBlocks() {
  for (const auto& [base, bytes] : blocks_)
    ::munmap(base, bytes);
}

std::size_t ParseArenaBlocks::bytes() const {
  std::size_t total = 0;
  for (const auto& block : blocks_)
    total += block.second;
  return total;
}

ParseArenaScope::ParseArenaScope(bool own_blocks) : own_blocks_(own_blocks) {
  // Outside a scope the hooks are the C allocator, as tree-sitter's own are, so a block made
  // before they were set is freed alike after.
  [[maybe_unused]] static const bool installed = [] {
    ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, hook_free);
    return true;
  }();
  // Made here, so that the thread hands its kept block back when it ends.
  kept_block_release.armed = true;
  Arena& a = arena;
  assert(!a.active && "parse arena scopes do not nest");
  a.active = true;
  a.free_chunks.fill(nullptr);
  if (own_blocks_ && a.block_count > 0) {
    set_aside_base_ = a.blocks[0].base;
    set_aside_bytes_ = a.blocks[0].bytes;
    a.mapped -= a.blocks[0].bytes;
    a.block_count = 0;
    a.next_block_bytes = kFirstBlockBytes;
  }
  if (a.block_count > 0) {
    a.next = a.blocks[0].base + kHeader;
    a.end = a.blocks[0].base + a.blocks[0].bytes;
  }
}

std::unique_ptr<ParseArenaBlocks> ParseArenaScope::keep_blocks() {
  assert(own_blocks_ && "only a scope of its own blocks can hand them over");
  Arena& a = arena;
  auto kept = std::make_unique<ParseArenaBlocks>();
  kept->blocks_.reserve(a.block_count);
  for (std::size_t i = 0; i < a.block_count; ++i) {
    kept->blocks_.emplace_back(a.blocks[i].base, a.blocks[i].bytes);
    a.mapped -= a.blocks[i].bytes;
  }
  a.block_count = 0;
  a.next = a.end = nullptr;
  a.free_chunks.fill(nullptr);
  return kept;
}

ParseArenaScope::~ParseArenaScope() {
  Arena& a = arena;
  a.active = false;
  // A scope of its own blocks lets all of them go (unless it handed them over), and gives the
  // thread back the block it set aside.
  if (own_blocks_) {
    for (std::size_t i = 0; i < a.block_count; ++i) {
      ::munmap(a.blocks[i].base, a.blocks[i].bytes);
      a.mapped -= a.blocks[i].bytes;
    }
    a.block_count = 0;
    if (set_aside_base_ != nullptr) {
      a.blocks[0] = Block{static_cast<char*>(set_aside_base_), set_aside_bytes_};
      a.block_count = 1;
      a.mapped += set_aside_bytes_;
    }
  }
  for (std::size_t i = 1; i < a.block_count; ++i) {
    ::munmap(a.blocks[i].base, a.blocks[i].bytes);
    a.mapped -= a.blocks[i].bytes;
  }
  a.block_count = std::min<std::size_t>(a.block_count, 1);
  a.next_block_bytes = a.block_count == 0 ? kFirstBlockBytes : 2 * kFirstBlockBytes;
  a.next = a.end = nullptr;
  a.free_chunks.fill(nullptr);
}

std::size_t parse_arena_mapped_bytes() {
  return arena.mapped;
}

} // namespace kovrix::core::lang
