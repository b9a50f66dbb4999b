#include "core/pipeline/session.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/paths.h"
#include "core/base/text.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace kovrix::core::pipeline {

namespace {

constexpr std::string_view kSessionLogTarget = "kovrix_core::pipeline::session";
constexpr std::string_view kCorpusTarget = "kovrix_core::pipeline::corpus";

// What the root is, as the opening events report it.
struct SessionRootState {
  bool exists = false;
  bool is_dir = false;
};

SessionRootState session_root_state(const std::filesystem::path& root) {
  struct stat st {};
  const bool exists = ::stat(root.c_str(), &st) == 0;
  return {exists, exists && S_ISDIR(st.st_mode)};
}

void log_session_initialising(const std::filesystem::path& root, SessionRootState state,
                              std::uint32_t min_nodes, bool incremental) {
  std::string extensions_field = "[";
  for (const auto& [ext, language] : lang::extension_languages())
    extensions_field += (extensions_field.size() > 1 ? ", " : "") + text::debug_quote(ext);
  extensions_field += "]";
  log::info(kSessionLogTarget, "pipeline session initialising",
            {{"root", log::Shown{paths::display(root)}},
             {"root_exists", state.exists},
             {"root_is_dir", state.is_dir},
             {"min_nodes", min_nodes},
             {"incremental", incremental},
             {"supported_extensions", log::Shown{extensions_field}}});
}

// A root that exists but cannot be listed would look like an empty tree and pass as clean;
// directories below it that cannot be listed are still skipped silently by the walk.
std::optional<CoreError> session_root_unlistable(const std::filesystem::path& root,
                                                 SessionRootState state) {
  if (!state.is_dir)
    return std::nullopt;
  DIR* listing = ::opendir(root.c_str());
  if (listing == nullptr)
    return CoreError::io(root, std::error_code(errno, std::system_category()));
  ::closedir(listing);
  return std::nullopt;
}

void log_discovery(const std::filesystem::path& root, SessionRootState state,
                   const std::vector<discover::DiscoveredFile>& files) {
  std::map<std::string, std::uint64_t> by_language;
  for (const auto& file : files)
    by_language[std::string(file.language)] =
        text::sat_add<std::uint64_t>(by_language[std::string(file.language)], 1);
  std::string by_language_field = "{";
  for (const auto& [language, count] : by_language)
    by_language_field += (by_language_field.size() > 1 ? ", " : "") + text::debug_quote(language) +
                         ": " + std::to_string(count);
  by_language_field += "}";
  const std::string root_shown = paths::display(root);
  log::info(kSessionLogTarget, "file discovery complete",
            {{"root", log::Shown{root_shown}},
             {"total_files", static_cast<std::uint64_t>(files.size())},
             {"by_language", log::Shown{by_language_field}}});
  if (files.empty())
    log::warn(kSessionLogTarget,
              "no source files discovered — check workspace root and language support",
              {{"root", log::Shown{root_shown}}, {"root_exists", state.exists}});
}

// A file's outcome, none when its language has no parser.
using SessionFileOutcome = std::optional<CoreResult<FileOutcome>>;

// A tree of more nodes than this is fingerprinted and signed after the corpus loop, on all
// threads: the largest bundles have many times this, and would leave the loop waiting on one
// thread.
constexpr std::size_t kFinishInTaskNodes = 400000;

// Large sources parsing at once keep their sources' bytes within this, and so bound the raw
// trees held side by side, each many times its source.
constexpr std::uint64_t kLargeParseBudgetBytes = std::uint64_t{8} << 20;

// The discovered files' indices, largest first (ties, and files that cannot be sized, in
// discovery order), with their sizes. Only when each file starts depends on it.
struct CorpusStartOrder {
  std::vector<std::size_t> order;
  std::vector<std::uint64_t> sizes;
};

CorpusStartOrder corpus_start_order(const std::vector<discover::DiscoveredFile>& files) {
  std::vector<std::pair<std::uint64_t, std::size_t>> sized;
  sized.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    const bool known = ::stat(files[i].path.c_str(), &st) == 0 && st.st_size > 0;
    sized.emplace_back(known ? static_cast<std::uint64_t>(st.st_size) : 0, i);
  }
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  CorpusStartOrder out;
  out.order.reserve(files.size());
  out.sizes.reserve(files.size());
  for (const auto& [size, index] : sized) {
    out.order.push_back(index);
    out.sizes.push_back(size);
  }
  return out;
}

