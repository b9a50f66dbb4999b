/*
 * Finds pairs of code fragments whose embedding vectors lie close together. Fragments with the
 * same text are grouped, each group takes its vector from the cache or is queued for the provider,
 * and the neighbour search runs over the vectors of both phases. One EmbeddingOutcome travels
 * through the phases, and each fragment ends up in it once, either embedded or counted as failed.
 * The order is fixed: the queue points into the groups, and the search needs the vectors before
 * they are moved into the output.
 */
#include "core/pipeline/embedding_pass.h"

#include "core/base/digest.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/pipeline/embedding_observability.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

namespace kovrix::core::pipeline {

namespace {

using embedding::EmbeddingPolicy;
using embedding::Vector;
using text::sat_add;

bool all_finite(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float c) { return std::isfinite(c); });
}

// Words split at whitespace stand in for tokens; the number feeds the batch events and the token
// rate, not the request to the provider.
std::uint64_t word_count(std::string_view snippet) {
  return text::split_whitespace(snippet).size();
}

// The pass could not start (provider unusable, cache not creatable): under `auto` the run goes
// on without embeddings, under `required` it fails.
CoreResult<EmbeddingPassOutput> abandon(EmbeddingPolicy policy, std::string message) {
  CoreError error = CoreError::embedding(std::move(message));
  if (policy == EmbeddingPolicy::Required)
    return std::unexpected(std::move(error));
  log::warn(kEmbeddingPassTarget,
            "embedding pass unavailable \xE2\x80\x94 continuing without Type-4 recall",
            {{"error", error.message()}});
  return EmbeddingPassOutput{};
}

// Ranges are half-open: bytes 0 to 10 and 10 to 20 of one file only touch, while a block nested in
// a function overlaps it. Overlapping fragments share text, so their likeness does not point to a
// second copy.
bool overlaps_in_one_file(const Fingerprint& a, const Fingerprint& b) {
  return a.file_id == b.file_id && a.start_byte < b.end_byte && b.start_byte < a.end_byte;
}

} // namespace

// Both offsets are clamped to the source's length, so substr cannot throw and a range past the end
// is shortened: bytes 5 to 50 of a 20-byte source give its last 15 bytes. A reversed range or an
// absent source gives an empty string.
std::string fragment_snippet(std::optional<std::string_view> source, std::uint64_t start_byte,
                             std::uint64_t end_byte) {
  if (!source)
    return {};
  const std::uint64_t length = source->size();
  const std::uint64_t start = std::min(start_byte, length);
  const std::uint64_t end = std::min(end_byte, length);
  if (end < start)
    return {};
  return text::lossy_utf8(source->substr(start, end - start));
}

// Groups come out in the order in which their texts first occur: texts A, B, A give A with indices
// 0 and 2, then B with index 1. Fragments whose source is not found all have the empty snippet and
// so share one group.
std::vector<SnippetGroup> group_snippets(std::span<const Fingerprint> fragments,
                                         const SourceLookup& sources) {
  std::vector<SnippetGroup> groups;
  std::unordered_map<std::string, std::size_t> by_hash; // positions only; order is the list's
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const Fingerprint& f = fragments[i];
    std::string snippet = fragment_snippet(sources(f.file_id), f.start_byte, f.end_byte);
    std::string hash = blake3_hex(snippet);
    // The index offered is the one a new group would get; if the hash is already known, the offer
    // is dropped and it->second names the existing group. The map copies the key, so the hash can
    // still be moved into the group afterwards.
    auto [it, inserted] = by_hash.try_emplace(hash, groups.size());
    if (inserted)
      groups.push_back({{}, std::move(snippet), std::move(hash)});
    groups[it->second].fragment_indices.push_back(i);
  }
  return groups;
}

