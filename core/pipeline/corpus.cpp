#include "core/pipeline/corpus.h"

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"

#include <algorithm>

namespace kovrix::core::pipeline {

namespace {

constexpr std::string_view kCorpusLogTarget = "kovrix_core::pipeline::corpus";

void increment(std::uint64_t& counter) {
  counter = text::sat_add<std::uint64_t>(counter, 1);
}

// The OS text of an I/O failure ("Permission denied (os error 13)"), else the full message.
std::string error_text(const CoreError& error) {
  return error.kind == CoreError::Kind::Io ? error.source : error.message();
}

} // namespace

CoreResult<CorpusFile> fingerprint_file_cached(const FingerprintCache* cache,
                                               const lang::LanguageProfile& language,
                                               std::string_view source, std::uint32_t file_id,
                                               std::uint64_t min_nodes, CacheCounters& counters) {
  const std::string_view name = language.name;
  if (cache != nullptr) {
    // An entry that is not an analysis tree of the language was written by a build that kept
    // literals' insides, and would hash differently from this one's trees; one without inner
    // node counts, by a build that held literals as leaves without them, and would size them
    // wrongly: a miss either way, rewritten below.
    auto entry = cache->read(source, file_id);
    if (entry && entry->counts_inner_nodes && language.is_analysis_tree(entry->root.root())) {
      increment(counters.hits);
      // The stored records are only checked for shape; fingerprints always come from the tree,
      // so a change in fingerprinting never serves stale fragments.
      auto fingerprints = fingerprint_tree(entry->root.root(), min_nodes, name);
      return CorpusFile{std::move(entry->root), std::move(fingerprints), {}};
    }
    increment(counters.misses);
  }

  auto root = language.parse_for_analysis(source, file_id);
  if (!root)
    return std::unexpected(std::move(root.error()));
  auto fingerprints = fingerprint_tree(root->root(), min_nodes, name);
  if (cache != nullptr) {
    if (const auto error = cache->write(source, root->root(), fingerprints))
      log::warn(kCorpusLogTarget, "fingerprint cache write failed",
                {{"error", log::Shown{error_text(*error)}}});
  }
  return CorpusFile{std::move(*root), std::move(fingerprints), {}};
}

const FingerprintCache* fingerprint_cache_for_language(FingerprintCacheMap& caches,
                                                       const std::filesystem::path& root,
                                                       std::string_view language,
                                                       std::uint32_t min_nodes) {
  if (const auto it = caches.find(language); it != caches.end())
    return &it->second;
  auto cache = FingerprintCache::open(root, language, min_nodes);
  if (!cache) {
    log::warn(kCorpusLogTarget, "fingerprint cache unavailable — falling back to full parse",
              {{"error", log::Shown{error_text(cache.error())}}, {"language", language}});
    return nullptr;
  }
  return &caches.emplace(std::string(language), std::move(*cache)).first->second;
}

void add_counters(CacheCounters& counters, const CacheCounters& more) {
  counters.hits = text::sat_add(counters.hits, more.hits);
  counters.misses = text::sat_add(counters.misses, more.misses);
}

CoreResult<FileOutcome> fingerprint_source(lang::SourceFile source, const FingerprintCache* cache,
                                           const lang::LanguageProfile& language,
                                           std::uint32_t file_id, std::uint64_t min_nodes,
                                           std::size_t finish_limit) {
  FileOutcome out;
  out.bytes = std::move(source.bytes);
  if (!source.skipped.empty()) {
    out.kind = FileOutcome::Kind::Skipped;
    out.skipped = std::move(source.skipped);
    return out;
  }
  // Without a cache, `fingerprint_file_cached` is the parse and then the fingerprints; a large
  // tree's fingerprints wait for `finish_outcome`.
  auto built = [&]() -> CoreResult<CorpusFile> {
    if (cache != nullptr || finish_limit == kFinishEveryFile)
      return fingerprint_file_cached(cache, language, out.bytes, file_id, min_nodes, out.counters);
    auto root = language.parse_for_analysis(out.bytes, file_id);
    if (!root)
      return std::unexpected(std::move(root.error()));
    if (root->node_count() > finish_limit) {
      out.left = FileOutcome::Left::Fingerprints;
      return CorpusFile{std::move(*root), {}, {}};
    }
    auto fingerprints = fingerprint_tree(root->root(), min_nodes, language.name);
    return CorpusFile{std::move(*root), std::move(fingerprints), {}};
  }();
  if (!built) {
    if (built.error().kind != CoreError::Kind::AstTooDeep)
      return std::unexpected(std::move(built.error()));
    out.kind = FileOutcome::Kind::TooDeep;
    out.depth_limit = built.error().limit;
    return out;
  }
  // Signed here, in the parse's own task, while the tree is fresh in this thread's cache: a
  // later run reads the signatures instead of walking every file's tree again. A bundle of
  // several megabytes would hold up a whole parallel loop while one thread fingerprints and
  // signs it.
  if (out.left == FileOutcome::Left::Nothing && built->root.node_count() > finish_limit)
    out.left = FileOutcome::Left::Signatures;
  if (out.left == FileOutcome::Left::Nothing)
    built->signatures = sign_file_fragments(built->root.root(), language.name, built->fingerprints);
  out.corpus = std::move(*built);
  return out;
}

void finish_fingerprints(FileOutcome& outcome, const lang::LanguageProfile& language,
                         std::uint64_t min_nodes) {
  if (outcome.left != FileOutcome::Left::Fingerprints || !outcome.corpus)
    return;
  CorpusFile& file = *outcome.corpus;
  file.fingerprints = fingerprint_tree(file.root.root(), min_nodes, language.name);
  outcome.left = FileOutcome::Left::Signatures;
}

void finish_outcome(FileOutcome& outcome, const lang::LanguageProfile& language,
                    std::uint64_t min_nodes) {
  finish_fingerprints(outcome, language, min_nodes);
  if (outcome.left == FileOutcome::Left::Nothing || !outcome.corpus)
    return;
  CorpusFile& file = *outcome.corpus;
  file.signatures = sign_file_fragments(file.root.root(), language.name, file.fingerprints);
  outcome.left = FileOutcome::Left::Nothing;
}

CoreResult<FileOutcome> read_and_fingerprint(const std::filesystem::path& path, bool follow_links,
                                             const FingerprintCache* cache,
                                             const lang::LanguageProfile& language,
                                             std::uint32_t file_id, std::uint64_t min_nodes,
                                             std::size_t finish_limit) {
  auto source = lang::read_source_file(path, follow_links);
  if (!source)
    return std::unexpected(std::move(source.error()));
  return fingerprint_source(std::move(*source), cache, language, file_id, min_nodes, finish_limit);
}

CorpusStartQueue::CorpusStartQueue(std::vector<std::uint64_t> sizes, std::uint64_t large_bytes,
                                   std::uint64_t budget_bytes)
    : sizes_(std::move(sizes)), large_bytes_(large_bytes), budget_bytes_(budget_bytes) {}

bool CorpusStartQueue::fits(std::size_t position) const {
  const std::uint64_t size = sizes_[position];
  return size < large_bytes_ || large_count_in_work_ == 0 ||
         (large_in_work_ <= budget_bytes_ && size <= budget_bytes_ - large_in_work_);
}

void CorpusStartQueue::take(std::size_t position) {
  if (sizes_[position] < large_bytes_)
    return;
  large_in_work_ += sizes_[position];
  ++large_count_in_work_;
}

std::size_t CorpusStartQueue::claim() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A source passed over goes first once it fits: it is larger than any still to come.
    const auto fitting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](std::size_t position) { return fits(position); });
    if (fitting != waiting_.end()) {
      const std::size_t position = *fitting;
      waiting_.erase(fitting);
      take(position);
      return position;
    }
    while (next_ < sizes_.size()) {
      const std::size_t position = next_++;
      if (fits(position)) {
        take(position);
        return position;
      }
      waiting_.push_back(position);
    }
    // Only large sources are left, each waiting for one in work to end.
    budget_freed_.wait(lock);
  }
}

