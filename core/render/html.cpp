/*
 * Builds the HTML page for a finished report by appending strings in reading order: head with
 * inlined CSS, summary paragraph, metrics banner, filter switches, cluster sections, run details.
 * The filter switches are worked out once and the same list feeds both the CSS rules and the
 * checkboxes, so their ids agree. Filtering relies on CSS sibling selectors, which is why the
 * checkboxes must come before the sections and under the same parent element. One source cache
 * serves the cards of a call. Groupings hold pointers into the report's cluster list, so that list
 * must stay unchanged while the page is built.
 */
#include "core/render/html.h"

#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/render/cards.h"
#include "core/render/stylesheet.h"
#include "core/report/bucket.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kovrix::core::render {

using report::CloneBucket;
using report::ReportCluster;

// Separators spelled as UTF-8 bytes, matching the charset the page declares. The space after the
// last byte also ends the hex escape; a hex digit there would be read as part of it.
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";

// Tallies clusters by the numeric value of their bucket, so the enumerators must run from 0 to 4.
// A new bucket needs a larger array here and in the return type, or the index runs past the end.
static std::array<std::size_t, 5> bucket_counts(std::span<const ReportCluster> clusters) {
  std::array<std::size_t, 5> counts{};
  for (const ReportCluster& c : clusters)
    ++counts[static_cast<std::size_t>(c.clone_bucket())];
  return counts;
}

// Returns plain text, not HTML: render_html escapes the whole paragraph once, so nothing may be
// escaped or marked up in here.
static std::string lede(const report::Report& report, bool split_by_language) {
  const auto& clusters = report.clusters;
  std::string text;
  if (clusters.empty()) {
    text = "Scanned " + std::to_string(report.files_analysed) +
           " file(s). No duplicated code worth reporting was found.";
    return text;
  }
  text = "Scanned " + std::to_string(report.files_analysed) + " file(s) and found " +
         std::to_string(clusters.size()) + " group(s) of duplicated code. ";
  const auto counts = bucket_counts(clusters);
  std::string breakdown;
  // Empty buckets are left out. Counts of 3, 0, 1, 0, 0 give two entries joined by one middle dot.
  for (const CloneBucket bucket : report::kAllBuckets) {
    const std::size_t n = counts[static_cast<std::size_t>(bucket)];
    if (n == 0)
      continue;
    if (!breakdown.empty())
      breakdown += kMiddleDot;
    breakdown += std::to_string(n) + " " + text::ascii_lower(report::bucket_label(bucket));
  }
  text += "Breakdown: " + breakdown + ".";
  // The order is taken from the report as it stands; nothing in the page code sorts clusters by
  // weight.
  text += " Worst offenders are listed first \xE2\x80\x94 each card shows one example with syntax "
          "highlighting and tells you where else the same code appears.";
  // Name what hid the groups: the user's configuration, or the rules built into the tool.
  const std::uint64_t by_config =
      std::min(report.clusters_hidden_by_config, report.clusters_hidden);
  // The config count was capped at the total above, so the unsigned subtraction below cannot wrap.
  // With 7 hidden and 2 by config the text names 2 and 5; with 3 hidden and 5 by config it names 3
  // and drops the second sentence.
  if (by_config > 0)
    text += " (" + std::to_string(by_config) + " group(s) were hidden by your config.)";
  if (report.clusters_hidden > by_config)
    text += " (" + std::to_string(report.clusters_hidden - by_config) +
            " group(s) were hidden by built-in rules.)";
  if (split_by_language) {
    std::string items;
    // Uses the same grouping as the sections further down, so languages are listed here in the
    // order their headings appear.
    for (const LanguageGroup& group : clusters_by_language(clusters)) {
      if (!items.empty())
        items += kMiddleDot;
      items += std::string(language_display_name(group.language)) + " (" +
               std::to_string(group.clusters.size()) + ")";
    }
    if (!items.empty())
      text += " By language: " + items + ".";
  }
  return text;
}

