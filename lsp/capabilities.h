// What the server announces in its `initialize` answer: the same five capabilities for every
// client, and the server's name and version.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace kovrix::lsp {

/// The commands `workspace/executeCommand` runs, in the order they are announced.
inline constexpr std::array<std::string_view, 7> kAdvertisedCommands{
    "kovrix.lsp.refreshReport",    "kovrix.lsp.openCluster", "kovrix.lsp.openReport",
    "kovrix.lsp.renderHtmlReport", "kovrix.lsp.reportJson",  "kovrix.lsp.pickEmbeddingModel",
    "kovrix.lsp.toggleIncremental"};

/// {"capabilities":{…},"serverInfo":{"name":"kovrix-lsp","version":…}}.
[[nodiscard]] nlohmann::json initialize_result();

} // namespace kovrix::lsp
