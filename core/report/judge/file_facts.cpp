/*
 * Works out once per file what the report needs to know of it, into a table indexed by file id,
 * and answers from that table whether a cluster has every copy hidden. The constructor fills the
 * slots side by side; afterwards the table is only read.
 */
#include "core/report/judge/file_facts.h"

#include "core/base/parallel.h"
#include "core/lang/language.h"
#include "core/report/hiding.h"
#include "core/report/location.h"

#include <algorithm>
#include <string_view>

namespace kovrix::core::report {

static std::string_view language_of(const FileTable& files, std::uint32_t id) {
  const auto language = files.language(id);
  return language ? lang::profile(*language).name : std::string_view();
}

ReportFileFactsTable::ReportFileFactsTable(const ReportInput& input, const config::Config& config,
                                           std::span<const std::uint32_t> ids) {
  std::uint32_t top = 0;
  for (const std::uint32_t id : ids)
    top = std::max(top, id);
  // Sized by the largest id, so a lookup is a plain index: ids 2 and 7 give eight slots, of which
  // the other six keep their defaults.
  facts_.resize(ids.empty() ? 0 : std::size_t{top} + 1);
  const auto paths = input.file_paths();
  const FileTable& files = input.file_table();
  // Each turn writes only the slot of its own id, which needs no lock as long as `ids` holds no id
  // twice.
  parallel::for_each_index(ids.size(), [&](std::size_t k) {
    const std::uint32_t id = ids[k];
    ReportFileFacts& f = facts_[id];
    f.has_path = id < paths.size();
    if (f.has_path) {
      f.relative = root_relative(paths[id], input.root);
      f.hidden_path = is_hidden_path(config, paths[id], language_of(files, id));
      f.builtin_hidden_path = is_builtin_hidden_path(config, paths[id]);
    }
    if (const auto bytes = files.bytes(id))
      f.generated_header = has_generated_header(*bytes);
  });
}

bool all_copies_hidden(const RankedCluster& ranked, const ReportFileFactsTable& facts,
                       const FileTable& files) {
  return !ranked.members.empty() &&
         std::all_of(ranked.members.begin(), ranked.members.end(), [&](const Fingerprint& m) {
           const ReportFileFacts& file = facts.of(m.file_id);
           if (file.has_path && file.hidden_path)
             return true;
           // The marker counts only for a file with a line index, the same condition
           // build_occurrences uses, so both agree on which copies are hidden.
           return files.line_index(m.file_id) != nullptr && file.generated_header;
         });
}

} // namespace kovrix::core::report
