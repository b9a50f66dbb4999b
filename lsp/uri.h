// Document URIs to file paths, as the handlers that take a document or file events need them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {

/// The absolute path a URI names, or none: the URI needs a scheme (any), a host that is empty
/// or "localhost", and a path that begins with "/". Each segment is percent-decoded into bytes
/// (not required to be UTF-8); the query and fragment are not part of the path. Nothing is
/// resolved against the disk.
[[nodiscard]] std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

/// The document URI of params shaped like `{"textDocument": {"uri": …}}`; none for any other
/// shape.
[[nodiscard]] std::optional<std::string> document_uri(const std::optional<nlohmann::json>& params);

/// The path `document_uri` names, by `uri_to_path`.
[[nodiscard]] std::optional<std::filesystem::path>
document_path(const std::optional<nlohmann::json>& params);

/// The paths of the `uri` members of file events, in order, duplicates kept; an event whose URI
/// does not convert (or that has none) is left out.
[[nodiscard]] std::vector<std::filesystem::path> event_paths(const nlohmann::json& changes);

} // namespace kovrix::lsp