// Stores one copy of the vector per fragment, so that fragments with the same text enter the
// neighbour search as separate entries. The indexed count rises by the same number and serves the
// progress report.
void assign_shared_embedding(EmbeddingOutcome& outcome, std::span<const std::uint64_t> indices,
                             const Vector& vector) {
  for (std::uint64_t index : indices)
    outcome.embedded.emplace_back(vector, index);
  outcome.indexed = sat_add<std::uint64_t>(outcome.indexed, indices.size());
}

// Each occurrence in the group counts as failed, but there is one warning per group, which
// identifies the snippet by hash and length.
void log_rejected_subtree(EmbeddingOutcome& outcome, const SnippetGroup& group,
                          std::string_view reason) {
  outcome.failed = sat_add<std::uint64_t>(outcome.failed, group.fragment_indices.size());
  log::warn(kEmbeddingPassTarget,
            "embedding provider rejected subtree \xE2\x80\x94 skipping embedding signal",
            {{"error", reason},
             {"occurrences", group.fragment_indices.size()},
             {"snippet_chars", text::char_count(group.snippet)},
             {"content_hash", group.content_hash}});
}

// Sends the groups as one request and, if that fails, tries each half on its own down to single
// groups, so that one refused snippet does not cost its neighbours their vectors. With 8 groups
// and one refused, the requests of 8, 4, 2 and 1 that hold it fail and the other seven groups are
// embedded, as long as the budget lasts. On return each group has been either assigned or
// rejected.
void embed_with_halving(const embedding::EmbeddingProvider& provider,
                        const embedding::EmbeddingCache& cache, EmbeddingOutcome& outcome,
                        std::span<const SnippetGroup* const> groups, std::size_t dimensions,
                        ProviderFailureBudget& budget) {
  const std::size_t n = groups.size();
  if (n == 0)
    return;
  // The budget is shared by the whole recursion and by all batches of the pass; once it is spent,
  // the remaining groups are rejected without a request. Otherwise a provider that fails each time
  // would be asked 2n - 1 times for a batch of n, 15 times for 8.
  if (budget.left <= std::chrono::steady_clock::duration::zero()) {
    for (const SnippetGroup* group : groups)
      log_rejected_subtree(outcome, *group,
                           "provider failure budget spent; last error: " + budget.last_error);
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const SnippetGroup* group : groups)
    texts.push_back(group->snippet);

  const auto started = std::chrono::steady_clock::now();
  auto vectors = provider.embed_batch(texts);
  if (!vectors) {
    // Only failed requests are charged; a slow success leaves the budget as it was. The check
    // comes before the request, so the last failure may overrun what is left.
    budget.left -= std::chrono::steady_clock::now() - started;
    budget.last_error = vectors.error().display();
    if (n == 1) {
      log_rejected_subtree(outcome, *groups[0], budget.last_error);
      return;
    }
    log::debug(kEmbeddingPassTarget, "embedding batch failed; retrying smaller chunks",
               {{"error", budget.last_error}, {"inputs", n}});
    // With n at least 2 both halves are non-empty and smaller than the batch, which ends the
    // recursion; 5 groups split into 2 and 3. The first half may use up the budget before the
    // second is tried.
    embed_with_halving(provider, cache, outcome, groups.first(n / 2), dimensions, budget);
    embed_with_halving(provider, cache, outcome, groups.subspan(n / 2), dimensions, budget);
    return;
  }
  // Vectors belong to groups by position alone, so with a wrong count none can be matched to its
  // text. The whole batch is rejected, without halving and without a charge to the budget.
  if (vectors->size() != n) {
    const std::string reason =
        "expected " + std::to_string(n) + " embeddings, got " + std::to_string(vectors->size());
    for (const SnippetGroup* group : groups)
      log_rejected_subtree(outcome, *group, reason);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const SnippetGroup& group = *groups[i];
    const Vector& vector = (*vectors)[i];
    // Both checks come before the cache write, so a vector of the wrong size or with a NaN or
    // infinity is not stored for later runs. Only its own group is rejected.
    if (vector.size() != dimensions) {
      log_rejected_subtree(outcome, group,
                           "expected " + std::to_string(dimensions) + " dims, got " +
                               std::to_string(vector.size()));
      continue;
    }
    if (!all_finite(vector)) {
      log_rejected_subtree(outcome, group, "non-finite vector component");
      continue;
    }
    // A failed write only warns; the vector is still used in this pass.
    if (auto error = cache.put(group.snippet, vector))
      log::warn(kEmbeddingPassTarget, "embedding cache write failed",
                {{"error", text::io_error_text(*error)}, {"content_hash", group.content_hash}});
    assign_shared_embedding(outcome, group.fragment_indices, vector);
  }
}

