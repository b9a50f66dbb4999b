/*
 * Drives run_embedding_pass over small in-memory sources and checks its result, its log events and
 * the batches it sends. FragmentRun supplies fragments and source text, ScriptedProvider answers
 * by the rules set in its fields and records batch sizes, and options_for joins a provider to a
 * policy. The pass cuts a snippet per fragment, looks it up in a cache below the root directory,
 * sends the misses in batches and pairs fragments with close vectors. The cache outlives a run, so
 * a second run on one root sees the entries of the first. The closing tests cover the snippet and
 * statistics helpers and a fake Ollama server.
 */
#include "core/pipeline/embedding_pass.h"

#include "core/base/log.h"
#include "core/embedding/ollama.h"
#include "core/pipeline/embedding_observability.h"
#include "tests/support/fake_ollama_server.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace kovrix::core::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

constexpr std::string_view kPassTarget = "kovrix_core::pipeline::embedding_pass";

std::vector<log::Event> events_named(const log::ScopedCapture& capture, std::string_view message) {
  std::vector<log::Event> out;
  for (auto& e : capture.events())
    if (e.message == message)
      out.push_back(e);
  return out;
}

std::uint64_t count_of(const log::Event& event, std::string_view name) {
  const log::Field* field = event.field(name);
  // A missing field gives the largest 64-bit value, not 0, so a test that expects a count of 0
  // still fails when the field is absent. A field of another type makes std::get throw.
  return field ? std::get<std::uint64_t>(field->value.storage()) : ~std::uint64_t{0};
}
using embedding::EmbeddingError;
using embedding::EmbeddingPolicy;
using embedding::EmbeddingSpec;
using embedding::Vector;

// A provider whose answers are scripted per call; it records the size of every batch call.
class ScriptedProvider final : public embedding::EmbeddingProvider {
public:
  std::size_t dims = 4;
  std::size_t batch = 32;
  std::size_t max_chars = 6000;
  std::optional<EmbeddingError> unhealthy;
  /// Any batch holding a text with this marker fails.
  std::string bad_marker = "BAD";
  /// Answer this many vectors fewer than asked.
  std::size_t short_by = 0;
  std::chrono::milliseconds failure_delay{0};
  // Mutable because embed_batch is const. Failed calls are recorded too, and a test that runs the
  // pass twice clears the list in between.
  mutable std::vector<std::size_t> calls;

  // The vector depends on the text alone, so equal texts get equal vectors. An ordinary text gets
  // 1 at one hashed index and -0.5 at another; if both indexes coincide the entry is 0.5, so the
  // vector is never all zero. dims must not be 0, because it is the divisor.
  static Vector vector_for(std::string_view text, std::size_t dims) {
    if (text.find("SAME") != std::string_view::npos)
      return Vector(dims, 1.0F);
    if (text.find("NAN") != std::string_view::npos)
      return Vector(dims, std::numeric_limits<float>::quiet_NaN());
    Vector v(dims, 0.0F);
    v[std::hash<std::string_view>{}(text) % dims] = 1.0F;
    v[(std::hash<std::string_view>{}(text) / 7) % dims] -= 0.5F;
    return v;
  }

  EmbeddingSpec spec() const override { return {"mock", "model", "v1", dims}; }
  std::optional<EmbeddingError> health_check() const override { return unhealthy; }
  // Fails on purpose: the vectors these tests expect can only have come through embed_batch.
  std::expected<Vector, EmbeddingError> embed(std::string_view) const override {
    return std::unexpected(EmbeddingError::provider_error("mock", "unused"));
  }
  std::size_t max_batch_size() const override { return batch; }
  std::size_t max_input_chars() const override { return max_chars; }
  std::expected<std::vector<Vector>, EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const override {
    // Recorded before the marker check, so the list shows each attempt, including those that go on
    // to fail.
    calls.push_back(texts.size());
    for (const auto& t : texts)
      if (t.find(bad_marker) != std::string::npos) {
        std::this_thread::sleep_for(failure_delay);
        return std::unexpected(EmbeddingError::provider_error("mock", "bad input"));
      }
    std::vector<Vector> out;
    // Adding short_by to i, rather than subtracting it from the size, keeps the unsigned
    // arithmetic from wrapping when short_by exceeds the batch. With 32 texts and short_by 1, 31
    // vectors come back.
    for (std::size_t i = 0; i + short_by < texts.size(); ++i)
      out.push_back(vector_for(texts[i], dims));
    return out;
  }
  std::string debug_repr() const override { return "ScriptedProvider"; }
};

