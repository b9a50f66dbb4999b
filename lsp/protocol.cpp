/*
 * Turns JSON from the editor into typed records, and positions, edits and window requests back
 * into JSON. On the way in, shape checks come first: a value is looked up or converted only after
 * its presence and type were tested, because indexing a const JSON object by a missing key is
 * undefined. Decoders for requests about one document go through `decode_text_document_params`,
 * whose success lets them use `*params` and its `textDocument` without testing again. Failure is
 * an empty optional, except in the two decoders that cannot fail and return whatever they could
 * read.
 */
#include "lsp/protocol.h"

#include "lsp/uri.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;

// The shapes the editor protocol gives each member of a WorkspaceEdit. Only the shape is
// checked; values are kept as written.

bool protocol_is_u32(const Json& value) {
  // Unsigned is tested first because `is_number_integer` holds for unsigned values too, and one
  // beyond the signed 64-bit range would turn negative in the second test. 4294967295 passes;
  // 4294967296, -1 and 1.0 do not.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
         value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// An absent member passes, but one present as null goes to `check`: `"annotationId": null` fails,
// since null is not a string.
bool protocol_optional_member_is(const Json& object, std::string_view key,
                                 bool (*check)(const Json&)) {
  const auto it = object.find(key);
  return it == object.end() || check(*it);
}

bool protocol_is_string(const Json& value) {
  return value.is_string();
}

bool protocol_is_position(const Json& value) {
  return value.is_object() && value.contains("line") && protocol_is_u32(value["line"]) &&
         value.contains("character") && protocol_is_u32(value["character"]);
}

bool protocol_is_range(const Json& value) {
  return value.is_object() && value.contains("start") && protocol_is_position(value["start"]) &&
         value.contains("end") && protocol_is_position(value["end"]);
}

/// A TextEdit, or an AnnotatedTextEdit.
bool protocol_is_text_edit(const Json& value) {
  return value.is_object() && value.contains("range") && protocol_is_range(value["range"]) &&
         value.contains("newText") && value["newText"].is_string() &&
         protocol_optional_member_is(value, "annotationId", protocol_is_string);
}

bool protocol_is_text_edit_list(const Json& value) {
  // `all_of` is true for no elements, so an empty array is a valid list of edits.
  return value.is_array() && std::all_of(value.begin(), value.end(), protocol_is_text_edit);
}

/// Edits by document URI; iterating an object visits its values.
bool protocol_is_changes(const Json& value) {
  return value.is_object() && std::all_of(value.begin(), value.end(), protocol_is_text_edit_list);
}

/// A TextDocumentEdit, or one of the create, rename and delete file operations.
bool protocol_is_document_change(const Json& value) {
  if (!value.is_object())
    return false;
  // The presence of `kind` alone picks the file operations: an unknown or non-string kind is
  // refused even when the object also has a valid `textDocument`.
  if (const auto kind = value.find("kind"); kind != value.end()) {
    if (*kind == "create" || *kind == "delete")
      return value.contains("uri") && value["uri"].is_string();
    if (*kind == "rename")
      return value.contains("oldUri") && value["oldUri"].is_string() && value.contains("newUri") &&
             value["newUri"].is_string();
    return false;
  }
  const auto document = value.find("textDocument");
  if (document == value.end() || !document->is_object() || !document->contains("uri") ||
      !(*document)["uri"].is_string())
    return false;
  // The version may be missing, null or an integer; a string or a fraction such as 1.5 refuses the
  // whole edit.
  if (const auto version = document->find("version");
      version != document->end() && !version->is_null() && !version->is_number_integer())
    return false;
  return value.contains("edits") && protocol_is_text_edit_list(value["edits"]);
}

bool protocol_is_document_changes(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), protocol_is_document_change);
}

bool protocol_is_change_annotations(const Json& value) {
  if (!value.is_object())
    return false;
  // Any id will do; each annotation needs a string label, and its two optional members fail when
  // present as null.
  for (const auto& [id, annotation] : value.items()) {
    if (!annotation.is_object() || !annotation.contains("label") ||
        !annotation["label"].is_string())
      return false;
    if (const auto confirm = annotation.find("needsConfirmation");
        confirm != annotation.end() && !confirm->is_boolean())
      return false;
    if (!protocol_optional_member_is(annotation, "description", protocol_is_string))
      return false;
  }
  return true;
}

// Makes no checks of its own: the value must already have passed `protocol_is_position`, which
// `read_range` ensures by testing the whole range first.
core::refactor::Position protocol_position(const Json& value) {
  return core::refactor::Position{value["line"].get<std::uint32_t>(),
                                  value["character"].get<std::uint32_t>()};
}

} // namespace

