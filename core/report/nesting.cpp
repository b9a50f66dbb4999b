#include "core/report/nesting.h"

#include "core/base/log.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kovrix::core::report {

namespace {

// An occurrence of a cluster kept so far.
struct Held {
  std::uint64_t start_byte;
  std::uint64_t end_byte;
  std::size_t owner; // position in the list
};

// The occurrences kept so far in one file, by start, and the longest of them: those meeting a
// range start no further before it than that. A large file holds thousands, and each cluster
// whose first copy lies in it asked every one.
struct HeldInFile {
  std::vector<Held> by_start;
  std::uint64_t longest = 0;

  void add(const Held& h) {
    const auto at = std::upper_bound(
        by_start.begin(), by_start.end(), h.start_byte,
        [](std::uint64_t start, const Held& other) { return start < other.start_byte; });
    by_start.insert(at, h);
    if (h.end_byte > h.start_byte)
      longest = std::max(longest, h.end_byte - h.start_byte);
  }

  // Every occurrence overlapping or containing [start, end), in no particular order.
  template <typename Take>
  void meeting(std::uint64_t start, std::uint64_t end, Take&& take) const {
    // Overlap and containment both need the occurrence to end at or after the range's lower
    // edge and start at or before its upper one.
    const std::uint64_t low = std::min(start, end);
    const std::uint64_t high = std::max(start, end);
    const std::uint64_t from = low > longest ? low - longest : 0;
    auto at =
        std::lower_bound(by_start.begin(), by_start.end(), from,
                         [](const Held& h, std::uint64_t value) { return h.start_byte < value; });
    for (; at != by_start.end() && at->start_byte <= high; ++at)
      take(*at);
  }
};

bool overlaps(const ReportOccurrence& o, std::uint64_t start, std::uint64_t end) {
  return start < o.end_byte && o.start_byte < end;
}

// Whether the range [start, end) overlaps `o` or contains it.
bool meets(const ReportOccurrence& o, std::uint64_t start, std::uint64_t end) {
  return overlaps(o, start, end) || (start <= o.start_byte && o.end_byte <= end);
}

// The occurrences' files as small numbers, one per distinct path text: a tree's paths share long
// prefixes, and comparing them again for every pair of occurrences weighed on a save.
class PathNumbers {
public:
  // The numbers of `cluster`'s occurrences, in order.
  std::span<const std::uint32_t> of(const ReportCluster& cluster) {
    numbers_.clear();
    for (const ReportOccurrence& o : cluster.occurrences) {
      const auto [at, added] = ids_.try_emplace(std::string_view(o.path.native()),
                                                static_cast<std::uint32_t>(ids_.size()));
      numbers_.push_back(at->second);
    }
    return numbers_;
  }

  [[nodiscard]] std::size_t count() const { return ids_.size(); }

private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::uint32_t> numbers_;
};

// A kept cluster's occurrences by file and start, with the longest of them: an occurrence below
// is held only against those of its own file that start close enough before it to reach it. A
// cluster of thousands of copies in one file otherwise held each copy against every other.
struct KeptOccurrences {
  struct Entry {
    std::uint32_t file;
    std::uint64_t start_byte;
    std::uint64_t end_byte;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries; // ascending
  std::uint64_t longest = 0;

  KeptOccurrences() = default;
  KeptOccurrences(const std::vector<ReportOccurrence>& list, std::span<const std::uint32_t> files) {
    entries.reserve(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
      entries.push_back({files[k], list[k].start_byte, list[k].end_byte});
      if (list[k].end_byte > list[k].start_byte)
        longest = std::max(longest, list[k].end_byte - list[k].start_byte);
    }
    std::sort(entries.begin(), entries.end());
  }

