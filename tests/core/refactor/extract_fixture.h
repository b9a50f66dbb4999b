// What the extract tests share: a cluster made of marked sites, the same copy placed in two
// functions of a small file, the sites and render context of a marked source, and applying a
// plan's edits. Header-only.
#pragma once

#include "core/refactor/extract.h"
#include "core/report/records.h"
#include "tests/core/refactor/annotated_source.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor::testing {

/// A cluster of `bucket` whose visible copies are `ranges` of one file `path`.
inline report::ReportCluster cluster_of_sites(std::string_view id, std::string_view path,
                                              std::span<const SiteRange> ranges,
                                              std::string_view bucket = "identical") {
  report::ReportCluster cluster;
  cluster.id = std::string(id);
  cluster.bucket = std::string(bucket);
  for (const auto& range : ranges)
    cluster.occurrences.push_back(report::ReportOccurrence{
        .path = std::string(path), .start_byte = range.start_byte, .end_byte = range.end_byte});
  cluster.occurrences_total = cluster.occurrences.size();
  return cluster;
}

/// A marked source with `body` as the whole body of two functions `f` and `g` (parameters `a`, a
/// number, and `xs`, a list of numbers). The body's later lines are written relative to its
/// first line; they get the function body's indentation.
inline std::string copies_in(std::string_view language, std::string_view body) {
  std::string_view before_first;
  std::string_view between;
  std::string_view after;
  std::string_view indent;
  if (language == "csharp") {
    before_first = "class A\n{\n    async void F(int a, int[] xs)\n    {\n        ";
    between = "\n    }\n\n    async void G(int a, int[] xs)\n    {\n        ";
    after = "\n    }\n}\n";
    indent = "        ";
  } else if (language == "rust") {
    before_first = "fn f(a: i32, xs: &[i32]) {\n    ";
    between = "\n}\n\nfn g(a: i32, xs: &[i32]) {\n    ";
    after = "\n}\n";
    indent = "    ";
  } else {
    EXPECT_EQ(language, "python");
    before_first = "def f(a, xs):\n    ";
    between = "\n\n\ndef g(a, xs):\n    ";
    after = "\n";
    indent = "    ";
  }
  std::string copy;
  for (const char c : body) {
    copy += c;
    if (c == '\n')
      copy += indent;
  }
  const std::string marked = std::string(kOpen) + copy + std::string(kClose);
  return std::string(before_first) + marked + std::string(between) + marked + std::string(after);
}

/// The sites of a marked source; fails the test when its ranges are not statement runs.
inline std::vector<MergeSite> sites_of(const AnnotatedSource& source) {
  auto sites = statement_runs(source.root(), source.ranges, *source.language->scope_tables);
  EXPECT_TRUE(sites.has_value());
  return sites ? std::move(*sites) : std::vector<MergeSite>{};
}

/// Whether the tree holds a syntax error or a missing node anywhere.
inline bool has_error_node(TSNode root) {
  return ts_node_has_error(root);
}

/// The text after applying `edits` in list order (a plan's edits come sorted from the end, so
/// each edit's offsets still hold when it is applied).
inline std::string with_edits_applied(std::string text, std::span<const PlanEdit> edits) {
  for (const auto& edit : edits) {
    EXPECT_LE(edit.start_byte, edit.end_byte);
    EXPECT_LE(edit.end_byte, text.size());
    if (edit.start_byte > edit.end_byte || edit.end_byte > text.size())
      break;
    text.replace(edit.start_byte, edit.end_byte - edit.start_byte, edit.new_text);
  }
  return text;
}

} // namespace kovrix::core::refactor::testing
