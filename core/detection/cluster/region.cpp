#include "core/detection/cluster/region.h"

#include "core/base/text.h"
#include "core/detection/fingerprint.h"

#include <algorithm>

namespace kovrix::core::cluster {

std::optional<SiblingRun> sibling_run(const lang::AstNode& root, std::uint64_t start,
                                      std::uint64_t end) {
  lang::AstNode node = root;
  if (node.start_byte() == start && node.end_byte() == end)
    return std::nullopt;
  while (node.start_byte() <= start && end <= node.end_byte()) {
    const lang::AstChildren children = node.children();
    // Children are in source order: the first one that does not end before `start` is the only
    // one that can open the run or contain the range.
    const auto at =
        std::partition_point(children.begin(), children.end(),
                             [&](const lang::AstNode& c) { return c.end_byte() <= start; });
    if (at == children.end())
      return std::nullopt;
    if (at->start_byte() == start) {
      for (auto last = at; last != children.end() && last->end_byte() <= end; ++last) {
        if (last->end_byte() == end)
          return SiblingRun{node, static_cast<std::size_t>(at - children.begin()),
                            static_cast<std::size_t>(last - children.begin())};
      }
    }
    if (!(at->start_byte() <= start && end <= at->end_byte()))
      return std::nullopt;
    node = *at;
  }
  return std::nullopt;
}

bool aligned_within(const SiblingRun& run, std::uint64_t start, std::uint64_t end) {
  bool starts = false;
  bool ends = false;
  for (std::size_t i = run.first; i <= run.last; ++i) {
    starts = starts || run.parent.children()[i].start_byte() == start;
    ends = ends || run.parent.children()[i].end_byte() == end;
  }
  return starts && ends;
}

namespace {

bool region_operand_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' ||
         c == '$' || c == '"' || c == '\'' || c == '`' || u >= 0x80;
}

bool region_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Separators and binary operators that join the parts of one expression or list on a line.
bool region_joiner_char(char c) {
  return std::string_view(",;|&+-*/%?:^.<>=!~").find(c) != std::string_view::npos;
}

// Words that may follow a closing brace on its line and open the next part of one statement.
bool region_continuation_keyword(std::string_view word) {
  for (const std::string_view keyword :
       {"else", "elif", "elseif", "catch", "finally", "while", "except", "then", "with"}) {
    if (word == keyword)
      return true;
  }
  return false;
}

// Nothing but blanks and line or block comments up to the end of the line from `at`.
bool region_rest_is_blank(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '\n') {
    if (region_blank(text[at])) {
      ++at;
    } else if (text.substr(at, 2) == "//" || text[at] == '#') {
      return true;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos)
        return true;
      at = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// After `end` on its line: closing brackets, `;`, `,` and comments are fine, and so is a keyword
// continuing the statement or an opening bracket that ends the line; an operand after a joiner
// (`|| kind`, `, 'b': 2`) or a further statement after `;` means the span stops mid-line.
bool region_ends_line(std::string_view text, std::size_t at) {
  bool joined = false;
  while (at < text.size() && text[at] != '\n') {
    const char c = text[at];
    if (region_blank(c)) {
      ++at;
    } else if (text.substr(at, 2) == "//" || (c == '#' && !joined)) {
      return true;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos)
        return true;
      at = close + 2;
    } else if (c == ')' || c == ']' || c == '}') {
      ++at;
    } else if (region_joiner_char(c)) {
      joined = true;
      ++at;
    } else if (c == '(' || c == '[' || c == '{') {
      return region_rest_is_blank(text, at + 1);
    } else if (region_operand_char(c)) {
      if (joined)
        return false;
      std::size_t word_end = at;
      while (word_end < text.size() && region_operand_char(text[word_end]))
        ++word_end;
      return region_continuation_keyword(text.substr(at, word_end - at));
    } else {
      return true;
    }
  }
  return true;
}

// Before `start` on its line: opening brackets and blanks are fine; a separator (`,`, `;`) or a
// binary operator with an operand before it on the same line means the span starts mid-line.
// `=`, `:` and `=>` (assignment, a key, an arrow) introduce a value and are fine.
bool region_starts_line(std::string_view text, std::size_t at) {
  while (at > 0 && text[at - 1] != '\n' &&
         (region_blank(text[at - 1]) || text[at - 1] == '(' || text[at - 1] == '[' ||
          text[at - 1] == '{'))
    --at;
  if (at == 0 || text[at - 1] == '\n')
    return true;
  if (text[at - 1] == ',' || text[at - 1] == ';')
    return false;
  std::size_t op = at;
  while (op > 0 && std::string_view("|&+-*/%?^.!~<>").find(text[op - 1]) != std::string_view::npos)
    --op;
  if (op == at || (op > 0 && (text[op - 1] == '=' || text[op - 1] == ':')))
    return true;
  while (op > 0 && region_blank(text[op - 1]))
    --op;
  if (op == 0 || text[op - 1] == '\n')
    return true;
  const char before = text[op - 1];
  return !(region_operand_char(before) || before == ')' || before == ']' || before == '}');
}

} // namespace

bool on_whole_lines(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (start >= end || end > text.size())
    return true;
  // A span may take the line break of a continued line (`and \\` in Python) along.
  const bool ends_with_break = text[end - 1] == '\n';
  return region_starts_line(text, static_cast<std::size_t>(start)) &&
         (ends_with_break || region_ends_line(text, static_cast<std::size_t>(end)));
}

std::uint64_t run_node_count(const SiblingRun& run) {
  std::uint64_t count = 0;
  for (std::size_t i = run.first; i <= run.last; ++i)
    count = text::sat_add(count, subtree_node_count(run.parent.children()[i]));
  return count;
}

} // namespace kovrix::core::cluster
