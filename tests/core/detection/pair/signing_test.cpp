// Signing a run's fragments, plainly and across languages, against signing each fragment alone.
#include "core/detection/pair/signing.h"

#include "core/detection/fingerprint.h"
#include "core/lang/language.h"
#include "tests/core/detection/pair/pair_fixture.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::pairing {
namespace {

using fixture::parse_run;
using fixture::ParsedRun;

TEST(CrossLanguageTest, FragmentWithoutLanguageOrTreeGetsItsUniqueSignature) {
  const ParsedRun run = parse_run({{"a.py", "def f(x):\n    return [x + 1 for x in range(10)]\n"}});
  ASSERT_FALSE(run.fragments.empty());
  const Fingerprint& fp = run.fragments.front();
  // A tree without a language: the session never leaves a file so, but the signature must not
  // lean on that.
  FileTable tree_only;
  tree_only.add("a.py");
  tree_only.install(0, {.bytes = std::string(*run.files.bytes(0)),
                        .root = run.files.content(0)->root,
                        .fingerprints = {}});
  // A language without a tree: a discovered file that was never read.
  const FileTable language_only = testing::files_in_languages({{0, lang::LanguageId::Python}});
  EXPECT_EQ(canonical_signatures(run.fragments, tree_only).front(), unique_signature(fp));
  EXPECT_EQ(canonical_signatures(run.fragments, language_only).front(), unique_signature(fp));
  EXPECT_EQ(canonical_signatures(run.fragments, {}).front(), unique_signature(fp));
  EXPECT_NE(canonical_signatures(run.fragments, run.files).front(), unique_signature(fp));
}

TEST(FingerprintSignaturesTest, AgreesWithSigningEachFragment) {
  // Two files whose fragments interleave, a file without a language and one without a tree.
  const auto* python = lang::language_support_by_name("python");
  const auto* rust = lang::language_support_by_name("rust");
  ASSERT_NE(python, nullptr);
  ASSERT_NE(rust, nullptr);
  const std::string py_source = "import os\n@d\ndef f(a, b):\n    \"\"\"Doc.\"\"\"\n"
                                "    return [g(x, a) for x in range(b)]\n";
  const std::string rs_source = "fn f(a: u32) -> u32 {\n    use std::io;\n    let c = a * 2;\n"
                                "    if c > 3 { return c; }\n    c\n}\n";
  const auto py = python->parse(py_source, 1);
  const auto rs = rust->parse(rs_source, 2);
  ASSERT_TRUE(py && rs);
  const auto py_fps = fingerprint_tree(py->root(), 1, "python");
  const auto rs_fps = fingerprint_tree(rs->root(), 1, "rust");
  std::vector<Fingerprint> fragments;
  for (std::size_t i = 0; i < std::max(py_fps.size(), rs_fps.size()); ++i) {
    if (i < py_fps.size())
      fragments.push_back(py_fps[i]);
    if (i < rs_fps.size()) {
      fragments.push_back(rs_fps[i]);
      Fingerprint elsewhere = rs_fps[i];
      elsewhere.file_id = 3; // same tree, no language
      fragments.push_back(elsewhere);
      elsewhere.file_id = 4; // no tree
      fragments.push_back(elsewhere);
    }
  }
  // The session's way for files 1, 2 and 4 (read and parsed, or never read); file 3 holds a
  // tree but has no language, which the signers must handle all the same.
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, py_source, *py);
  testing::install_file(files, 2, lang::LanguageId::Rust, rs_source, *rs);
  files.add("c");
  files.install(3, {.bytes = rs_source, .root = *rs, .fingerprints = {}});
  testing::analyse_file(files, 4, lang::LanguageId::Rust);
  ASSERT_TRUE(files.tree(3) && !files.language(3)); // the case file 3 stands for
  const auto plain = fingerprint_signatures(fragments, files);
  const auto canonical = canonical_signatures(fragments, files);
  ASSERT_EQ(plain.size(), fragments.size());
  ASSERT_EQ(canonical.size(), fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    const Fingerprint& fp = fragments[i];
    const auto root = files.tree(fp.file_id);
    const auto language = files.language(fp.file_id);
    const auto name =
        language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
    EXPECT_EQ(plain[i], fingerprint_signature(fp, root, name));
    EXPECT_EQ(canonical[i],
              root && name ? canonical_signature(fp, root, name) : unique_signature(fp));
  }
}

} // namespace
} // namespace kovrix::core::pairing
