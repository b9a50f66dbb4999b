/*
 * Checks text against a stored file byte for byte, or stores the text when the environment asks
 * for it. Both modes resolve the same path, and the update mode returns before anything is
 * compared, so such a run says nothing about whether the output was right.
 */
#include "tests/support/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kovrix::testing {

namespace {

// Only the exact value 1 switches to rewriting; an unset variable, an empty one or "true" leaves
// the comparison on.
bool update_requested() {
  const char* value = std::getenv("KOVRIX_UPDATE_GOLDEN");
  return value != nullptr && std::string_view(value) == "1";
}

// 1-based line of the first byte where the texts differ.
std::size_t first_difference_line(std::string_view a, std::string_view b) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
    if (a[i] == '\n')
      ++line;
  return line;
}

} // namespace

::testing::AssertionResult matches_golden(std::string_view relative_path, std::string_view actual) {
  const std::filesystem::path file = std::filesystem::path(KOVRIX_GOLDEN_DIR) / relative_path;
  if (update_requested()) {
    // The error is not looked at here, because a directory that could not be made shows up below
    // as a stream that failed to open.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    if (!out)
      return ::testing::AssertionFailure() << "cannot write golden file " << file;
    return ::testing::AssertionSuccess() << "rewrote " << file;
  }
  // Binary mode on both the read and the write keeps line endings as they are, so they count in
  // the comparison.
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return ::testing::AssertionFailure()
           << "missing golden file " << file << " (run with KOVRIX_UPDATE_GOLDEN=1)";
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (expected == actual)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "output differs from golden file " << file << " at line "
         << first_difference_line(expected, actual) << "\n--- expected\n"
         << expected << "\n--- actual\n"
         << actual << "\n(run with KOVRIX_UPDATE_GOLDEN=1 to rewrite, then read the git diff)";
}

} // namespace kovrix::testing
