#include "core/lang/ast_dump.h"

#include "core/lang/language.h"
#include "core/lang/source_file.h"

#include <utility>
#include <vector>

namespace kovrix::core::lang {

CoreResult<std::string> dump_ast(const std::filesystem::path& path) {
  // The registered extensions are ASCII, so the registry's ASCII folding finds exactly what a
  // full Unicode lower-casing would.
  const LanguageProfile* language = language_support_for_path(path);
  if (language == nullptr)
    return std::unexpected(CoreError::unsupported_extension(path));
  // The same limits as an analysis: a file it would leave out is not dumped either.
  auto source = read_source_file(path, /*follow_links=*/true);
  if (!source)
    return std::unexpected(std::move(source.error()));
  if (!source->skipped.empty())
    return std::unexpected(CoreError::io(path, std::move(source->skipped)));
  auto root = language->parse(source->bytes, /*file_id=*/0);
  if (!root)
    return std::unexpected(std::move(root.error()));
  std::string out;
  render_ast_node(out, root->root(), 0);
  return out;
}

void render_ast_node(std::string& out, AstNode node, std::size_t depth) {
  // Explicit stack: trees may be 500 levels deep.
  std::vector<std::pair<AstNode, std::size_t>> stack{{node, depth}};
  while (!stack.empty()) {
    const auto [current, level] = stack.back();
    stack.pop_back();
    out.append(level * 2, ' ');
    out.append(current.kind());
    out += " [";
    out += std::to_string(current.start_byte());
    out += "..";
    out += std::to_string(current.end_byte());
    out += "]\n";
    const AstChildren children = current.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.emplace_back(*it, level + 1);
  }
}

} // namespace kovrix::core::lang
