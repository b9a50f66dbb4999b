/*
 * Keeps the report of one workspace in step with its files. A session starts either from a full
 * analysis or from a cached report without a pipeline; in the second case changed paths queue up
 * until install_pipeline replays them. A report that replaces another goes through commit_report,
 * which raises the generation, publishes the snapshot with its source digests and records the
 * modification times of the files it names. refresh_if_stale compares those times with the disk
 * and hands the differing files to apply_changes. Readers on other threads load immutable objects
 * from shared slots, so a published object is replaced whole and not edited.
 */
#include "core/live/session.h"

#include "core/base/discover.h"
#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/lang/source_file.h"
#include "core/live/session_helpers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kSessionLogTarget = "kovrix_core::live::session";

// Pause between provider batches of an incremental update while embeddings run in the
// background, so that the editor's own work is not starved.
constexpr std::chrono::milliseconds kBackgroundPause{10};

// At the maximum the value stays put; wrapping to 0 would make the newest generation or epoch look
// older than those before it.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The run options of one analysis: the provider, embeddings only when they run in the
// background, and the pause between batches only where the caller wants one.
pipeline::RunOptions make_run_options(const embedding::EmbeddingProvider* provider,
                                      bool background_embeddings, bool with_pause) {
  pipeline::RunOptions options;
  // Both conditions count: an incremental update with embeddings off keeps the default pause of
  // the options.
  if (with_pause && background_embeddings)
    options.pause = kBackgroundPause;
  // Borrowed, not owned: the caller has to hold the provider's shared pointer until the run is
  // over.
  options.provider = provider;
  options.embedding_policy =
      background_embeddings ? embedding::EmbeddingPolicy::Auto : embedding::EmbeddingPolicy::Off;
  options.keep_report_judgements = true;
  options.keep_signatures = true;
  options.keep_pairs = true;
  return options;
}

