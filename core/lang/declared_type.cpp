/*
 * Reads a node's text from the source by byte offsets and compares it with a name; a node without
 * readable text matches nothing, not even an empty name.
 */
#include "core/lang/declared_type.h"

#include "core/base/text.h"

#include <cstdint>

namespace kovrix::core::lang {

std::optional<std::string> raw_node_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const std::uint64_t start = ts_node_start_byte(node);
  const std::uint64_t end = ts_node_end_byte(node);
  // Tested before slicing: substr throws for a start past the source, and a reversed range would
  // wrap the unsigned length.
  if (end < start || end > source.size())
    return std::nullopt;
  const std::string_view slice = source.substr(start, end - start);
  if (!text::is_valid_utf8(slice))
    return std::nullopt;
  return std::string(slice);
}

bool raw_text_is(TSNode node, std::string_view name, std::string_view source) {
  const auto text = raw_node_text(node, source);
  return text && *text == name;
}

} // namespace kovrix::core::lang
