// File tables filled the way an analysis session fills one, for tests of the stages that read it.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"
#include "core/lang/language_id.h"
#include "core/lang/shared.h"
#include "tests/support/ast_builder.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::testing {

/// Adds never-analysed placeholder files to `files` until `id` has been handed out. Tests name
/// ids freely; the table hands them out densely from 0, as a session's discovery does.
void reserve_file_id(core::FileTable& files, std::uint32_t id);

/// Makes `id` an analysed file of `language` without content, as discovery leaves a file that
/// has not been read.
void analyse_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language);

/// Makes `id` an analysed file of `language` holding `bytes` and the normalised tree `root` (no
/// fingerprints), as reading and parsing leave it.
void install_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  std::string bytes, core::lang::AstTree root = {});
void install_file(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  std::string bytes, const AstSketch& root);

/// `install_file` for stages that read only the tree: the bytes are blanks up to the end of
/// `root`'s range.
void install_tree(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  core::lang::AstTree root);
void install_tree(core::FileTable& files, std::uint32_t id, core::lang::LanguageId language,
                  const AstSketch& root);

/// Makes `id` (already added) an analysed Python file holding `text` as an analysis session
/// leaves it: parsed, fingerprinted with `min_nodes` and signed.
void install_python_source(core::FileTable& files, std::uint32_t id, const std::string& text,
                           std::uint64_t min_nodes);

/// A run's fragments when each of `file_ids` holds the fragments `prints`: all of them once per
/// file, in the order the ids are listed.
[[nodiscard]] std::vector<core::Fingerprint>
copies_in_files(const std::vector<core::Fingerprint>& prints,
                std::initializer_list<std::uint32_t> file_ids);

/// A table in which each listed id is an analysed file of its language without content; every
/// other id up to the largest listed is a placeholder.
[[nodiscard]] core::FileTable
files_in_languages(std::initializer_list<std::pair<std::uint32_t, core::lang::LanguageId>> files);

} // namespace kovrix::testing