// A file whose exact text another file of this run missed was served from the entry that
// file wrote moments earlier: that is no reuse of an earlier run, and a first run must not
// claim to have skipped unchanged files. It counts as the miss it was at the run's start.
void recount_hits_on_entries_of_this_run(std::vector<SessionFileOutcome>& outcomes) {
  auto analysed = [](SessionFileOutcome& o) -> FileOutcome* {
    return o && *o && (*o)->kind == FileOutcome::Kind::Analysed ? &**o : nullptr;
  };
  std::unordered_set<std::string_view> missed;
  for (auto& o : outcomes)
    if (const FileOutcome* file = analysed(o); file != nullptr && file->counters.misses != 0)
      missed.insert(file->bytes);
  for (auto& o : outcomes)
    if (FileOutcome* file = analysed(o);
        file != nullptr && file->counters.hits != 0 && missed.contains(file->bytes)) {
      file->counters.hits = 0;
      file->counters.misses = 1;
    }
}

} // namespace

CoreResult<PipelineSession::Opened>
PipelineSession::open(const std::filesystem::path& root_given, std::uint32_t min_nodes,
                      bool incremental, std::optional<std::filesystem::path> config_path,
                      RunOptions options, config::LoadOptions config_options) {
  PipelineSession s;
  auto canonical = paths::canonicalize(root_given);
  s.root_ = canonical ? *canonical : root_given;
  s.min_nodes_ = min_nodes;
  s.incremental_ = incremental;
  s.config_path_ = std::move(config_path);
  s.config_options_ = config_options;

  const SessionRootState root_state = session_root_state(s.root_);
  log_session_initialising(s.root_, root_state, min_nodes, incremental);
  if (auto unlistable = session_root_unlistable(s.root_, root_state))
    return std::unexpected(std::move(*unlistable));

  auto walker = Walker::load(s.root_, s.config_path_, s.config_options_);
  if (!walker)
    return std::unexpected(std::move(walker.error()));
  s.walker_ = std::move(*walker);
  auto discovery = s.walker_.discover();
  s.take_discovered(discovery);
  log_discovery(s.root_, root_state, discovery.files);

  auto counters = s.build_corpus(discovery.files);
  if (!counters)
    return std::unexpected(std::move(counters.error()));
  s.cache_hits_ = counters->hits;
  s.cache_misses_ = counters->misses;

  auto report = s.analyse(s.settings_for(options), counters->hits, counters->misses);
  if (!report)
    return std::unexpected(std::move(report.error()));
  return Opened{std::move(s), std::move(*report)};
}

void PipelineSession::take_discovered(discover::Discovery& discovery) {
  for (auto& path : discovery.paths)
    files_.add(std::move(path));
  // Every discovered file counts as analysed, also one left out below as unreadable or too deep.
  for (const auto& file : discovery.files)
    index_path(file.file_id, file.path, lang::language_id(file.language));
}

CoreResult<CacheCounters>
PipelineSession::build_corpus(const std::vector<discover::DiscoveredFile>& discovered) {
  FingerprintCacheMap caches;
  // Caches are opened here, in file order, so that the parallel part only reads the map.
  std::vector<const FingerprintCache*> file_caches(discovered.size(), nullptr);
  if (incremental_)
    for (std::size_t i = 0; i < discovered.size(); ++i)
      file_caches[i] =
          fingerprint_cache_for_language(caches, root_, discovered[i].language, min_nodes_);

  // Files are read, parsed and fingerprinted on all threads; what each gave is then taken in
  // file order, so the first failing file decides the error and the warnings keep their order.
  // The largest files start first, so that the loop does not end waiting on a bundle begun
  // late; the few largest are signed after the loop, each on all threads, and fingerprinted
  // then too unless workers fell idle before.
  CorpusStartOrder start = corpus_start_order(discovered);
  const std::vector<std::size_t> start_order = std::move(start.order);
  CorpusStartQueue queue(std::move(start.sizes), lang::kOwnArenaSourceBytes,
                         kLargeParseBudgetBytes);
  std::vector<SessionFileOutcome> outcomes(discovered.size());
  // Each file's import ranges are gathered in its own task (a walk of the whole tree); the
  // install below only appends them, in file order.
  std::vector<std::vector<ImportRange>> file_imports(discovered.size());
  parallel::for_each_index(discovered.size(), [&](std::size_t) {
    struct Claim {
      CorpusStartQueue& queue;
      std::size_t position;
      bool held = true;
      void release() {
        if (std::exchange(held, false))
          queue.release(position);
      }
      ~Claim() { release(); }
    } claim{queue, queue.claim()};
    const std::size_t i = start_order[claim.position];
    const auto& file = discovered[i];
    const auto* support = support_for(file.language);
    if (support == nullptr)
      return;
    // The walk keeps regular files only; a link put in a file's place since is not followed.
    outcomes[i] = read_and_fingerprint(file.path, /*follow_links=*/false, file_caches[i], *support,
                                       file.file_id, min_nodes_, kFinishInTaskNodes);
    // The budget is for raw trees, and this file's went with its parse: the next large source
    // starts while this one's fingerprints and import ranges are made.
    claim.release();
    if (!*outcomes[i] || (*outcomes[i])->kind != FileOutcome::Kind::Analysed ||
        !(*outcomes[i])->corpus)
      return;
    // Once no small file is left to start, workers are idle while the last large trees parse:
    // a large tree's fingerprints are made at once, on threads standing in for them, rather than
    // after the loop behind the largest parse. Its signatures still wait for the loop's end,
    // when no raw tree is held beside them.
    if ((*outcomes[i])->left == FileOutcome::Left::Fingerprints && queue.only_large_left())
      parallel::outside_worker([&] { finish_fingerprints(**outcomes[i], *support, min_nodes_); });
    collect_import_ranges((*outcomes[i])->corpus->root.root(), file.language, file_imports[i]);
  });
  for (std::size_t i = 0; i < discovered.size(); ++i)
    if (outcomes[i] && *outcomes[i])
      finish_outcome(**outcomes[i], *support_for(discovered[i].language), min_nodes_);
  release_signing_scratch();
  recount_hits_on_entries_of_this_run(outcomes);

  CacheCounters counters;
  std::uint64_t fingerprints = 0;
  // A session builds its corpus once, before any file has ranges; only then may a file's
  // ranges be appended without first dropping ones it had.
  const bool had_import_ranges = !import_ranges_.empty();
  std::size_t import_count = import_ranges_.size();
  for (const auto& ranges : file_imports)
    import_count += ranges.size();
  import_ranges_.reserve(import_count);
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    const auto& file = discovered[i];
    if (!outcomes[i])
      continue;
    if (!*outcomes[i])
      return std::unexpected(std::move(outcomes[i]->error()));
    FileOutcome& outcome = **outcomes[i];
    add_counters(counters, outcome.counters);
    if (outcome.kind != FileOutcome::Kind::Analysed) {
      log_left_out(outcome, file.path, file.language);
      continue;
    }
    fingerprints += outcome.corpus->fingerprints.size();
    if (had_import_ranges)
      remove_import_ranges(file.file_id);
    std::move(file_imports[i].begin(), file_imports[i].end(), std::back_inserter(import_ranges_));
    file_imports[i] = {};
    install_content(file.file_id, std::move(*outcome.corpus), std::move(outcome.bytes));
  }
  caches.clear();
  log::info(kCorpusTarget, "fingerprint corpus built",
            {{"files_processed", static_cast<std::uint64_t>(discovered.size())},
             {"fingerprints", fingerprints},
             {"cache_hits", counters.hits},
             {"cache_misses", counters.misses}});
  return counters;
}