// Fragments over one source file each, in order.
struct FragmentRun {
  std::vector<Fingerprint> fragments;
  std::map<std::uint32_t, std::string> sources;

  void add_file(std::uint32_t file_id, std::string source) { sources[file_id] = std::move(source); }
  // start and end are byte offsets into the file's source, with end exclusive. Nothing checks them
  // here, so they must be counted by hand against the text.
  void add(std::uint32_t file_id, std::uint64_t start, std::uint64_t end) {
    fragments.push_back(make_fingerprint({}, start, end, 0, file_id));
  }
  // One file per snippet text, the fragment covering it whole.
  void add_snippet(const std::string& text) {
    // Counted before the new file is added, so the first snippet in an empty run gets id 100 and
    // the next 101. Files added by hand use small ids and stay clear of this range.
    const auto id = static_cast<std::uint32_t>(sources.size() + 100);
    add_file(id, text);
    add(id, 0, text.size());
  }
};

RunOptions options_for(const ScriptedProvider& provider,
                       EmbeddingPolicy policy = EmbeddingPolicy::Auto) {
  RunOptions options;
  // Only the address is kept, so the provider must outlive the options and the run that uses them.
  options.provider = &provider;
  options.embedding_policy = policy;
  return options;
}

TEST(EmbeddingPassTest, OffOrNoProviderDoesNothing) {
  FixtureTree root;
  ScriptedProvider provider;
  // An unhealthy provider makes a stray health check visible: under Off the pass must neither fail
  // nor log a warning about it.
  provider.unhealthy = EmbeddingError::unreachable("mock", "down");
  FragmentRun run;
  run.add_snippet("fn a() {}");
  log::ScopedCapture capture;
  auto off = run_embedding_pass(run.fragments, run.sources, root.root(),
                                options_for(provider, EmbeddingPolicy::Off));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->provenance.has_value());
  RunOptions no_provider;
  // Required has no effect without a provider: the run succeeds with no pairs instead of returning
  // an error.
  no_provider.embedding_policy = EmbeddingPolicy::Required;
  auto none = run_embedding_pass(run.fragments, run.sources, root.root(), no_provider);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->pairs.empty());
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_FALSE(fs::exists(root.root() / ".kovrix"));
  // The capture was opened before both runs, so this covers the one with Off and the one without a
  // provider.
  EXPECT_TRUE(capture.events().empty());
}

TEST(EmbeddingPassTest, UnusableProviderOrCacheDependsOnThePolicy) {
  FixtureTree root;
  FragmentRun run;
  run.add_snippet("fn a() {}");
  ScriptedProvider down;
  down.unhealthy = EmbeddingError::unreachable("mock", "down");
  log::ScopedCapture capture;
  // options_for defaults to Auto, under which an unusable provider costs one warning and leaves
  // the provenance empty while the run still succeeds.
  auto degraded = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(down));
  ASSERT_TRUE(degraded.has_value());
  EXPECT_FALSE(degraded->provenance.has_value());
  const auto warnings = events_named(
      capture, "embedding pass unavailable \xE2\x80\x94 continuing without Type-4 recall");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, kPassTarget);
  EXPECT_EQ(std::get<std::string>(warnings[0].field("error")->value.storage()),
            "embedding pass failed: embedding provider mock unreachable: down");
  // The same fault under Required becomes the returned error, with the text that Auto put in the
  // warning's error field.
  auto failed = run_embedding_pass(run.fragments, run.sources, root.root(),
                                   options_for(down, EmbeddingPolicy::Required));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "embedding pass failed: embedding provider mock unreachable: down");

  // .kovrix is a file, so the cache directory cannot be created.
  std::ofstream(root.root() / ".kovrix") << "x";
  ScriptedProvider healthy;
  auto no_cache = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(healthy));
  ASSERT_TRUE(no_cache.has_value());
  EXPECT_FALSE(no_cache->provenance.has_value());
  auto required = run_embedding_pass(run.fragments, run.sources, root.root(),
                                     options_for(healthy, EmbeddingPolicy::Required));
  // rfind with position 0 tests for a prefix. Only the prefix is compared; the whole message is
  // printed if the check fails.
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().message().rfind("embedding pass failed: open embedding cache: ", 0),
            0U)
      << required.error().message();
  // The provider is healthy, yet nothing was sent: the cache has to open before the first batch
  // goes out.
  EXPECT_TRUE(healthy.calls.empty());
}

