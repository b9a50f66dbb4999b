/*
 * Checks the answers of the provider used when embeddings are off, the exact wording of the three
 * embedding errors, and the policy names in both directions. The tests share no state and need no
 * running server, since the provider under test answers by itself.
 */
#include "core/embedding/provider.h"

#include <gtest/gtest.h>

namespace kovrix::core::embedding {
namespace {

TEST(EmbeddingProviderTest, NoopRefusesNonEmptyBatchesOnly) {
  const NoopProvider noop;
  auto empty = noop.embed_batch({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto one = noop.embed_batch({"x"});
  // ASSERT rather than EXPECT, because the lines below read `error()`, which is only valid when
  // the result holds no value.
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind, EmbeddingError::Kind::ProviderError);
  EXPECT_EQ(one.error().display(),
            "embedding provider off returned an error: embeddings are disabled; pipeline must "
            "short-circuit before calling embed");
  EXPECT_FALSE(noop.embed("x").has_value());
  EXPECT_FALSE(noop.health_check().has_value());
  EXPECT_EQ(noop.spec(), (EmbeddingSpec{"off", "off", "off", 0}));
  EXPECT_EQ(noop.max_batch_size(), 1U);
  EXPECT_EQ(noop.max_input_chars(), 6000U);
}

TEST(EmbeddingProviderTest, ErrorDisplayTexts) {
  EXPECT_EQ(EmbeddingError::unreachable("ollama", "connection failed").display(),
            "embedding provider ollama unreachable: connection failed");
  EXPECT_EQ(EmbeddingError::provider_error("ollama", "http status: 500").display(),
            "embedding provider ollama returned an error: http status: 500");
  EXPECT_EQ(EmbeddingError::malformed("ollama", "json: x").display(),
            "embedding provider ollama returned malformed output: json: x");
}

TEST(EmbeddingProviderTest, PolicyNames) {
  EXPECT_EQ(embedding_policy_name(EmbeddingPolicy::Off), "off");
  EXPECT_EQ(embedding_policy_name(EmbeddingPolicy::Auto), "auto");
  EXPECT_EQ(embedding_policy_name(EmbeddingPolicy::Required), "required");
  // The number is pinned as well as the name, so putting an enumerator ahead of Required fails
  // here even if names still round-trip.
  EXPECT_EQ(static_cast<int>(EmbeddingPolicy::Required), 2);
  for (auto policy : {EmbeddingPolicy::Off, EmbeddingPolicy::Auto, EmbeddingPolicy::Required})
    EXPECT_EQ(parse_embedding_policy(embedding_policy_name(policy)), policy);
  // Matching is case-sensitive: "auto" parses in the loop above, "Auto" does not.
  EXPECT_FALSE(parse_embedding_policy("Auto").has_value());
  EXPECT_FALSE(parse_embedding_policy("").has_value());
}

} // namespace
} // namespace kovrix::core::embedding
