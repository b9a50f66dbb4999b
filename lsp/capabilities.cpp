#include "lsp/capabilities.h"

#include "core/base/manifest.h"

#include <string>

namespace kovrix::lsp {

nlohmann::json initialize_result() {
  nlohmann::json commands = nlohmann::json::array();
  for (std::string_view c : kAdvertisedCommands)
    commands.push_back(std::string(c));
  // Full synchronisation is never needed: the server re-reads files from disk and drops the
  // text an editor sends, so incremental (2) costs the editor least.
  return {{"capabilities",
           {{"textDocumentSync", 2},
            {"codeActionProvider",
             {{"codeActionKinds", {"refactor.extract", "refactor.rewrite"}},
              {"resolveProvider", true}}},
            {"codeLensProvider", {{"resolveProvider", false}}},
            {"executeCommandProvider", {{"commands", std::move(commands)}}},
            {"diagnosticProvider",
             {{"identifier", "kovrix"},
              {"interFileDependencies", true},
              {"workspaceDiagnostics", false}}}}},
          {"serverInfo", {{"name", "kovrix-lsp"}, {"version", std::string(core::kToolVersion)}}}};
}

} // namespace kovrix::lsp
