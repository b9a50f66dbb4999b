/*
 * Fills file tables for tests without reading source files from disk. The installers that take a
 * tree or a sketch go through `analyse_file`, which makes sure the id exists and sets its
 * language, and then store bytes and a tree under it; sketches are first built with `ast_tree`.
 * `install_python_source` instead parses real text and stores its fingerprints and signatures as
 * well.
 */
#include "tests/support/file_table_builder.h"

#include "core/detection/file_signatures.h"
#include "core/detection/fingerprint.h"
#include "core/lang/language.h"

#include <gtest/gtest.h>

#include <utility>

namespace kovrix::testing {

void reserve_file_id(core::FileTable& files, std::uint32_t id) {
  // Ids are filled without gaps: asking for 2 in an empty table adds file0, file1 and file2, and
  // an id already present adds nothing.
  while (files.size() <= id)
    files.add("file" + std::to_string(files.size()));
}

void analyse_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language) {
  reserve_file_id(files, id);
  files.analyse(id, language);
}

void install_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  std::string bytes, core::lang::AstTree root) {
  analyse_file(files, id, language);
  files.install(id, {.bytes = std::move(bytes), .root = std::move(root), .fingerprints = {}});
}

void install_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  std::string bytes, const AstSketch& root) {
  install_file(files, id, language, std::move(bytes), ast_tree(root));
}

std::vector<core::Fingerprint> copies_in_files(const std::vector<core::Fingerprint>& prints,
                                               std::initializer_list<std::uint32_t> file_ids) {
  std::vector<core::Fingerprint> fragments;
  for (const std::uint32_t file : file_ids) {
    for (core::Fingerprint print : prints) {
      // `print` is a copy, so the input stays as it is. Two prints and files {0, 3} give four
      // fragments, both for 0 first.
      print.file_id = file;
      fragments.push_back(print);
    }
  }
  return fragments;
}

void install_python_source(core::FileTable& files, std::uint32_t id, const std::string& text,
                           std::uint64_t min_nodes) {
  const auto* python = core::lang::language_support_by_name("python");
  auto tree = python->parse(text, id);
  // A failed parse returns from here, before the table is touched.
  ASSERT_TRUE(tree) << text;
  // Fingerprints and signatures are made before the install, which moves the tree and the prints
  // away.
  auto prints = core::fingerprint_tree(tree->root(), min_nodes, "python");
  auto signatures = core::sign_file_fragments(tree->root(), "python", prints);
  files.analyse(id, core::lang::LanguageId::Python);
  files.install(id, {.bytes = text, .root = std::move(*tree), .fingerprints = std::move(prints)},
                std::move(signatures));
}

void install_tree(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  core::lang::AstTree root) {
  // Spaces take the place of source text, just enough of them that the root's range ends within
  // the bytes.
  std::string bytes(root.root().end_byte(), ' ');
  install_file(files, id, language, std::move(bytes), std::move(root));
}

void install_tree(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  const AstSketch& root) {
  install_tree(files, id, language, ast_tree(root));
}

core::FileTable
files_in_languages(std::initializer_list<std::pair<std::uint32_t, core::lang::LanguageId>> files) {
  core::FileTable table;
  for (const auto& [id, language] : files)
    analyse_file(table, id, language);
  return table;
}

} // namespace kovrix::testing