void PipelineSession::install_file(std::uint32_t file_id, std::string_view language,
                                   CorpusFile file, std::string bytes) {
  remove_import_ranges(file_id);
  collect_import_ranges(file.root.root(), language, import_ranges_);
  install_content(file_id, std::move(file), std::move(bytes));
}

void PipelineSession::install_content(std::uint32_t file_id, CorpusFile file, std::string bytes) {
  kept_.pairs.note_leaving(file_id, files_);
  files_.install(file_id,
                 FileContent{.bytes = std::move(bytes),
                             .root = std::move(file.root),
                             .fingerprints = std::move(file.fingerprints)},
                 std::move(file.signatures));
}

void PipelineSession::remove_import_ranges(std::uint32_t file_id) {
  std::erase_if(import_ranges_, [&](const ImportRange& r) { return r.file_id == file_id; });
}

RunSettings PipelineSession::settings_for(const RunOptions& options) const {
  return RunSettings{root_, options};
}

const lang::LanguageProfile* PipelineSession::support_for(std::string_view language) const {
  return lang::language_support_by_name(language);
}

std::optional<std::uint32_t> PipelineSession::file_id(const std::filesystem::path& path) const {
  const auto found = path_ids_.find(paths::PathKey(resolve_path(root_, path)));
  if (found == path_ids_.end())
    return std::nullopt;
  return found->second;
}

void PipelineSession::index_path(std::uint32_t file_id, const std::filesystem::path& path,
                                 lang::LanguageId language) {
  files_.analyse(file_id, language);
  // Two ids never share a path; should they, the lowest id answers, as a scan would.
  const auto [entry, inserted] = path_ids_.emplace(paths::PathKey(path), file_id);
  if (!inserted && file_id < entry->second)
    entry->second = file_id;
}

std::filesystem::path PipelineSession::resolve_path(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  const std::string joined =
      path.native().starts_with('/') ? path.native() : paths::join(root.native(), path.native());
  if (auto canonical = paths::canonicalize(joined))
    return *canonical;
  if (auto located = fs::resolve_parent_keep_name(joined))
    return *located;
  return joined;
}

bool same_file_path(const std::filesystem::path& path,
                    std::span<const std::filesystem::path> candidates) {
  auto matches = [&](const std::filesystem::path& p) {
    const paths::PathKey key(p);
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const auto& c) { return paths::PathKey(c) == key; });
  };
  if (matches(path))
    return true;
  auto canonical = paths::canonicalize(path);
  return matches(canonical ? *canonical : path);
}

} // namespace kovrix::core::pipeline
