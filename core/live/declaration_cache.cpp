#include "core/live/declaration_cache.h"

#include <string>

namespace kovrix::core::live {

std::shared_ptr<const refactor::WorkspaceDeclarations>
DeclarationCache::update(const FileTable& files) {
  decltype(by_id_) kept;
  bool changed = current_ == nullptr;
  for (const std::uint32_t id : files.content_ids()) {
    const auto language = files.language(id);
    if (!language || (*language != lang::LanguageId::Rust && *language != lang::LanguageId::CSharp))
      continue;
    const std::uint64_t version = files.version(id);
    if (const auto held = by_id_.find(id); held != by_id_.end() && held->second.first == version) {
      kept.insert(*held);
      continue;
    }
    const auto bytes = files.bytes(id);
    if (!bytes)
      continue;
    kept.insert_or_assign(id,
                          std::pair{version, std::make_shared<const refactor::FileDeclarations>(
                                                 refactor::file_declarations(*language, *bytes))});
    changed = true;
  }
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
