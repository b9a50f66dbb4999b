// The on-disk embedding cache: one file of raw little-endian f32 components per snippet, in one
// directory per provider, model and model version. It keeps nothing in memory and takes no lock;
// a half-written entry has the wrong size and reads as a miss.
#pragma once

#include "core/base/error.h"
#include "core/embedding/provider.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrix::core::embedding {

/// The directory name of one spec field: ASCII letters, digits, '-' and '.' kept, every other
/// character (whatever its UTF-8 length) one '_'; an empty text becomes "_".
[[nodiscard]] std::string sanitize_cache_component(std::string_view text);

/// Not thread-safe to share across threads only because nothing needs it; every call touches
/// the file system alone.
class EmbeddingCache {
public:
  /// Builds <root>/.kovrix/cache/embeddings/<provider>/<model>/<version> and creates it with its
  /// parents below `root`; fails with the OS error of the creation, or when a directory on the
  /// way from `.kovrix` down is a symbolic link (nothing is read or written through one). The
  /// error's `source` is its display text. Temporary files that killed runs left in the
  /// directory are removed.
  [[nodiscard]] static CoreResult<EmbeddingCache> open(const std::filesystem::path& root,
                                                       const EmbeddingSpec& spec);

  /// The stored vector, or none: a missing, unreadable or wrongly sized entry is a miss.
  [[nodiscard]] std::optional<Vector> get(std::string_view key) const;

  /// Stores the vector under the key. The entry is written to a temporary file beside it and
  /// renamed into place, so a reader never sees it half-written.
  [[nodiscard]] std::optional<std::error_code> put(std::string_view key,
                                                   const Vector& vector) const;

  [[nodiscard]] std::filesystem::path entry_path(std::string_view key) const;
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] std::size_t dimensions() const { return dimensions_; }

private:
  EmbeddingCache(std::filesystem::path directory, std::size_t dimensions)
      : directory_(std::move(directory)), dimensions_(dimensions) {}

  std::filesystem::path directory_;
  std::size_t dimensions_;
};

} // namespace kovrix::core::embedding
