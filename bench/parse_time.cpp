// The parse baseline of a source tree: reads, parses and normalises every file an analysis of
// the tree would (same discovery, same configuration) on one thread, and prints the time taken.
// No fingerprints, no detection: this is the floor an analysis of the tree is measured against.
//
// Usage: kovrix_parse_time ROOT
// Prints one line: `files=N bytes=B parse_seconds=S failed=F` (failed: files whose parse
// returned an error; they still count in files and bytes).
#include "core/base/config.h"
#include "core/base/discover.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/lang/language.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace kovrix::core;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  const std::filesystem::path given(argv[1]);
  auto canonical = paths::canonicalize(given);
  const std::filesystem::path root = canonical ? *canonical : given;

  auto config = config::Config::load_for_root(root);
  if (!config) {
    std::fprintf(stderr, "cannot load the configuration: %s\n", config.error().message().c_str());
    return 1;
  }
  const auto discovery = discover::discover_files(root, lang::extension_languages(), *config);

  std::uint64_t bytes_total = 0;
  std::uint64_t failed = 0;
  std::chrono::steady_clock::duration spent{};
  for (const auto& file : discovery.files) {
    const auto* support = lang::language_support_by_name(file.language);
    if (support == nullptr)
      continue;
    const auto start = std::chrono::steady_clock::now();
    auto bytes = fs::read_file(file.path);
    if (!bytes) {
      ++failed;
      continue;
    }
    auto tree = support->parse_for_analysis(*bytes, file.file_id);
    spent += std::chrono::steady_clock::now() - start;
    bytes_total += bytes->size();
    if (!tree)
      ++failed;
    // The tree is freed outside the timed span: the analysis keeps its trees for the run.
  }
  std::printf("files=%zu bytes=%llu parse_seconds=%.3f failed=%llu\n", discovery.files.size(),
              static_cast<unsigned long long>(bytes_total),
              std::chrono::duration<double>(spent).count(),
              static_cast<unsigned long long>(failed));
  return 0;
}
