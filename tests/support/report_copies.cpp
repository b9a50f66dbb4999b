/*
 * Flattens a JSON report into strings sorted at two levels, so that two reports compare with plain
 * vector equality; the fresh variant runs the program, reads back what it wrote and flattens that
 * the same way.
 */
#include "tests/support/report_copies.h"

#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kovrix::testing {

std::vector<std::string> report_copies(const nlohmann::json& report,
                                       const std::filesystem::path& root, CopyLines lines) {
  std::vector<std::string> clusters;
  // The trailing slash keeps /t/ab from matching root /t/a; a path not under the root stays whole.
  const std::string prefix = root.string() + "/";
  for (const auto& cluster : report["clusters"]) {
    std::vector<std::string> copies;
    for (const auto& occurrence : cluster["occurrences"]) {
      std::string path = occurrence["path"].get<std::string>();
      if (path.starts_with(prefix))
        path.erase(0, prefix.size());
      if (lines == CopyLines::Shown)
        path += ":" + std::to_string(occurrence["start_line"].get<int>()) + "-" +
                std::to_string(occurrence["end_line"].get<int>());
      copies.push_back(path);
    }
    // Sorted as text, so a.py:10-12 comes before a.py:9-11, which is enough for a stable order.
    std::sort(copies.begin(), copies.end());
    std::string joined;
    for (const auto& c : copies)
      joined += c + " ";
    clusters.push_back(joined);
  }
  std::sort(clusters.begin(), clusters.end());
  // Added after the sort so that it stays last; a report without clusters still gives this one
  // entry.
  clusters.push_back("files " + report["files_analysed"].dump());
  return clusters;
}

std::vector<std::string> fresh_report_copies(const std::filesystem::path& root,
                                             const std::filesystem::path& out, CopyLines lines) {
  const auto run =
      run_kovrix(root, {".", "--nohtml", "--notext", "--output", (out / "r").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(out / "r.json");
  std::stringstream text;
  text << in.rdbuf();
  return report_copies(nlohmann::json::parse(text.str(), nullptr, false), root, lines);
}

} // namespace kovrix::testing