// Milliseconds since `since` on the steady clock, for the timing events of an update.
std::uint64_t session_ms_since(std::chrono::steady_clock::time_point since) {
  // The steady clock does not run backwards, so for an earlier `since` the count is not negative
  // and the cast to unsigned keeps its value.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// The delta of a report to itself, without comparing it cluster by cluster: nothing added,
// removed or updated, at the one generation.
pipeline::ReportDelta unchanged_delta(std::uint64_t generation, const report::Report& report) {
  pipeline::ReportDelta delta;
  delta.from_generation = generation;
  delta.to_generation = generation;
  delta.metrics = report.metrics;
  delta.cache_stats = report.cache_stats;
  delta.tool_version = report.tool_version;
  return delta;
}

// Uses stat, not lstat, so a link yields the time of the file it leads to. No value means the file
// cannot be examined, which stale_files counts as stale.
std::optional<FileState> read_file_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  // Keeps the FileState rule that nanoseconds stay below 1,000,000,000, and guards the narrowing
  // cast: -1 would otherwise turn into 4294967295.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999)
    return std::nullopt;
  return FileState{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

} // namespace

std::filesystem::path resolve_occurrence_path(const std::filesystem::path& root,
                                              const std::filesystem::path& path) {
  // The join itself keeps an absolute `path` as it stands.
  return root / path;
}

void file_state(FileStates& states, const std::filesystem::path& root,
                const std::filesystem::path& path) {
  const auto resolved = resolve_occurrence_path(root, path);
  paths::PathKey key(resolved);
  // The key is moved only when there is a state to store, so the other branch still has it for the
  // erase. Dropping the entry matters: an old time left behind could match if the file came back,
  // while a missing entry makes it stale.
  if (const auto state = read_file_state(resolved))
    states.insert_or_assign(std::move(key), *state);
  else
    states.erase(key);
}

void record_file_states(FileStates& states, const std::filesystem::path& root,
                        const report::Report& report) {
  // By spelling: a report names each file in many occurrences, and looking at one path twice
  // only records the same state again.
  std::unordered_set<std::string_view> seen;
  // The views in `seen` point into the report's own path strings, so the report must stay alive
  // and unchanged throughout the walk.
  for (const auto& cluster : report.clusters)
    for (const auto& occurrence : cluster.occurrences)
      if (seen.insert(occurrence.path.native()).second)
        file_state(states, root, occurrence.path);
}

std::vector<ReportFile> report_files(const std::filesystem::path& root,
                                     const report::Report& report) {
  // Duplicates are caught twice. The spelling check is cheap and spares the join for a repeated
  // path; the key check catches two spellings of one file. With root /w, the occurrences src/a.cpp
  // and /w/src/a.cpp both pass the first check, but resolve to the same key and give one entry.
  std::unordered_set<std::string_view> spelled;
  std::set<paths::PathKey> listed;
  std::vector<ReportFile> out;
  for (const auto& cluster : report.clusters)
    for (const auto& occurrence : cluster.occurrences) {
      if (!spelled.insert(occurrence.path.native()).second)
        continue;
      auto resolved = resolve_occurrence_path(root, occurrence.path);
      paths::PathKey key(resolved);
      // The set takes a copy of the key, so the original can still be moved into the entry below.
      if (!listed.insert(key).second)
        continue;
      out.push_back(ReportFile{std::move(resolved), std::move(key)});
    }
  // Entries were gathered in occurrence order; the walk in stale_files relies on key order.
  std::ranges::sort(out, std::less{}, &ReportFile::key);
  return out;
}

// `files` must be sorted by key: the iterator into `states` only moves forward, so a file out of
// order would miss its entry and be reported as stale. Example: with entries a and c and files b
// and c, b moves the iterator past a to c and is unknown; c then finds the iterator already on its
// entry and has its times compared.
std::vector<std::filesystem::path> stale_files(const FileStates& states,
                                               std::span<const ReportFile> files) {
  // Both sides in key order: one walk finds each file's entry.
  std::vector<std::filesystem::path> out;
  auto recorded = states.begin();
  for (const auto& file : files) {
    while (recorded != states.end() && recorded->first < file.key)
      ++recorded;
    // The loop stopped at the first entry not below the file's key, so if the key is not below
    // that entry either, the two are equal.
    const bool known = recorded != states.end() && !(file.key < recorded->first);
    const auto now = read_file_state(file.resolved);
    // Any difference in time counts, not just a later one, so a file restored with an older time
    // is picked up too.
    if (!known || !now || *now != recorded->second)
      out.push_back(file.key.path());
  }
  return out;
}

std::vector<std::filesystem::path> stale_files(const FileStates& states,
                                               const std::filesystem::path& root,
                                               const report::Report& report) {
  // The temporary list lives until the call returns, and the result holds its own paths, so
  // nothing keeps a view of it.
  return stale_files(states, report_files(root, report));
}

LiveSession::LiveSession(LiveSessionParts parts)
    : workspace_root_(std::move(parts.workspace_root)), pipeline_(std::move(parts.pipeline)),
      exclusion_config_path_(std::move(parts.exclusion_config_path)),
      config_options_(parts.config_options), provider_(std::move(parts.provider)),
      min_nodes_(parts.min_nodes), incremental_(parts.incremental),
      background_embeddings_(parts.background_embeddings),
      report_digests_(std::move(parts.report_digests)) {
  // When the root cannot be resolved, its given spelling stands in, so real_root_ is set either
  // way and root_led_away has something to compare with.
  auto real_root = paths::canonicalize(workspace_root_);
  real_root_ = real_root ? std::move(*real_root) : workspace_root_;
  // Has to read parts.report before the next statement moves it into the shared snapshot.
  record_file_states(file_states_, workspace_root_, parts.report);
  report_ = std::make_shared<const report::Report>(std::move(parts.report));
  // The slots live on the heap behind shared pointers, so moving the session, as the factory
  // functions do on return, leaves them in place for whoever holds them.
  shared_config_ = std::make_shared<SharedSlot<config::Config>>(
      pipeline_ ? pipeline_->config()
                : std::make_shared<const config::Config>(
                      config::Config::defaults(workspace_root_, config_options_)));
  shared_report_ = std::make_shared<SharedSlot<report::Report>>(report_);
  shared_sources_ = std::make_shared<SharedSlot<AnalysedSources>>(nullptr);
  // Comes last because it reads the report, the pipeline and the stored digests and stores into
  // the slot made just above. No after-publish hook can be set yet, so nobody is called.
  publish_sources();
}

std::optional<LiveSession>
LiveSession::seed_from_cache(std::filesystem::path workspace_root, std::uint32_t min_nodes,
                             bool incremental,
                             std::optional<std::filesystem::path> exclusion_config_path,
                             std::shared_ptr<const embedding::EmbeddingProvider> provider,
                             bool background_embeddings, config::LoadOptions config_options) {
  auto cached = read_cached_state(workspace_root);
  if (!cached)
    return std::nullopt;
  // Counted here because the report is moved into the session before the log line is written.
  const auto clusters = cached->report.clusters.size();
  LiveSession session(LiveSessionParts{
      .workspace_root = std::move(workspace_root),
      .report = std::move(cached->report),
      .pipeline = std::nullopt,
      .exclusion_config_path = std::move(exclusion_config_path),
      .provider = std::move(provider),
      .report_digests = std::move(cached->digests),
      .min_nodes = min_nodes,
      .incremental = incremental,
      .background_embeddings = background_embeddings,
      .config_options = config_options,
  });
  log::info(kSessionLogTarget, "lsp_seeded_from_cache", {{"cached_clusters", clusters}});
  return session;
}

CoreResult<LiveSession>
LiveSession::open(std::filesystem::path workspace_root, std::uint32_t min_nodes, bool incremental,
                  std::optional<std::filesystem::path> exclusion_config_path,
                  std::shared_ptr<const embedding::EmbeddingProvider> provider,
                  bool background_embeddings, config::LoadOptions config_options) {
  // The root and the exclusion path are passed without a move, since the session below is still to
  // be built from them. The provider goes in as a raw pointer, kept alive by this function's
  // parameter during the analysis.
  auto opened = pipeline::PipelineSession::open(
      workspace_root, min_nodes, incremental, exclusion_config_path,
      make_run_options(provider.get(), background_embeddings, /*with_pause=*/false),
      config_options);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  LiveSession session(LiveSessionParts{
      .workspace_root = std::move(workspace_root),
      .report = std::move(opened->report),
      .pipeline = std::move(opened->session),
      .exclusion_config_path = std::move(exclusion_config_path),
      .provider = std::move(provider),
      .min_nodes = min_nodes,
      .incremental = incremental,
      .background_embeddings = background_embeddings,
      .config_options = config_options,
  });
  // Relies on the constructor having published the sources: the digests written with the report
  // are taken from that slot.
  persist_live_report(session);
  // The first analysis's parse trees and signatures are gone by now; without this their pages
  // would stay resident for as long as the editor is open.
  memory::release_free_memory();
  return session;
}

pipeline::RunOptions LiveSession::run_options(bool with_pause) const {
  return make_run_options(provider_.get(), background_embeddings_, with_pause);
}

void LiveSession::advance_generation() {
  generation_ = saturating_increment(generation_);
}

void LiveSession::advance_embedding_epoch() {
  embedding_epoch_ = saturating_increment(embedding_epoch_);
}

// report_ is set first because publish_sources reads it. Between the two stores a reader can load
// the new report beside the older sources; the sources object carries its own report pointer, so
// report and digests taken from it belong together.
void LiveSession::publish_report(std::shared_ptr<const report::Report> report) {
  report_ = std::move(report);
  shared_report_->store(report_);
  publish_sources();
}

// Builds a new AnalysedSources for the current report. With a pipeline, each file named by a
// cluster is looked up in the file table and its digest is taken from digests_ or made anew;
// without one, the digests stored with a cached report are used. With neither, `known` is not set
// here and persist_live_report passes no digests on.
void LiveSession::publish_sources() {
  auto sources = std::make_shared<AnalysedSources>();
  sources->report = report_;
  if (pipeline_) {
    sources->known = true;
    const FileTable& files = pipeline_->files();
    std::map<std::uint32_t, std::pair<std::uint64_t, SourceDigest>> kept;
    std::unordered_set<std::string_view> seen;
    for (const auto& cluster : report_->clusters)
      for (const auto& occurrence : cluster.occurrences) {
        if (!seen.insert(occurrence.path.native()).second)
          continue;
        const auto resolved = resolve_occurrence_path(pipeline_->root(), occurrence.path);
        const auto id = pipeline_->file_id(resolved);
        const auto bytes = id ? files.bytes(*id) : std::nullopt;
        // A file without an id or without held bytes gets no digest, so readers must expect paths
        // of the report that have no entry.
        if (!bytes)
          continue;
        const std::uint64_t version = files.version(*id);
        // Reuse depends on the version: if id 7 was hashed at version 3 and the table still says
        // 3, the stored digest serves; at version 4 the bytes are hashed again and the entry is
        // replaced.
        auto made = digests_.find(*id);
        if (made == digests_.end() || made->second.first != version)
          made = digests_.insert_or_assign(*id, std::pair{version, source_digest(*bytes)}).first;
        kept.insert(*made);
        sources->digests.insert_or_assign(paths::PathKey(resolved), made->second.second);
      }
    // Only the files of this snapshot stay: a file no cluster names any more is not hashed
    // again for nothing, nor kept.
    digests_ = std::move(kept);
    sources->declarations = declarations_.update(files, pipeline_->root());
  } else if (report_digests_) {
    // A cached report's offsets fit only the bytes it was made from: those stored with it.
    sources->known = true;
    // Copied, not moved, because a session without a pipeline may publish again and needs them
    // then.
    sources->digests = *report_digests_;
  }
  // Stored before the hook runs, so that whoever the hook wakes finds the new snapshot.
  shared_sources_->store(std::move(sources));
  if (after_publish_)
    after_publish_();
}

// Compares with real_root_, not with the root as spelled, so a workspace opened through a link is
// accepted as long as the link leads to the same place. If /w was a folder and is now a link to
// /other, the result is /other. A root that cannot be resolved gives no value.
std::optional<std::filesystem::path> LiveSession::root_led_away() const {
  auto now = paths::canonicalize(workspace_root_);
  if (!now || paths::PathKey(*now) == paths::PathKey(real_root_))
    return std::nullopt;
  return std::move(*now);
}

// The error of an analysis refused because the root leads elsewhere now.
static LiveError root_led_away_error(const std::filesystem::path& root,
                                     const std::filesystem::path& now) {
  return LiveError(CoreError::io(root, "the workspace root now leads to " + paths::display(now) +
                                           "; nothing there is analysed or written until the "
                                           "root is a folder of its own again"));
}

void LiveSession::refresh_declarations() {
  if (!pipeline_)
    return;
  // Holding the old pointer keeps that object alive, so the comparison by address below cannot be
  // fooled by a new object at the same address.
  const auto before = declarations_.current();
  if (declarations_.update(pipeline_->files(), pipeline_->root()) == before)
    return;
  // The snapshot stays; only what the changed files declare is new.
  const auto current = shared_sources_->load();
  // Readers may hold the published object, so a copy is changed and stored in its place; its
  // report and digests carry over. The after-publish hook is not called, as the report is the
  // same.
  auto sources =
      current ? std::make_shared<AnalysedSources>(*current) : std::make_shared<AnalysedSources>();
  sources->declarations = declarations_.current();
  shared_sources_->store(std::move(sources));
}

LiveResult<pipeline::ReportDelta>
LiveSession::apply_changes(std::span<const std::filesystem::path> paths) {
  if (!pipeline_) {
    // Nothing is read from disk here; install_pipeline applies the queue once there is a pipeline.
    pending_paths_.insert(pending_paths_.end(), paths.begin(), paths.end());
    return unchanged_delta(generation_, *report_);
  }
  // The pipeline would read, and cache, whatever the root's new target holds.
  if (const auto elsewhere = root_led_away())
    return std::unexpected(root_led_away_error(workspace_root_, *elsewhere));
  // Must precede the outcome of the update: whether the report changes or not,
  // declarations_.update runs further down, in publish_sources or in refresh_declarations.
  declarations_.note_changes(paths);
  const auto started = std::chrono::steady_clock::now();
  // Holds the old snapshot, because commit_report replaces report_ and the delta still needs both
  // sides.
  const auto previous = report_;
  const auto previous_generation = generation_;
  auto updated = pipeline_->update_files(paths, run_options(/*with_pause=*/true));
  if (!updated)
    return std::unexpected(LiveError(std::move(updated.error())));
  // The result has two layers: an error was handled above, and an empty value means the analysis
  // left the report unchanged. The generation then stays, but the bytes may differ, so the
  // declarations are still brought up to date.
  if (!updated->has_value()) {
    refresh_declarations();
    return unchanged_delta(previous_generation, *previous);
  }
  log::debug(kSessionLogTarget, "live update analysed", {{"ms", session_ms_since(started)}});
  // Published before the report, because commit_report calls the after-publish hook and a reader
  // woken by it should find the matching configuration.
  publish_config(shared_config_, pipeline_->config());
  (void)commit_report(std::move(**updated));
  log::debug(kSessionLogTarget, "live update committed", {{"ms", session_ms_since(started)}});
  // commit_report has advanced the generation by now: an update that began at generation 4 gives a
  // delta from 4 to 5.
  auto delta = pipeline::ReportDelta::between(std::pair{previous_generation, previous.get()},
                                              generation_, *report_);
  log::debug(kSessionLogTarget, "live update delta worked out",
             {{"ms", session_ms_since(started)},
              {"added", delta.clusters_added.size()},
              {"removed", delta.clusters_removed.size()},
              {"updated", delta.clusters_updated.size()}});
  return delta;
}

// Answers false as soon as one path is in doubt, which costs at most an analysis that finds
// nothing. An empty list gives true when there is a pipeline.
bool LiveSession::changes_nothing(std::span<const std::filesystem::path> changed) const {
  if (!pipeline_)
    return false;
  const auto& root = pipeline_->root();
  const auto watch = config::config_watch_paths(root, pipeline_->config_path());
  const FileTable& files = pipeline_->files();
  for (const auto& path : changed) {
    const auto key = pipeline::PipelineSession::resolve_path(root, path);
    // These files decide what is analysed and how, so comparing their own bytes with analysed ones
    // would say nothing about their effect.
    if (pipeline::same_file_path(key, watch) || discover::is_ignore_file(key))
      return false;
    // A file or folder replaced by a link: its analysed files leave, although the bytes the
    // link leads to may be the very ones analysed.
    if (!pipeline_->paths_named_through_links(path).empty())
      return false;
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) {
      // Gone: a change only when it took analysed files with it.
      if (!pipeline_->paths_below(paths::PathKey(key)).empty())
        return false;
      continue;
    }
    // stat has followed links, so this turns away directories and other special files before
    // anything is read.
    if (!S_ISREG(st.st_mode))
      return false;
    const auto id = pipeline_->file_id(key);
    // No held bytes means the file was not analysed, for instance because it is new, so there is
    // nothing to compare with.
    const auto held = id ? files.bytes(*id) : std::nullopt;
    if (!held)
      return false;
    auto source = lang::read_source_file(key, /*follow_links=*/true);
    // Content decides, not the modification time: saving a file without an edit passes, while one
    // differing byte, a skipped file or a failed read does not.
    if (!source || !source->skipped.empty() || source->bytes != *held)
      return false;
  }
  return true;
}

