/*
 * Mirrors the editor's open buffers from its open, change and close messages, and tells whether a
 * buffer still holds the bytes that were analysed. Documents are filed under their resolved path,
 * with a second map leading from the editor's own spelling to that key. The messages update text
 * and version; `find` makes the digest on demand, and `buffer_fits` compares it with the analysed
 * one.
 */
#include "lsp/open_documents.h"

#include "core/refactor/positions.h"
#include "lsp/protocol.h"
#include "lsp/uri.h"

#include <algorithm>
#include <utility>

namespace kovrix::lsp {

// Applies one ranged content change to `text`.
static void apply_ranged_change(std::string& text, const PositionRange& range,
                                std::string_view replacement) {
  const std::uint64_t start = byte_offset_of(text, range.start);
  // A range that ends before it starts becomes an insertion: offsets 5 and 3 give an end of 5 and
  // remove nothing. Without the clamp the unsigned subtraction would wrap and the replacement
  // would swallow the rest of the text.
  const std::uint64_t end = std::max(start, byte_offset_of(text, range.end));
  text.replace(start, end - start, replacement);
}

core::paths::PathKey OpenDocuments::key_of(const std::filesystem::path& path) const {
  core::paths::PathKey given(path);
  if (documents_.contains(given))
    return given;
  // The recorded spelling is asked before the disk, so a document stays reachable under its key
  // even if a link was redirected or the file deleted since it was opened.
  if (const auto spelled = spellings_.find(given); spelled != spellings_.end())
    return spelled->second;
  const auto resolved = core::paths::canonicalize(path);
  return resolved ? core::paths::PathKey(*resolved) : given;
}

void OpenDocuments::open(const std::optional<nlohmann::json>& params) {
  auto opened = decode_did_open_params(params);
  auto path = opened ? uri_to_path(opened->uri) : std::nullopt;
  if (!path)
    return;
  Document document{*path, opened->version, std::move(opened->text), std::nullopt};
  std::lock_guard lock(mutex_);
  const auto resolved = core::paths::canonicalize(*path);
  // A path that does not resolve is filed as the editor gave it.
  core::paths::PathKey key(resolved ? *resolved : *path);
  if (core::paths::PathKey given(*path); given != key)
    spellings_.insert_or_assign(std::move(given), key);
  documents_.insert_or_assign(std::move(key), std::move(document));
}

void OpenDocuments::change(const std::optional<nlohmann::json>& params) {
  auto changed = decode_did_change_params(params);
  auto path = changed ? uri_to_path(changed->uri) : std::nullopt;
  if (!path)
    return;
  std::lock_guard lock(mutex_);
  // A document the editor changes is open, whether or not its opening was heard.
  Document& held = documents_[key_of(*path)];
  // Empty only when the lookup above has just created the entry; a document already open keeps the
  // name it was opened under.
  if (held.opened_as.empty())
    held.opened_as = *path;
  held.version = changed->version;
  // The digest belongs to the old text, so it goes before any of the ways out below.
  held.digest.reset();
  if (!changed->changes) {
    held.text.reset();
    return;
  }
  for (auto& change : *changed->changes) {
    // A whole new text stands on its own; a ranged change needs the text it is made on.
    if (change && !change->range)
      held.text = std::move(change->text);
    else if (!held.text || !change)
      held.text.reset();
    else
      apply_ranged_change(*held.text, *change->range, change->text);
  }
}

void OpenDocuments::close(const std::optional<nlohmann::json>& params) {
  const auto path = document_path(params);
  if (!path)
    return;
  std::lock_guard lock(mutex_);
  // The key is looked up while the spelling is still recorded; erasing the spelling first could
  // leave the document behind under its resolved path.
  documents_.erase(key_of(*path));
  spellings_.erase(core::paths::PathKey(*path));
}

std::optional<OpenDocuments::Held> OpenDocuments::find(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto held = documents_.find(key_of(path));
  if (held == documents_.end())
    return std::nullopt;
  const Document& document = held->second;
  // Hashing waits until someone asks, so a run of keystrokes costs no digests. The lock covers
  // this write from a const method.
  if (document.text && !document.digest)
    document.digest = core::live::source_digest(*document.text);
  return Held{document.version, document.digest, document.opened_as};
}

bool buffer_fits(const std::optional<OpenDocuments::Held>& held,
                 const std::optional<core::live::SourceDigest>& analysed) {
  if (!held)
    return true;
  // An open document whose text is unknown has no digest and is refused, as is one whose analysed
  // bytes are unknown.
  return analysed && held->digest && *held->digest == *analysed;
}

bool buffer_fits(const OpenDocuments& documents, const std::filesystem::path& path,
                 const std::optional<core::live::SourceDigest>& analysed) {
  return buffer_fits(documents.find(path), analysed);
}

} // namespace kovrix::lsp