namespace {

using PassClock = std::chrono::steady_clock;

// The cache phase: every group within the provider's input size takes its vector from the cache
// when the cache holds a usable one, and is queued for the provider otherwise.
std::vector<const SnippetGroup*> embedding_cache_phase(const std::vector<SnippetGroup>& groups,
                                                       const embedding::EmbeddingCache& cache,
                                                       std::size_t max_input_chars,
                                                       EmbeddingOutcome& outcome,
                                                       EmbeddingPassCounters& counters,
                                                       PassClock::time_point pass_start) {
  std::vector<const SnippetGroup*> queue;
  for (const SnippetGroup& group : groups) {
    // Checked before the cache, so an over-long snippet is rejected even if a vector for it is
    // stored, and it counts as neither hit nor miss. The limit is compared with characters, not
    // bytes.
    if (text::char_count(group.snippet) > max_input_chars) {
      log_rejected_subtree(outcome, group, "exceeds " + std::to_string(max_input_chars) + " chars");
      continue;
    }
    // Counts the fragments that need no input of their own: a group of 4 adds 3. A group holds at
    // least one index, so the subtraction cannot wrap.
    counters.shared_snippet_inputs =
        sat_add<std::uint64_t>(counters.shared_snippet_inputs, group.fragment_indices.size() - 1);
    // A cached vector with a non-finite component counts as a miss, so the provider is asked for a
    // new one. Hits and misses count groups, not fragments.
    if (auto cached = cache.get(group.snippet); cached && all_finite(*cached)) {
      assign_shared_embedding(outcome, group.fragment_indices, *cached);
      counters.cache_hits = sat_add<std::uint64_t>(counters.cache_hits, 1);
    } else {
      counters.cache_misses = sat_add<std::uint64_t>(counters.cache_misses, 1);
      queue.push_back(&group);
    }
  }
  log::info(kEmbeddingPassTarget, "embedding cache phase complete",
            {{"cache_hits", counters.cache_hits},
             {"cache_misses", counters.cache_misses},
             {"queued_for_provider", queue.size()},
             {"shared_snippet_inputs", counters.shared_snippet_inputs},
             {"elapsed_ms", elapsed_ms(pass_start, PassClock::now())}});
  return queue;
}

// One event of provider batch `index` (from 0), with its elapsed time once the batch is done.
void log_embedding_batch(log::Level level, std::string_view message, std::size_t index,
                         std::size_t total, std::size_t size, std::uint64_t tokens,
                         std::optional<std::uint64_t> elapsed_ms = std::nullopt) {
  // The parameter hides the function elapsed_ms in here, so the caller measures the time. Without
  // a value the field is left out rather than logged as 0.
  if (!elapsed_ms) {
    log::event(level, kEmbeddingPassTarget, message,
               {{"batch_index", index + 1},
                {"total_batches", total},
                {"batch_size", size},
                {"tokens", tokens}});
    return;
  }
  log::event(level, kEmbeddingPassTarget, message,
             {{"batch_index", index + 1},
              {"total_batches", total},
              {"batch_size", size},
              {"tokens", tokens},
              {"elapsed_ms", *elapsed_ms}});
}

// The provider phase: the queued groups in batches of the provider's size, each halved on
// failure, with the caller told of the progress and paused between batches.
void embedding_provider_phase(const embedding::EmbeddingProvider& provider,
                              const embedding::EmbeddingCache& cache,
                              std::span<const SnippetGroup* const> queue, std::size_t dimensions,
                              const RunOptions& options, EmbeddingOutcome& outcome,
                              EmbeddingPassCounters& counters) {
  // A provider that reports a batch size of 0 would cause a division by zero in the next line. The
  // count rounds up: 250 groups in batches of 100 make 3 batches, the last of 50, and an empty
  // queue makes none.
  const std::size_t batch_size = std::max<std::size_t>(1, provider.max_batch_size());
  const std::size_t total_batches = (queue.size() + batch_size - 1) / batch_size;
  ProviderFailureBudget budget{options.provider_failure_budget, {}};
  for (std::size_t b = 0; b < total_batches; ++b) {
    const auto batch =
        queue.subspan(b * batch_size, std::min(batch_size, queue.size() - b * batch_size));
    std::uint64_t tokens = 0;
    for (const SnippetGroup* group : batch)
      tokens = sat_add(tokens, word_count(group->snippet));
    log_embedding_batch(log::Level::Info, "embedding provider batch dispatch starting", b,
                        total_batches, batch.size(), tokens);
    const auto started = PassClock::now();
    embed_with_halving(provider, cache, outcome, batch, dimensions, budget);
    const std::uint64_t took = elapsed_ms(started, PassClock::now());
    // One latency per batch, with its halved retries and cache writes included, so the number of
    // entries is that of batches, not of requests.
    counters.batch_latencies_ms.push_back(took);
    // The words of the whole batch are added, even if some of its groups were rejected.
    counters.token_total = sat_add(counters.token_total, tokens);
    log_embedding_batch(log::Level::Info, "embedding provider batch complete", b, total_batches,
                        batch.size(), tokens, took);
    if (took > 2000)
      log_embedding_batch(log::Level::Warn, "embedding provider batch slow", b, total_batches,
                          batch.size(), tokens, took);
    // Progress is given in fragments, and the first call already includes what the cache phase
    // settled. If nothing was queued, there is no call.
    if (options.progress)
      options.progress(sat_add(outcome.indexed, outcome.failed));
    // There is no pause after the last batch, where it would only delay the result.
    if (options.pause && options.pause->count() > 0 && b + 1 < total_batches)
      std::this_thread::sleep_for(*options.pause); // resumes after signals
  }
}

// The nearest-neighbour pairs of the embedded fragments, as fragment indices; two overlapping
// fragments of one file make no pair.
std::vector<embedding::EmbeddingNeighbourPair>
embedding_neighbour_pairs(const EmbeddingOutcome& outcome, std::span<const Fingerprint> fragments) {
  // The order of the embedded list is kept, so that a position in the index is also a position in
  // that list.
  std::vector<Vector> vectors;
  vectors.reserve(outcome.embedded.size());
  for (const auto& entry : outcome.embedded)
    vectors.push_back(entry.first);
  std::vector<embedding::EmbeddingNeighbourPair> pairs;
  for (const auto& pair : embedding::build_ann_index(vectors.size(), vectors)) {
    if (pair.lower >= outcome.embedded.size() || pair.higher >= outcome.embedded.size())
      continue;
    // The index speaks of positions among the embedded vectors, which follow the order of arrival
    // with cached ones first. Position 0 may thus be fragment 5, and the stored index has to be
    // looked up.
    const std::uint64_t a = outcome.embedded[pair.lower].second;
    const std::uint64_t b = outcome.embedded[pair.higher].second;
    if (a >= fragments.size() || b >= fragments.size() ||
        overlaps_in_one_file(fragments[a], fragments[b]))
      continue;
    pairs.push_back({a, b, pair.similarity});
  }
  return pairs;
}

} // namespace

