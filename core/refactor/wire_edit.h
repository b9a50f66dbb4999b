// The editor-protocol form of a merge or consolidation plan's edits: a workspace edit with
// document changes and one change annotation, built as a JSON value whose keys are in ascending
// byte order. It only describes edits; nothing here applies them.
#pragma once

#include "core/refactor/plan.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// The change annotations of the two mechanical plans: the id each edit carries and the label
/// the editor shows.
inline constexpr std::string_view kMergeAnnotationId = "kovrix.merge";
inline constexpr std::string_view kMergeAnnotationLabel =
    "Kovrix: merge duplicates into one parameterised helper";
inline constexpr std::string_view kConsolidateAnnotationId = "kovrix.consolidate";
inline constexpr std::string_view kConsolidateAnnotationLabel =
    "Kovrix: consolidate identical duplicates into one canonical definition";

/// {"changeAnnotations": {annotation_id: {"label": label, "needsConfirmation": false}},
///  "documentChanges": [one text_document_edit per file, in order]}. Edits are written in the
/// order given, never sorted. Nothing when any file's source is not valid UTF-8.
[[nodiscard]] std::optional<nlohmann::json> wire_workspace_edit(std::span<const FileEdits> files,
                                                                std::string_view annotation_id,
                                                                std::string_view label);

/// {"edits": [{"annotationId", "newText", "range": {"end", "start"}}...],
///  "textDocument": {"uri": file_uri(path), "version": null}}. Offsets become positions by
/// `byte_offset_to_position`: past the end gives the end of the text, inside a character the
/// start of that character. Nothing when `file.source` is not valid UTF-8.
[[nodiscard]] std::optional<nlohmann::json> text_document_edit(const FileEdits& file,
                                                               std::string_view annotation_id);

/// "file:///" followed by the path with backslashes turned into '/', a leading "//?/" and all
/// leading slashes removed, and every byte other than ASCII letters, digits and "-./_~"
/// percent-encoded (upper-case hex); the ':' of a drive letter stays. Invalid UTF-8 becomes
/// U+FFFD first. Any bytes are accepted.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

} // namespace kovrix::core::refactor
