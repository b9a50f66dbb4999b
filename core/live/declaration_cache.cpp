#include "core/live/declaration_cache.h"

#include "core/base/parallel.h"

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::live {

std::shared_ptr<const refactor::WorkspaceDeclarations>
DeclarationCache::update(const FileTable& files) {
  decltype(by_id_) kept;
  std::vector<std::pair<std::uint32_t, lang::LanguageId>> unread;
  for (const std::uint32_t id : files.content_ids()) {
    const auto language = files.language(id);
    if (!language || (*language != lang::LanguageId::Rust && *language != lang::LanguageId::CSharp))
      continue;
    if (const auto held = by_id_.find(id);
        held != by_id_.end() && held->second.first == files.version(id))
      kept.insert(*held);
    else
      unread.emplace_back(id, *language);
  }
  // A whole workspace is read when the session opens: tens of megabytes of Rust take seconds on
  // one thread, so the files are parsed on the analysis threads (the table reads concurrently).
  const auto read = parallel::map_indices(unread.size(), [&](std::size_t i) {
    const auto [id, language] = unread[i];
    return std::make_shared<const refactor::FileDeclarations>(
        refactor::file_declarations(language, files.bytes(id).value_or(std::string_view())));
  });
  for (std::size_t i = 0; i < unread.size(); ++i)
    kept.insert_or_assign(unread[i].first, std::pair{files.version(unread[i].first), read[i]});
  bool changed = current_ == nullptr || !unread.empty();
  // A file gone from the table leaves a smaller index.
  changed = changed || kept.size() != by_id_.size();
  by_id_ = std::move(kept);
  if (!changed)
    return current_;
  refactor::WorkspaceDeclarations::Files by_path;
  const auto paths = files.paths();
  for (const auto& [id, entry] : by_id_)
    if (id < paths.size())
      by_path.insert_or_assign(paths[id].string(), entry.second);
  current_ = std::make_shared<const refactor::WorkspaceDeclarations>(std::move(by_path));
  return current_;
}

void DeclarationCache::clear() {
  by_id_.clear();
  current_.reset();
}

} // namespace kovrix::core::live