TEST(EmbeddingPassTest, IdenticalSnippetsAreEmbeddedOnceAndCachedForTheNextRun) {
  FixtureTree root;
  FragmentRun run;
  run.add_file(0, "xx fn same() {} yy fn same() {}");
  // Bytes 3 to 15 and 19 to 31 both cut out "fn same() {}", which is 12 bytes long. The snippet
  // added below repeats it in another file, so three of the four fragments share one text.
  run.add(0, 3, 15);
  run.add(0, 19, 31);
  run.add_snippet("fn same() {}");
  run.add_snippet("fn other() { 1 }");
  ScriptedProvider provider;
  log::ScopedCapture first_capture;
  auto first = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(first.has_value());
  const auto cache_phase = events_named(first_capture, "embedding cache phase complete");
  ASSERT_EQ(cache_phase.size(), 1U);
  // Four fragments hold two distinct texts, so 4 - 2 = 2 inputs are shared and the other 2 are
  // queued, which makes one batch of two.
  EXPECT_EQ(count_of(cache_phase[0], "shared_snippet_inputs"), 2U);
  EXPECT_EQ(count_of(cache_phase[0], "queued_for_provider"), 2U);
  EXPECT_EQ(provider.calls, std::vector<std::size_t>{2});
  EXPECT_EQ(first->vectors.size(), 4U);
  // Vectors are keyed by the fragment's index in the run. Fragments 0 and 2 lie in different files
  // but have the same text.
  EXPECT_EQ(first->vectors.at(0), first->vectors.at(2));
  ASSERT_TRUE(first->provenance.has_value());
  // After the dimension 4 come the fragments seen, indexed and failed. They count fragments, not
  // distinct texts: 4 were indexed although only 2 were sent.
  EXPECT_EQ(*first->provenance, (report::EmbeddingProvenance{"mock", "model", "v1", 4, 4, 4, 0}));

  provider.calls.clear();
  log::ScopedCapture second_capture;
  auto second = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(provider.calls.empty());
  const auto complete = events_named(second_capture, "embedding pass complete");
  ASSERT_EQ(complete.size(), 1U);
  EXPECT_EQ(count_of(complete[0], "cache_hit_pct"), 100U);
  EXPECT_EQ(count_of(complete[0], "provider_batches"), 0U);
  // Still 4, because vectors from the cache count as embedded for each fragment that uses them.
  // The cache_hits field below counts distinct texts and so is 2.
  EXPECT_EQ(count_of(complete[0], "embedded"), 4U);
  EXPECT_EQ(count_of(complete[0], "provider_p99_ms"), 0U);
  EXPECT_EQ(
      count_of(events_named(second_capture, "embedding cache phase complete")[0], "cache_hits"), 2U)
      << "one hit per distinct snippet";
  EXPECT_EQ(second->vectors, first->vectors);
  EXPECT_EQ(second->provenance, first->provenance);
}

TEST(EmbeddingPassTest, SnippetsOverTheCharacterLimitAreRejectedUnsent) {
  FixtureTree root;
  FragmentRun run;
  run.add_snippet("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"); // 5 characters, 10 bytes
  run.add_snippet("abcdef");
  run.add_file(7, "abcdef");
  run.add(7, 0, 6);
  ScriptedProvider provider;
  // The limit counts characters, not bytes: the first snippet has 5 characters in 10 bytes and is
  // sent, while "abcdef" has 6 and is refused.
  provider.max_chars = 5;
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(provider.calls, std::vector<std::size_t>{1});
  // Of three fragments one is indexed and two fail. The refused text occurs in two fragments, and
  // each counts.
  EXPECT_EQ(*out->provenance, (report::EmbeddingProvenance{"mock", "model", "v1", 4, 3, 1, 2}));
}

