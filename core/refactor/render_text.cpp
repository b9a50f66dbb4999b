/*
 * Builds the short texts that renderers assemble into helpers and calls, and answers two questions
 * about syntax trees. The functions share no state: each reads the caller's text or tree and
 * returns a new value. line_indent_at starts from line_start_at, so an offset past the source
 * gives it the indentation of the first line.
 */
#include "core/refactor/render_text.h"

#include <algorithm>
#include <vector>

namespace kovrix::core::refactor {

std::string generated_helper_name(std::string_view prefix, std::string_view cluster_id) {
  constexpr std::size_t kShown = 6;
  // A UTF-8 continuation byte has the bits 10xxxxxx, which the mask 0xC0 reduces to 0x80. Such a
  // byte at index 6 means a cut there would split a character: "abcdefgh" is cut to "abcdef", but
  // "abcdeéf" stays whole, as é fills bytes 5 and 6.
  const bool cut_inside_character =
      cluster_id.size() > kShown && (static_cast<unsigned char>(cluster_id[kShown]) & 0xC0) == 0x80;
  const std::string_view shown = cluster_id.size() < kShown || cut_inside_character
                                     ? cluster_id
                                     : cluster_id.substr(0, kShown);
  std::string name(prefix);
  name += shown;
  return name;
}

std::uint64_t line_start_at(std::string_view source, std::uint64_t offset) {
  if (offset > source.size())
    return 0;
  // Only the text before the offset is searched, so a line feed belongs to the line it ends: in
  // "ab\ncd" offset 2 gives 0 and offset 3 gives 3.
  const std::size_t feed = source.substr(0, static_cast<std::size_t>(offset)).rfind('\n');
  return feed == std::string_view::npos ? 0 : feed + 1;
}

std::string line_indent_at(std::string_view source, std::uint64_t offset) {
  std::size_t at = static_cast<std::size_t>(line_start_at(source, offset));
  const std::size_t start = at;
  while (at < source.size() && (source[at] == ' ' || source[at] == '\t'))
    ++at;
  return std::string(source.substr(start, at - start));
}

bool csharp_member_is_static(TSNode member, std::string_view source) {
  // An accessor's or a local function's static-ness is that of the type member around it.
  while (!ts_node_is_null(ts_node_parent(member)) &&
         std::string_view(ts_node_type(ts_node_parent(member))) != "declaration_list")
    member = ts_node_parent(member);
  // The climb ends at a direct child of the nearest declaration_list, or at the root without one.
  // Only that node's own modifiers count, so a static local function in an instance method gives
  // false.
  for (std::uint32_t i = 0; i < ts_node_named_child_count(member); ++i) {
    const TSNode child = ts_node_named_child(member, i);
    if (std::string_view(ts_node_type(child)) != "modifier")
      continue;
    const std::uint32_t start = ts_node_start_byte(child);
    const std::uint32_t end = ts_node_end_byte(child);
    if (end <= source.size() && source.substr(start, end - start) == "static")
      return true;
  }
  return false;
}

std::string with_line_ends_of(std::string_view source, std::string_view text) {
  const std::size_t first_feed = source.find('\n');
  if (first_feed == std::string_view::npos || first_feed == 0 || source[first_feed - 1] != '\r')
    return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Pairs already complete are left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

std::string indent_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    std::string_view line =
        text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    if (feed != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos)
      break;
    at = feed + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out += '\n';
    // Blank lines get no trailing spaces: "a\n\nb\n" becomes "    a\n\n    b".
    if (!lines[i].empty()) {
      out += "    ";
      out += lines[i];
    }
  }
  return out;
}

std::string backticked(std::string_view text) {
  return "`" + std::string(text) + "`";
}

std::string call_statement(std::string_view name, std::span<const std::string> arguments) {
  return std::string(name) + "(" +
         comma_separated(arguments, [](const std::string& a) -> const std::string& { return a; }) +
         ");";
}

bool returns_value(TSNode node, std::span<const std::string_view> excluded) {
  // An explicit stack: statement nesting in real files runs deeper than a native stack allows.
  std::vector<TSNode> pending{node};
  while (!pending.empty()) {
    const TSNode current = pending.back();
    pending.pop_back();
    const std::string_view kind = ts_node_type(current);
    // Skips the whole subtree, since a return inside a nested function does not leave the outer
    // one. This holds for `node` itself too.
    if (std::find(excluded.begin(), excluded.end(), kind) != excluded.end())
      continue;
    if ((kind == "return_statement" || kind == "yield_statement") &&
        ts_node_named_child_count(current) > 0)
      return true;
    // Pushed last to first, so that the first child is popped next.
    for (std::uint32_t i = ts_node_named_child_count(current); i > 0; --i)
      pending.push_back(ts_node_named_child(current, i - 1));
  }
  return false;
}

} // namespace kovrix::core::refactor
