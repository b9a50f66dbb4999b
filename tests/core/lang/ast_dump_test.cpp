/*
 * Checks the text dump of a syntax tree and the parsing behind it. Most tests write or pick a
 * file, pass its path to `dump_ast`, and compare the returned text or error message exactly; the
 * last one renders a hand-built tree directly. The sample files and goldens are found by language
 * name, so those names tie the directories, the golden files and the language profiles together.
 * Temporary files live in a fixture tree made afresh for each test or case.
 */
#include "core/lang/ast_dump.h"

#include "core/base/fs.h"
#include "core/lang/language.h"
#include "tests/support/ast_builder.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kovrix::core::lang {
namespace {

namespace stdfs = std::filesystem;
using testing::FixtureTree;

// Each entry serves as a directory under `lang`, as the golden's file name, and as the expected
// profile name, so it must be spelled the same in all three.
const char* const kLanguageDirs[] = {"csharp",     "rust", "python", "dart",   "javascript",
                                     "typescript", "tsx",  "php",    "fsharp", "go"};

// Matches on the stem because the extension depends on the language. An empty path means nothing
// matched, and callers have to check for it.
stdfs::path fixture_file(std::string_view language, std::string_view stem) {
  for (const auto& entry :
       stdfs::directory_iterator(stdfs::path(KOVRIX_FIXTURES_DIR) / "lang" / std::string(language)))
    if (entry.path().stem() == stem)
      return entry.path();
  return {};
}

// Appends a parent before its children. Only kinds are kept, so positions, which shift when names
// change length, do not disturb the comparison.
void preorder_kinds(const AstNode& node, std::vector<std::string_view>& out) {
  out.push_back(node.kind());
  for (const auto& child : node.children())
    preorder_kinds(child, out);
}

TEST(AstDumpTest, PythonFunctionExactTree) {
  FixtureTree dir;
  const auto file = dir.write("f.py", "def f(a):\n    # c\n    return a + 1\n");
  auto dump = dump_ast(file);
  ASSERT_TRUE(dump.has_value()) << dump.error().message();
  EXPECT_EQ(*dump, "__file__ [0..34]\n"
                   "  function_definition [0..34]\n"
                   "    __ident__ [4..5]\n"
                   "    parameters [5..8]\n"
                   "      __ident__ [6..7]\n"
                   "    block [22..34]\n"
                   "      return_statement [22..34]\n"
                   "        binary_operator [29..34]\n"
                   "          __ident__ [29..30]\n"
                   "          __literal__ [33..34]\n");
}

// Every language's small sample renders exactly as its golden file; KOVRIX_UPDATE_GOLDEN=1
// rewrites the goldens (read the diff afterwards).
TEST(AstDumpTest, TenLanguagesMatchGoldens) {
  // Only the presence of the variable counts, so setting it to 0 rewrites the goldens as well.
  const bool update = std::getenv("KOVRIX_UPDATE_GOLDEN") != nullptr;
  for (const char* language : kLanguageDirs) {
    SCOPED_TRACE(language);
    const auto source = fixture_file(language, "original");
    ASSERT_FALSE(source.empty());
    auto dump = dump_ast(source);
    ASSERT_TRUE(dump.has_value()) << dump.error().message();
    const auto golden = stdfs::path(KOVRIX_GOLDEN_DIR) / "ast" / (std::string(language) + ".txt");
    if (update) {
      stdfs::create_directories(golden.parent_path());
      // Binary mode keeps the bytes as rendered, and the temporary stream is closed at the end of
      // the statement.
      std::ofstream(golden, std::ios::binary) << *dump;
      continue;
    }
    auto expected = fs::read_file(golden);
    ASSERT_TRUE(expected.has_value()) << "missing golden " << golden;
    EXPECT_EQ(*dump, *expected) << "golden " << golden;
  }
}

// Renaming every identifier and changing every literal leaves the normalised kinds unchanged.
TEST(AstDumpTest, RenamingAndRelabellingKeepsKinds) {
  for (const char* language : kLanguageDirs) {
    SCOPED_TRACE(language);
    const auto original = fixture_file(language, "original");
    const auto renamed = fixture_file(language, "renamed");
    const auto* support = language_support_for_path(original);
    ASSERT_NE(support, nullptr);
    // Guards against a neighbouring profile being chosen by extension, such as typescript for a
    // tsx sample.
    EXPECT_EQ(support->name, language);
    auto a = support->parse(*fs::read_file(original), 0);
    auto b = support->parse(*fs::read_file(renamed), 0);
    ASSERT_TRUE(a && b);
    std::vector<std::string_view> kinds_a, kinds_b;
    preorder_kinds(a->root(), kinds_a);
    preorder_kinds(b->root(), kinds_b);
    // Keeps the equality below from passing on two nearly empty trees.
    EXPECT_GE(kinds_a.size(), 10u);
    EXPECT_EQ(kinds_a, kinds_b);
    // Two equally broken parses would also compare equal. Counting in one list is enough once the
    // lists match.
    EXPECT_EQ(std::count(kinds_a.begin(), kinds_a.end(), "ERROR"), 0);
  }
}

TEST(AstDumpTest, HostileFilesAreRefusedWithoutBeingRead) {
  struct Case {
    const char* name;
    std::function<stdfs::path(const FixtureTree&)> plant;
    const char* error; // after "failed to read <path>: "
  };
  const Case cases[] = {
      {"FIFO",
       [](const FixtureTree& t) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a dump that
         // simply opened it would hang the test.
         EXPECT_EQ(::mkfifo((t / "f.py").c_str(), 0600), 0);
         return t / "f.py";
       },
       "not a regular file"},
      {"link to /dev/zero", [](const FixtureTree& t) { return t.symlink("/dev/zero", "z.js"); },
       "not a regular file"},
      {"sparse 1 GiB",
       [](const FixtureTree& t) {
         const auto p = t.write("big.py", "");
         // Extends the empty file to 1073741824 bytes without writing them, far over the limit of
         // 16777216.
         stdfs::resize_file(p, std::uint64_t{1} << 30);
         return p;
       },
       "larger than 16777216 bytes"},
      {"one long line",
       [](const FixtureTree& t) { return t.write("min.js", std::string(70000, 'a')); },
       "a line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree dir;
    const auto path = c.plant(dir);
    auto dump = dump_ast(path);
    ASSERT_FALSE(dump.has_value());
    EXPECT_EQ(dump.error().message(), "failed to read " + path.string() + ": " + c.error);
  }
}

TEST(AstDumpTest, ExtensionAndReadFailures) {
  FixtureTree dir;
  struct Case {
    std::string name;
    bool create;
    std::string expected; // empty: succeeds; otherwise the start of the error text
  };
  // Covers how the extension is taken: case is ignored for `x.RS`, `.rs` is a bare name without an
  // extension, and `a.tar.gz` counts only its last part.
  const Case cases[] = {
      {"x.RS", true, ""},
      {"view.tsx", true, ""},
      {"component.jsx", true, ""},
      {".rs", true, "no language parser matches extension for "},
      {"Makefile", true, "no language parser matches extension for "},
      {"a.tar.gz", true, "no language parser matches extension for "},
      {"missing.py", false, "failed to read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.create ? dir.write(c.name, "x") : dir.root() / c.name;
    auto dump = dump_ast(path);
    if (c.expected.empty()) {
      EXPECT_TRUE(dump.has_value());
      continue;
    }
    ASSERT_FALSE(dump.has_value());
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of a
    // read error is checked separately below.
    EXPECT_EQ(dump.error().message().rfind(c.expected + path.string(), 0), 0u)
        << dump.error().message();
  }
  auto missing = dump_ast(dir.root() / "missing.py");
  EXPECT_EQ(missing.error().message(), "failed to read " + (dir.root() / "missing.py").string() +
                                           ": No such file or directory (os error 2)");
}

TEST(AstDumpTest, IndentsTwoSpacesPerLevel) {
  using testing::ast_node;
  const AstTree tree = testing::ast_tree(ast_node("mid", 2, 5, {ast_node("leaf", 3, 4)}));
  std::string out;
  // Depth 2 indents the node by four spaces and its child, at depth 3, by six.
  render_ast_node(out, tree.root(), 2);
  EXPECT_EQ(out, "    mid [2..5]\n      leaf [3..4]\n");
}

} // namespace
} // namespace kovrix::core::lang
