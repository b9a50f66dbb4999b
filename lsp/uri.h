// Document URIs and file paths, both ways: what the editor names is read here, and what the
// server names is written here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::lsp {

/// The absolute path a URI names, or none: the URI needs a scheme (any), a host that is empty
/// or "localhost", and a path that begins with "/". Each segment is percent-decoded into bytes
/// (not required to be UTF-8); the query and fragment are not part of the path. Nothing is
/// resolved against the disk.
[[nodiscard]] std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

/// The `file:` URI of an absolute path, in the form the refactoring engine writes into its
/// edits (`core::refactor::file_uri`), so that a URI the server sends names a file one way only.
[[nodiscard]] std::string path_to_uri(const std::filesystem::path& path);

} // namespace kovrix::lsp
