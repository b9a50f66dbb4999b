#include "lsp/open_documents.h"

#include "core/refactor/positions.h"
#include "lsp/protocol.h"

#include <algorithm>
#include <utility>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;

// The path that `params.textDocument.uri` names, and the text document object itself.
std::optional<std::pair<std::filesystem::path, const Json*>>
held_document(const std::optional<Json>& params) {
  auto path = document_path(params);
  if (!path)
    return std::nullopt;
  return std::pair{std::move(*path), &params->at("textDocument")};
}

std::optional<std::int64_t> document_version_of(const Json& document) {
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer())
    return std::nullopt;
  return version->get<std::int64_t>();
}

// Applies one ranged content change to `text`; false when the change does not read.
bool apply_content_change(std::string& text, const Json& change) {
  if (!change.is_object())
    return false;
  const auto replacement = change.find("text");
  const auto range_member = change.find("range");
  if (replacement == change.end() || !replacement->is_string() || range_member == change.end())
    return false;
  const auto range = read_range(*range_member);
  if (!range)
    return false;
  const std::uint64_t start = byte_offset_of(text, range->start);
  const std::uint64_t end = std::max(start, byte_offset_of(text, range->end));
  text.replace(start, end - start, replacement->get_ref<const std::string&>());
  return true;
}

} // namespace

core::paths::PathKey OpenDocuments::key_of(const std::filesystem::path& path) const {
  core::paths::PathKey given(path);
  if (documents_.contains(given))
    return given;
  if (const auto spelled = spellings_.find(given); spelled != spellings_.end())
    return spelled->second;
  const auto resolved = core::paths::canonicalize(path);
  return resolved ? core::paths::PathKey(*resolved) : given;
}

void OpenDocuments::open(const std::optional<Json>& params) {
  const auto found = held_document(params);
  if (!found)
    return;
  const auto& [path, document] = *found;
  Document opened{path, document_version_of(*document), std::nullopt, std::nullopt};
  if (const auto text = document->find("text"); text != document->end() && text->is_string())
    opened.text = text->get<std::string>();
  std::lock_guard lock(mutex_);
  const auto resolved = core::paths::canonicalize(path);
  core::paths::PathKey key(resolved ? *resolved : path);
  if (core::paths::PathKey given(path); given != key)
    spellings_.insert_or_assign(std::move(given), key);
  documents_.insert_or_assign(std::move(key), std::move(opened));
}

void OpenDocuments::change(const std::optional<Json>& params) {
  const auto found = held_document(params);
  if (!found)
    return;
  const auto& [path, document] = *found;
  std::lock_guard lock(mutex_);
  // A document the editor changes is open, whether or not its opening was heard.
  Document& held = documents_[key_of(path)];
  if (held.opened_as.empty())
    held.opened_as = path;
  held.version = document_version_of(*document);
  held.digest.reset();
  const auto changes = params->find("contentChanges");
  if (changes == params->end() || !changes->is_array()) {
    held.text.reset();
    return;
  }
  for (const auto& change : *changes) {
    // A whole new text stands on its own; a ranged change needs the text it is made on.
    if (change.is_object() && !change.contains("range") && change.contains("text") &&
        change["text"].is_string()) {
      held.text = change["text"].get<std::string>();
      continue;
    }
    if (!held.text || !apply_content_change(*held.text, change))
      held.text.reset();
  }
}

void OpenDocuments::close(const std::optional<Json>& params) {
  const auto found = held_document(params);
  if (!found)
    return;
  std::lock_guard lock(mutex_);
  documents_.erase(key_of(found->first));
  spellings_.erase(core::paths::PathKey(found->first));
}

std::optional<OpenDocuments::Held> OpenDocuments::find(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto held = documents_.find(key_of(path));
  if (held == documents_.end())
    return std::nullopt;
  const Document& document = held->second;
  if (document.text && !document.digest)
    document.digest = core::live::source_digest(*document.text);
  return Held{document.version, document.digest, document.opened_as};
}

bool buffer_fits(const OpenDocuments& documents, const std::filesystem::path& path,
                 const std::optional<core::live::SourceDigest>& analysed) {
  const auto held = documents.find(path);
  if (!held)
    return true;
  return analysed && held->digest && *held->digest == *analysed;
}

} // namespace kovrix::lsp