// Without a threshold source the banner is neutral and says nothing of a limit. Otherwise the
// state comes from the stored breached flag and is not recomputed from the printed percentages, so
// rounding for display cannot change it.
static void append_banner(std::string& out, const report::RepoMetrics& m) {
  const report::ThresholdSummary& t = m.threshold;
  const bool neutral = t.source == report::ThresholdSource::None;
  std::string line = "repo: " + text::fixed_f64(m.duplication_percent, 1) + "% duplicated (" +
                     std::to_string(m.duplicated_loc) + " / " + std::to_string(m.analysed_loc) +
                     " LOC, " + std::to_string(m.clusters_total) + " clusters across " +
                     std::to_string(m.duplicated_files) + " files)";
  if (!neutral)
    line += std::string(kMiddleDot) + "threshold " + text::fixed_f64(t.percent, 2) + "% (" +
            (t.breached ? "breached" : "ok") + ")";
  out += "<p class=\"metrics-banner metrics-banner--";
  out += neutral ? "neutral" : t.breached ? "breached" : "ok";
  out += "\">";
  out += escape_html(line);
  out += "</p>";
}

// Writes two rules per switch: an unchecked box hides its targets in the sections after it, and a
// checked box lights up its chip. For "facet-identical" the first rule is
// ".facet-identical:not(:checked)~section .bucket-group.kind-identical{display:none;}". The id
// stands unquoted in "[for=...]", so it must be a valid CSS identifier.
static std::string facet_rules(const std::vector<Facet>& facets) {
  std::string rules;
  for (const Facet& f : facets) {
    rules += "." + f.id + ":not(:checked)~section " + f.selector + "{display:none;}." + f.id +
             ":checked~.facet-bar>[for=" + f.id +
             "]{background:var(--secondary-container);color:var(--on-secondary-container);}";
  }
  return rules;
}

// The inputs are written straight into the main element, not inside the bar, because "~" reaches
// only later siblings of the same parent. Wrapping them in a container would stop the filter from
// working. They start checked, so the page opens with everything shown.
static void append_facet_controls(std::string& out, const std::vector<Facet>& facets) {
  if (facets.empty())
    return;
  for (const Facet& f : facets)
    out +=
        "<input type=\"checkbox\" id=\"" + f.id + "\" class=\"facet-input " + f.id + "\" checked>";
  out += "<div class=\"facet-bar\"><span class=\"facet-bar__label\">Show:</span>";
  for (const Facet& f : facets)
    out += "<label class=\"facet-chip\" for=\"" + f.id + "\">" + escape_html(f.label) + "</label>";
  out += "</div>";
}

// Bucket groups in the order their bucket first appears among the section's clusters (heaviest
// first), the first one expanded.
static void append_bucket_groups(std::string& out,
                                 const std::vector<const ReportCluster*>& clusters,
                                 SourceCache& cache) {
  std::vector<std::pair<CloneBucket, std::vector<const ReportCluster*>>> groups;
  for (const ReportCluster* c : clusters) {
    const CloneBucket bucket = c->clone_bucket();
    // A linear search is enough for a handful of buckets, and it keeps first-seen order, which a
    // map keyed by bucket would lose. Clusters in buckets A, B, A give A with two cards, then B
    // with one.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == bucket; });
    if (it == groups.end())
      it = groups.insert(groups.end(), {bucket, {}});
    // The iterator is valid in both cases: insert returns the position of the new element even
    // when the vector has reallocated.
    it->second.push_back(c);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& [bucket, members] = groups[i];
    out += "<details class=\"bucket-group kind-";
    out += report::bucket_css_class(bucket);
    out += "\"";
    // The index restarts with each call, so in a page split by language each section has its own
    // first group open.
    out += i == 0 ? " open" : "";
    out += "><summary>";
    out += escape_html(report::bucket_label(bucket));
    out += kEmDash;
    out += std::to_string(members.size()) + " group(s)</summary>";
    for (const ReportCluster* c : members)
      render_cluster_card(out, *c, cache);
    out += "</details>";
  }
}

