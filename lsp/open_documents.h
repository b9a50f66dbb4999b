// The texts the editor holds for the documents it has open, kept from `didOpen` and the changes
// that follow, with their versions. They are compared with the analysed bytes, never analysed:
// an edit is handed out only for a buffer that holds the text it was computed for, and carries
// the buffer's version so that an editor refuses it once the buffer moved on.
#pragma once

#include "core/base/paths.h"
#include "core/live/analysed_sources.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::lsp {

/// Thread-safe.
class OpenDocuments {
public:
  /// What is known of one open document.
  struct Held {
    /// None when the editor sent none that reads.
    std::optional<std::int64_t> version;
    /// None when the text is not known.
    std::optional<core::live::SourceDigest> digest;
    /// The path as the editor named the document when it opened it (through a linked folder,
    /// say): the one its edits must name.
    std::filesystem::path opened_as;
  };

  /// `textDocument/didOpen`: holds the document's text and version under its path, as
  /// `decode_did_open_params` reads them. Params that do not carry a text document with a URI
  /// naming a file change nothing.
  void open(const std::optional<nlohmann::json>& params);
  /// `textDocument/didChange`: applies the content changes in order (a change with a range
  /// replaces that range, counted in UTF-16 units as the protocol does; one without replaces
  /// the whole text) and takes the new version, as `decode_did_change_params` reads them. After
  /// a ranged change to a document whose text is not held, or a change that does not read, the
  /// document stays open with a text no one can vouch for, until a change brings a whole new
  /// text.
  void change(const std::optional<nlohmann::json>& params);
  /// `textDocument/didClose`: forgets the document.
  void close(const std::optional<nlohmann::json>& params);

  /// The version and the digest of the text the editor holds for `path`; none when it has no
  /// such document open.
  [[nodiscard]] std::optional<Held> find(const std::filesystem::path& path) const;

private:
  struct Document {
    std::filesystem::path opened_as;
    std::optional<std::int64_t> version;
    std::optional<std::string> text;
    /// Made when first asked for after a change.
    mutable std::optional<core::live::SourceDigest> digest;
  };

  /// The key of the document at `path`: the path with its links resolved, as it was when the
  /// document was opened. Call it with the lock held.
  [[nodiscard]] core::paths::PathKey key_of(const std::filesystem::path& path) const;

  mutable std::mutex mutex_;
  /// By the path with its links resolved, the way the analysis names files. Guarded by mutex_.
  std::map<core::paths::PathKey, Document> documents_;
  /// The editor's spelling of an open document's path, where it differs from the key. Guarded
  /// by mutex_.
  std::map<core::paths::PathKey, core::paths::PathKey> spellings_;
};

/// Whether the editor's buffer `held` (as `OpenDocuments::find` gave it) may take an edit made
/// from the bytes whose digest is `analysed`: true when the editor has no such document open (it
/// applies the edit to the file) or holds exactly those bytes; false when it holds other text,
/// or when the analysed bytes are not known.
[[nodiscard]] bool buffer_fits(const std::optional<OpenDocuments::Held>& held,
                               const std::optional<core::live::SourceDigest>& analysed);
/// `buffer_fits` of what `documents` holds for `path`.
[[nodiscard]] bool buffer_fits(const OpenDocuments& documents, const std::filesystem::path& path,
                               const std::optional<core::live::SourceDigest>& analysed);

} // namespace kovrix::lsp
