#include "core/live/analysed_sources.h"

#include <blake3.h>

namespace kovrix::core::live {

SourceDigest source_digest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  SourceDigest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::optional<SourceDigest> AnalysedSources::digest_of(const std::filesystem::path& path) const {
  if (!known)
    return std::nullopt;
  const auto found = digests.find(paths::PathKey(path));
  if (found == digests.end())
    return std::nullopt;
  return found->second;
}

} // namespace kovrix::core::live
