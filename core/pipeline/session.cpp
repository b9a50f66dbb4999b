#include "core/pipeline/session.h"

#include "core/fs.h"
#include "core/lang/source_file.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

namespace kovrix::core::pipeline {

namespace {

constexpr std::string_view kSessionLogTarget = "kovrix_core::pipeline::session";
constexpr std::string_view kCorpusTarget = "kovrix_core::pipeline::corpus";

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

  struct stat st {};
  const bool root_exists = ::stat(s.root_.c_str(), &st) == 0;
  const bool root_is_dir = root_exists && S_ISDIR(st.st_mode);
  std::string extensions_field = "[";
  for (const auto& [ext, language] : lang::extension_languages())
    extensions_field += (extensions_field.size() > 1 ? ", " : "") + text::debug_quote(ext);
  extensions_field += "]";
  const std::string root_shown = paths::display(s.root_);
  log::info(kSessionLogTarget, "pipeline session initialising",
            {{"root", log::Shown{root_shown}},
             {"root_exists", root_exists},
             {"root_is_dir", root_is_dir},
             {"min_nodes", min_nodes},
             {"incremental", incremental},
             {"supported_extensions", log::Shown{extensions_field}}});

  // A root that exists but cannot be listed would look like an empty tree and pass as clean;
  // directories below it that cannot be listed are still skipped silently by the walk.
  if (root_is_dir) {
    DIR* listing = ::opendir(s.root_.c_str());
    if (listing == nullptr)
      return std::unexpected(
          CoreError::io(s.root_, std::error_code(errno, std::system_category())));
    ::closedir(listing);
  }

  auto config = s.load_config();
  if (!config)
    return std::unexpected(std::move(config.error()));
  s.config_ = std::move(*config);
  s.ignore_rules_ = discover::IgnoreRules::collect(s.root_);
  auto discovery =
      discover::discover_files(s.root_, lang::extension_languages(), *s.config_, &s.ignore_rules_);
  for (auto& path : discovery.paths)
    s.files_.add(std::move(path));
  // Every discovered file counts as analysed, also one left out below as unreadable or too deep.
  for (const auto& file : discovery.files)
    s.index_path(file.file_id, file.path, lang::language_id(file.language));

  std::map<std::string, std::uint64_t> by_language;
  for (const auto& file : discovery.files)
    by_language[std::string(file.language)] =
        text::sat_add<std::uint64_t>(by_language[std::string(file.language)], 1);
  std::string by_language_field = "{";
  for (const auto& [language, count] : by_language)
    by_language_field += (by_language_field.size() > 1 ? ", " : "") + text::debug_quote(language) +
                         ": " + std::to_string(count);
  by_language_field += "}";
  log::info(kSessionLogTarget, "file discovery complete",
            {{"root", log::Shown{root_shown}},
             {"total_files", static_cast<std::uint64_t>(discovery.files.size())},
             {"by_language", log::Shown{by_language_field}}});
  if (discovery.files.empty())
    log::warn(kSessionLogTarget,
              "no source files discovered — check workspace root and language support",
              {{"root", log::Shown{root_shown}}, {"root_exists", root_exists}});

  FingerprintCacheMap caches;
  // Caches are opened here, in file order, so that the parallel part only reads the map.
  std::vector<const FingerprintCache*> file_caches(discovery.files.size(), nullptr);
  if (incremental)
    for (std::size_t i = 0; i < discovery.files.size(); ++i)
      file_caches[i] =
          fingerprint_cache_for_language(caches, s.root_, discovery.files[i].language, min_nodes);

  // Files are read, parsed and fingerprinted on all threads; what each gave is then taken in
  // file order, so the first failing file decides the error and the warnings keep their order.
  struct Parsed {
    std::optional<CoreError> error;
    std::string skipped;
    std::string bytes;
    std::optional<CorpusFile> corpus;
    CacheCounters counters;
  };
  std::vector<Parsed> parsed(discovery.files.size());
  parallel::for_each_index(discovery.files.size(), [&](std::size_t i) {
    const auto& file = discovery.files[i];
    Parsed& out = parsed[i];
    const auto* support = s.support_for(file.language);
    if (support == nullptr)
      return;
    // The walk keeps regular files only; a link put in a file's place since is not followed.
    auto source = lang::read_source_file(file.path, /*follow_links=*/false);
    if (!source) {
      out.error = std::move(source.error());
      return;
    }
    if (!source->skipped.empty()) {
      out.skipped = std::move(source->skipped);
      return;
    }
    auto built = fingerprint_file_cached(file_caches[i], *support, source->bytes, file.file_id,
                                         min_nodes, out.counters);
    if (!built) {
      out.error = std::move(built.error());
      return;
    }
    out.bytes = std::move(source->bytes);
    out.corpus = std::move(*built);
  });

  // A file whose exact text another file of this run missed was served from the entry that
  // file wrote moments earlier: that is no reuse of an earlier run, and a first run must not
  // claim to have skipped unchanged files. It counts as the miss it was at the run's start.
  {
    std::unordered_set<std::string_view> missed;
    for (const Parsed& p : parsed)
      if (p.counters.misses != 0 && p.corpus)
        missed.insert(p.bytes);
    for (Parsed& p : parsed)
      if (p.counters.hits != 0 && p.corpus && missed.contains(p.bytes)) {
        p.counters.hits = 0;
        p.counters.misses = 1;
      }
  }
  CacheCounters counters;
  std::uint64_t fingerprints = 0;
  for (std::size_t i = 0; i < discovery.files.size(); ++i) {
    const auto& file = discovery.files[i];
    Parsed& p = parsed[i];
    counters.hits = text::sat_add(counters.hits, p.counters.hits);
    counters.misses = text::sat_add(counters.misses, p.counters.misses);
    if (p.error) {
      if (p.error->kind == CoreError::Kind::AstTooDeep) {
        log_ast_too_deep(file.path, file.language, p.error->limit);
        continue;
      }
      return std::unexpected(std::move(*p.error));
    }
    if (!p.skipped.empty()) {
      log_source_skipped(file.path, file.language, p.skipped);
      continue;
    }
    if (!p.corpus)
      continue;
    fingerprints += p.corpus->fingerprints.size();
    s.install_file(file.file_id, file.language, std::move(*p.corpus), std::move(p.bytes));
  }
  caches.clear();
  log::info(kCorpusTarget, "fingerprint corpus built",
            {{"files_processed", static_cast<std::uint64_t>(discovery.files.size())},
             {"fingerprints", fingerprints},
             {"cache_hits", counters.hits},
             {"cache_misses", counters.misses}});

  s.cache_hits_ = counters.hits;
  s.cache_misses_ = counters.misses;

  auto report = s.analyse(s.settings_for(options), counters.hits, counters.misses);
  if (!report)
    return std::unexpected(std::move(report.error()));
  return Opened{std::move(s), std::move(*report)};
}

void PipelineSession::install_file(std::uint32_t file_id, std::string_view language,
                                   CorpusFile file, std::string bytes) {
  remove_import_ranges(file_id);
  collect_import_ranges(file.root, language, import_ranges_);
  files_.install(file_id, FileContent{.bytes = std::move(bytes),
                                      .root = std::move(file.root),
                                      .fingerprints = std::move(file.fingerprints)});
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

CoreResult<std::shared_ptr<const config::Config>> PipelineSession::load_config() const {
  auto loaded = config_path_ ? config::Config::load(*config_path_, root_, config_options_)
                             : config::Config::load_for_root(root_, config_options_);
  if (!loaded)
    return std::unexpected(std::move(loaded.error()));
  return std::make_shared<const config::Config>(std::move(*loaded));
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
