// Star classes: which fragments may share a star, and the stars of one bucket.
#include "core/detection/pair/stars.h"

#include "core/detection/pair/star_forming.h"

#include <algorithm>

namespace kovrix::core::pairing {

void append_class_stars(std::span<const std::uint64_t> sorted_members,
                        std::span<const std::uint32_t> star_classes,
                        std::vector<FragmentPair>& out) {
  emit_class_stars(sorted_members, star_classes, out);
}

std::vector<std::uint32_t> language_star_classes(std::span<const Fingerprint> fragments,
                                                 const FileTable& files) {
  std::vector<std::uint32_t> classes;
  classes.reserve(fragments.size());
  std::vector<lang::LanguageId> seen; // class id = position of the language in this list
  for (const Fingerprint& fragment : fragments) {
    const auto language = files.language(fragment.file_id);
    if (!language) {
      classes.push_back(kNoStarClass);
      continue;
    }
    auto known = std::find(seen.begin(), seen.end(), *language);
    if (known == seen.end()) {
      seen.push_back(*language);
      known = seen.end() - 1;
    }
    classes.push_back(static_cast<std::uint32_t>(known - seen.begin()));
  }
  return classes;
}

} // namespace kovrix::core::pairing
