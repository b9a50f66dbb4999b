#include "core/detection/kept_fragments.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace kovrix::core {

static_assert(std::is_trivially_copyable_v<Fingerprint>);

namespace {

// Moves `count` fragments within one buffer; the stretches may overlap.
void kept_fragments_move(std::vector<Fingerprint>& fragments, std::uint64_t from, std::uint64_t to,
                         std::uint64_t count) {
  if (from != to && count > 0)
    std::memmove(fragments.data() + to, fragments.data() + from, count * sizeof(Fingerprint));
}

} // namespace

void KeptFragments::clear() {
  std::vector<Fingerprint>().swap(fragments_);
  stretches_.clear();
}

std::uint64_t KeptFragments::update(std::span<const std::uint32_t> order, const FileTable& files) {
  std::unordered_map<std::uint32_t, std::size_t> last_of;
  last_of.reserve(stretches_.size());
  for (std::size_t k = 0; k < stretches_.size(); ++k)
    last_of.emplace(stretches_[k].id, k);

  // The new layout, and for each file whose fragments are held, where they are now.
  struct Placed {
    Stretch now;
    std::optional<std::uint64_t> from;
  };
  std::vector<Placed> placed;
  placed.reserve(order.size());
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::optional<std::size_t> last_kept;
  bool in_order = true;
  for (const std::uint32_t id : order) {
    const FileContent* content = files.content(id);
    if (content == nullptr)
      continue;
    Placed entry;
    entry.now = {id, files.version(id), total, content->fingerprints.size()};
    const auto last = last_of.find(id);
    if (last != last_of.end() && stretches_[last->second].version == entry.now.version &&
        stretches_[last->second].count == entry.now.count) {
      // Held fragments keep their order among themselves, so each moves only towards where
      // fragments already moved away from or are yet to leave.
      in_order = in_order && (!last_kept || last->second > *last_kept);
      last_kept = last->second;
      entry.from = stretches_[last->second].offset;
    } else {
      copied += entry.now.count;
    }
    total += entry.now.count;
    placed.push_back(entry);
  }
  if (!in_order) {
    for (Placed& entry : placed)
      entry.from.reset();
    copied = total;
  }

  if (total > fragments_.size())
    fragments_.resize(total);
  // Stretches moving towards the front go first, front to back; then those moving towards the
  // back, back to front. Neither overwrites a held stretch that has not moved yet.
  for (const Placed& entry : placed) {
    if (entry.from && *entry.from >= entry.now.offset)
      kept_fragments_move(fragments_, *entry.from, entry.now.offset, entry.now.count);
  }
  for (auto at = placed.rbegin(); at != placed.rend(); ++at) {
    if (at->from && *at->from < at->now.offset)
      kept_fragments_move(fragments_, *at->from, at->now.offset, at->now.count);
  }
  for (const Placed& entry : placed) {
    if (entry.from)
      continue;
    const auto& prints = files.content(entry.now.id)->fingerprints;
    std::copy(prints.begin(), prints.end(),
              fragments_.begin() + static_cast<std::ptrdiff_t>(entry.now.offset));
  }
  fragments_.resize(total);

  stretches_.clear();
  stretches_.reserve(placed.size());
  for (const Placed& entry : placed)
    stretches_.push_back(entry.now);
  return copied;
}

} // namespace kovrix::core
