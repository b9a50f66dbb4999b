/*
 * Sorts import ranges into one group per language and turns each large enough group into an
 * informational hint. collect_boilerplate_hints filters and groups, then hands each group to
 * boilerplate_hint, which alone applies the minimum of two and fills in the advice.
 */
#include "core/report/boilerplate.h"

#include "core/lang/language.h"
#include "core/report/location.h"

#include <map>
#include <string>

namespace kovrix::core::report {

namespace {

std::string_view recommendation_for(std::string_view language) {
  // A language profile may carry no import advice; the general sentence below then keeps the hint
  // from being empty.
  const std::string_view advice = lang::profile_named(language).import_advice;
  if (!advice.empty())
    return advice;
  return "Repeated imports are import hygiene, not duplicate logic. Review only if they make "
         "files harder to read.";
}

} // namespace

std::optional<ReportBoilerplateHint>
boilerplate_hint(std::string_view language, std::vector<ReportBoilerplateOccurrence> occurrences) {
  if (occurrences.size() < 2)
    return std::nullopt;
  return ReportBoilerplateHint{"imports", std::string(language), "info",
                               std::string(recommendation_for(language)), std::move(occurrences)};
}

std::vector<ReportBoilerplateHint>
collect_boilerplate_hints(std::span<const ImportRange> ranges,
                          std::span<const std::filesystem::path> file_paths,
                          const std::filesystem::path& root, const config::Config& config) {
  // std::string orders by unsigned bytes, a shorter prefix first.
  std::map<std::string, std::vector<ReportBoilerplateOccurrence>> by_language;
  for (const ImportRange& range : ranges) {
    if (config.boilerplate_mode(range.language) == config::BoilerplateMode::Suppress)
      continue;
    std::filesystem::path path;
    // A range with an unknown file id keeps an empty path but still counts towards the two
    // occurrences a hint needs.
    if (range.file_id < file_paths.size())
      path = root_relative(file_paths[range.file_id], root);
    by_language[range.language].push_back({std::move(path), range.start_byte, range.end_byte});
  }
  std::vector<ReportBoilerplateHint> hints;
  // The map yields languages in key order, which fixes the order of the hints; each group is moved
  // out, as the map is not read again.
  for (auto& [language, occurrences] : by_language)
    if (auto hint = boilerplate_hint(language, std::move(occurrences)))
      hints.push_back(std::move(*hint));
  return hints;
}

} // namespace kovrix::core::report