  // Those of `file` that may overlap or contain `o` (a superset), by start.
  [[nodiscard]] std::span<const Entry> reaching(std::uint32_t file,
                                                const ReportOccurrence& o) const {
    const std::uint64_t low = std::min(o.start_byte, o.end_byte);
    const std::uint64_t high = std::max(o.start_byte, o.end_byte);
    const Entry from{file, low > longest ? low - longest : 0, 0};
    const auto first = std::lower_bound(entries.begin(), entries.end(), from);
    auto last = first;
    while (last != entries.end() && last->file == file && last->start_byte <= high)
      ++last;
    return {first, last};
  }
};

// The bytes of `o` inside the union of the occurrences `near` (those of its file that may reach
// it).
std::uint64_t bytes_inside(const ReportOccurrence& o, std::span<const KeptOccurrences::Entry> near,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
  spans.clear();
  for (const auto& p : near)
    if (overlaps(o, p.start_byte, p.end_byte))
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

bool nested_in(const std::vector<ReportOccurrence>& inner, std::span<const std::uint32_t> files,
               const KeptOccurrences& outer,
               std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
  std::uint64_t total = 0;
  std::uint64_t inside = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const ReportOccurrence& o = inner[i];
    const auto near = outer.reaching(files[i], o);
    const bool partnered = std::any_of(near.begin(), near.end(), [&](const auto& p) {
      return meets(o, p.start_byte, p.end_byte);
    });
    if (!partnered)
      return false;
    total += o.end_byte > o.start_byte ? o.end_byte - o.start_byte : 0;
    inside += bytes_inside(o, near, spans);
  }
  return static_cast<double>(inside) >= kNestedShare * static_cast<double>(total);
}

} // namespace

std::vector<std::uint8_t> nested_clusters(std::span<const ReportCluster* const> clusters) {
  PathNumbers numbers;
  std::vector<HeldInFile> held;                       // by file number
  std::vector<KeptOccurrences> kept(clusters.size()); // by position; filled for kept clusters
  std::vector<std::uint8_t> nested(clusters.size(), 0);
  std::vector<std::size_t> owners;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::size_t position = 0; position < clusters.size(); ++position) {
    const ReportCluster& cluster = *clusters[position];
    const auto& occurrences = cluster.occurrences;
    const std::span<const std::uint32_t> files = numbers.of(cluster);
    held.resize(numbers.count());
    std::optional<std::size_t> outer;
    if (!occurrences.empty()) {
      // The candidates are the kept clusters with an occurrence meeting the first one.
      const ReportOccurrence& first = occurrences.front();
      owners.clear();
      held[files.front()].meeting(first.start_byte, first.end_byte, [&](const Held& h) {
        if (meets(first, h.start_byte, h.end_byte))
          owners.push_back(h.owner);
      });
      std::sort(owners.begin(), owners.end());
      owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
      for (const std::size_t owner : owners)
        if (nested_in(occurrences, files, kept[owner], spans)) {
          outer = owner;
          break;
        }
    }
    if (outer) {
      log::debug("kovrix_core::report", "cluster inside a higher-ranked cluster",
                 {{"cluster", log::Value::display(cluster.id)},
                  {"outer", log::Value::display(clusters[*outer]->id)},
                  {"occurrences", occurrences.size()},
                  {"outer_occurrences", clusters[*outer]->occurrences.size()}});
      nested[position] = 1;
      continue;
    }
    for (std::size_t k = 0; k < occurrences.size(); ++k)
      held[files[k]].add({occurrences[k].start_byte, occurrences[k].end_byte, position});
    kept[position] = KeptOccurrences(occurrences, files);
  }
  return nested;
}

std::size_t drop_nested_clusters(std::vector<ReportCluster>& clusters) {
  std::vector<const ReportCluster*> list;
  list.reserve(clusters.size());
  for (const ReportCluster& cluster : clusters)
    list.push_back(&cluster);
  const std::vector<std::uint8_t> nested = nested_clusters(list);
  std::size_t next = 0;
  for (std::size_t position = 0; position < clusters.size(); ++position) {
    if (nested[position] != 0)
      continue;
    if (next != position)
      clusters[next] = std::move(clusters[position]);
    ++next;
  }
  const std::size_t dropped = clusters.size() - next;
  clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(next), clusters.end());
  return dropped;
}

} // namespace kovrix::core::report
