#include "core/lang/shared.h"

#include "core/lang/language.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace kovrix::core::lang {
namespace {

AstNode parse_ok(std::string_view language, std::string_view source, std::uint32_t file_id = 0) {
  const auto* support = language_support_by_name(language);
  EXPECT_NE(support, nullptr);
  auto root = support->parse(source, file_id);
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().message());
  return root ? std::move(*root) : AstNode{};
}

std::size_t max_depth(const AstNode& node) {
  std::size_t deepest = 0;
  for (const auto& child : node.children)
    deepest = std::max(deepest, 1 + max_depth(child));
  return deepest;
}

bool all_file_ids(const AstNode& node, std::uint32_t id) {
  if (node.file_id != id)
    return false;
  for (const auto& child : node.children)
    if (!all_file_ids(child, id))
      return false;
  return true;
}

TEST(ParseTest, RootRanges) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::size_t children;
    std::uint64_t start;
    std::uint64_t end;
  };
  const Case cases[] = {
      {"empty file", "", 0, 0, 0},
      // Only comments: no children, and the range is the tree-sitter root's own.
      {"only comments", "# a\n# b\n", 0, 0, 8},
      // Leading and trailing whitespace is outside the root's range.
      {"padded", "\n\n  x = 1\n\n", 1, 4, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AstNode root = parse_ok("python", c.source);
    EXPECT_EQ(root.kind, kFileKind);
    EXPECT_EQ(root.children.size(), c.children);
    EXPECT_EQ(root.start_byte, c.start);
    EXPECT_EQ(root.end_byte, c.end);
  }
}

TEST(ParseTest, SyntaxErrorStillParses) {
  const AstNode root = parse_ok("python", "def f(:\n  return )\n");
  std::function<bool(const AstNode&)> has_error = [&](const AstNode& n) {
    if (n.kind == "ERROR")
      return true;
    for (const auto& c : n.children)
      if (has_error(c))
        return true;
    return false;
  };
  EXPECT_TRUE(has_error(root));
}

TEST(ParseTest, EveryNodeCarriesFileId) {
  EXPECT_TRUE(all_file_ids(parse_ok("rust", "fn f(a: u32) -> u32 { a + 1 }", 7), 7));
}

TEST(ParseTest, PythonStringKeepsNormalisedChildren) {
  const AstNode root = parse_ok("python", "x = 'ab'\n");
  const AstNode& assignment = root.children.at(0).children.at(0);
  ASSERT_EQ(assignment.children.size(), 2u);
  const AstNode& string = assignment.children[1];
  EXPECT_EQ(string.kind, kLiteralKind);
  ASSERT_EQ(string.children.size(), 3u);
  EXPECT_EQ(string.children[0].kind, "string_start");
  EXPECT_EQ(string.children[1].kind, "string_content");
  EXPECT_EQ(string.children[2].kind, "string_end");
}

TEST(ParseTest, DepthLimitIsFiveHundred) {
  // module > expression_statement (1) > n parenthesised expressions (2..n+1) > integer (n+2).
  auto nested = [](std::size_t n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  const AstNode deepest = parse_ok("python", nested(498));
  EXPECT_EQ(max_depth(deepest), 500u);

  auto too_deep = language_support_by_name("python")->parse(nested(499), 0);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, CoreError::Kind::AstTooDeep);
  EXPECT_EQ(too_deep.error().message(),
            "python source nests deeper than the 500-level AST depth limit");
}

TEST(ParseTest, GrammarOutsideAbiWindowIsRefused) {
  // The ABI version is the first field of a grammar; nothing else is read before the check.
  struct FakeGrammar {
    std::uint32_t abi_version;
  };
  for (const std::uint32_t version : {12u, 16u}) {
    SCOPED_TRACE(version);
    const FakeGrammar fake{version};
    auto tree = parse_source("python", reinterpret_cast<const TSLanguage*>(&fake), "x = 1");
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().kind, CoreError::Kind::GrammarLoad);
    EXPECT_EQ(tree.error().message(),
              "failed to load tree-sitter grammar for python: Incompatible language version " +
                  std::to_string(version) + ". Expected minimum 13, maximum 15");
  }
}

TEST(InternTest, SameThreadSamePointerOtherThreadEqualText) {
  const std::string_view a = intern_kind("call_expression");
  const std::string_view b = intern_kind(std::string("call_") + "expression");
  EXPECT_EQ(a.data(), b.data());
  std::string_view other;
  std::thread([&] { other = intern_kind("call_expression"); }).join();
  EXPECT_EQ(other, "call_expression");
  EXPECT_NE(other.data(), a.data());
}

} // namespace
} // namespace kovrix::core::lang
