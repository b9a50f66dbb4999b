// The plain-text report and the Markdown head of a cluster document. Pure functions of a
// finished report: they read it, append text, never fail and never touch the disk.
#pragma once

#include "core/report/records.h"

#include <string>

namespace kovrix::core::render {

/// The whole text report: header lines, action and boilerplate hints, then one three-line
/// block per cluster in report order. Every line ends with "\n".
[[nodiscard]] std::string render_text(const report::Report& report);

/// Appends "# Kovrix cluster `{id}`", then the summary and the interpretation as paragraphs
/// when they are not empty, each followed by one empty line.
void render_cluster_heading(std::string& out, const report::ReportCluster& cluster);

/// Appends the weight, size and signal list of a cluster, ending with one empty line.
void render_cluster_facts(std::string& out, const report::ReportCluster& cluster);

} // namespace kovrix::core::render