TEST(EmbeddingPassTest, BatchesFollowTheProviderBatchSize) {
  struct Case {
    const char* name;
    std::size_t groups;
    std::size_t batch;
    std::vector<std::size_t> calls;
  };
  const Case cases[] = {
      {"70 by 32", 70, 32, {32, 32, 6}},
      {"batch size 0 means one", 3, 0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree root;
    FragmentRun run;
    // The number in the name keeps the texts distinct. Equal texts would be embedded once and the
    // batches would come out smaller.
    for (std::size_t i = 0; i < c.groups; ++i)
      run.add_snippet("fn f" + std::to_string(i) + "() {}");
    ScriptedProvider provider;
    provider.batch = c.batch;
    std::vector<std::uint64_t> progress;
    RunOptions options = options_for(provider);
    // The callback receives a running total, not the size of the latest batch. It appends to a
    // local by reference, so that local must live until the run ends.
    options.progress = [&](std::uint64_t settled) { progress.push_back(settled); };
    auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(provider.calls, c.calls);
    std::vector<std::uint64_t> expected;
    // Builds the running totals from the expected batch sizes: 32, 32 and 6 give 32, 64 and 70.
    std::uint64_t settled = 0;
    for (std::size_t n : c.calls)
      expected.push_back(settled += n);
    EXPECT_EQ(progress, expected);
  }
}

TEST(EmbeddingPassTest, AFailingBatchIsHalvedDownToTheBadSnippet) {
  FixtureTree root;
  FragmentRun run;
  // The bad snippet is the first of 32, so it sits in the left half at every split and forces the
  // deepest descent.
  run.add_snippet("fn BAD() {}");
  for (int i = 1; i < 32; ++i)
    run.add_snippet("fn g" + std::to_string(i) + "() {}");
  ScriptedProvider provider;
  log::ScopedCapture capture;
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(out.has_value());
  // The left half is retried before the right. The failures run 32, 16, 8, 4, 2 and 1; then the
  // untouched right halves succeed on the way back up as 1, 2, 4, 8 and 16.
  EXPECT_EQ(provider.calls, (std::vector<std::size_t>{32, 16, 8, 4, 2, 1, 1, 2, 4, 8, 16}));
  // One message for each failed batch that could still be split: 32, 16, 8, 4 and 2. The failing
  // batch of one is logged as a rejection instead.
  EXPECT_EQ(events_named(capture, "embedding batch failed; retrying smaller chunks").size(), 5U);
  const auto rejected = events_named(
      capture, "embedding provider rejected subtree \xE2\x80\x94 skipping embedding signal");
  ASSERT_EQ(rejected.size(), 1U);
  EXPECT_EQ(std::get<std::string>(rejected[0].field("error")->value.storage()),
            "embedding provider mock returned an error: bad input");
  EXPECT_EQ(events_named(capture, "embedding pass completed with rejected subtrees").size(), 1U);
  EXPECT_EQ(*out->provenance, (report::EmbeddingProvenance{"mock", "model", "v1", 4, 32, 31, 1}));
  EXPECT_FALSE(out->vectors.contains(0));
}

TEST(EmbeddingPassTest, WrongCountsAndBadVectorsRejectTheirSnippets) {
  FixtureTree root;
  FragmentRun run;
  for (int i = 0; i < 32; ++i)
    run.add_snippet("fn h" + std::to_string(i) + "() {}");
  ScriptedProvider provider;
  // 31 vectors come back for 32 texts. The whole batch is rejected, the vectors that did arrive
  // included, and unlike a provider error it is not split and retried.
  provider.short_by = 1;
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(provider.calls, std::vector<std::size_t>{32}) << "no retry";
  EXPECT_EQ(*out->provenance, (report::EmbeddingProvenance{"mock", "model", "v1", 4, 32, 0, 32}));

  FragmentRun nan_run;
  // A vector with NaN rejects its own snippet only; the other snippet of the same batch is still
  // indexed.
  nan_run.add_snippet("fn NAN() {}");
  nan_run.add_snippet("fn fine() {}");
  ScriptedProvider nan_provider;
  auto nan_out = run_embedding_pass(nan_run.fragments, nan_run.sources, root.root(),
                                    options_for(nan_provider));
  ASSERT_TRUE(nan_out.has_value());
  EXPECT_EQ(nan_out->provenance->failed_subtrees, 1U);
  EXPECT_EQ(nan_out->provenance->indexed_subtrees, 1U);
}

TEST(EmbeddingPassTest, ACachedNonFiniteVectorIsEmbeddedAgain) {
  FixtureTree root;
  FragmentRun run;
  run.add_snippet("fn cached() {}");
  ScriptedProvider provider;
  // Opened with the same root and spec that the pass will use, so that the pass finds the entry
  // planted here.
  auto cache = embedding::EmbeddingCache::open(root.root(), provider.spec());
  ASSERT_TRUE(cache.has_value());
  // put reports an error through its return value, so an empty result means the entry was stored,
  // NaN included.
  ASSERT_FALSE(cache->put("fn cached() {}", {1.0F, NAN, 0.0F, 0.0F}).has_value());
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(out.has_value());
  // One call although the text was in the cache: a stored vector that is not finite is treated as
  // a miss.
  EXPECT_EQ(provider.calls, std::vector<std::size_t>{1});
  EXPECT_TRUE(std::isfinite((*cache->get("fn cached() {}"))[1])) << "the entry is rewritten";
}

TEST(EmbeddingPassTest, NeighboursSkipOverlappingFragmentsOfOneFile) {
  FixtureTree root;
  FragmentRun run;
  // "SAME" snippets all get one vector.
  run.add_file(0, "outer SAME { inner SAME } SAME tail");
  run.add(0, 0, 25);  // outer, contains the next one
  run.add(0, 6, 24);  // inner
  run.add(0, 26, 35); // touches nothing it overlaps
  run.add_file(1, "other SAME file");
  run.add(1, 0, 15);
  ScriptedProvider provider;
  // The fragment texts differ but all contain SAME, so any two of them are equally close and only
  // the overlap rule can drop a pair.
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options_for(provider));
  ASSERT_TRUE(out.has_value());
  std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& p : out->pairs) {
    // Puts the smaller index first, so the comparison depends neither on the order of the pairs
    // nor on the order within one.
    pairs.insert({std::min(p.lower, p.higher), std::max(p.lower, p.higher)});
    EXPECT_NEAR(p.similarity, 1.0, 1e-6);
  }
  // Four fragments make six possible pairs. Only {0, 1} is missing, because bytes 6 to 24 lie
  // inside bytes 0 to 25 of the same file; fragment 2 starts at 26 and pairs with both.
  const std::set<std::pair<std::uint64_t, std::uint64_t>> expected{
      {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(pairs, expected);
}

TEST(EmbeddingPassTest, AHangingProviderStopsAtTheFailureBudget) {
  FixtureTree root;
  FragmentRun run;
  for (int i = 0; i < 32; ++i)
    run.add_snippet("fn BAD" + std::to_string(i) + "() {}");
  ScriptedProvider provider;
  provider.failure_delay = std::chrono::milliseconds(20);
  RunOptions options = options_for(provider);
  // Each failing call sleeps at least 20 ms, so three of them take 60 ms and exceed the 50 ms
  // budget. The bound of 4 calls below leaves room for one more.
  options.provider_failure_budget = std::chrono::milliseconds(50);
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options);
  ASSERT_TRUE(out.has_value());
  EXPECT_LE(provider.calls.size(), 4U) << "without the budget the halving makes 63 calls";
  // Snippets left over when the budget runs out count as failed too, so all 32 are accounted for
  // and the run still succeeds under Auto.
  EXPECT_EQ(*out->provenance, (report::EmbeddingProvenance{"mock", "model", "v1", 4, 32, 0, 32}));
}