LiveResult<std::shared_ptr<const report::Report>>
LiveSession::install_pipeline(pipeline::PipelineSession pipeline, report::Report report) {
  pipeline_.reset(); // the old analysis goes before the new one moves in
  pipeline_.emplace(std::move(pipeline));
  // Without this, an id and version of the new table could match an old entry, and publish_sources
  // would give a file the digest of other bytes.
  digests_.clear(); // the new table hands out its ids and versions afresh
  declarations_.clear();
  publish_config(shared_config_, pipeline_->config());
  // Keeps the snapshot from before the install, not the one between install and replay, so that
  // the caller's delta covers both steps.
  auto previous = commit_report(std::move(report));
  // Emptied before the replay, so the paths are applied once and are not kept when the replay
  // fails.
  const auto queued = std::exchange(pending_paths_, {});
  if (!queued.empty()) {
    auto replayed = apply_changes(queued);
    if (!replayed)
      return std::unexpected(std::move(replayed.error()));
  }
  return previous;
}

LiveResult<pipeline::ReportDelta> LiveSession::rebuild() {
  if (before_rebuild_)
    before_rebuild_();
  // Taken before the install, which can advance the generation twice. A seeded session at 1 goes
  // to 2 with the new report and to 3 if the replayed paths change it, and the delta then runs
  // from 1 to 3.
  const auto previous_generation = generation_;
  if (const auto elsewhere = root_led_away())
    return std::unexpected(root_led_away_error(workspace_root_, *elsewhere));
  // The new pipeline is built beside the current one, which stays in place until this has
  // succeeded; that is why a failed analysis costs the session nothing.
  auto opened = pipeline::PipelineSession::open(workspace_root_, min_nodes_, incremental_,
                                                exclusion_config_path_,
                                                run_options(/*with_pause=*/false), config_options_);
  if (!opened)
    return std::unexpected(LiveError(std::move(opened.error())));
  auto previous = install_pipeline(std::move(opened->session), std::move(opened->report));
  // Only the replay can fail here. The new pipeline and report are installed by then, so this
  // error, unlike the ones above, comes with an advanced generation.
  if (!previous)
    return std::unexpected(std::move(previous.error()));
  return pipeline::ReportDelta::between(std::pair{previous_generation, previous->get()},
                                        generation_, *report_);
}

