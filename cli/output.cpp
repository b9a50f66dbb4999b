/*
 * Writes a finished report to its files and words the stdout and stderr texts that go with a run.
 * Each report file gets its name from one shared base plus a suffix, and passes through
 * write_report_file, which prepares the directory and replaces the target in one step. The stderr
 * texts are first built as whole strings, coloured through a Palette, and then printed in one go.
 * Errors travel back as values that gain context on the way up; nothing here ends the process. The
 * summary relies on the caller for two things: the threshold verdict must already be in the
 * report, and the clusters must come worst first.
 */
#include "cli/output.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/render/html.h"
#include "core/render/text.h"
#include "core/report/bucket.h"
#include "core/report/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kovrix::cli {

namespace fs = std::filesystem;
using core::report::CloneBucket;
using core::report::Report;
using core::report::ReportOccurrence;

// =============================================================================================
// Report files

fs::path report_base(const std::optional<fs::path>& output, const fs::path& root) {
  // An explicit output is used exactly as given and is not joined to the root. Without one, root
  // "src" gives "src/.kovrix/kovrix-report", which is a base for names and not itself a file.
  if (output)
    return *output;
  return root / ".kovrix" / "kovrix-report";
}

// The suffix is appended and does not replace an extension, so the base "out/v1.2" with "json"
// gives "out/v1.2.json" and keeps its ".2".
fs::path report_file_path(const fs::path& base, std::string_view suffix) {
  const std::string& text = base.native();
  const auto name = core::paths::file_name(text);
  // A base without a file name leaves this empty, and the new name is then only the dot and the
  // suffix, such as ".json".
  std::string new_name(name.value_or(std::string_view{}));
  new_name += '.';
  new_name += suffix;
  return fs::path(core::paths::with_file_name(text, new_name));
}

// Creates the parent directories, then writes the file whole. The messages tell the three failures
// apart: "create parent", "create report file" and "write report file", each followed by the
// system's cause.
Result<void> write_report_file(const fs::path& path, std::string_view bytes) {
  const std::string shown = core::paths::display(path);
  const auto parent = core::paths::parent(path.native());
  // No parent, or an empty one as with a bare file name, stands for the current directory; an
  // empty path could not be created or tested as a directory.
  const fs::path dir = parent && !parent->empty() ? fs::path(std::string(*parent)) : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The second test of `ec` looks at what is_directory has just stored: an error of the query
  // itself is kept, and only a plain "no" is turned into not_a_directory.
  if (!ec && !fs::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected(Error::from(core::text::io_error_text(ec))
                               .context("create parent " + core::paths::display(dir)));
  // System calls take a path as a C string that ends at the first NUL byte, so a name holding one
  // would otherwise be cut short there and a different file written.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(Error::from("file name contained an unexpected NUL byte")
                               .context("create report file " + shown));

  // Written beside the target and renamed over it: a reader never sees half a report, and a
  // failure leaves the previous file intact.
  if (const auto failed = core::fs::write_file_atomically(path, bytes)) {
    // Only the Write stage is worded as a failed write; any other stage reads as a failure to
    // create the file.
    const bool writing = failed->stage == core::fs::WriteFailure::Stage::Write;
    return std::unexpected(
        Error::from(core::text::io_error_text(failed->error))
            .context((writing ? "write report file " : "create report file ") + shown));
  }
  // Reached only after the file is in place, so this record in the log means that the write
  // succeeded.
  core::log::info("kovrix::output", "wrote report file",
                  {{"path", core::log::Shown{shown}}, {"bytes", bytes.size()}});
  return {};
}

// Writes one form of the report and notes its path. `written` grows only on success, so it never
// lists a file that failed.
Result<void> write_suffixed_report(const fs::path& base, std::string_view suffix,
                                   std::string_view bytes, std::vector<fs::path>& written) {
  fs::path path = report_file_path(base, suffix);
  if (auto ok = write_report_file(path, bytes); !ok)
    return ok;
  written.push_back(std::move(path));
  return {};
}

