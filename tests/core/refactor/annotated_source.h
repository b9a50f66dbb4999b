// A source file parsed afresh for the refactoring tests, with its sites marked inline: each
// ⟦…⟧ pair in the text marks one site range (the markers are removed). Header-only.
#pragma once

#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/refactor/sites.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor::testing {

inline constexpr std::string_view kOpen = "\xE2\x9F\xA6";  // ⟦
inline constexpr std::string_view kClose = "\xE2\x9F\xA7"; // ⟧

struct AnnotatedSource {
  const lang::LanguageProfile* language = nullptr;
  std::string text;
  std::vector<SiteRange> ranges;
  lang::TreePtr tree;

  [[nodiscard]] TSNode root() const { return ts_tree_root_node(tree.get()); }
  /// The source text of a node.
  [[nodiscard]] std::string_view text_of(TSNode node) const {
    return std::string_view(text).substr(ts_node_start_byte(node),
                                         ts_node_end_byte(node) - ts_node_start_byte(node));
  }
};

/// Parses `annotated` with the named language's grammar; fails the test on a parse error.
inline AnnotatedSource parse_annotated(std::string_view language, std::string_view annotated) {
  AnnotatedSource out;
  out.language = lang::language_support_by_name(language);
  EXPECT_NE(out.language, nullptr) << language;
  std::uint64_t open_at = 0;
  for (std::size_t i = 0; i < annotated.size();) {
    if (annotated.substr(i).starts_with(kOpen)) {
      open_at = out.text.size();
      i += kOpen.size();
    } else if (annotated.substr(i).starts_with(kClose)) {
      out.ranges.push_back(SiteRange{open_at, out.text.size()});
      i += kClose.size();
    } else {
      out.text.push_back(annotated[i++]);
    }
  }
  if (out.language == nullptr)
    return out;
  auto tree = lang::parse_source(out.language->name, out.language->grammar(), out.text);
  EXPECT_TRUE(tree.has_value());
  if (tree)
    out.tree = std::move(*tree);
  return out;
}

} // namespace kovrix::core::refactor::testing
