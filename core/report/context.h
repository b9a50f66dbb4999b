// The fixed Markdown guide that every report carries in `schema_doc`: how to read a report,
// written for AI assistants that are handed one. Served unchanged by the language server.
#pragma once

#include <string_view>

namespace kovrix::core::report {

/// The report guide. Opens with "# Kovrix Report Context" and has eleven sections in a fixed order.
extern const std::string_view kReportContext;

} // namespace kovrix::core::report
