// Small texts that every helper renderer shares: names of generated helpers, the
// indentation of a line, re-indenting a body, and whether a run of statements hands a value back.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// `prefix` followed by the first six characters of the cluster id; the whole id when it is
/// shorter than six bytes or its sixth byte does not end a character.
[[nodiscard]] std::string generated_helper_name(std::string_view prefix,
                                                std::string_view cluster_id);

/// The spaces and tabs that open the line holding `offset` (an offset beyond the source counts
/// as 0).
[[nodiscard]] std::string line_indent_at(std::string_view source, std::uint64_t offset);

/// The start of the line holding `offset`: just after the line feed before it, or 0 (an offset
/// beyond the source counts as 0).
[[nodiscard]] std::uint64_t line_start_at(std::string_view source, std::uint64_t offset);

/// Whether the C# type member around `member` (a method, or the property of an accessor, or the
/// method of a local function) is declared `static`: a helper called from it can be static too,
/// and must not be otherwise, since the copies may use the instance.
[[nodiscard]] bool csharp_member_is_static(TSNode member, std::string_view source);

/// `text` with each line feed not already after a carriage return written as CR LF when the
/// source's first line ends with CR LF; `text` unchanged otherwise.
[[nodiscard]] std::string with_line_ends_of(std::string_view source, std::string_view text);

/// The text's lines (split at line feeds, a carriage return before one dropped with it, no
/// empty line after a final line end), each non-empty one indented by four spaces, joined with
/// line feeds.
[[nodiscard]] std::string indent_lines(std::string_view text);

/// Each item as `spell` writes it, joined with ", ": parameter and argument lists.
template <typename Items, typename Spell>
[[nodiscard]] std::string comma_separated(const Items& items, Spell spell) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty())
      out += ", ";
    out += spell(item);
  }
  return out;
}

/// `text` between backticks, as messages quote code.
[[nodiscard]] std::string backticked(std::string_view text);

/// "name(arguments);" with the arguments joined with ", ".
[[nodiscard]] std::string call_statement(std::string_view name,
                                         std::span<const std::string> arguments);

/// Whether the node or a named descendant is a "return_statement" or "yield_statement" with a
/// value; nodes of the `excluded` kinds (nested functions) are not looked into.
[[nodiscard]] bool returns_value(TSNode node, std::span<const std::string_view> excluded);

} // namespace kovrix::core::refactor