// Only the health check and the opening of the cache can make the run fail, and only under
// Required. Snippets rejected later are counted and reported, and the pass still succeeds with the
// vectors it has.
CoreResult<EmbeddingPassOutput> run_embedding_pass(std::span<const Fingerprint> fragments,
                                                   const SourceLookup& sources,
                                                   const std::filesystem::path& root,
                                                   const RunOptions& options) {
  // Without a provider the result is an empty success under every policy, Required included.
  if (options.embedding_policy == EmbeddingPolicy::Off || options.provider == nullptr)
    return EmbeddingPassOutput{};
  const embedding::EmbeddingProvider& provider = *options.provider;

  // A value returned here is the fault found, not a sign of health.
  if (auto unhealthy = provider.health_check())
    return abandon(options.embedding_policy, unhealthy->display());
  const embedding::EmbeddingSpec spec = provider.spec();
  const std::uint64_t subtrees = fragments.size();
  log::info(kEmbeddingPassTarget, "embedding pass starting",
            {{"provider", spec.provider_id},
             {"model", spec.model_id},
             {"version", spec.model_version},
             {"dims", spec.dimensions},
             {"subtrees", subtrees}});

  auto cache = embedding::EmbeddingCache::open(root, spec);
  if (!cache)
    return abandon(options.embedding_policy, "open embedding cache: " + cache.error().source);
  // The clock starts after the health check and the opening of the cache, so neither counts
  // towards the pass time or the rates.
  const auto pass_start = PassClock::now();

  // The queue made below holds pointers to these groups, so the vector must stay unchanged until
  // the provider phase is over.
  const std::vector<SnippetGroup> groups = group_snippets(fragments, sources);
  EmbeddingOutcome outcome;
  EmbeddingPassCounters counters;
  const auto queue = embedding_cache_phase(groups, *cache, provider.max_input_chars(), outcome,
                                           counters, pass_start);
  embedding_provider_phase(provider, *cache, queue, spec.dimensions, options, outcome, counters);
  if (outcome.failed > 0)
    log::warn(kEmbeddingPassTarget, "embedding pass completed with rejected subtrees",
              {{"failed", outcome.failed}, {"total", subtrees}});

  EmbeddingPassOutput output;
  output.pairs = embedding_neighbour_pairs(outcome, fragments);
  // Taken after the neighbour search, so the pass time and the rates include it.
  const std::uint64_t total_pass_ms = elapsed_ms(pass_start, PassClock::now());
  log_summary(summarise_embedding_pass(counters, output.pairs.size(), outcome.embedded.size(),
                                       outcome.failed, subtrees, total_pass_ms));

  // The vectors are moved out, so the neighbour search, which copies them from the outcome, has to
  // come first. The list keeps its length, which is still read below.
  for (auto& [vector, index] : outcome.embedded)
    output.vectors.insert_or_assign(index, std::move(vector));
  const std::uint64_t indexed = outcome.embedded.size();
  // Without failures the total is the number of fragments given; otherwise it is the sum of both
  // outcomes, which comes to the same: 10 fragments with 3 rejected give 7 + 3.
  output.provenance = report::EmbeddingProvenance{
      spec.provider_id,
      spec.model_id,
      spec.model_version,
      spec.dimensions,
      outcome.failed == 0 ? subtrees : sat_add(indexed, outcome.failed),
      indexed,
      outcome.failed,
  };
  return output;
}

CoreResult<EmbeddingPassOutput>
run_embedding_pass(std::span<const Fingerprint> fragments,
                   const std::map<std::uint32_t, std::string>& sources,
                   const std::filesystem::path& root, const RunOptions& options) {
  // The views point into the map's strings without copying them, so the map must not change while
  // the pass runs. A file id that is not in the map leads to an empty snippet, not to an error.
  const SourceLookup lookup = [&](std::uint32_t file_id) -> std::optional<std::string_view> {
    const auto found = sources.find(file_id);
    if (found == sources.end())
      return std::nullopt;
    return std::string_view(found->second);
  };
  return run_embedding_pass(fragments, lookup, root, options);
}

} // namespace kovrix::core::pipeline
