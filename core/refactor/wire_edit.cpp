/*
 * Turns the byte-offset edits of a plan into the JSON of an editor's workspace edit.
 * `wire_workspace_edit` asks `text_document_edit` for one entry per file and gives up on the whole
 * edit at the first refusal. `text_document_edit` checks the source text, converts the offsets to
 * line and character, and names the file by the URI that `file_uri` builds. No state is kept
 * between calls.
 */
#include "core/refactor/wire_edit.h"

#include "core/base/text.h"
#include "core/refactor/positions.h"

#include <algorithm>
#include <utility>

namespace kovrix::core::refactor {

static nlohmann::json position_to_json(Position position) {
  return {{"line", position.line}, {"character", position.character}};
}

std::optional<nlohmann::json> wire_workspace_edit(std::span<const FileEdits> files,
                                                  std::string_view annotation_id,
                                                  std::string_view label) {
  nlohmann::json document_changes = nlohmann::json::array();
  for (const FileEdits& file : files) {
    std::optional<nlohmann::json> change = text_document_edit(file, annotation_id);
    // One refused file drops the whole edit, since the remaining files alone would carry out just
    // part of the plan.
    if (!change)
      return std::nullopt;
    document_changes.push_back(std::move(*change));
  }
  nlohmann::json annotation = {{"label", label}, {"needsConfirmation", false}};
  // The key here must be the same id that `text_document_edit` writes into the edits, or they
  // would refer to an annotation that is not there.
  nlohmann::json annotations = nlohmann::json::object();
  annotations[std::string(annotation_id)] = std::move(annotation);
  nlohmann::json edit = nlohmann::json::object();
  edit["changeAnnotations"] = std::move(annotations);
  edit["documentChanges"] = std::move(document_changes);
  return edit;
}

std::optional<nlohmann::json> text_document_edit(const FileEdits& file,
                                                 std::string_view annotation_id) {
  // Positions count UTF-16 units of decoded characters; in bytes that are not UTF-8 they would
  // point at places the editor cannot see, so such a file gets no edit at all.
  if (!text::is_valid_utf8(file.source))
    return std::nullopt;
  nlohmann::json edits = nlohmann::json::array();
  for (const PlanEdit& edit : file.edits) {
    nlohmann::json range = {
        {"start", position_to_json(byte_offset_to_position(file.source, edit.start_byte))},
        {"end", position_to_json(byte_offset_to_position(file.source, edit.end_byte))}};
    nlohmann::json object = nlohmann::json::object();
    object["annotationId"] = annotation_id;
    object["newText"] = edit.new_text;
    object["range"] = std::move(range);
    edits.push_back(std::move(object));
  }
  // In the Language Server Protocol a null version means that the content on disk is the one
  // meant.
  nlohmann::json document = {{"uri", file_uri(file.path)}, {"version", nullptr}};
  nlohmann::json result = nlohmann::json::object();
  result["edits"] = std::move(edits);
  result["textDocument"] = std::move(document);
  return result;
}

static bool is_unreserved(char c) {
  return text::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
         c == '_' || c == '~';
}

std::string file_uri(const std::filesystem::path& path) {
  std::string text = text::lossy_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  // A Windows extended-length prefix ("\\?\C:\...") names the same file as the bare path.
  if (rest.starts_with("//?/"))
    rest.remove_prefix(4);
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  const bool drive_path = rest.size() >= 2 && text::is_ascii_letter(rest[0]) && rest[1] == ':';

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:///";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_unreserved(c) || (drive_path && i == 1)) {
      uri += c;
      continue;
    }
    // A plain char may be negative, and shifting it would index outside `kHex`.
    const auto byte = static_cast<unsigned char>(c);
    uri += '%';
    uri += kHex[byte >> 4];
    uri += kHex[byte & 0x0F];
  }
  return uri;
}

} // namespace kovrix::core::refactor
