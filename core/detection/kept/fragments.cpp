#include "core/detection/kept/fragments.h"

#include <algorithm>

namespace kovrix::core {

std::span<const Fingerprint> KeptFragments::gather(std::span<const std::uint32_t> order,
                                                   const FileTable& files) {
  if (!run_)
    run_ = std::make_shared<std::vector<Fingerprint>>();
  std::vector<Fingerprint>& run = *run_;
  struct Stretch {
    const FileFingerprints* prints;
    std::size_t to;
  };
  std::vector<Stretch> stretches;
  stretches.reserve(order.size());
  std::size_t total = 0;
  // A kept stretch moves in place only while the kept ones keep their order: then no stretch
  // moved to the left lands on one not yet moved, nor one moved to the right, when the first
  // kind go in ascending and the second in descending order.
  bool in_place = true;
  std::size_t last_from_end = 0;
  for (const std::uint32_t id : order) {
    const FileContent* content = files.content(id);
    if (content == nullptr)
      continue;
    const FileFingerprints& prints = content->fingerprints;
    stretches.push_back({&prints, total});
    total += prints.size();
    if (prints.run() == run_.get() && !prints.empty()) {
      if (prints.offset() < last_from_end)
        in_place = false;
      last_from_end = prints.offset() + prints.size();
    }
  }
  in_place = in_place && total <= run.capacity();
  last_in_place_ = in_place;

  if (in_place) {
    if (total > run.size())
      run.resize(total);
    const auto kept = [&](const Stretch& s) {
      return s.prints->run() == run_.get() && !s.prints->empty();
    };
    for (const Stretch& s : stretches) {
      if (kept(s) && s.to < s.prints->offset())
        std::copy(s.prints->begin(), s.prints->end(),
                  run.begin() + static_cast<std::ptrdiff_t>(s.to));
    }
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
      if (kept(*s) && s->to > s->prints->offset())
        std::copy_backward(s->prints->begin(), s->prints->end(),
                           run.begin() + static_cast<std::ptrdiff_t>(s->to + s->prints->size()));
    }
    // The other files' fingerprints are their own, or another run's: nothing above overwrote them.
    for (const Stretch& s : stretches) {
      if (!kept(s))
        std::copy(s.prints->begin(), s.prints->end(),
                  run.begin() + static_cast<std::ptrdiff_t>(s.to));
    }
    run.resize(total);
  } else {
    // Room for some growth, which costs nothing until written.
    std::vector<Fingerprint> fresh;
    fresh.reserve(total + total / 64);
    for (const Stretch& s : stretches)
      fresh.insert(fresh.end(), s.prints->begin(), s.prints->end());
    // Every file is pointed at its place in the new copy below.
    run.swap(fresh);
  }
  std::size_t to = 0;
  for (const std::uint32_t id : order) {
    if (files.content(id) == nullptr)
      continue;
    const std::size_t count = files.content(id)->fingerprints.size();
    files.share_fingerprints(id, run_, to);
    to += count;
  }
  return run;
}

} // namespace kovrix::core