Json position_value(core::refactor::Position position) {
  return {{"character", position.character}, {"line", position.line}};
}

Json range_value(const PositionRange& range) {
  return {{"end", position_value(range.end)}, {"start", position_value(range.start)}};
}

Json byte_range_value(std::string_view text, std::uint64_t start_byte, std::uint64_t end_byte) {
  return range_value({core::refactor::byte_offset_to_position(text, start_byte),
                      core::refactor::byte_offset_to_position(text, end_byte)});
}

// Equal offsets give an insertion and an empty `new_text` a deletion; the offsets refer to `text`
// as it is before the edit.
Json text_edit_value(std::string_view text, std::uint64_t start_byte, std::uint64_t end_byte,
                     std::string_view new_text) {
  return {{"newText", new_text}, {"range", byte_range_value(text, start_byte, end_byte)}};
}

Json document_changes_value(std::string_view uri, Json edits) {
  // The map is built apart because its member name is the URI itself; `edits` goes in unchecked
  // and must already be an array of text edits.
  Json changes = Json::object();
  changes[std::string(uri)] = std::move(edits);
  return {{"changes", std::move(changes)}};
}

std::uint64_t byte_offset_of(std::string_view text, core::refactor::Position position) {
  return core::refactor::position_to_byte_offset(text, position.line, position.character);
}

Json request_show_document(const ShowDocumentParams& params) {
  Json value = {{"uri", params.uri}};
  // These test whether a value was given, not what it is: `external` set to false is sent as
  // false, while an unset one leaves no member at all.
  if (params.external)
    value["external"] = *params.external;
  if (params.take_focus)
    value["takeFocus"] = *params.take_focus;
  if (params.selection)
    value["selection"] = range_value(*params.selection);
  return value;
}

std::optional<PositionRange> read_range(const Json& value) {
  if (!protocol_is_range(value))
    return std::nullopt;
  return PositionRange{protocol_position(value["start"]), protocol_position(value["end"])};
}

std::optional<Json> read_workspace_edit(const Json& value) {
  // The two tables and the array form share one index: entry i names, checks and locates the same
  // member, so a new order has to be made in both tables and changes what an array means.
  static constexpr std::string_view kKeys[] = {"changes", "documentChanges", "changeAnnotations"};
  static constexpr bool (*kChecks[])(const Json&) = {
      protocol_is_changes, protocol_is_document_changes, protocol_is_change_annotations};
  Json edit = Json::object();
  // An absent or null member is skipped, a malformed one refuses the whole edit, and other members
  // of an object are dropped. `[null, [], null]` skips index 0, accepts the empty list at index 1,
  // skips index 2 and gives `{"documentChanges": []}`; `{}` gives an empty edit.
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* member = nullptr;
    if (value.is_object()) {
      if (const auto it = value.find(kKeys[i]); it != value.end())
        member = &*it;
    } else if (value.is_array() && value.size() == 3) {
      member = &value[i];
    } else {
      return std::nullopt;
    }
    if (member == nullptr || member->is_null())
      continue;
    if (!kChecks[i](*member))
      return std::nullopt;
    edit[std::string(kKeys[i])] = *member;
  }
  return edit;
}

std::optional<TextDocumentParams> decode_text_document_params(const std::optional<Json>& params) {
  if (!params || !params->is_object())
    return std::nullopt;
  const auto doc = params->find("textDocument");
  if (doc == params->end() || !doc->is_object())
    return std::nullopt;
  const auto uri = doc->find("uri");
  if (uri == doc->end() || !uri->is_string())
    return std::nullopt;
  return TextDocumentParams{uri->get<std::string>()};
}

// The `version` member of a text document object; none unless an integer.
static std::optional<std::int64_t> document_version_of(const Json& params) {
  // `at` throws for a missing member, so this must be called only after
  // `decode_text_document_params` has accepted the same params.
  const Json& document = params.at("textDocument");
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer())
    return std::nullopt;
  return version->get<std::int64_t>();
}

static std::optional<TextDocumentContentChange> decode_content_change(const Json& change) {
  if (!change.is_object())
    return std::nullopt;
  const auto text = change.find("text");
  if (text == change.end() || !text->is_string())
    return std::nullopt;
  TextDocumentContentChange decoded{std::nullopt, text->get<std::string>()};
  // A range that is present but unreadable, null included, refuses the change. Leaving `range`
  // empty instead would make a partial edit look like a whole new text.
  if (const auto range = change.find("range"); range != change.end()) {
    decoded.range = read_range(*range);
    if (!decoded.range)
      return std::nullopt;
  }
  return decoded;
}

