// A hash of a list of file ids, for grouping clusters by the files they cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrix::core::cluster {

/// FNV-1a over the ids in list order.
struct FileIdsHash {
  std::size_t operator()(const std::vector<std::uint32_t>& files) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::uint32_t file : files)
      h = (h ^ file) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
};

} // namespace kovrix::core::cluster
