#include "lsp/code_lens.h"

namespace kovrix::lsp {

nlohmann::json document_code_lenses(const core::live::FileClusters&) {
  return nlohmann::json::array();
}

nlohmann::json occurrence_code_lens(const core::report::ReportCluster&, std::size_t) {
  return nlohmann::json::object();
}

} // namespace kovrix::lsp
