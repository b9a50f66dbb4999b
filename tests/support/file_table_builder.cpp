#include "tests/support/file_table_builder.h"

#include <utility>

namespace kovrix::testing {

void reserve_file_id(core::FileTable& files, std::uint32_t id) {
  while (files.size() <= id)
    files.add("file" + std::to_string(files.size()));
}

void analyse_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language) {
  reserve_file_id(files, id);
  files.analyse(id, language);
}

void install_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  std::string bytes, core::lang::AstNode root) {
  analyse_file(files, id, language);
  files.install(id, {.bytes = std::move(bytes), .root = std::move(root), .fingerprints = {}});
}

void install_tree(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  core::lang::AstNode root) {
  std::string bytes(root.end_byte, ' ');
  install_file(files, id, language, std::move(bytes), std::move(root));
}

core::FileTable
files_in_languages(std::initializer_list<std::pair<std::uint32_t, core::lang::LanguageId>> files) {
  core::FileTable table;
  for (const auto& [id, language] : files)
    analyse_file(table, id, language);
  return table;
}

} // namespace kovrix::testing