TEST(EmbeddingPassTest, SnippetsClampToTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string_view> source;
    std::uint64_t start;
    std::uint64_t end;
    std::string expected;
  };
  // Offsets are bytes with an exclusive end: 1 to 3 gives "bc", and 4 to 100 is cut to "ef". In
  // the last case the byte FF becomes the three-byte replacement character, so 3 bytes in give 5
  // out. The literals there are split because "b" is a hex digit and would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      {"inside", "abcdef", 1, 3, "bc"},
      {"end past the file", "abcdef", 4, 100, "ef"},
      {"start past the file", "abcdef", 10, 20, ""},
      {"inverted", "abcdef", 4, 2, ""},
      {"no source", std::nullopt, 0, 3, ""},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b",
       0, 3,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fragment_snippet(c.source, c.start, c.end), c.expected);
  }
}

TEST(EmbeddingPassTest, PercentileAndSummary) {
  EXPECT_EQ(percentile({}, 50), 0U);
  EXPECT_EQ(percentile({7}, 99), 7U);
  std::vector<std::uint64_t> hundred;
  // Filled from 100 down to 1, so the results below also show that percentile does not need sorted
  // input. Stopping at 1 keeps the unsigned counter from passing below 0.
  for (std::uint64_t i = 100; i >= 1; --i)
    hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 50), 50U);
  EXPECT_EQ(percentile(hundred, 99), 99U);
  // A percentage far above 100 gives the largest value; it must neither overflow nor index past
  // the end.
  EXPECT_EQ(percentile({1, 2}, std::numeric_limits<std::uint64_t>::max()), 2U);

  EmbeddingPassCounters counters;
  counters.cache_hits = 1;
  counters.cache_misses = 2;
  counters.token_total = 30;
  counters.batch_latencies_ms = {10, 30, 20};
  // The last argument is the elapsed time in milliseconds, here 0. One hit in three lookups is 33
  // percent, rounded down, and the median of the unsorted latencies 10, 30 and 20 is 20.
  const auto s = summarise_embedding_pass(counters, 5, 6, 1, 7, 0);
  EXPECT_EQ(s.cache_hit_pct, 33U);
  EXPECT_EQ(s.provider_batches, 3U);
  EXPECT_EQ(s.provider_p50_ms, 20U);
  EXPECT_EQ(s.subtrees_per_sec, 0U) << "no rate for a pass under one millisecond";
  // 30 tokens in 500 ms make 60 per second.
  EXPECT_EQ(summarise_embedding_pass(counters, 0, 0, 0, 7, 500).tokens_per_sec, 60U);
  // With no lookups at all the hit rate is 0 rather than a division by zero.
  EXPECT_EQ(summarise_embedding_pass({}, 0, 0, 0, 0, 0).cache_hit_pct, 0U);
}