std::optional<DidOpenTextDocumentParams> decode_did_open_params(const std::optional<Json>& params) {
  auto document = decode_text_document_params(params);
  if (!document)
    return std::nullopt;
  DidOpenTextDocumentParams decoded{std::move(document->uri), document_version_of(*params),
                                    std::nullopt};
  const Json& text_document = params->at("textDocument");
  // A missing text does not fail the decoding; the caller sees none and can tell it from an empty
  // document.
  if (const auto text = text_document.find("text");
      text != text_document.end() && text->is_string())
    decoded.text = text->get<std::string>();
  return decoded;
}

std::optional<DidChangeTextDocumentParams>
decode_did_change_params(const std::optional<Json>& params) {
  auto document = decode_text_document_params(params);
  if (!document)
    return std::nullopt;
  DidChangeTextDocumentParams decoded{std::move(document->uri), document_version_of(*params),
                                      std::nullopt};
  if (const auto changes = params->find("contentChanges");
      changes != params->end() && changes->is_array()) {
    // Engaging the list before filling it keeps an empty `contentChanges` array (an empty list)
    // apart from a missing one (none).
    decoded.changes.emplace();
    decoded.changes->reserve(changes->size());
    // A change that does not decode is pushed as none, so order and count match the input:
    // `[{"text": "a"}, 5]` gives two entries, the second none.
    for (const auto& change : *changes)
      decoded.changes->push_back(decode_content_change(change));
  }
  return decoded;
}

std::optional<CodeActionParams> decode_code_action_params(const std::optional<Json>& params) {
  auto document = decode_text_document_params(params);
  if (!document)
    return std::nullopt;
  const auto range = params->find("range");
  if (range == params->end())
    return std::nullopt;
  auto positions = read_range(*range);
  if (!positions)
    return std::nullopt;
  return CodeActionParams{std::move(document->uri), *positions};
}

DidChangeWatchedFilesParams
decode_did_change_watched_files_params(const std::optional<Json>& params) {
  DidChangeWatchedFilesParams decoded;
  if (!params || !params->is_object())
    return decoded;
  const auto changes = params->find("changes");
  if (changes == params->end() || !changes->is_array())
    return decoded;
  for (const auto& event : *changes) {
    if (!event.is_object())
      continue;
    const auto uri = event.find("uri");
    if (uri == event.end() || !uri->is_string())
      continue;
    decoded.uris.push_back(uri->get<std::string>());
  }
  return decoded;
}

std::optional<ExecuteCommandParams> decode_execute_command_params(std::optional<Json> params) {
  if (!params || !params->is_object())
    return std::nullopt;
  const auto command = params->find("command");
  if (command == params->end() || !command->is_string())
    return std::nullopt;
  ExecuteCommandParams decoded{command->get<std::string>(), Json::array()};
  // Missing and null both leave the empty array set above; a value that is neither null nor an
  // array, such as an object, fails the whole record.
  if (const auto it = params->find("arguments"); it != params->end() && !it->is_null()) {
    if (!it->is_array())
      return std::nullopt;
    decoded.arguments = std::move(*it);
  }
  return decoded;
}

InitializeParams decode_initialize_params(const std::optional<Json>& params) {
  InitializeParams decoded;
  // Parsed JSON stores a non-negative integer as unsigned, so a negative id, null or a fraction
  // fails the test and leaves no process id.
  if (params && params->is_object())
    if (const auto it = params->find("processId");
        it != params->end() && it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      decoded.process_id = it->get<std::uint32_t>();
  static const Json::json_pointer kDocumentChanges(
      "/capabilities/workspace/workspaceEdit/documentChanges");
  // `at` would throw when a step of the pointer is missing, so `contains` goes first. Only JSON
  // true counts: 1 or "true" compares unequal.
  if (params && params->is_object() && params->contains(kDocumentChanges))
    decoded.document_changes = params->at(kDocumentChanges) == Json(true);
  static const Json::json_pointer kDiagnosticRefresh(
      "/capabilities/workspace/diagnostics/refreshSupport");
  if (params && params->is_object() && params->contains(kDiagnosticRefresh))
    decoded.diagnostic_refresh = params->at(kDiagnosticRefresh) == Json(true);
  return decoded;
}

std::optional<std::filesystem::path> document_path(const std::optional<Json>& params) {
  const auto document = decode_text_document_params(params);
  return document ? uri_to_path(document->uri) : std::nullopt;
}

std::vector<std::filesystem::path> event_paths(const DidChangeWatchedFilesParams& params) {
  std::vector<std::filesystem::path> paths;
  // Dropped URIs leave no gap, so the result may be shorter than `params.uris` and must not be
  // matched with it by index.
  for (const auto& uri : params.uris)
    if (auto path = uri_to_path(uri))
      paths.push_back(std::move(*path));
  return paths;
}

} // namespace kovrix::lsp