void LiveSession::refresh_if_stale() {
  // The weak pointer does not keep a replaced report alive. Once that report is gone, lock() gives
  // null, so a new report at the same address is not mistaken for it; the same null makes the
  // first call build the list.
  if (listed_report_.lock() != report_) {
    listed_files_ = report_files(workspace_root_, *report_);
    listed_report_ = report_;
  }
  const auto stale = stale_files(file_states_, listed_files_);
  if (stale.empty())
    return;
  log::debug(kSessionLogTarget, "live_read_freshness_apply_changes",
             {{"stale_count", stale.size()}});
  // The error ends here, so the read that asked for fresh data goes on with the snapshot it
  // already had.
  if (auto applied = apply_changes(stale); !applied)
    log::warn(kSessionLogTarget, "live_read_freshness_refresh_failed; serving prior snapshot",
              {{"error", log::Shown{applied.error().message()}}, {"stale_count", stale.size()}});
}

// The generation advances before the publish, so that the hook called from there already meets the
// new number.
std::shared_ptr<const report::Report> LiveSession::commit_report(report::Report report) {
  auto previous = report_;
  advance_generation();
  publish_report(std::make_shared<const report::Report>(std::move(report)));
  // Reads through report_ because the parameter has been moved from.
  record_file_states(file_states_, workspace_root_, *report_);
  return previous;
}

void persist_live_report(const LiveSession& session) {
  // A refusal is logged and nothing is written; the caller gets no sign of it.
  if (const auto elsewhere = session.root_led_away()) {
    log::warn(kSessionLogTarget, "state_file_dir_create_failed",
              {{"error",
                log::Shown{root_led_away_error(session.workspace_root(), *elsewhere).message()}}});
    return;
  }
  // This local pointer keeps the digests alive during the call below, which gets only a plain
  // pointer to them. Null is passed when the slot is empty or the digests are not known.
  const auto sources = session.shared_sources()->load();
  persist_live_report(session.real_root(), *session.report(), session.generation(),
                      sources && sources->known ? &sources->digests : nullptr);
}

} // namespace kovrix::core::live