TEST(EmbeddingPassTest, AgainstTheFakeOllamaServer) {
  FixtureTree root;
  testing::FakeOllamaServer server;
  auto provider = embedding::OllamaProvider::connect(server.endpoint(), "nomic-embed-text");
  ASSERT_TRUE(provider.has_value());
  FragmentRun run;
  // The marker goes into two snippets with different code, and those two are the pair expected
  // below; the third snippet lacks it.
  const std::string marker(testing::FakeOllamaServer::kSameMarker);
  run.add_snippet("fn loop_sum(xs) { let s = 0; for x in xs { s += x } s } // " + marker);
  run.add_snippet("fn fold_sum(xs) { xs.fold(0, add) } // " + marker);
  run.add_snippet("fn unrelated() { print(\"hello\") }");
  RunOptions options;
  options.provider = &*provider;
  // Under Auto a connection fault would only be logged and leave no pairs. Required turns it into
  // an error that the assertion below can print.
  options.embedding_policy = EmbeddingPolicy::Required;
  auto out = run_embedding_pass(run.fragments, run.sources, root.root(), options);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->pairs.size(), 1U);
  EXPECT_EQ(out->pairs[0].lower, 0U);
  EXPECT_EQ(out->pairs[0].higher, 1U);
  EXPECT_EQ(out->provenance->model_version, "0a1b2c3d4e5f");
  // Taken after the first run, so the second run can be checked for adding no embed request,
  // however many the first one needed.
  const std::size_t embeds = server.count("/api/embed");

  auto again = run_embedding_pass(run.fragments, run.sources, root.root(), options);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server.count("/api/embed"), embeds) << "an unchanged tree is served from the cache";
  EXPECT_EQ(again->pairs, out->pairs);
}

} // namespace
} // namespace kovrix::core::pipeline
