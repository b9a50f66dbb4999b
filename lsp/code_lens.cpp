/*
 * Turns the duplicated clusters of one document into CodeLens values as JSON. document_code_lenses
 * walks each cluster's occurrences, keeps those whose path matches the file and has
 * occurrence_code_lens build a lens for each. Title and range do not depend on the occurrence, so
 * the lenses of one cluster differ only in the index argument.
 */
#include "lsp/code_lens.h"

#include "core/base/text.h"
#include "lsp/protocol.h"

#include <cstdint>
#include <string>

namespace kovrix::lsp {

nlohmann::json document_code_lenses(const core::live::FileClusters& file) {
  nlohmann::json lenses = nlohmann::json::array();
  for (const auto& cluster : file.clusters) {
    // The index counts every occurrence, those in other files too: it is what the jump
    // command steps from.
    for (std::size_t index = 0; index < cluster.occurrences.size(); ++index)
      if (core::live::path_matches(file.path, cluster.occurrences[index].path.native()))
        lenses.push_back(occurrence_code_lens(cluster, index));
  }
  return lenses;
}

nlohmann::json occurrence_code_lens(const core::report::ReportCluster& cluster, std::size_t index) {
  const auto& signals = cluster.signals;
  std::string title = "\u25cf\u25cf ";
  // With a size of 3 and a structural signal of 0.9 this part reads "3 copies — structural 0.90".
  title.append(std::to_string(cluster.size))
      .append(" copies \u2014 structural ")
      .append(core::text::fixed_f64(signals.structural, 2))
      .append(" \u00b7 jaccard ")
      .append(core::text::fixed_f64(signals.token_jaccard, 2))
      .append(" \u00b7 embedding ")
      .append(core::text::fixed_f64(signals.embedding_cos, 2))
      .append(" \u2014 jump to next");
  nlohmann::json arguments = nlohmann::json::array();
  arguments.push_back(cluster.id);
  // Counted from zero: the third occurrence carries 2, even when it is the document's first.
  arguments.push_back(static_cast<std::uint64_t>(index));
  nlohmann::json command = {{"arguments", std::move(arguments)},
                            {"command", kJumpToNextOccurrence},
                            {"title", std::move(title)}};
  return {{"command", std::move(command)}, {"range", range_value({})}}; // the top of the file
}

} // namespace kovrix::lsp
