#include "core/render/highlight.h"

#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/render/stylesheet.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::render {

namespace {

struct TokenSpan {
  std::string_view token_class; // static text: "keyword", "string", ...
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

constexpr std::array<std::string_view, 10> kStringKinds = {
    "byte_string_literal",      "char_literal",       "character_literal",
    "interpolated_string_text", "raw_string_literal", "string",
    "string_content",           "string_fragment",    "string_literal",
    "verbatim_string_literal"};
constexpr std::array<std::string_view, 5> kNumberKinds = {"float", "float_literal", "integer",
                                                          "integer_literal", "real_literal"};
constexpr std::array<std::string_view, 5> kLiteralKeywordKinds = {"boolean_literal", "false",
                                                                  "none", "null_literal", "true"};

constexpr std::array<std::string_view, 14> kOneCharOperators = {"!", "%", "&", "*", "+", "-", "/",
                                                                "<", "=", ">", "?", "^", "|", "~"};
constexpr std::array<std::string_view, 16> kTwoCharOperators = {
    "==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "%=", "=>", "->", "::", "??", "?."};
constexpr std::array<std::string_view, 10> kPunctuation = {"(", ")", ",", ".", ":",
                                                           ";", "[", "]", "{", "}"};

constexpr std::array<std::string_view, 7> kCallParents = {"call",
                                                          "function_item",
                                                          "call_expression",
                                                          "method_declaration",
                                                          "function_definition",
                                                          "function_declaration",
                                                          "invocation_expression"};

} // namespace

static bool contains(std::span<const std::string_view> set, std::string_view kind) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

static std::optional<std::string_view> common_token_class(std::string_view kind,
                                                          lang::KindList comment_kinds) {
  if (kind == "\"" || kind == "'" || contains(kStringKinds, kind))
    return "string";
  if (contains(kNumberKinds, kind))
    return "number";
  if (contains(comment_kinds, kind))
    return "comment";
  if (contains(kLiteralKeywordKinds, kind))
    return "keyword";
  return std::nullopt;
}

// Only one- and two-character kinds are symbols; longer ones such as "::=" stay plain.
static std::optional<std::string_view> symbol_token_class(std::string_view kind) {
  if (kind.size() == 1 && contains(kOneCharOperators, kind))
    return "operator";
  if (kind.size() == 2 && contains(kTwoCharOperators, kind))
    return "operator";
  if (contains(kPunctuation, kind))
    return "punctuation";
  return std::nullopt;
}

// `parent_kind` is empty for the root. The walk hands it down rather than asking the tree:
// ts_node_parent searches from the root each time, which makes long snippets quadratic.
static std::optional<std::string_view> identifier_class(TSNode node, std::string_view parent_kind,
                                                        std::string_view snippet) {
  if (contains(kCallParents, parent_kind))
    return "function";
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (end < start || end > snippet.size())
    return std::nullopt;
  const std::string_view text = snippet.substr(start, end - start);
  if (!text::is_valid_utf8(text))
    return std::nullopt;
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
    return "type";
  return "identifier";
}

static std::optional<std::string_view> language_token_class(const lang::HighlightTable& table,
                                                            TSNode node, std::string_view kind,
                                                            std::string_view parent_kind,
                                                            std::string_view snippet) {
  if (kind == "identifier")
    return identifier_class(node, parent_kind, snippet);
  if (contains(table.type_kinds, kind))
    return "type";
  if (contains(table.keywords, kind))
    return "keyword";
  return std::nullopt;
}

static std::optional<std::string_view> token_class(const lang::LanguageProfile& language,
                                                   TSNode node, std::string_view kind,
                                                   std::string_view parent_kind,
                                                   std::string_view snippet) {
  if (auto c = common_token_class(kind, language.comment_kinds))
    return c;
  if (auto c = language_token_class(*language.highlight, node, kind, parent_kind, snippet))
    return c;
  return symbol_token_class(kind);
}

// Escapes a byte range of the snippet; a range that cuts a character shows U+FFFD for it
// rather than passing broken UTF-8 into the page.
static void push_escaped(std::string& out, std::string_view snippet, std::size_t start,
                         std::size_t end) {
  out += escape_html(text::lossy_utf8(snippet.substr(start, end - start)));
}

// Visits the tokens (nodes without visible children) in source order with one cursor, so the
// walk is linear in the tree and nesting depth costs heap, not native stack.
static std::vector<TokenSpan> collect_spans(const lang::LanguageProfile& language,
                                            const TSTree* tree, std::string_view snippet) {
  std::vector<TokenSpan> spans;
  lang::Cursor cursor(ts_tree_root_node(tree));
  TSTreeCursor* c = cursor.get();
  std::vector<std::string_view> ancestor_kinds; // kinds of the nodes above the cursor
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(c);
    const std::string_view kind = ts_node_type(node);
    // Newer Rust grammars give comments children ("//", "/*", doc markers); a comment is
    // still coloured as one token, so it is not descended into.
    if (!contains(language.comment_kinds, kind) && ts_tree_cursor_goto_first_child(c)) {
      ancestor_kinds.push_back(kind);
      continue;
    }
    const std::string_view parent_kind =
        ancestor_kinds.empty() ? std::string_view() : ancestor_kinds.back();
    if (auto cls = token_class(language, node, kind, parent_kind, snippet))
      spans.push_back(TokenSpan{*cls, ts_node_start_byte(node), ts_node_end_byte(node)});
    while (!ts_tree_cursor_goto_next_sibling(c)) {
      if (ancestor_kinds.empty() || !ts_tree_cursor_goto_parent(c))
        return spans;
      ancestor_kinds.pop_back();
    }
  }
}

std::string highlight_snippet(std::string_view snippet, std::string_view language_name) {
  const lang::LanguageProfile& language = lang::profile_named(language_name);
  if (language.highlight == nullptr || language.grammar == nullptr)
    return escape_html(text::lossy_utf8(snippet));
  // parse_source refuses a grammar outside the runtime's ABI window and reports a missing tree.
  auto tree = lang::parse_source(language.name, language.grammar(), snippet);
  if (!tree)
    return escape_html(text::lossy_utf8(snippet));

  std::vector<TokenSpan> spans = collect_spans(language, tree->get(), snippet);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TokenSpan& a, const TokenSpan& b) { return a.start < b.start; });
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](const TokenSpan& a, const TokenSpan& b) {
                            return a.start == b.start && a.end == b.end;
                          }),
              spans.end());

  std::string out;
  out.reserve(snippet.size() * 2);
  std::size_t pos = 0;
  for (const TokenSpan& span : spans) {
    // Overlapping, empty (a parser-inserted missing token) or out-of-range spans are skipped,
    // never cut.
    if (span.start < pos || span.end <= span.start || span.end > snippet.size())
      continue;
    push_escaped(out, snippet, pos, span.start);
    out += "<span class=\"tok-";
    out += span.token_class;
    out += "\">";
    push_escaped(out, snippet, span.start, span.end);
    out += "</span>";
    pos = span.end;
  }
  push_escaped(out, snippet, pos, snippet.size());
  return out;
}

} // namespace kovrix::core::render
