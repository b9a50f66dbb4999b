// Clusters that repeat a higher-ranked one: their copies sit (nearly) wholly inside the copies of
// one cluster listed before them, so they show nothing the reader has not already been shown.
#pragma once

#include "core/report/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kovrix::core::report {

/// The share of a cluster's bytes that must lie inside the occurrences of one cluster above it
/// for it to count as that duplication again. Below 1 so that a copy cut a line or two longer at
/// one end (windows ending a statement later, a region taking its indentation along) still
/// counts; high enough that a cluster adding a real stretch of copied code stays.
inline constexpr double kNestedShare = 0.85;

/// Removes, in list order, each cluster nested in one cluster kept before it: every occurrence
/// overlaps an occurrence of that cluster in the same file, and at least `kNestedShare` of its
/// bytes lie inside them (all of them for a cluster of empty ranges). Occurrence counts play no
/// part. Clusters without occurrences stay. The rest keep their order. Answers the number
/// removed.
std::size_t drop_nested_clusters(std::vector<ReportCluster>& clusters);

/// Which clusters `drop_nested_clusters` removes from a list in this order (1: nested), without
/// moving any: the report build weighs and orders its clusters where they were judged.
[[nodiscard]] std::vector<std::uint8_t>
nested_clusters(std::span<const ReportCluster* const> clusters);

} // namespace kovrix::core::report
