/*
 * Scans a page once from left to right, keeping a stack of open elements. Start tags push, end
 * tags must match the top and pop it, and the first mismatch ends the scan with a message. Names
 * are lowercased first, so case does not matter for matching.
 */
#include "tests/support/html_nesting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace kovrix::testing {

// An element listed here is never pushed, so it needs no end tag; one left out is reported as
// unclosed.
static constexpr std::array<std::string_view, 8> kVoidElements = {"area", "br",    "col",  "hr",
                                                                  "img",  "input", "link", "meta"};

static std::string around(std::string_view html, std::size_t at) {
  // Starts up to 60 bytes earlier without going below zero: offset 200 shows bytes 140 to 259,
  // offset 10 shows bytes 0 to 119.
  const std::size_t from = at < 60 ? 0 : at - 60;
  return " at byte " + std::to_string(at) + ": ..." + std::string(html.substr(from, 120)) + "...";
}

static std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string first_nesting_fault(std::string_view html) {
  std::vector<std::pair<std::string, std::size_t>> open; // element name, offset of its start tag
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt)) {
    // Tested before the search for '>', since a comment may contain that character. An
    // unterminated comment moves lt to the end, which finishes the scan.
    if (html.substr(lt).starts_with("<!--")) {
      const std::size_t end = html.find("-->", lt);
      lt = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const std::size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos)
      return "unterminated tag" + around(html, lt);
    if (html[lt + 1] == '!') { // the doctype
      lt = gt + 1;
      continue;
    }
    const bool end_tag = html[lt + 1] == '/';
    const std::size_t name_start = lt + (end_tag ? 2 : 1);
    // The name ends at the first character that is not a letter or digit, so "<a href" gives "a"
    // and "</H2>" gives "h2".
    std::size_t name_end = name_start;
    while (name_end < gt && std::isalnum(static_cast<unsigned char>(html[name_end])))
      ++name_end;
    const std::string name = lower(html.substr(name_start, name_end - name_start));
    if (end_tag) {
      if (open.empty())
        return "</" + name + "> with nothing open" + around(html, lt);
      // For "<b><i></b>" the top is i, so the fault reads "</b> closes <i>".
      if (open.back().first != name)
        return "</" + name + "> closes <" + open.back().first + ">" + around(html, lt);
      open.pop_back();
      lt = gt + 1;
      continue;
    }
    if (std::find(kVoidElements.begin(), kVoidElements.end(), name) == kVoidElements.end())
      open.emplace_back(name, lt);
    lt = gt + 1;
    if (name == "style" || name == "script") { // their text is not markup
      // Jumps to the end tag itself, not past it, so that the next round pops the element just
      // pushed.
      const std::size_t close = html.find("</" + name, lt);
      if (close == std::string_view::npos)
        return "<" + name + "> never closed" + around(html, open.back().second);
      lt = close;
    }
  }
  if (!open.empty())
    return "<" + open.back().first + "> never closed" + around(html, open.back().second);
  return {};
}

} // namespace kovrix::testing