void CorpusStartQueue::release(std::size_t position) {
  if (sizes_[position] < large_bytes_)
    return;
  {
    const std::lock_guard lock(mutex_);
    large_in_work_ -= sizes_[position];
    --large_count_in_work_;
  }
  budget_freed_.notify_all();
}

bool CorpusStartQueue::only_large_left() {
  const std::lock_guard lock(mutex_);
  return next_ == sizes_.size();
}

void log_left_out(const FileOutcome& outcome, const std::filesystem::path& path,
                  std::string_view language) {
  if (outcome.kind == FileOutcome::Kind::TooDeep)
    log_ast_too_deep(path, language, outcome.depth_limit);
  else if (outcome.kind == FileOutcome::Kind::Skipped)
    log_source_skipped(path, language, outcome.skipped);
}

void log_ast_too_deep(const std::filesystem::path& path, std::string_view language,
                      std::uint64_t limit) {
  log::warn(kCorpusLogTarget, "skipping file: AST nests too deep",
            {{"path", log::Shown{paths::display(path)}}, {"language", language}, {"limit", limit}});
}

void log_source_skipped(const std::filesystem::path& path, std::string_view language,
                        std::string_view reason) {
  log::warn(kCorpusLogTarget, "skipping file: source not analysed",
            {{"path", log::Shown{paths::display(path)}},
             {"language", language},
             {"reason", std::string(reason)}});
}

} // namespace kovrix::core::pipeline
