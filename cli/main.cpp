#include "cli/main.h"

#include "core/lang/ast_dump.h"
#include "core/manifest.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::cli {

static constexpr std::string_view kUsage =
    "Usage: kovrix [OPTIONS] [PATH]\n\nFor more information, try '--help'.\n";

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (auto version = core::version_text(args, "kovrix", core::ProgramKind::Cli)) {
    std::fwrite(version->data(), 1, version->size(), stdout);
    return 0;
  }
  if (args.size() == 3 && args[1] == "--debug-ast") {
    const std::string path(args[2]);
    auto dump = core::lang::dump_ast(path);
    if (!dump) {
      std::cerr << "kovrix: debug-ast " << path << ": " << dump.error().message() << "\n";
      return 1;
    }
    if (std::fwrite(dump->data(), 1, dump->size(), stdout) != dump->size() ||
        std::fflush(stdout) != 0) {
      std::cerr << "kovrix: write ast dump to stdout\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "error: unsupported arguments\n\n" << kUsage;
  return 2;
}

} // namespace kovrix::cli
