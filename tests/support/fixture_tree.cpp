/*
 * Keeps a uniquely named directory under the system's temporary directory for the life of one
 * object, and gives the file helpers that work in and beside it. Paths are joined to the root, so
 * a relative argument must not start with a slash: the join would then drop the root.
 */
#include "tests/support/fixture_tree.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kovrix::testing {

FixtureTree::FixtureTree() {
  // mkdtemp fills in the X characters in place, so it needs a writable string, and tmpl holds the
  // real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovrix-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests can compare with paths the code canonicalises.
  root_ = std::filesystem::canonical(tmpl);
}

FixtureTree::~FixtureTree() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path FixtureTree::write(std::string_view relative, std::string_view text) const {
  const auto path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::filesystem::path FixtureTree::mkdir(std::string_view relative) const {
  const auto path = root_ / relative;
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path FixtureTree::symlink(std::string_view target,
                                           std::string_view relative) const {
  const auto path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // The target is stored as given: a relative one resolves from the link's own directory, and it
  // need not exist.
  std::filesystem::create_symlink(target, path);
  return path;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void rewrite_later(const std::filesystem::path& file, std::string_view text, int seconds_ahead) {
  // Read before the rewrite, which changes it: a file stamped 12:00:00 ends at 12:00:05 with the
  // default, whenever the rewrite happens.
  const auto before = std::filesystem::last_write_time(file);
  {
    // The inner scope closes the stream first; a later flush would overwrite the time set below.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::last_write_time(file, before + std::chrono::seconds(seconds_ahead));
}

} // namespace kovrix::testing
