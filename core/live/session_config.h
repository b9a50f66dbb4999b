// The effective settings of the live session as clients see them: root, thresholds, the
// languages in play, the embedding model behind the current snapshot and the cache directory.
#pragma once

#include "core/live/session.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::live {

/// Fields in the order the language server writes them.
struct SessionConfig {
  std::filesystem::path workspace_root;
  std::uint32_t min_nodes = 0;
  std::vector<std::string> languages;
  std::optional<report::EmbeddingProvenance> embedding_provenance;
  std::optional<std::filesystem::path> exclusion_config_path;
  std::filesystem::path cache_root;
  bool incremental = false;

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

/// Read with the session's lock held. With an open analysis `languages` is every registered
/// language in registry order (an analysis covers all ten); before one (a snapshot seeded from
/// the cache) it is the distinct known languages of the snapshot's occurrence paths, hidden
/// ones included, in ascending byte order.
[[nodiscard]] SessionConfig config_snapshot(const LiveSession& session);

} // namespace kovrix::core::live
