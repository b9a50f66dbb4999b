// The editor protocol's shapes as this server reads and writes them: positions and ranges over
// the byte-offset arithmetic of `core/refactor/positions.h` (UTF-16 characters), text edits and
// workspace edits, and the parameter records of the standard requests and notifications it
// handles. Document URIs and paths convert in `lsp/uri.h`. What is read is checked for shape
// only; a record that does not decode is none, and the handler answers as the protocol says.
#pragma once

#include "core/refactor/positions.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {

/// A range of editor positions.
struct PositionRange {
  core::refactor::Position start;
  core::refactor::Position end;

  bool operator==(const PositionRange&) const = default;
};

// ---- Written --------------------------------------------------------------------------------

/// {"character": …, "line": …}: an editor position.
[[nodiscard]] nlohmann::json position_value(core::refactor::Position position);

/// {"end": …, "start": …}.
[[nodiscard]] nlohmann::json range_value(const PositionRange& range);

/// The editor range of bytes `start_byte`..`end_byte` of `text`, each offset turned into a
/// position by `byte_offset_to_position`.
[[nodiscard]] nlohmann::json byte_range_value(std::string_view text, std::uint64_t start_byte,
                                              std::uint64_t end_byte);

/// {"changes": {`uri`: `edits`}}: a WorkspaceEdit of one document's TextEdits.
[[nodiscard]] nlohmann::json document_changes_value(std::string_view uri, nlohmann::json edits);

/// {"newText": …, "range": …}: a TextEdit replacing bytes `start_byte`..`end_byte` of `text`.
[[nodiscard]] nlohmann::json text_edit_value(std::string_view text, std::uint64_t start_byte,
                                             std::uint64_t end_byte, std::string_view new_text);

/// The params of `window/showDocument`, which the server sends; `external`, `takeFocus` and
/// `selection` are sent only when set.
struct ShowDocumentParams {
  std::string uri;
  std::optional<bool> external;
  std::optional<bool> take_focus;
  std::optional<PositionRange> selection;
};

/// The params value of a `window/showDocument` request.
[[nodiscard]] nlohmann::json request_show_document(const ShowDocumentParams& params);

/// The byte offset of `position` in `text`, by `position_to_byte_offset`.
[[nodiscard]] std::uint64_t byte_offset_of(std::string_view text,
                                           core::refactor::Position position);

// ---- Read -----------------------------------------------------------------------------------

/// A Range: `start` and `end`, both positions.
[[nodiscard]] std::optional<PositionRange> read_range(const nlohmann::json& value);

/// The WorkspaceEdit a JSON value holds: an object with the optional members `changes`,
/// `documentChanges` and `changeAnnotations`, or those three as an array in that order (null
/// for an absent one). None when the value does not read as one; members are kept as written.
[[nodiscard]] std::optional<nlohmann::json> read_workspace_edit(const nlohmann::json& value);

// ---- Standard parameter records ---------------------------------------------------------------

/// The params of any request or notification about one document (`didOpen`, `didChange`,
/// `didSave`, `diagnostic`, `codeLens`): only `textDocument.uri` is read.
struct TextDocumentParams {
  std::string uri; // as the editor sent it; it need not name a file
};

/// `textDocument/codeAction`: the document and the range asked about; the context is not read.
struct CodeActionParams {
  std::string uri;
  PositionRange range;
};

/// `textDocument/didOpen`: the document, its version (none unless an integer) and its text (none
/// unless a string).
struct DidOpenTextDocumentParams {
  std::string uri;
  std::optional<std::int64_t> version;
  std::optional<std::string> text;
};

/// One content change of `textDocument/didChange`: a whole new text when it has no `range`
/// member, else the text that replaces the range.
struct TextDocumentContentChange {
  std::optional<PositionRange> range;
  std::string text;
};

/// `textDocument/didChange`: the document, its new version (none unless an integer) and its
/// content changes in order. A change that does not read (not an object, a text that is not a
/// string, a range that is not a Range) is none in its place; `changes` is none when
/// `contentChanges` is not an array.
struct DidChangeTextDocumentParams {
  std::string uri;
  std::optional<std::int64_t> version;
  std::optional<std::vector<std::optional<TextDocumentContentChange>>> changes;
};

/// `workspace/didChangeWatchedFiles`: the URIs of the events, in order, duplicates kept. An
/// event without a string `uri` is left out; the change type is not read.
struct DidChangeWatchedFilesParams {
  std::vector<std::string> uris;
};

/// `workspace/executeCommand`: absent or null arguments are an empty list.
struct ExecuteCommandParams {
  std::string command;
  nlohmann::json arguments = nlohmann::json::array();
};

/// `initialize`: the editor's process id (one that is not an unsigned 32-bit integer is none),
/// and whether its workspace edits take versioned document changes
/// (`capabilities.workspace.workspaceEdit.documentChanges` is true).
struct InitializeParams {
  std::optional<std::uint32_t> process_id;
  bool document_changes = false;
  /// The client may be asked to pull diagnostics again (`workspace/diagnostic/refresh`).
  bool diagnostic_refresh = false;
};

[[nodiscard]] std::optional<TextDocumentParams>
decode_text_document_params(const std::optional<nlohmann::json>& params);
[[nodiscard]] std::optional<DidOpenTextDocumentParams>
decode_did_open_params(const std::optional<nlohmann::json>& params);
[[nodiscard]] std::optional<DidChangeTextDocumentParams>
decode_did_change_params(const std::optional<nlohmann::json>& params);
[[nodiscard]] std::optional<CodeActionParams>
decode_code_action_params(const std::optional<nlohmann::json>& params);
/// Never fails: params of another shape have no events.
[[nodiscard]] DidChangeWatchedFilesParams
decode_did_change_watched_files_params(const std::optional<nlohmann::json>& params);
[[nodiscard]] std::optional<ExecuteCommandParams>
decode_execute_command_params(std::optional<nlohmann::json> params);
/// Never fails: params of another shape name no process.
[[nodiscard]] InitializeParams
decode_initialize_params(const std::optional<nlohmann::json>& params);

/// The path the document of `TextDocumentParams` names, by `uri_to_path`; none when the params
/// do not decode or the URI names no local file.
[[nodiscard]] std::optional<std::filesystem::path>
document_path(const std::optional<nlohmann::json>& params);

/// The paths the events' URIs name, in order, duplicates kept; a URI that does not convert is
/// left out.
[[nodiscard]] std::vector<std::filesystem::path>
event_paths(const DidChangeWatchedFilesParams& params);

} // namespace kovrix::lsp
