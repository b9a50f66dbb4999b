// An open analysis of one root: configuration, ignore rules and the file table (paths, languages,
// bytes, trees, fingerprints by file id) kept between passes, so that a change re-reads only the
// changed files before the whole run is repeated, and what each run keeps for the next. It holds
// no report: callers own those.
#pragma once

#include "core/base/config.h"
#include "core/base/discover.h"
#include "core/base/error.h"
#include "core/base/paths.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"
#include "core/lang/language.h"
#include "core/pipeline/corpus.h"
#include "core/pipeline/embedding_pass.h"
#include "core/pipeline/session/kept_analysis.h"
#include "core/pipeline/walker.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {

/// The settings of one pass: what the run needs besides the session itself.
struct RunSettings {
  std::filesystem::path root;
  RunOptions options;
};

/// The run's file order: ids sorted by their path below the root (component by component,
/// bytes), then by id. Ids beyond `file_paths` sort with the empty path.
[[nodiscard]] std::vector<std::uint32_t>
run_file_order(const std::filesystem::path& root, std::span<const std::filesystem::path> file_paths,
               const std::vector<std::uint32_t>& ids);

/// Used by one thread at a time; `open` and `update_files` run on the caller's thread.
class PipelineSession {
public:
  struct Opened;

  /// Loads the configuration, walks the root, builds the corpus (through the fingerprint cache
  /// when `incremental`) and runs the analysis once. Fails with the configuration's error, an
  /// unreadable source file, a parse failure or (policy `required`) the embedding pass.
  /// `config_options` apply to this load and every reload.
  [[nodiscard]] static CoreResult<Opened> open(const std::filesystem::path& root,
                                               std::uint32_t min_nodes, bool incremental,
                                               std::optional<std::filesystem::path> config_path,
                                               RunOptions options,
                                               config::LoadOptions config_options = {});

  /// Re-reads the changed paths (absolute or relative to the root), reloads the configuration
  /// and ignore rules when one of their files changed, and repeats the run. None when nothing
  /// analysed changed and no reload was triggered: the caller keeps its report.
  [[nodiscard]] CoreResult<std::optional<report::Report>>
  update_files(std::span<const std::filesystem::path> changed, const RunOptions& options);

  /// Applies one changed path. True when the analysed set and every analysed file's bytes are
  /// as before.
  [[nodiscard]] CoreResult<bool> apply_file_change(const std::filesystem::path& path,
                                                   CacheCounters& counters);

  /// The file id of an analysed path (absolute or relative to the root).
  [[nodiscard]] std::optional<std::uint32_t> file_id(const std::filesystem::path& path) const;

  /// The analysed paths at or below `key`: what a change that removed `key` takes with it.
  [[nodiscard]] std::vector<std::filesystem::path> paths_below(const paths::PathKey& key) const;

  /// The analysed paths that `path` (absolute or relative to the root) shows to lie behind a link
  /// now: every one below the first component of `path` under the root that is a link (a file or
  /// folder replaced by a link since it was analysed), and the file `path` names with only its
  /// directory resolved, when that name is a link. The root's walk never follows a link, so a
  /// change of `path` drops them as it drops a deleted file's. Stats each component.
  [[nodiscard]] std::vector<std::filesystem::path>
  paths_named_through_links(const std::filesystem::path& path) const;

  /// The canonical key of a path: relative paths join the root; a path that no longer exists
  /// resolves through its (still existing) parent.
  [[nodiscard]] static std::filesystem::path resolve_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);

  /// The analysis run over the whole corpus. Replaces what the last analysis kept for this one
  /// with what this one keeps for the next; a single analysis (`RunOptions::single_analysis`)
  /// also lets go of the file content it is done with. Otherwise reads the session only.
  [[nodiscard]] CoreResult<report::Report>
  analyse(const RunSettings& settings, std::uint64_t cache_hits, std::uint64_t cache_misses);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::shared_ptr<const config::Config>& config() const {
    return walker_.config();
  }
  /// Every file id handed out: path, and for an analysed file its language and content.
  [[nodiscard]] const FileTable& files() const { return files_; }
  [[nodiscard]] std::uint64_t files_analysed() const { return files_.analysed_count(); }
  [[nodiscard]] std::uint64_t cache_hits() const { return cache_hits_; }
  [[nodiscard]] std::uint64_t cache_misses() const { return cache_misses_; }
  [[nodiscard]] std::uint32_t min_nodes() const { return min_nodes_; }
  [[nodiscard]] bool incremental() const { return incremental_; }
  /// Whether the files re-analysed from now on go through the on-disk fingerprint cache.
  void set_incremental(bool incremental) { incremental_ = incremental; }
  [[nodiscard]] const std::optional<std::filesystem::path>& config_path() const {
    return config_path_;
  }

