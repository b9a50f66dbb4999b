// Building an edited source with the language's real compiler, for the tests that must show a
// refactoring keeps code compiling. Header-only.
#pragma once

#include "tests/support/fixture_tree.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kovrix::core::refactor::testing {

/// The executable `name` on PATH, if any.
inline std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon)) / std::string(name);
    std::error_code ec;
    if (!rest.substr(0, colon).empty() && std::filesystem::is_regular_file(candidate, ec))
      return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

/// The compiler's messages when the crate whose root is `root`, a file in `dir`, does not build
/// as a Rust library crate (edition 2021, warnings allowed); empty when it builds.
inline std::string rustc_crate_errors(const std::filesystem::path& rustc,
                                      const kovrix::testing::FixtureTree& dir,
                                      const std::filesystem::path& root) {
  const auto log = dir / "rustc.log";
  const std::string command = "'" + rustc.string() +
                              "' --edition 2021 --crate-type lib --emit=metadata -A warnings "
                              "--out-dir '" +
                              dir.root().string() + "' '" + root.string() + "' > '" + log.string() +
                              "' 2>&1";
  if (std::system(command.c_str()) == 0)
    return {};
  const std::string errors = kovrix::testing::read_bytes(log);
  return errors.empty() ? std::string("rustc failed without a message") : errors;
}

/// The compiler's messages when `source` does not build as a Rust library crate (edition 2021,
/// warnings allowed); empty when it builds.
inline std::string rustc_errors(const std::filesystem::path& rustc, std::string_view source) {
  const kovrix::testing::FixtureTree dir;
  return rustc_crate_errors(rustc, dir, dir.write("lib.rs", source));
}

/// The compiler's or the program's messages when the files `files` (paths relative to the crate's
/// folder, `src/main.rs` its root) do not build as a Rust program (edition 2021, warnings
/// allowed) or it fails when run; its standard output otherwise is in `output`.
inline std::string rustc_run_errors(const std::filesystem::path& rustc,
                                    const std::vector<std::pair<std::string, std::string>>& files,
                                    std::string& output) {
  output.clear();
  const kovrix::testing::FixtureTree dir;
  for (const auto& [path, text] : files)
    dir.write(path, text);
  const auto program = dir / "program";
  const auto log = dir / "rustc.log";
  const std::string build = "'" + rustc.string() + "' --edition 2021 -A warnings -o '" +
                            program.string() + "' '" + (dir / "src/main.rs").string() + "' > '" +
                            log.string() + "' 2>&1";
  if (std::system(build.c_str()) != 0) {
    const std::string errors = kovrix::testing::read_bytes(log);
    return errors.empty() ? std::string("rustc failed without a message") : errors;
  }
  const auto out = dir / "out.txt";
  const std::string run = "'" + program.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(run.c_str());
  output = kovrix::testing::read_bytes(out);
  return status == 0 ? std::string() : "the program failed: " + output;
}

/// rustc_errors() of each of `sources`, from one run of the compiler where they all build: each
/// source is then a module of one crate, in a file of its own, and a module that builds there
/// builds as a crate of its own too. Where that crate does not build, each source is built
/// alone, so that each gets its own messages and no other source's error hides its own.
inline std::vector<std::string> rustc_errors_of_each(const std::filesystem::path& rustc,
                                                     const std::vector<std::string>& sources) {
  const kovrix::testing::FixtureTree dir;
  std::string crate;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string module = "source_" + std::to_string(i);
    dir.write(module + ".rs", sources[i]);
    crate += "mod " + module + ";\n";
  }
  std::vector<std::string> errors(sources.size());
  if (rustc_crate_errors(rustc, dir, dir.write("lib.rs", crate)).empty())
    return errors;
  for (std::size_t i = 0; i < sources.size(); ++i)
    errors[i] = rustc_errors(rustc, sources[i]);
  return errors;
}

/// rustc_run_errors() of a program whose one file is `source`.
inline std::string rustc_run_errors(const std::filesystem::path& rustc, std::string_view source,
                                    std::string& output) {
  return rustc_run_errors(rustc, {{"src/main.rs", std::string(source)}}, output);
}

/// The compiler's messages when `source` does not build as a C# library with mono's `mcs`
/// (unsafe code allowed, as a project that has any allows it); empty when it builds.
inline std::string mcs_errors(const std::filesystem::path& mcs, std::string_view source) {
  const kovrix::testing::FixtureTree dir;
  const auto file = dir.write("Lib.cs", source);
  const auto log = dir / "mcs.log";
  const std::string command =
      "'" + mcs.string() +
      "' -target:library -unsafe -nowarn:0168,0219,0414 '-out:" + (dir / "Lib.dll").string() +
      "' '" + file.string() + "' > '" + log.string() + "' 2>&1";
  if (std::system(command.c_str()) == 0)
    return {};
  const std::string errors = kovrix::testing::read_bytes(log);
  return errors.empty() ? std::string("mcs failed without a message") : errors;
}

/// The compiler's or the runtime's messages when `source` does not build as a C# program with
/// mono's `mcs` (together with `other_file`, another file of the program, when not empty) or
/// does not run under `mono`; its standard output otherwise is in `output`.
inline std::string mono_run_errors(const std::filesystem::path& mcs,
                                   const std::filesystem::path& mono, std::string_view source,
                                   std::string& output, std::string_view other_file = {}) {
  output.clear();
  const kovrix::testing::FixtureTree dir;
  const auto file = dir.write("Program.cs", source);
  const std::string other =
      other_file.empty() ? "" : " '" + dir.write("Other.cs", other_file).string() + "'";
  const auto program = dir / "Program.exe";
  const auto log = dir / "mcs.log";
  const std::string build =
      "'" + mcs.string() +
      "' -target:exe -unsafe -nowarn:0168,0219,0414 '-out:" + program.string() + "' '" +
      file.string() + "'" + other + " > '" + log.string() + "' 2>&1";
  if (std::system(build.c_str()) != 0) {
    const std::string errors = kovrix::testing::read_bytes(log);
    return errors.empty() ? std::string("mcs failed without a message") : errors;
  }
  const auto out = dir / "out.txt";
  const auto err = dir / "err.txt";
  const std::string run = "'" + mono.string() + "' '" + program.string() + "' > '" + out.string() +
                          "' 2> '" + err.string() + "'";
  const int status = std::system(run.c_str());
  output = kovrix::testing::read_bytes(out);
  if (status == 0)
    return {};
  const std::string errors = kovrix::testing::read_bytes(err);
  return errors.empty() ? std::string("mono failed without a message") : errors;
}

/// Python's messages when `source` does not run as a script under python3 with `stdin` as its
/// input; its standard output otherwise is in `output`.
inline std::string python_errors(const std::filesystem::path& python, std::string_view source,
                                 std::string& output) {
  const kovrix::testing::FixtureTree dir;
  const auto file = dir.write("script.py", source);
  const auto out = dir / "out.txt";
  const auto err = dir / "err.txt";
  const std::string command = "'" + python.string() + "' '" + file.string() + "' > '" +
                              out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(command.c_str());
  output = kovrix::testing::read_bytes(out);
  if (status == 0)
    return {};
  const std::string errors = kovrix::testing::read_bytes(err);
  return errors.empty() ? std::string("python failed without a message") : errors;
}

} // namespace kovrix::core::refactor::testing
