/*
 * Checks the glob compiler and the ignore-line matcher built on it. Patterns go through
 * Glob::compile and then matches, while ignore lines go through add_line and then matched, which
 * answers Ignore, Whitelist or None. The order of ignore lines is significant, because a later
 * matching line overrides an earlier one. Other tests bound the size of the compiled automaton and
 * pin the error text of refused patterns.
 */
#include "core/base/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::glob {
namespace {

// Adds the lines in the order given, which decides the winner when several match. A refused line
// fails the running test, but the remaining lines are still added.
Gitignore build(std::string_view root, const std::vector<std::string>& lines) {
  Gitignore gi(root);
  for (const auto& line : lines) {
    const auto added = gi.add_line(line);
    // The streamed operands are evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(added.has_value()) << line << ": " << added.error().message();
  }
  return gi;
}

TEST(GlobTest, GlobSyntax) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"*.rs", "a.rs", true},
      {"*.rs", "src/a.rs", false}, // * does not cross "/"
      {"?.rs", "ab.rs", false},
      {"a?c", "a/c", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**", "a/b", true},
      {"x/**", "x/a/b", true},
      {"x/**", "x", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a**b", "axxb", true}, // not a whole component: acts as *
      {"a**b", "a/b", false},
      {"[abc].rs", "b.rs", true},
      {"[!abc].rs", "b.rs", false},
      {"[^abc].rs", "d.rs", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"\\*.rs", "*.rs", true},
      {"\\*.rs", "a.rs", false},
      {"{a,b}.rs", "a.rs", true},
      {"{a,b}.rs", "c.rs", false},
      {"{a,{b,c}d}", "cd", true},
      {"{a/**,b}", "a/x/y", true},
      {"a,b", "a,b", true},
      {"src/{a,}x", "src/ax", true},
      {"**/**", "a/b", true},
      {"**", "", true},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      // Many stars against a long near-miss: answered without exponential backtracking.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
    const auto g = Glob::compile(c.pattern);
    // The next line dereferences the result, so a pattern that fails to compile must end the test
    // here.
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->matches(c.path), c.expected);
  }
}

TEST(GlobTest, VeryLongPatternsStillMatch) {
  // Long enough that the automaton is run without precomputed closures.
  const std::string body(5000, 'a');
  const auto g = Glob::compile(body + "*{x,y}");
  ASSERT_TRUE(g.has_value());
  // The star takes "zz" and the group takes "y".
  EXPECT_TRUE(g->matches(body + "zzy"));
  // The star would have to cross the "/" to reach "y".
  EXPECT_FALSE(g->matches(body + "zz/y"));
  // One "a" is missing, so the literal part cannot be satisfied.
  EXPECT_FALSE(g->matches(body.substr(1) + "y"));
}

TEST(GlobTest, CompiledSizeIsLinearInThePatternLength) {
  // Hostile shapes of a few thousand bytes (an ignore file may hold thousands of such lines):
  // the automaton stays within a fixed number of bytes per pattern byte, with no table that
  // grows with the square of the states.
  const auto times = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string pattern;
  };
  // Each pattern repeats one construct, so a cost that grows faster than the length shows up under
  // the name of that construct.
  const Case cases[] = {
      {"literal", std::string(4000, 'a')},
      {"literal past the closure limit", std::string(200, 'a')},
      {"any", times("?", 4000)},
      {"stars", times("*a", 2000)},
      {"classes", times("[a-z]", 800)},
      {"negated classes", times("[!/]", 1000)},
      {"alternates", times("{a,b}", 800)},
      {"recursive", times("a/**/", 800)},
  };
  constexpr std::size_t kBytesPerPatternByte = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g.has_value());
    // For the 4000-byte literal this allows 8002 states.
    EXPECT_LE(g->state_count(), 2 * c.pattern.size() + 2);
    // The constant 1024 covers fixed costs that do not depend on the pattern. For 4000 bytes the
    // limit is 64 * 4000 + 1024 = 257024 bytes, while a table with one bit for each pair of 4000
    // states would alone take 2000000.
    EXPECT_LE(g->footprint(), kBytesPerPatternByte * c.pattern.size() + 1024);
  }
  // The same bound holds for an ignore line, which gains a "**/" prefix.
  Gitignore gi(".");
  ASSERT_TRUE(gi.add_line(std::string(4000, 'a')).has_value());
  // The line holds no "/", so it applies at any depth and matches below "x/" as well.
  EXPECT_TRUE(gi.matched("x/" + std::string(4000, 'a'), false) == Match::Ignore);
}

