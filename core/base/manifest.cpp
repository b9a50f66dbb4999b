/*
 * Builds the text for a version request: a plain line with name and version, or a one-line JSON
 * manifest. The arguments are scanned first for a version flag and then for either spelling of the
 * JSON switch.
 */
#include "core/base/manifest.h"

#include <nlohmann/json.hpp>

namespace kovrix::core {

static std::string_view kind_name(ProgramKind kind) {
  switch (kind) {
  case ProgramKind::Cli:
    return "cli";
  case ProgramKind::Lsp:
    return "lsp";
  case ProgramKind::Mcp:
    return "mcp";
  }
  return "cli";
}

std::string manifest_json(std::string_view name, ProgramKind kind) {
  // The ordered type keeps insertion order, so the sequence of these assignments is the key order
  // of the output.
  nlohmann::ordered_json manifest;
  manifest["manifestVersion"] = 1;
  manifest["name"] = std::string(name);
  manifest["version"] = std::string(kToolVersion);
  manifest["kind"] = std::string(kind_name(kind));
  manifest["language"] = "cpp";
  manifest["product"] = "kovrix";
  // Replace rather than throw on invalid UTF-8 in a caller-supplied name.
  return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> version_text(std::span<const std::string_view> args,
                                        std::string_view name, ProgramKind kind) {
  if (args.size() < 2)
    return std::nullopt;
  bool version = false;
  bool json = false;
  // Flags count in any position after the program name: "--json -V" and "-V --json" both give the
  // manifest.
  for (std::size_t i = 1; i < args.size(); ++i) {
    version = version || args[i] == "-V" || args[i] == "--version";
    json = json || args[i] == "--json";
  }
  // A JSON switch alone is no version request.
  if (!version)
    return std::nullopt;
  // The pair test also looks at the pair that starts at the program name.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    json = json || (args[i] == "--format" && args[i + 1] == "json");
  if (json)
    return manifest_json(name, kind);
  return std::string(name) + " " + std::string(kToolVersion) + "\n";
}

} // namespace kovrix::core
