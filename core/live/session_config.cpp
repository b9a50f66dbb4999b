/*
 * Gathers a live session's settings into one record, taking the language list from the language
 * registry when the session has a pipeline and from the report's paths otherwise.
 */
#include "core/live/session_config.h"

#include "core/lang/language.h"
#include "core/live/session_helpers.h"

#include <set>
#include <string_view>

namespace kovrix::core::live {

namespace {

// The ordered set drops duplicates and sorts, so paths in languages b, a, b give {a, b}; a report
// without clusters gives an empty list.
std::vector<std::string> snapshot_languages(const report::Report& report) {
  std::set<std::string, std::less<>> names;
  for (const auto& cluster : report.clusters)
    for (const auto& occurrence : cluster.occurrences)
      if (const auto name = lang::language_for_path(occurrence.path); name != "unknown")
        names.emplace(name);
  return {names.begin(), names.end()};
}

std::vector<std::string> registered_languages() {
  std::vector<std::string> names;
  for (const lang::LanguageProfile* profile : lang::language_registry())
    names.emplace_back(profile->name);
  return names;
}

} // namespace

SessionConfig config_snapshot(const LiveSession& session) {
  // The session must already hold a report, even when a pipeline exists, because
  // `embedding_provenance` is read from it either way.
  const auto& report = *session.report();
  // Designated initialisers must keep the declaration order of `SessionConfig`, so reordering its
  // fields means reordering these.
  return SessionConfig{
      .workspace_root = session.workspace_root(),
      .min_nodes = session.min_nodes(),
      .languages =
          session.pipeline() != nullptr ? registered_languages() : snapshot_languages(report),
      .embedding_provenance = report.embedding_provenance,
      .exclusion_config_path = session.exclusion_config_path(),
      .cache_root = live_cache_dir(session.workspace_root()),
      .incremental = session.incremental(),
  };
}

} // namespace kovrix::core::live
