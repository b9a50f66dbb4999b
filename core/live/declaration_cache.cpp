#include "core/live/declaration_cache.h"

#include "core/base/fs.h"
#include "core/base/parallel.h"
#include "core/base/paths.h"

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kCargoManifestName = "Cargo.toml";
// A Cargo.toml is a few kilobytes; a larger one is not read, and its crate stays unscoped.
constexpr std::uint64_t kMaxCargoManifestBytes = std::uint64_t{1} << 20;

// What the Cargo.toml in `directory` says: none where there is none; an empty optional inside
// where it cannot be read or parsed.
std::optional<std::optional<cargo::CargoManifest>>
manifest_in(const std::filesystem::path& directory) {
  const auto path = directory / kCargoManifestName;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status))
    return std::nullopt;
  auto text = fs::read_regular_file(path, fs::ReadOptions{.max_bytes = kMaxCargoManifestBytes});
  if (!text)
    return std::optional<cargo::CargoManifest>();
  return cargo::read_cargo_manifest(*text);
}

} // namespace

void DeclarationCache::note_changes(std::span<const std::filesystem::path> changed) {
  for (const auto& path : changed)
    if (path.filename() == kCargoManifestName)
      manifests_stale_ = true;
}

std::shared_ptr<const refactor::WorkspaceDeclarations>
DeclarationCache::update(const FileTable& files, const std::filesystem::path& root) {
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
  bool changed = current_ == nullptr || !unread.empty() || manifests_stale_;
  // A file gone from the table leaves a smaller index.
  changed = changed || kept.size() != by_id_.size();
  const auto paths = files.paths();
  // Only a new or changed file can stand in a folder not looked at yet, unless every manifest is
  // to be read again.
  if (manifests_stale_) {
    manifests_.clear();
    looked_at_.clear();
    manifests_stale_ = false;
    for (const auto& [id, entry] : kept)
      if (id < paths.size() && entry.second->language == lang::LanguageId::Rust)
        look_for_manifests(paths[id], root);
  } else {
    for (const auto& [id, language] : unread)
      if (id < paths.size() && language == lang::LanguageId::Rust)
        look_for_manifests(paths[id], root);
  }
  by_id_ = std::move(kept);
  if (!changed)
    return current_;
  refactor::WorkspaceDeclarations::Files by_path;
  for (const auto& [id, entry] : by_id_)
    if (id < paths.size())
      by_path.insert_or_assign(paths[id].string(), entry.second);
  refactor::RustCrates crates{root.string(), {}};
  crates.manifests.reserve(manifests_.size());
  for (const auto& [directory, manifest] : manifests_)
    crates.manifests.push_back(refactor::RustCrateManifest{directory, manifest});
  current_ = std::make_shared<const refactor::WorkspaceDeclarations>(std::move(by_path),
                                                                     std::move(crates));
  return current_;
}

void DeclarationCache::look_for_manifests(const std::filesystem::path& file,
                                          const std::filesystem::path& root) {
  // Only the folders inside the root: a Cargo.toml above it is not the workspace's.
  const paths::PathKey root_key(root.string());
  if (!paths::PathKey(file.string()).strip_prefix(root_key))
    return;
  for (std::filesystem::path directory = file.parent_path();; directory = directory.parent_path()) {
    // Every folder above one looked at was looked at with it.
    if (!looked_at_.insert(directory.string()).second)
      return;
    if (auto manifest = manifest_in(directory))
      manifests_.insert_or_assign(directory.string(), std::move(*manifest));
    if (paths::PathKey(directory.string()) == root_key || directory.empty() ||
        directory == directory.parent_path())
      return;
  }
}

void DeclarationCache::clear() {
  by_id_.clear();
  current_.reset();
  manifests_.clear();
  looked_at_.clear();
  manifests_stale_ = false;
}

} // namespace kovrix::core::live
