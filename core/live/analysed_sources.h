// What each file named by a report snapshot held when it was analysed, as a digest of its bytes,
// published together with the snapshot. The language server compares an editor's text against
// it, never analyses that text: an edit made from the analysed bytes fits a buffer only while
// the buffer holds those bytes.
#pragma once

#include "core/base/paths.h"
#include "core/refactor/workspace_declarations.h"
#include "core/report/records.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace kovrix::core::live {

/// The BLAKE3 digest of a text's bytes, exactly as they stand (no line-ending or encoding
/// normalisation).
using SourceDigest = std::array<std::uint8_t, 32>;

[[nodiscard]] SourceDigest source_digest(std::string_view bytes);

/// Source digests by the file's resolved path.
using SourceDigests = std::map<paths::PathKey, SourceDigest>;

/// A snapshot and the digests of the bytes it was analysed from, for every file its occurrences
/// name (hidden ones included), keyed by the occurrence path joined to the analysed root (with
/// its links resolved).
struct AnalysedSources {
  std::shared_ptr<const report::Report> report;
  SourceDigests digests;
  /// False while the snapshot came from a cached report stored without its digests, whose
  /// bytes no one knows.
  bool known = false;
  /// What the workspace's Rust and C# files declare, read from the same bytes; null while the
  /// bytes are not known.
  std::shared_ptr<const refactor::WorkspaceDeclarations> declarations;

  /// The digest of the file at `path`, as given or with its links resolved; none when the
  /// snapshot names no such file or its bytes are not known.
  [[nodiscard]] std::optional<SourceDigest> digest_of(const std::filesystem::path& path) const;
};

} // namespace kovrix::core::live
