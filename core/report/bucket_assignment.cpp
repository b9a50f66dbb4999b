#include "core/report/bucket_assignment.h"

#include "core/lang/language.h"
#include "core/report/hide/identical.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace kovrix::core::report {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon(); // 2^-52

// Two members of at least 40 nodes in files of a language that keeps the token-only route, not
// all in the first member's file, that agree by tokens although neither the shapes nor the
// embeddings matched.
bool token_only(const RankedCluster& c, const FileTable& files) {
  if (!(c.structural <= kEpsilon && c.embedding_cos <= kEpsilon && c.members.size() >= 2 &&
        c.token_jaccard >= 0.9))
    return false;
  bool other_file = false;
  for (const Fingerprint& m : c.members) {
    if (m.node_count < 40)
      return false;
    const auto language = files.language(m.file_id);
    if (!language || !lang::profile(*language).hide.token_only_route)
      return false;
    other_file = other_file || m.file_id != c.members.front().file_id;
  }
  return other_file;
}

// Every copy holds the first one's identifiers and literals, up to a consistent renaming. The
// copies of a shape-only cluster may have had no token stream to sign (a run of siblings that no
// single node spans is signed from its own range, which no copy elsewhere shares), so a token
// Jaccard of 0 there says nothing about their tokens; this does. Copies that pass it are a
// paste, not the loose overlap of sibling boilerplate spread over many files.
bool tokens_agree(const RankedCluster& c) {
  return c.content_agreement >= 1.0 && !c.content_substance_varies;
}

} // namespace

bool spans_three_files(std::span<const Fingerprint> members) {
  if (members.size() < 3)
    return false;
  std::set<std::uint32_t> files;
  for (const Fingerprint& m : members) {
    files.insert(m.file_id);
    if (files.size() >= 3)
      return true;
  }
  return false;
}

double plain_fused(double structural, double token_jaccard, double embedding_cos) {
  double best = 0.0;
  for (double v : {structural, token_jaccard, embedding_cos})
    if (std::isfinite(v))
      best = std::max(best, v);
  return std::min(best, 1.0);
}

RoutedCluster route_cluster(const RankedCluster& c, const FileTable& files,
                            cluster_filters::SnippetTrees& trees) {
  const double s = c.structural;
  const double t = c.token_jaccard;
  const double e = c.embedding_cos;
  const double c1 = c.content_agreement;
  const double c2 = c.content_rename_consistency;
  const double c3 = c.content_literal_share;

  CloneBucket bucket;
  if (token_only(c, files)) {
    bucket = CloneBucket::NearlyIdentical;
  } else {
    bucket = route_by_signals(s, t, e);
    if (s >= 0.99) {
      const auto spans = cluster_filters::occurrence_spans(c.members);
      if (cluster_filters::occurrences_equivalent(spans, files, trees))
        bucket = CloneBucket::Identical;
      else if (bucket == CloneBucket::Identical)
        bucket = CloneBucket::NearlyIdentical;
    }
  }

  if (bucket == CloneBucket::NearlyIdentical || bucket == CloneBucket::StructuralOnly) {
    const double m = std::fmax(c1, c2); // a NaN operand is ignored
    const bool shape_only = s >= 0.99 && t < 0.05 && e < 0.05;
    const bool weak_content = (s >= 0.99 || t >= 0.95) && e < 0.05 && m < 0.7;
    if (shape_only || weak_content) {
      const bool three = spans_three_files(c.members);
      if (m >= 0.85 && !three)
        bucket = CloneBucket::NearlyIdentical;
      else if (three && c3 < 0.8)
        bucket = tokens_agree(c) ? CloneBucket::NearlyIdentical : CloneBucket::LooselySimilar;
      else
        bucket = CloneBucket::StructuralOnly;
    }
  }

  const double f = plain_fused(s, t, e);
  if (bucket == CloneBucket::Identical) {
    if (t >= 0.99)
      return {bucket, t, f};
    return {bucket, 1.0, 1.0};
  }
  double fused = f;
  if (s >= 0.99 || t >= 0.95) {
    const double content = std::fmax(c1, 0.9 * c2);
    fused = std::fmax(e, std::fmax(s, t) * content);
    if (!std::isnan(fused))
      fused = std::clamp(fused, 0.0, 1.0);
  }
  const double token = bucket == CloneBucket::NearlyIdentical && s >= 0.99 ? 1.0 : t;
  return {bucket, token, fused};
}

} // namespace kovrix::core::report
