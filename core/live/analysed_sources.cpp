#include "core/live/analysed_sources.h"

#include "core/base/digest.h"

namespace kovrix::core::live {

SourceDigest source_digest(std::string_view bytes) {
  return blake3_digest(bytes);
}

std::optional<SourceDigest> AnalysedSources::digest_of(const std::filesystem::path& path) const {
  if (!known)
    return std::nullopt;
  if (const auto found = digests.find(paths::PathKey(path)); found != digests.end())
    return found->second;
  // The editor may name the file through a link (a linked workspace root, say); the keys name
  // it as the analysis found it.
  const auto resolved = paths::canonicalize(path);
  if (!resolved)
    return std::nullopt;
  if (const auto found = digests.find(paths::PathKey(*resolved)); found != digests.end())
    return found->second;
  return std::nullopt;
}

} // namespace kovrix::core::live
