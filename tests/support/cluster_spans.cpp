/*
 * Flattens a report's clusters into sorted text spans and prints them one cluster per line, so
 * that tests compare plain strings.
 */
#include "tests/support/cluster_spans.h"

#include <algorithm>
#include <utility>

namespace kovrix::testing {

std::vector<std::vector<std::string>> cluster_spans(const core::report::Report& report) {
  std::vector<std::vector<std::string>> out;
  for (const auto& cluster : report.clusters) {
    std::vector<std::string> spans;
    for (const auto& o : cluster.occurrences)
      spans.push_back(o.path.string() + ":" + std::to_string(o.start_line) + "-" +
                      std::to_string(o.end_line));
    // Occurrence order then does not affect a comparison. The order is textual, not numeric:
    // "a.py:10-12" comes before "a.py:9-11".
    std::sort(spans.begin(), spans.end());
    out.push_back(std::move(spans));
  }
  return out;
}

std::string spans_listing(const std::vector<std::vector<std::string>>& clusters) {
  std::string out;
  for (const auto& spans : clusters) {
    out += "{";
    for (const auto& span : spans)
      out += " " + span;
    out += " }\n";
  }
  return out;
}

} // namespace kovrix::testing
