// What the report build keeps of its judgements from one build to the next. Only a handle here,
// so that the sessions that own one need not see the report build.
#pragma once

#include <cstddef>
#include <memory>

namespace kovrix::core {
class FileTable;
} // namespace kovrix::core

namespace kovrix::core::report {

/// What report builds worked out for each cluster, kept from one build to the next (a live
/// session's): a cluster found again equal in every field, whose files are all at the versions it
/// was judged at, under the same configuration and root, is not judged again. Each build keeps
/// only its own clusters.
class ReportJudgements {
public:
  ReportJudgements();
  ~ReportJudgements();
  ReportJudgements(ReportJudgements&&) noexcept;
  ReportJudgements& operator=(ReportJudgements&&) noexcept;

  /// Forgets every kept judgement and lets go of the raw trees the last build left in `files`
  /// (the table it was handed) for the next one.
  void clear(const FileTable& files);

  /// Number of clusters kept.
  [[nodiscard]] std::size_t size() const;

  /// Number of copies whose per-copy hide values are kept (by file version and byte range).
  [[nodiscard]] std::size_t copies_kept() const;

  struct Kept;
  [[nodiscard]] Kept& kept() { return *kept_; }

private:
  std::unique_ptr<Kept> kept_;
};

} // namespace kovrix::core::report
