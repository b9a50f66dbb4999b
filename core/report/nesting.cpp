#include "core/report/nesting.h"

#include "core/base/log.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kovrix::core::report {

namespace {

// An occurrence of a cluster kept so far.
struct Held {
  std::uint64_t start_byte;
  std::uint64_t end_byte;
  std::size_t owner; // position in the kept list
};

bool overlaps(const ReportOccurrence& o, std::uint64_t start, std::uint64_t end) {
  return start < o.end_byte && o.start_byte < end;
}

// The bytes of `o` inside the union of `outer`'s occurrences in its file.
std::uint64_t bytes_inside(const ReportOccurrence& o, const std::vector<ReportOccurrence>& outer) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const ReportOccurrence& p : outer)
    if (p.path == o.path && overlaps(o, p.start_byte, p.end_byte))
      spans.emplace_back(std::max(p.start_byte, o.start_byte), std::min(p.end_byte, o.end_byte));
  std::sort(spans.begin(), spans.end());
  std::uint64_t inside = 0;
  std::uint64_t reach = o.start_byte;
  for (auto [start, end] : spans) {
    start = std::max(start, reach);
    if (end > start) {
      inside += end - start;
      reach = end;
    }
  }
  return inside;
}

bool nested_in(const std::vector<ReportOccurrence>& inner,
               const std::vector<ReportOccurrence>& outer) {
  std::uint64_t total = 0;
  std::uint64_t inside = 0;
  for (const ReportOccurrence& o : inner) {
    const bool partnered = std::any_of(outer.begin(), outer.end(), [&](const ReportOccurrence& p) {
      return p.path == o.path && (overlaps(o, p.start_byte, p.end_byte) ||
                                  (p.start_byte <= o.start_byte && o.end_byte <= p.end_byte));
    });
    if (!partnered)
      return false;
    total += o.end_byte > o.start_byte ? o.end_byte - o.start_byte : 0;
    inside += bytes_inside(o, outer);
  }
  return static_cast<double>(inside) >= kNestedShare * static_cast<double>(total);
}

} // namespace

std::size_t drop_nested_clusters(std::vector<ReportCluster>& clusters) {
  std::map<std::string, std::vector<Held>> held;
  std::vector<ReportCluster> kept;
  kept.reserve(clusters.size());
  std::vector<std::size_t> owners;
  for (ReportCluster& cluster : clusters) {
    const auto& occurrences = cluster.occurrences;
    std::optional<std::size_t> outer;
    if (!occurrences.empty()) {
      // The candidates are the kept clusters with an occurrence meeting the first one.
      const ReportOccurrence& first = occurrences.front();
      owners.clear();
      if (const auto found = held.find(first.path.native()); found != held.end())
        for (const Held& h : found->second)
          if (overlaps(first, h.start_byte, h.end_byte) ||
              (h.start_byte <= first.start_byte && first.end_byte <= h.end_byte))
            owners.push_back(h.owner);
      std::sort(owners.begin(), owners.end());
      owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
      for (const std::size_t owner : owners)
        if (nested_in(occurrences, kept[owner].occurrences)) {
          outer = owner;
          break;
        }
    }
    if (outer) {
      log::debug("kovrix_core::report", "cluster inside a higher-ranked cluster",
                 {{"cluster", log::Value::display(cluster.id)},
                  {"outer", log::Value::display(kept[*outer].id)},
                  {"occurrences", occurrences.size()},
                  {"outer_occurrences", kept[*outer].occurrences.size()}});
      continue;
    }
    for (const ReportOccurrence& o : occurrences)
      held[o.path.native()].push_back({o.start_byte, o.end_byte, kept.size()});
    kept.push_back(std::move(cluster));
  }
  const std::size_t dropped = clusters.size() - kept.size();
  clusters = std::move(kept);
  return dropped;
}

} // namespace kovrix::core::report