static void append_sections(std::string& out, const report::Report& report, bool split_by_language,
                            SourceCache& cache) {
  // An empty report takes the single-section path even when a split was asked for; the loop would
  // otherwise write no section and the "No duplication detected" note would be lost.
  if (split_by_language && !report.clusters.empty()) {
    for (const LanguageGroup& group : clusters_by_language(report.clusters)) {
      out += "<section><h2>";
      out += escape_html(language_display_name(group.language));
      out += kEmDash;
      out += std::to_string(group.clusters.size()) + " group(s)</h2>";
      append_bucket_groups(out, group.clusters, cache);
      out += "</section>";
    }
    return;
  }
  out += "<section><h2>Duplicate groups</h2>";
  if (report.clusters.empty())
    out += "<p class=\"empty\">No duplication detected.</p>";
  std::vector<const ReportCluster*> all;
  all.reserve(report.clusters.size());
  // The loop variable must be a reference: the stored addresses have to point at the report's own
  // clusters, not at a copy that dies after each pass.
  for (const ReportCluster& c : report.clusters)
    all.push_back(&c);
  append_bucket_groups(out, all, cache);
  out += "</section>";
}

// Plain text laid out with spaces and newlines, meant for a pre element; the caller escapes it as
// a whole. The number columns are right-aligned and as wide as their header words, for example 13
// for "token_jaccard", so renaming a header means changing its width too.
static std::string signals_table(std::span<const ReportCluster> clusters) {
  std::string table = "group  structural  token_jaccard  embedding_cos  fused\n";
  for (const ReportCluster& c : clusters) {
    const report::ReportSignals& s = c.signals;
    table += text::pad_end(c.id, 6) + "  " + text::pad_start(text::fixed_f64(s.structural, 2), 10) +
             "  " + text::pad_start(text::fixed_f64(s.token_jaccard, 2), 13) + "  " +
             text::pad_start(text::fixed_f64(s.embedding_cos, 2), 13) + "  " +
             text::pad_start(text::fixed_f64(s.fused, 2), 5) + "\n";
  }
  return table;
}

// Text fields from the report are escaped as they are appended, while counts go in directly since
// digits need no escaping. The embeddings line is assembled raw first and escaped once where it is
// written. This block is a details element outside any section, so the filter rules leave it
// alone.
static void append_run_details(std::string& out, const report::Report& report) {
  std::string embeddings = "embeddings: off";
  if (const auto& p = report.embedding_provenance)
    embeddings = "embeddings: " + p->provider_id + "/" + p->model_id + "@" + p->model_version +
                 " (" + std::to_string(p->dimensions) + "-d, indexed " +
                 std::to_string(p->indexed_subtrees) + "/" + std::to_string(p->attempted_subtrees) +
                 ", failures " + std::to_string(p->failed_subtrees) + ")";
  out += "<details class=\"run-details\"><summary>Run details, signals, and schema "
         "reference</summary><dl><dt>Tool</dt><dd>";
  out += escape_html(report.tool_version);
  out += "</dd><dt>Files analysed</dt><dd>" + std::to_string(report.files_analysed);
  out += "</dd><dt>Visible groups</dt><dd>" + std::to_string(report.clusters.size());
  out += "</dd><dt>Hidden groups</dt><dd>" + std::to_string(report.clusters_hidden);
  out += "</dd><dt>Embeddings</dt><dd>" + escape_html(embeddings) + "</dd></dl>";
  if (!report.clusters.empty())
    out +=
        "<h3>Per-group signals</h3><pre>" + escape_html(signals_table(report.clusters)) + "</pre>";
  if (!report.action_hints.empty()) {
    out += "<h3>Action hints</h3><ul>";
    for (const report::ActionHint& h : report.action_hints)
      out += "<li><code>" + escape_html(h.pattern) + "</code>" + std::string(kEmDash) +
             escape_html(h.recommendation) + "</li>";
    out += "</ul>";
  }
  if (!report.boilerplate_hints.empty()) {
    out += "<h3>Boilerplate hints</h3><ul>";
    for (const report::ReportBoilerplateHint& h : report.boilerplate_hints)
      out += "<li><code>" + escape_html(h.language) + "/" + escape_html(h.kind) + "</code> - " +
             escape_html(h.recommendation) + " (" + std::to_string(h.occurrences.size()) +
             " occurrence(s))</li>";
    out += "</ul>";
  }
  if (!report.schema_doc.empty())
    out += "<h3>Schema reference</h3><pre>" + escape_html(report.schema_doc) + "</pre>";
  out += "</details>";
}