private:
  PipelineSession() = default;

  [[nodiscard]] RunSettings settings_for(const RunOptions& options) const;
  [[nodiscard]] const lang::LanguageProfile* support_for(std::string_view language) const;
  /// Takes the discovered paths (moved out of `discovery`) as the file table and counts every
  /// discovered file as analysed.
  void take_discovered(discover::Discovery& discovery);
  /// Reads, parses and fingerprints the discovered files into the corpus; the cache counters of
  /// the build. Fails with the first file's read or parse error.
  [[nodiscard]] CoreResult<CacheCounters>
  build_corpus(const std::vector<discover::DiscoveredFile>& discovered);
  /// Reloads the configuration and ignore rules after one of their files changed, then drops
  /// what they now exclude and adds what they now let in. A failed load keeps the previous ones.
  [[nodiscard]] CoreResult<void> reload_walker(CacheCounters& counters);
  /// `apply_file_change` for the path's canonical key. True when nothing analysed changed.
  [[nodiscard]] CoreResult<bool> apply_resolved_change(const std::filesystem::path& key,
                                                       CacheCounters& counters);
  /// Re-reads one changed source file of `language` that the walk keeps. True when nothing
  /// analysed changed.
  [[nodiscard]] CoreResult<bool> reread_file(const std::filesystem::path& key,
                                             lang::LanguageId language, CacheCounters& counters);
  /// Drops every analysed path at or below a path that is gone; true when there was none.
  bool drop_paths_below(const paths::PathKey& gone_key);
  /// Removes an analysed path; true when it was not analysed (nothing removed).
  bool drop_path(const std::filesystem::path& path);
  /// Analysed paths that the current configuration or ignore rules exclude.
  [[nodiscard]] std::vector<std::filesystem::path> newly_excluded_paths() const;
  void remove_import_ranges(std::uint32_t file_id);
  /// Counts `file_id` as analysed in `language`, under `path` in the path index.
  void index_path(std::uint32_t file_id, const std::filesystem::path& path,
                  lang::LanguageId language);
  /// Records a file's fresh content (tree, fingerprints, bytes) and its import ranges.
  void install_file(std::uint32_t file_id, std::string_view language, CorpusFile file,
                    std::string bytes);
  /// Records a file's fresh content (tree, fingerprints, bytes), leaving its import ranges alone.
  void install_content(std::uint32_t file_id, CorpusFile file, std::string bytes);

  std::filesystem::path root_;
  /// The configuration and ignore rules in force; replaced whole by a successful reload.
  Walker walker_;
  FileTable files_;
  /// What the last analysis left for the next one; only `analyse` replaces it, and a file that
  /// changes or leaves is noted in its pairs.
  KeptAnalysis kept_;
  std::vector<ImportRange> import_ranges_;
  std::optional<std::filesystem::path> config_path_;
  config::LoadOptions config_options_;
  /// The id of each analysed path (by components): path lookups without a scan of the table.
  std::unordered_map<paths::PathKey, std::uint32_t, paths::PathKeyHash> path_ids_;
  std::uint64_t cache_hits_ = 0;
  std::uint64_t cache_misses_ = 0;
  std::uint32_t min_nodes_ = 0;
  bool incremental_ = false;
};

struct PipelineSession::Opened {
  PipelineSession session;
  report::Report report;
};

/// True when `path` equals one of `candidates` by components, as given or once canonicalised.
[[nodiscard]] bool same_file_path(const std::filesystem::path& path,
                                  std::span<const std::filesystem::path> candidates);

} // namespace kovrix::core::pipeline