TEST(GlobTest, RefusedPatternsGiveTheCompilerReason) {
  struct Case {
    std::string pattern;
    std::string reason;
  };
  // In "[]" the "]" counts as a member, so the class is never closed. The last row is balanced
  // with 65 groups inside each other, so the depth alone is what gets it refused.
  const std::vector<Case> cases = {
      {"src/{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"[abc", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"abc\\", "dangling '\\'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {std::string(65, '{') + "a" + std::string(65, '}'), "alternate groups nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto g = Glob::compile(c.pattern);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().reason, c.reason);
    // message() wraps the bare reason with the pattern as it was written.
    EXPECT_EQ(g.error().message(),
              std::string("error parsing glob '") + c.pattern + "': " + c.reason);
  }
}

TEST(GlobTest, GitignoreLinesMatchFilesOnly) {
  struct Case {
    std::vector<std::string> lines;
    const char* path;
    // Lines that end in "/" match directories only, so the same path gives a different answer when
    // this flag changes.
    bool is_dir;
    Match expected;
  };
  // A path is judged by itself and not by its parents: "gen/" ignores the directory gen but gives
  // None for gen/a/b.rs. With "*.rs" and "!keep.rs" the last matching line wins, so swapping the
  // two turns Whitelist into Ignore.
  const std::vector<Case> cases = {
      {{"gen/**"}, "gen/a/b.rs", false, Match::Ignore},
      {{"gen/**"}, "gen", true, Match::None},
      {{"gen/"}, "gen/a/b.rs", false, Match::None},
      {{"gen/"}, "gen", true, Match::Ignore},
      {{"gen/"}, "gen", false, Match::None},
      {{"gen"}, "gen/a.rs", false, Match::None},
      {{"*.ts"}, "a/b/x.ts", false, Match::Ignore},
      {{"/x.ts"}, "x.ts", false, Match::Ignore},
      {{"/x.ts"}, "a/x.ts", false, Match::None},
      {{"a/x.ts"}, "b/a/x.ts", false, Match::None}, // an inner "/" anchors
      {{"{a,b}.rs"}, "a.rs", false, Match::Ignore},
      {{"*.rs", "!keep.rs"}, "src/keep.rs", false, Match::Whitelist},
      {{"!keep.rs", "*.rs"}, "src/keep.rs", false, Match::Ignore},
      {{"*.rs", "!keep.rs"}, "src/other.rs", false, Match::Ignore},
      {{"# comment", "", "   "}, "# comment", false, Match::None},
      {{"\\#x"}, "#x", false, Match::Ignore},
      {{"\\!x"}, "!x", false, Match::Ignore},
      {{"x.rs   "}, "x.rs", false, Match::Ignore}, // trailing blanks dropped
      {{"x\\ "}, "x ", false, Match::Ignore},      // unless escaped
      {{"**/gen/**"}, "a/gen/b.rs", false, Match::Ignore},
      {{"!/x.rs"}, "x.rs", false, Match::Whitelist},
  };
  for (const auto& c : cases) {
    // front() needs at least one line, so each row must supply one, even if it is blank.
    SCOPED_TRACE(c.lines.front() + " vs " + c.path);
    const Gitignore gi = build(".", c.lines);
    EXPECT_EQ(gi.matched(c.path, c.is_dir), c.expected);
  }
}

TEST(GlobTest, GitignoreStripsLeadingDotSlashAndRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* stripped;
  };
  // A leading "./" is dropped from both root and path before the root is removed, so
  // "./repo/src/a.rs" under "./repo" becomes "src/a.rs". The root "." does not eat the dot of
  // ".hidden", and a path outside the root comes back unchanged.
  const std::vector<Case> cases = {
      {"./repo", "./repo/src/a.rs", "src/a.rs"},
      {"repo", "repo/src/a.rs", "src/a.rs"},
      {"/a/b", "/a/b/x/y.rs", "x/y.rs"},
      {"/a/b", "/a/bc/x", "c/x"}, // a byte prefix, not a component test
      {".", "./x/y.rs", "x/y.rs"},
      {".", ".hidden/y.rs", ".hidden/y.rs"},
      {"repo", "repo.rs", "repo.rs"}, // a bare file name keeps its text
      {"/a/b", "other/x.rs", "other/x.rs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " / " + c.path);
    EXPECT_EQ(Gitignore(c.root).strip(c.path), c.stripped);
  }
  EXPECT_EQ(Gitignore("./repo").root(), "repo");
  EXPECT_EQ(Gitignore(".").root(), ".");

  // The leading "/" ties the line to the root. The absolute path loses the root and the relative
  // one is used as it is, so both are tested as gen/a.rs, while src/gen/a.rs does not match.
  const Gitignore gi = build("/work/repo", {"/gen/*.rs"});
  EXPECT_EQ(gi.matched("/work/repo/gen/a.rs", false), Match::Ignore);
  EXPECT_EQ(gi.matched("gen/a.rs", false), Match::Ignore);
  EXPECT_EQ(gi.matched("/work/repo/src/gen/a.rs", false), Match::None);
}

TEST(GlobTest, RefusedLineKeepsOriginalTextAndLeavesMatcherUnchanged) {
  Gitignore gi(".");
  ASSERT_TRUE(gi.add_line("*.rs").has_value());
  // The line has a negation mark and trailing blanks. The error text below keeps the "!" but not
  // the blanks.
  const auto bad = gi.add_line("!src/{a,b   ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "error parsing glob '!src/{a,b': unclosed alternate group; missing '}' (maybe "
            "escape '{' with '[{]'?)");
  // The refused line was not stored, so only "*.rs" counts.
  EXPECT_EQ(gi.size(), 1u);
  EXPECT_EQ(Gitignore(".").matched("a.rs", false), Match::None);
}

} // namespace
} // namespace kovrix::core::glob