std::vector<Facet> report_facets(std::span<const ReportCluster> clusters) {
  std::vector<Facet> facets;
  const auto counts = bucket_counts(clusters);
  // With a single bucket a switch could only show or hide everything, so none is offered. Counts
  // of 4, 0, 0, 0, 0 give no bucket switch; 3, 0, 1, 0, 0 give two.
  if (std::count_if(counts.begin(), counts.end(), [](std::size_t n) { return n > 0; }) >= 2) {
    for (const CloneBucket bucket : report::kAllBuckets) {
      if (counts[static_cast<std::size_t>(bucket)] == 0)
        continue;
      const std::string css(report::bucket_css_class(bucket));
      // The selector must match the classes append_bucket_groups writes; both take the suffix from
      // bucket_css_class.
      facets.push_back(Facet{.id = "facet-" + css,
                             .selector = ".bucket-group.kind-" + css,
                             .label = report::bucket_label(bucket)});
    }
  }
  const bool data = std::any_of(clusters.begin(), clusters.end(),
                                [](const ReportCluster& c) { return c.is_data(); });
  const bool logic = std::any_of(clusters.begin(), clusters.end(),
                                 [](const ReportCluster& c) { return !c.is_data(); });
  // Category switches act on single cards and bucket switches on whole groups, so a card is
  // visible only while both of its switches are on.
  if (data && logic) {
    facets.push_back(Facet{
        .id = "facet-cat-logic", .selector = ".cluster-card.cat-logic", .label = "Code clones"});
    facets.push_back(
        Facet{.id = "facet-cat-data", .selector = ".cluster-card.cat-data", .label = "data table"});
  }
  return facets;
}

std::vector<LanguageGroup> clusters_by_language(std::span<const ReportCluster> clusters) {
  std::vector<LanguageGroup> groups;
  for (const ReportCluster& c : clusters) {
    // Only the first occurrence decides, so a cluster lands in exactly one group even if its
    // occurrences span languages. Clusters with languages Rust, Python, Rust give Rust with the
    // first and third, then Python with the second.
    const std::string_view language = c.occurrences.empty()
                                          ? lang::profile(lang::LanguageId::Unknown).name
                                          : lang::language_for_path(c.occurrences.front().path);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const LanguageGroup& g) { return g.language == language; });
    if (it == groups.end())
      it = groups.insert(groups.end(), LanguageGroup{.language = language, .clusters = {}});
    it->clusters.push_back(&c);
  }
  return groups;
}

std::string_view language_display_name(std::string_view language) {
  const std::string_view name = lang::profile_named(language).display_name;
  return name.empty() ? std::string_view("Other") : name;
}

std::string render_html(const report::Report& report,
                        const std::optional<std::filesystem::path>& root, bool split_by_language) {
  // Both facet_rules and append_facet_controls below get this list. When it is empty they add
  // nothing, and the page has no filter bar.
  const std::vector<Facet> facets = report_facets(report.clusters);
  SourceCache cache(root, report.clusters);

  std::string out;
  out += "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  out += "<title>Kovrix report \xE2\x80\x94 " + std::to_string(report.clusters.size()) +
         " duplicate group(s) across " + std::to_string(report.files_analysed) + " file(s)</title>";
  out += "<style>";
  // The CSS goes in unescaped: a style element does not decode entities, so an escaped ">" would
  // break the child selectors.
  out += kBaseStylesheet;
  out += kReportStylesheet;
  out += facet_rules(facets);
  out += "</style></head><body><main class=\"report-shell\">";
  out += "<h1>Kovrix report</h1><p class=\"lede\">" + escape_html(lede(report, split_by_language)) +
         "</p>";
  append_banner(out, report.metrics);
  // Must stay ahead of append_sections, since the hiding rules only reach sections that follow the
  // checkboxes.
  append_facet_controls(out, facets);
  append_sections(out, report, split_by_language, cache);
  append_run_details(out, report);
  out += "</main></body></html>";
  return out;
}

} // namespace kovrix::core::render
