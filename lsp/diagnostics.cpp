#include "lsp/diagnostics.h"

namespace kovrix::lsp {

nlohmann::json document_diagnostics(const core::live::FileClusters&, const std::filesystem::path&) {
  return nlohmann::json::array();
}

nlohmann::json diagnostic_data(const core::report::ReportCluster&) {
  return nlohmann::json::object();
}

} // namespace kovrix::lsp
