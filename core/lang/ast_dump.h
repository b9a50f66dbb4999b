// The developer's dump of one file's normalised tree (`kovrix --debug-ast`): one node per line,
// two spaces of indent per level. Reads no configuration and writes nothing.
#pragma once

#include "core/base/error.h"
#include "core/lang/shared.h"

#include <filesystem>
#include <string>

namespace kovrix::core::lang {

/// Parses the file as the analysis would (file id 0) and renders its full tree, literals with
/// their insides (the analysis counts each literal as one leaf). Fails with
/// UnsupportedExtension before reading, Io when unreadable, or the language's parse error.
[[nodiscard]] CoreResult<std::string> dump_ast(const std::filesystem::path& path);

/// Appends "{kind} [{start}..{end}]\n" for the node, indented, then its descendants in order.
void render_ast_node(std::string& out, AstNode node, std::size_t depth);

} // namespace kovrix::core::lang
