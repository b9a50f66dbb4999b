#include "core/embedding/cache.h"

#include "core/base/digest.h"
#include "core/base/fs.h"
#include "core/base/state_dir.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kovrix::core::embedding {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "cache entries are stored as the native little-endian f32 bytes");

// Length of the UTF-8 sequence led by `lead`; invalid leads count as one byte so that every
// byte ends up in exactly one replaced character.
static std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead & 0xE0) == 0xC0)
    return 2;
  if ((lead & 0xF0) == 0xE0)
    return 3;
  if ((lead & 0xF8) == 0xF0)
    return 4;
  return 1;
}

std::string sanitize_cache_component(std::string_view text) {
  if (text.empty())
    return "_";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += std::min(utf8_sequence_length(c), text.size() - i);
  }
  return out;
}

CoreResult<EmbeddingCache> EmbeddingCache::open(const fs::path& root, const EmbeddingSpec& spec) {
  fs::path directory =
      state_dir::cache_dir(root) / "embeddings" / sanitize_cache_component(spec.provider_id) /
      sanitize_cache_component(spec.model_id) / sanitize_cache_component(spec.model_version);
  auto opened = state_dir::open_below(root, directory, /*create=*/true);
  if (!opened)
    return std::unexpected(opened.error().error());
  (void)core::fs::remove_stale_temporaries(opened->get());
  return EmbeddingCache(std::move(directory), spec.dimensions);
}

fs::path EmbeddingCache::entry_path(std::string_view key) const {
  return directory_ / (blake3_hex(key) + ".bin");
}

std::optional<Vector> EmbeddingCache::get(std::string_view key) const {
  // Only a regular file of exactly the vector's size is an entry: a directory, a FIFO or a link
  // (to a device, say) planted at the name is a miss, and nothing past that size is read.
  const std::size_t expected = dimensions_ * sizeof(float);
  auto bytes =
      core::fs::read_regular_file(entry_path(key), {.max_bytes = expected, .follow_links = false});
  if (!bytes || bytes->size() != expected)
    return std::nullopt;
  Vector vector(dimensions_);
  if (!bytes->empty())
    std::memcpy(vector.data(), bytes->data(), bytes->size());
  return vector;
}

std::optional<std::error_code> EmbeddingCache::put(std::string_view key,
                                                   const Vector& vector) const {
  // Several processes may write the same entry: each writes its own exclusively created
  // temporary file and the rename makes the entry appear whole.
  const std::string_view bytes(reinterpret_cast<const char*>(vector.data()),
                               vector.size() * sizeof(float));
  if (const auto failed = core::fs::write_file_atomically(entry_path(key), bytes))
    return failed->error;
  return std::nullopt;
}

} // namespace kovrix::core::embedding