// The first path of the report that is not valid UTF-8 (clusters, then per-file rows, then
// boilerplate hints), so that a failed serialisation names the file that stopped it.
static std::optional<std::string> first_non_utf8_path(const Report& report) {
  for (const auto& cluster : report.clusters)
    for (const auto& o : cluster.occurrences)
      if (!core::text::is_valid_utf8(o.path.native()))
        return o.path.native();
  for (const auto& row : report.metrics.per_file)
    if (!core::text::is_valid_utf8(row.path.native()))
      return row.path.native();
  for (const auto& hint : report.boilerplate_hints)
    for (const auto& o : hint.occurrences)
      if (!core::text::is_valid_utf8(o.path.native()))
        return o.path.native();
  // With no such path the serialisation failed for another reason, and serialise_error then leaves
  // the message as it is.
  return std::nullopt;
}

// The serialiser's error with the offending path appended in quoted form.
static Error serialise_error(std::string message, const std::optional<std::string>& path) {
  if (path)
    message += ": " + core::text::debug_quote_path(*path);
  return Error::from(std::move(message));
}

// Writes the selected forms in the order JSON, text, HTML and returns their paths in that order.
// The first failure ends the work: files written before it stay on disk, but the caller gets the
// error and not their paths.
Result<std::vector<fs::path>> write_reports(const Report& report, OutputSelection selection,
                                            const fs::path& base,
                                            const std::optional<fs::path>& root,
                                            bool split_by_language) {
  std::vector<fs::path> written;
  if (selection.json) {
    std::string json;
    // The search for a bad path runs only once serialisation has failed, so a normal run does not
    // pay for a walk over every occurrence.
    if (auto ok = core::report::write_report_json(report, json, core::json::Layout::Pretty); !ok)
      return std::unexpected(serialise_error(ok.error().message(), first_non_utf8_path(report))
                                 .context("serialise report as JSON"));
    if (auto ok = write_suffixed_report(base, "json", json, written); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (selection.text) {
    if (auto ok = write_suffixed_report(base, "txt", core::render::render_text(report), written);
        !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (selection.html) {
    // The root and the language split reach the HTML renderer alone; the JSON and text forms do
    // not depend on them.
    const std::string html = core::render::render_html(report, root, split_by_language);
    if (auto ok = write_suffixed_report(base, "html", html, written); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return written;
}

using DeltaText = std::expected<std::string, core::report::ReportWriteError>;

// The delta document, its records written by the report's own record writers.
static DeltaText write_delta(std::uint64_t from_generation, std::uint64_t to_generation,
                             std::span<const core::report::ReportCluster> added,
                             std::span<const std::string> removed,
                             std::span<const core::report::ReportCluster> updated,
                             const core::report::RepoMetrics& metrics,
                             const core::report::CacheStats& cache, std::string_view tool_version) {
  std::string out;
  core::json::Writer w(out, core::json::Layout::Pretty);
  // Writes one key with its array of clusters. A cluster that cannot be written leaves the array
  // open, but write_delta then returns the error in place of `out`, so the broken text goes no
  // further.
  const auto clusters = [&](std::string_view key, std::span<const core::report::ReportCluster> list)
      -> std::expected<void, core::report::ReportWriteError> {
    w.key(key);
    w.begin_array();
    for (const auto& cluster : list)
      if (auto ok = core::report::write_cluster_json(w, cluster); !ok)
        return ok;
    w.end_array();
    return {};
  };
  // The order of these calls is the order of the keys in the document, and each key has to be
  // followed by its value before the next key is started.
  w.begin_object();
  w.key("from_generation");
  w.number(from_generation);
  w.key("to_generation");
  w.number(to_generation);
  if (auto ok = clusters("clusters_added", added); !ok)
    return std::unexpected(std::move(ok.error()));
  // Removed clusters are listed by id alone, while added and updated ones are written as full
  // records.
  w.key("clusters_removed");
  w.begin_array();
  for (const auto& id : removed)
    w.string(id);
  w.end_array();
  if (auto ok = clusters("clusters_updated", updated); !ok)
    return std::unexpected(std::move(ok.error()));
  w.key("metrics");
  if (auto ok = core::report::write_metrics_json(w, metrics); !ok)
    return std::unexpected(std::move(ok.error()));
  w.key("cache_stats");
  core::report::write_cache_stats_json(w, cache);
  w.key("tool_version");
  w.string(tool_version);
  w.end_object();
  return out;
}

// Builds the delta document from separate parts, so a caller needs no ReportDelta. It shares
// write_delta with delta_to_pretty_json, so equal values give the same text, but its error carries
// the message without the path.
Result<std::string> delta_json_text(std::uint64_t from_generation, std::uint64_t to_generation,
                                    std::span<const core::report::ReportCluster> added,
                                    std::span<const std::string> removed,
                                    std::span<const core::report::ReportCluster> updated,
                                    const core::report::RepoMetrics& metrics,
                                    const core::report::CacheStats& cache,
                                    std::string_view tool_version) {
  auto text = write_delta(from_generation, to_generation, added, removed, updated, metrics, cache,
                          tool_version);
  if (!text)
    return std::unexpected(Error::from(text.error().message()));
  // `*text` is not a plain local name, so the language would copy the string here without the
  // explicit move.
  return std::move(*text);
}

Result<std::string> delta_to_pretty_json(const core::pipeline::ReportDelta& delta) {
  auto text = write_delta(delta.from_generation, delta.to_generation, delta.clusters_added,
                          delta.clusters_removed, delta.clusters_updated, delta.metrics,
                          delta.cache_stats, delta.tool_version);
  // The error itself names the path here, whereas write_reports has to search the report for it.
  if (!text)
    return std::unexpected(serialise_error(text.error().message(), text.error().path.native()));
  return std::move(*text);
}

// =============================================================================================
// Stdout texts

static Error write_error(int error) {
  // A positive value is a system error number; anything else means that the write stopped short
  // without one. write_to_stdout has already dealt with 0, so from there only a negative value
  // leads to the second text.
  return Error::from(error > 0 ? core::text::io_error_text(error)
                               : std::string("failed to write whole buffer"));
}

// EPIPE can come back as a value only while SIGPIPE is ignored, which run_keeping sets up first;
// under the default action the signal would end the process inside the write.
Result<void> write_to_stdout(std::string_view text) {
  // The write below goes straight to descriptor 1, past the buffer of std::cout. Without this
  // flush, text put into the stream earlier would come out after it.
  std::cout.flush();
  const int error = core::fs::write_fully(1, text);
  // A reader that stopped early (`| head`) took what it wanted: not a failure.
  if (error == 0 || error == EPIPE)
    return {};
  return std::unexpected(write_error(error));
}

// Prints a text the user asked for and returns the exit status. `what` only names it in the error:
// "version" gives "kovrix: write version to stdout: " and the cause. A reader that closed the pipe
// early still yields 0.
int print_requested(std::string_view text, std::string_view what) {
  if (auto ok = write_to_stdout(text); !ok) {
    std::cerr << "kovrix: "
              << std::move(ok.error()).context("write " + std::string(what) + " to stdout").chain()
              << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}

// =============================================================================================
// Stderr texts

static bool env_present(const char* name) {
  // A variable that is set but empty counts as present, so `NO_COLOR=` makes these texts plain.
  // The log lines differ: init_logging asks for a non-empty value.
  return std::getenv(name) != nullptr;
}

// The first rule that applies wins: the option or NO_COLOR, then KOVRIX_FORCE_COLOR, then the
// terminal test. With both variables set the output is therefore plain.
bool plain_stderr(bool no_color) {
  if (no_color || env_present("NO_COLOR"))
    return true;
  if (env_present("KOVRIX_FORCE_COLOR"))
    return false;
  // Descriptor 2 is tested because the coloured texts go to stderr; redirecting stdout alone does
  // not change the colours.
  return ::isatty(2) == 0;
}

Palette Palette::for_plain(bool plain) {
  if (plain)
    return Palette{};
  // The codes are matched to the members by position, in the order bold, dim, green, yellow, red,
  // cyan, reset. Reordering the members of Palette without this line would mix up the styles.
  return Palette{"\x1b[1m", "\x1b[2m", "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[36m", "\x1b[0m"};
}

// These colours are explained in words by the legend in summary_worst_groups, so a change here
// needs one there too.
static std::string_view bucket_colour(const Palette& p, CloneBucket bucket) {
  switch (bucket) {
  case CloneBucket::Identical:
    return p.green;
  case CloneBucket::NearlyIdentical:
    return p.yellow;
  case CloneBucket::StructuralOnly:
    return p.dim;
  case CloneBucket::LooselySimilar:
    return p.red;
  case CloneBucket::SameBehavior:
    return p.cyan;
  }
  // Reached only for a value outside the listed enumerators. The switch has no default, which lets
  // a compiler warn when a new bucket is not handled.
  return p.dim;
}

// The summed byte sizes of the occurrences, saturating.
static std::uint64_t occurrence_bytes(std::span<const ReportOccurrence> occs) {
  // A reversed range counts as 0: with start 30 and end 10 the difference would otherwise turn
  // into a huge unsigned number and push the sum to its limit. Overlapping occurrences are each
  // counted in full.
  std::uint64_t bytes = 0;
  for (const auto& o : occs)
    bytes = core::text::sat_add<std::uint64_t>(
        bytes, o.end_byte >= o.start_byte ? o.end_byte - o.start_byte : 0);
  return bytes;
}

// Bytes in KB, rounded up, at least 1.
static std::uint64_t kilobytes(std::uint64_t bytes) {
  // Dividing first avoids the overflow that adding 1023 to a very large size could cause. So 2048
  // bytes give 2 and 2049 give 3, while 0 gives 0 here and is raised to 1 below.
  const std::uint64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return std::max<std::uint64_t>(kb, 1);
}

// Rounds once, after summing: three occurrences of 500 bytes make 1500 bytes and so 2 KB, not 3.
std::uint64_t occurrences_kb(std::span<const ReportOccurrence> occs) {
  return kilobytes(occurrence_bytes(occs));
}

// Names up to three files and counts the rest. Names are compared as displayed but files by their
// path, so "a/x.cpp" and "b/x.cpp" give "x.cpp (+1 more)": one name, two distinct files.
std::string occurrence_files_text(std::span<const ReportOccurrence> occurrences) {
  std::vector<std::string> names;
  for (const auto& o : occurrences) {
    const auto name = core::paths::file_name(o.path.native());
    // Escaping keeps control characters in a file name from acting on the terminal or breaking the
    // line. A path without a file name gives an empty text, which still takes up one of the three
    // places.
    std::string text =
        name ? core::text::escape_controls(core::text::lossy_utf8(*name)) : std::string();
    if (std::find(names.begin(), names.end(), text) == names.end())
      names.push_back(std::move(text));
    // Stops only the collecting of names; the next loop goes over all the occurrences again to
    // count the files.
    if (names.size() == 3)
      break;
  }
  // Each key is looked for with a linear search, so the cost grows with the occurrences times the
  // distinct files of the group.
  std::vector<core::paths::PathKey> distinct;
  for (const auto& o : occurrences) {
    core::paths::PathKey key(o.path);
    if (std::find(distinct.begin(), distinct.end(), key) == distinct.end())
      distinct.push_back(std::move(key));
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += names[i];
  }
  // The comparison also keeps the unsigned subtraction from wrapping below zero.
  if (names.size() < distinct.size())
    out += " (+" + std::to_string(distinct.size() - names.size()) + " more)";
  return out;
}

// Appends the parts and a line feed.
template <typename... Parts>
static void line(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
  // With no parts the fold above does nothing, so `line(out)` gives a blank line.
  out += '\n';
}

std::string preamble_text(const Palette& p, const PreambleInputs& in) {
  std::string out;
  // Exactly one opening line is written: a saved report being rendered again involves no scan, so
  // the scan path is not shown for it.
  if (in.from_report)
    line(out, p.bold, "kovrix", p.reset, " re-rendering the saved report ", p.cyan,
         core::paths::display(*in.from_report), p.reset, " (no analysis)...");
  else
    line(out, p.bold, "kovrix", p.reset, " scanning ", p.cyan, core::paths::display(in.scan_path),
         p.reset, " for duplicated code...");
  if (in.technical)
    line(out, "  ", p.dim, "min-nodes=", std::to_string(in.min_nodes),
         ", embeddings=", core::embedding::embedding_policy_name(in.policy),
         ", incremental=", in.incremental ? "true" : "false", p.reset);
  // Only the forms this run writes, so that an older file of a suppressed form is not taken
  // for this run's. The names are formed as the files' own names are, so a base "out/" shows
  // "out.{json,txt,html}".
  std::vector<std::string_view> forms;
  if (in.outputs.json)
    forms.emplace_back("json");
  if (in.outputs.text)
    forms.emplace_back("txt");
  if (in.outputs.html)
    forms.emplace_back("html");
  std::string suffix;
  for (const std::string_view form : forms)
    suffix.append(suffix.empty() ? "" : ",").append(form);
  // Braces are needed only around a choice: JSON and HTML give "{json,html}", text alone gives
  // "txt". An empty selection does not get this far, since check_start refuses it.
  if (forms.size() > 1)
    suffix = "{" + suffix + "}";
  line(out, "  ", p.dim, "report → ", core::paths::display(report_file_path(in.base, suffix)),
       p.reset);
  // init_logging returns no path exactly when the log goes to the console, which is why a missing
  // path can be worded as stderr.
  line(out, "  ", p.dim, "log    → ",
       in.log_path ? core::paths::display(*in.log_path) : std::string("stderr (--log-to-console)"),
       p.reset);
  return out;
}

// std::to_string is overloaded, so its bare name cannot initialise an `auto` variable. This
// wrapper has a single signature and can, which gives the summary functions their short `n`.
static std::string summary_number(std::uint64_t value) {
  return std::to_string(value);
}

// How many groups were found and how many were hidden, and by what.
static void summary_totals(std::string& out, const Palette& p, const Report& report) {
  const auto n = summary_number;
  // Summed cluster by cluster: a copy of every occurrence (and its path) would allocate once
  // per copy of a large tree at the run's very end, only to be counted.
  std::uint64_t bytes = 0;
  for (const auto& c : report.clusters)
    bytes = core::text::sat_add<std::uint64_t>(bytes, occurrence_bytes(c.occurrences));
  line(out);
  line(out, p.bold, "Found ", n(report.clusters.size()), " groups of duplicated code", p.reset,
       " across ", n(report.files_analysed), " file(s) ", p.dim, "(~", n(kilobytes(bytes)),
       " KB total)", p.reset);
  // Each line names what hid the groups: the user's own configuration, or the built-in rules
  // (generated code, framework boilerplate, loosely similar matches) that apply to every tree.
  const std::uint64_t by_config =
      std::min(report.clusters_hidden_by_config, report.clusters_hidden);
  // `by_config` is capped at the total, so the subtraction below cannot wrap. With 5 hidden, 2 of
  // them by configuration, the lines say 2 and 3; a configuration count of 7 would show as 5, with
  // no second line.
  if (by_config != 0)
    line(out, "  ", p.dim, "(", n(by_config), " more groups hidden by your .kovrix.toml config)",
         p.reset);
  if (report.clusters_hidden > by_config)
    line(out, "  ", p.dim, "(", n(report.clusters_hidden - by_config),
         " more groups hidden by built-in rules)", p.reset);
}

// The duplication and the threshold with as many decimals (two or more) as it takes to tell
// them apart when the one is above the other.
static std::pair<std::string, std::string> gate_figures(double duplication, double threshold,
                                                        bool breached) {
  // A breach at 5.004 against 5 would read "5.00% is above the 5.00%", so a third decimal is
  // added: "5.004" and "5.000". The search ends at six decimals, and a smaller difference still
  // prints as equal. Without a breach two decimals are kept.
  int decimals = 2;
  while (breached && decimals < 6 &&
         core::text::fixed_f64(duplication, decimals) == core::text::fixed_f64(threshold, decimals))
    ++decimals;
  return {core::text::fixed_f64(duplication, decimals), core::text::fixed_f64(threshold, decimals)};
}

// The duplication against the threshold that gates the run and where that threshold was set;
// nothing when no threshold applies.
static void summary_threshold(std::string& out, const Palette& p, const Report& report,
                              const SummaryContext& context) {
  using core::report::ThresholdSource;
  // The verdict is read from the report and not worked out again, so this line agrees with the
  // exit status, which run_keeping takes from the same flag.
  const auto& gate = report.metrics.threshold;
  if (gate.source == ThresholdSource::None)
    return;
  // Any source other than None and Cli is worded as the configuration key, so a further source
  // would need its own case here.
  const std::string origin =
      gate.source == ThresholdSource::Cli
          ? std::string("--fail-over")
          : "max_duplication_percent in " + (context.config_file.empty()
                                                 ? std::string(".kovrix.toml")
                                                 : core::paths::display(context.config_file));
  const auto [duplication, threshold] =
      gate_figures(report.metrics.duplication_percent, gate.percent, gate.breached);
  if (gate.breached)
    line(out, "  ", p.red, "✘ duplication ", duplication, "% is above the ", threshold,
         "% threshold (", origin, ")", p.reset);
  else
    line(out, "  ", p.green, "✔", p.reset, " duplication ", duplication, "% is within the ",
         threshold, "% threshold (", origin, ")");
}

// What the run reused and whether meaning-based detection took part; in numbers when technical.
static void summary_run_notes(std::string& out, const Palette& p, const Report& report,
                              bool technical) {
  const auto n = summary_number;
  const auto& cache = report.cache_stats;
  const auto& prov = report.embedding_provenance;
  if (technical) {
    // Misses alone are enough for this line, whereas the non-technical form below mentions the
    // cache only when something was reused.
    if (cache.hits != 0 || cache.misses != 0)
      line(out, "  ", p.dim, "cache: ", n(cache.hits), " hit / ", n(cache.misses), " miss",
           p.reset);
    // These identifiers may come from a saved report, so they are escaped before they reach the
    // terminal.
    if (prov)
      line(out, "  ", p.dim, "embeddings: ", core::text::escape_controls(prov->provider_id), "/",
           core::text::escape_controls(prov->model_id), "@",
           core::text::escape_controls(prov->model_version), " (", n(prov->dimensions),
           "-d, indexed ", n(prov->indexed_subtrees), "/", n(prov->attempted_subtrees),
           ", failures ", n(prov->failed_subtrees), ")", p.reset);
    // The two forms are alternatives: the technical figures replace the plain sentences below.
    return;
  }
  if (cache.hits != 0)
    line(out, "  ", p.dim, "skipped ", n(cache.hits), " unchanged file(s) using the cache",
         p.reset);
  if (prov)
    line(out, "  ", p.dim,
         "meaning-based detection enabled (catches code that does the same thing different ways)",
         p.reset);
}

// The groups per clone bucket, the data tables among them, and the worst group.
static void summary_buckets(std::string& out, const Palette& p, const Report& report) {
  const auto n = summary_number;
  // The array is sized by kAllBuckets but indexed by the enumerator's value, so the enumerators
  // must run from 0 without gaps and kAllBuckets must hold each of them.
  std::array<std::uint64_t, std::size(core::report::kAllBuckets)> per_bucket{};
  std::uint64_t data = 0;
  for (const auto& c : report.clusters) {
    ++per_bucket[static_cast<std::size_t>(c.clone_bucket())];
    // A data table is counted in its bucket as well, so the data line names a part of the groups
    // and not additional ones.
    data += c.is_data() ? 1U : 0U;
  }
  std::string fragments;
  // The buckets appear in the order of kAllBuckets, not by count, and empty ones are left out.
  for (CloneBucket bucket : core::report::kAllBuckets) {
    const auto count = per_bucket[static_cast<std::size_t>(bucket)];
    if (count == 0)
      continue;
    if (!fragments.empty())
      fragments += "  ·  ";
    fragments.append(bucket_colour(p, bucket))
        .append(n(count))
        .append(" × ")
        .append(core::report::bucket_tagged_label(bucket))
        .append(p.reset);
  }
  line(out, "  ", fragments);
  if (data != 0)
    line(out, "  ", p.dim, n(data), " × data table", p.reset);

  // front() needs at least one cluster, which summary_text ensures by returning early on an empty
  // list. Nothing is sorted here: the first cluster is simply taken as the worst.
  const auto& worst = report.clusters.front();
  line(out, "  ", p.bold, "Worst offender:", p.reset, " a block copy-pasted ", n(worst.size),
       " times in ", p.cyan, occurrence_files_text(worst.occurrences), p.reset, " ", p.dim, "(~",
       n(occurrences_kb(worst.occurrences)), " KB total)", p.reset);
}

// The two lines of the group ranked `rank` (from 1): its bucket and copies, then the advice.
static void summary_group(std::string& out, const Palette& p, const core::report::ReportCluster& c,
                          std::size_t rank, bool technical) {
  using core::text::fixed_f64;
  const auto n = summary_number;
  const CloneBucket bucket = c.clone_bucket();
  const std::string files = occurrence_files_text(c.occurrences);
  // Both forms of the line share this start. Padding the rank to two characters lines up "#1 "
  // with "#10", the highest rank summary_worst_groups passes.
  const std::string head = std::string("  ")
                               .append(p.bold)
                               .append("#")
                               .append(core::text::pad_end(n(rank), 2))
                               .append(p.reset)
                               .append(" ")
                               .append(bucket_colour(p, bucket))
                               .append("●")
                               .append(p.reset)
                               .append(" ")
                               .append(core::report::bucket_tagged_label(bucket));
  // The id is cut to eight characters before it is escaped; the other way round the cut could fall
  // inside an escape.
  if (technical)
    line(out, head, "  [", p.dim, core::text::escape_controls(core::text::take_chars(c.id, 8)),
         p.reset, "] ", n(c.size), "× copies · ", n(c.canonical_node_count), " AST nodes · weight ",
         fixed_f64(c.weight, 1), "  ", p.dim, "(s=", fixed_f64(c.signals.structural, 2),
         " j=", fixed_f64(c.signals.token_jaccard, 2), " e=", fixed_f64(c.signals.embedding_cos, 2),
         ")", p.reset, "  ", p.cyan, files, p.reset);
  else
    line(out, head, " — ", n(c.size), "× copies in ", p.cyan, files, p.reset);
  // The advice depends on the bucket alone, so groups of the same bucket repeat it.
  line(out, "       ", p.dim, "↳ ", core::report::bucket_advice(bucket), p.reset);
}

// The ten worst groups, with a legend and how many more the report holds.
static void summary_worst_groups(std::string& out, const Palette& p, const Report& report,
                                 bool technical) {
  const auto n = summary_number;
  const std::size_t total = report.clusters.size();
  // With 23 groups, 10 are shown and the closing line says 13 more; with exactly 10 that line is
  // left out.
  const std::size_t shown = std::min<std::size_t>(total, 10);
  line(out, p.bold, "Worst ", n(shown), " groups", p.reset, "  ", p.dim,
       "(● green = identical · yellow = nearly identical · red = loosely similar · cyan = same "
       "behavior [AI])",
       p.reset);
  if (technical)
    line(out, "  ", p.dim,
         "columns: rank, signal, id, copies, AST nodes, weight, (s=structural j=token "
         "e=embedding), files",
         p.reset);
  for (std::size_t i = 0; i < shown; ++i)
    summary_group(out, p, report.clusters[i], i + 1, technical);
  if (total > 10)
    line(out, "  ", p.dim, "... ", n(total - 10), " more in the full report", p.reset);
}

// Puts the parts together in a fixed order. The totals, the threshold and the run notes come
// before the test for an empty list, so a run that found nothing still shows them.
std::string summary_text(const Palette& p, const Report& report, bool technical,
                         const SummaryContext& context) {
  std::string out;
  summary_totals(out, p, report);
  summary_threshold(out, p, report, context);
  summary_run_notes(out, p, report, technical);
  // This return also guards summary_buckets, which reads the first cluster, and it skips the hint
  // about the HTML report even when one was written.
  if (report.clusters.empty()) {
    line(out, "  ", p.green, "✔ no duplication detected — your codebase is clean.", p.reset);
    return out;
  }
  summary_buckets(out, p, report);
  line(out);
  summary_worst_groups(out, p, report, technical);
  // An .html left by an earlier run would show another run's results.
  if (context.html_written) {
    line(out);
    line(out, p.bold, "Next:", p.reset,
         " open the .html report in a browser to see the actual duplicated code, side by side.");
  }
  return out;
}

std::string done_text(const Palette& p, std::span<const fs::path> written,
                      const std::optional<fs::path>& log_path, bool breached) {
  std::string out;
  line(out);
  // A CI log ends here: a breached gate must not read as success.
  if (breached)
    line(out, p.red, "✘", p.reset, " ", p.bold, "failed", p.reset,
         ": duplication above the threshold (exit status 3)");
  else
    line(out, p.green, "✔", p.reset, " ", p.bold, "done", p.reset);
  // The paths keep the order in which they were written; run_keeping adds the delta file last. The
  // label "log" is padded to the width of "report" so that the paths line up.
  for (const auto& path : written)
    line(out, "    ", p.dim, "report", p.reset, " ", core::paths::display(path));
  if (log_path)
    line(out, "    ", p.dim, "log   ", p.reset, " ", core::paths::display(*log_path));
  return out;
}

std::string failure_text(const Palette& p, const Error& error,
                         const std::optional<fs::path>& log_path) {
  std::string out;
  line(out);
  // Only the outermost message is shown here, since run_keeping prints the full chain right
  // afterwards: messages "a" and "b" give "failed: a" and then "kovrix: a: b". The error must hold
  // at least one message, because outermost() reads the first.
  line(out, p.red, "✘", p.reset, " ", p.bold, "failed", p.reset, ": ",
       core::text::escape_controls(error.outermost()));
  if (log_path)
    line(out, "    ", p.dim, "log", p.reset, " ", core::paths::display(*log_path));
  return out;
}

// A failed write only marks the stream and is not looked at, so a lost progress text does not stop
// the run.
static void to_stderr(const std::string& text) {
  std::cerr << text;
  std::cerr.flush();
}

// Comes after init_logging in run_keeping because it shows the log path. The wording is left to
// preamble_text, which touches no stream; the other print functions are split in the same way.
void print_preamble(const Palette& p, const PreambleInputs& in) {
  to_stderr(preamble_text(p, in));
}

// Has to follow resolve_threshold, or the threshold line would show a verdict that is not yet
// settled.
void print_summary(const Palette& p, const Report& report, bool technical,
                   const SummaryContext& context) {
  to_stderr(summary_text(p, report, technical, context));
}

// Called once the reports and any delta are on disk, so each path it lists belongs to a finished
// file.
void print_done(const Palette& p, std::span<const fs::path> written,
                const std::optional<fs::path>& log_path, bool breached) {
  to_stderr(done_text(p, written, log_path, breached));
}

void print_failure(const Palette& p, const Error& error, const std::optional<fs::path>& log_path) {
  to_stderr(failure_text(p, error, log_path));
}

} // namespace kovrix::cli
