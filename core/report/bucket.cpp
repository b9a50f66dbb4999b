/*
 * Holds the wording of the clone buckets in one table and decides which bucket a cluster belongs
 * to when only its signals or its stored key are known. The text getters, the key lookup and the
 * action hints all read the same table, so a changed text reaches every one of them. A cluster
 * asks for its stored key first and falls back to the signal thresholds.
 */
#include "core/report/bucket.h"

#include <cmath>

namespace kovrix::core::report {

namespace {

struct BucketTexts {
  std::string_view key;
  std::string_view css_class;
  std::string_view label;
  std::string_view tagged_label;
  std::string_view advice;
  std::string_view taxonomy;
  bool ai_match;
};

// One table for every renderer; indexed by the bucket's number.
constexpr BucketTexts kTexts[] = {
    {"identical", "identical", "Identical code", "Identical code [Type-1/2]",
     "Safe to extract \u2014 every copy is the same.", "Type-1 or Type-2 exact clone", false},
    {"nearly_identical", "nearly-identical", "Nearly identical code",
     "Nearly identical code [Type-3]", "Review the locations \u2014 small differences may matter.",
     "Type-3 near-miss", false},
    {"structural_only", "structural-only", "Same shape, different content",
     "Same shape, different content [structural-only]",
     "Only the code shape matches \u2014 usually sibling boilerplate. Verify before extracting.",
     "structural-only match (unverified Type-2/3 candidate)", false},
    {"loosely_similar", "loosely-similar", "Loosely similar code",
     "Loosely similar code [weak LSH]", "Loose textual overlap. Treat as a hint.",
     "weak LSH-only signal (sub-Type-3)", false},
    {"same_behavior", "same-behavior", "Same behavior, different code",
     "Same behavior, different code [Type-4, AI match]",
     "The AI noticed these do the same thing written two ways \u2014 read both before merging.",
     "Type-4 semantic clone (AI match)", true},
};

// The enum value is used directly as an index with no range check, so the table rows must stay in
// the order of CloneBucket and the value must be one of its enumerators.
const BucketTexts& texts(CloneBucket bucket) {
  return kTexts[static_cast<std::size_t>(bucket)];
}

} // namespace

std::string_view bucket_key(CloneBucket bucket) {
  return texts(bucket).key;
}
std::string_view bucket_css_class(CloneBucket bucket) {
  return texts(bucket).css_class;
}
std::string_view bucket_label(CloneBucket bucket) {
  return texts(bucket).label;
}
std::string_view bucket_tagged_label(CloneBucket bucket) {
  return texts(bucket).tagged_label;
}
std::string_view bucket_advice(CloneBucket bucket) {
  return texts(bucket).advice;
}
std::string_view bucket_taxonomy(CloneBucket bucket) {
  return texts(bucket).taxonomy;
}
bool bucket_is_ai_match(CloneBucket bucket) {
  return texts(bucket).ai_match;
}

std::string bucket_interpretation(CloneBucket bucket) {
  const BucketTexts& t = texts(bucket);
  std::string out;
  // The label has no full stop, so one is added here; the advice already ends with its own.
  out.append(t.label).append(". ").append(t.advice).append(" (").append(t.taxonomy).append(")");
  return out;
}

std::optional<CloneBucket> bucket_from_key(std::string_view key) {
  for (CloneBucket bucket : kAllBuckets)
    if (texts(bucket).key == key)
      return bucket;
  return std::nullopt;
}

CloneBucket route_by_signals(double structural, double token_jaccard, double embedding_cos) {
  const double s = structural;
  const double t = token_jaccard;
  const double e = embedding_cos;
  if (s >= 0.99) {
    // Same shape is settled by the tokens: with structural 1.0, a token value of 1.0 gives
    // Identical and 0.5 gives NearlyIdentical. StructuralOnly needs both other signals below 0.05,
    // so token 0.02 with embedding 0.6 is still NearlyIdentical.
    if (t >= 0.99)
      return CloneBucket::Identical;
    if (t < 0.05 && e < 0.05)
      return CloneBucket::StructuralOnly;
    return CloneBucket::NearlyIdentical;
  }
  // Without this guard a NaN structural value would skip the two "s <" rules and could
  // reach the token rule.
  if (std::isnan(s))
    return CloneBucket::LooselySimilar;
  // This has to come before the low-structure rule: structural 0.1 with embedding 0.85 is
  // SameBehavior, but would end as LooselySimilar if the two were swapped.
  if (s < 0.5 && e >= 0.8)
    return CloneBucket::SameBehavior;
  if (s < 0.2)
    return CloneBucket::LooselySimilar;
  // Reached only with structural from 0.2 up to, but not including, 0.99; for example 0.6 with
  // token 0.96 is NearlyIdentical, with 0.9 it is loose.
  if (t >= 0.95)
    return CloneBucket::NearlyIdentical;
  return CloneBucket::LooselySimilar;
}

std::vector<ActionHint> default_action_hints() {
  std::vector<ActionHint> hints;
  hints.reserve(6);
  for (CloneBucket bucket : kAllBuckets)
    hints.push_back(
        {"bucket=" + std::string(bucket_css_class(bucket)), bucket_interpretation(bucket)});
  hints.push_back({"category=data", std::string(kDataClusterAdvice)});
  return hints;
}

CloneBucket ReportCluster::clone_bucket() const {
  // The stored key wins because route_cluster can choose a bucket the signals alone would not:
  // with 0, 0.92 and 0 its token-only rule can give NearlyIdentical, while route_by_signals gives
  // LooselySimilar. An empty or unknown key falls through to the signals.
  if (auto keyed = bucket_from_key(bucket))
    return *keyed;
  return route_by_signals(signals.structural, signals.token_jaccard, signals.embedding_cos);
}

} // namespace kovrix::core::report
