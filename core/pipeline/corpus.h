// The corpus step: one source file in, its normalised tree and fingerprints out, through the
// fingerprint cache when the content was seen before. It decides nothing about which files to
// analyse or what to do with a failed file; the session does.
#pragma once

#include "core/base/error.h"
#include "core/detection/file_signatures.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/fpcache.h"
#include "core/lang/language.h"
#include "core/lang/source_file.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::pipeline {

/// Cache hits and misses of one corpus build or one update pass; both saturate.
struct CacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  friend bool operator==(const CacheCounters&, const CacheCounters&) = default;
};

/// The caches that opened successfully, by language name, for one corpus build.
using FingerprintCacheMap = std::map<std::string, FingerprintCache, std::less<>>;

/// What the detection engine keeps of one file; every node and fingerprint carries its file id.
struct CorpusFile {
  lang::AstTree root;
  std::vector<Fingerprint> fingerprints;
  /// The signatures of `fingerprints`; `fingerprint_source` makes them, so that they are made in
  /// the same task as the parse and kept for as long as the content is.
  FileSignatures signatures;
};

/// Tree and fingerprints of one file. With a cache, a hit skips the parse (the fingerprints are
/// recomputed from the cached tree) and a miss parses and stores the result; a failed store
/// only warns. Parse errors (GrammarLoad, ParseFailed, AstTooDeep) are returned and nothing is
/// stored. Without a cache the counters are left alone. Uses only `name()` and `parse()` of the
/// language.
[[nodiscard]] CoreResult<CorpusFile>
fingerprint_file_cached(const FingerprintCache* cache, const lang::LanguageProfile& language,
                        std::string_view source, std::uint32_t file_id, std::uint64_t min_nodes,
                        CacheCounters& counters);

/// The language's cache under the workspace `root` from the map, opening (and creating) it on
/// first use. When the directory cannot be made or is refused (a symbolic link on the way),
/// warns and answers null; the failure is not remembered, so the
/// next file of the language tries again. The pointer stays valid while the map lives.
[[nodiscard]] const FingerprintCache*
fingerprint_cache_for_language(FingerprintCacheMap& caches, const std::filesystem::path& root,
                               std::string_view language, std::uint32_t min_nodes);

/// Adds `more` to `counters`, saturating.
void add_counters(CacheCounters& counters, const CacheCounters& more);

/// What the corpus step made of one source file: its tree and fingerprints, or why it is left
/// out of the corpus.
struct FileOutcome {
  enum class Kind : std::uint8_t {
    Analysed,
    /// Its tree nests deeper than `depth_limit`.
    TooDeep,
    /// Left out unparsed, for the reason in `skipped`.
    Skipped,
  };
  Kind kind = Kind::Analysed;
  /// The file's bytes as read; empty for a Skipped file.
  std::string bytes;
  /// Analysed only.
  std::optional<CorpusFile> corpus;
  /// Skipped only: the reason, as `lang::read_source_file` gives it.
  std::string skipped;
  /// TooDeep only.
  std::uint64_t depth_limit = 0;
  /// The fingerprint cache hit or miss of this file.
  CacheCounters counters;
  /// Analysed only: what the file's own task left for `finish_outcome` to make.
  enum class Left : std::uint8_t {
    Nothing,
    /// `corpus->signatures`.
    Signatures,
    /// `corpus->fingerprints`, then `corpus->signatures`.
    Fingerprints,
  };
  Left left = Left::Nothing;
};

/// Without a limit, `fingerprint_source` finishes every analysed file in its own task.
inline constexpr std::size_t kFinishEveryFile = std::numeric_limits<std::size_t>::max();

/// The corpus step over a file already read: a source refused for its size or shape is Skipped
/// unparsed; otherwise `fingerprint_file_cached`, where AstTooDeep makes the file TooDeep, and
/// an analysed file's fragments are signed (`sign_file_fragments`). Fails with any other parse
/// error. A tree of more than `finish_limit` nodes is only parsed (without a cache) or
/// fingerprinted (with one), and `left` says what `finish_outcome` is to make of it: a caller
/// in a parallel loop over files does that after the loop, where it runs on all threads.
[[nodiscard]] CoreResult<FileOutcome>
fingerprint_source(lang::SourceFile source, const FingerprintCache* cache,
                   const lang::LanguageProfile& language, std::uint32_t file_id,
                   std::uint64_t min_nodes, std::size_t finish_limit = kFinishEveryFile);

/// Reads the file at `path` (a symbolic link refused unless `follow_links`) and runs
/// `fingerprint_source` over it. Fails with Io when the file cannot be read, or a parse error.
[[nodiscard]] CoreResult<FileOutcome>
read_and_fingerprint(const std::filesystem::path& path, bool follow_links,
                     const FingerprintCache* cache, const lang::LanguageProfile& language,
                     std::uint32_t file_id, std::uint64_t min_nodes,
                     std::size_t finish_limit = kFinishEveryFile);

/// Makes what `fingerprint_source` left to be made (`left`), as it would have made it; nothing
/// for any other outcome. Outside a parallel loop this runs on all threads.
void finish_outcome(FileOutcome& outcome, const lang::LanguageProfile& language,
                    std::uint64_t min_nodes);

/// The fingerprints `finish_outcome` would make, made now, leaving the signatures to it: a
/// bundle's signatures held until they are coded take as much as a raw tree, its fingerprints
/// little. Nothing unless the fingerprints were left. Outside a parallel loop this runs on all
/// threads.
void finish_fingerprints(FileOutcome& outcome, const lang::LanguageProfile& language,
                         std::uint64_t min_nodes);

/// Hands out the files of a parallel loop over sources in their start order, except that large
/// sources only parse side by side while their bytes together stay within a budget: a raw tree
/// takes some twenty to thirty times its source's bytes, and two bundles of several megabytes
/// parsing at once would stack their raw trees on one peak. A large source that does not fit is
/// passed over for the files after it and handed out as soon as it fits; one alone always fits.
class CorpusStartQueue {
public:
  /// `sizes[k]` is the size of the k-th source in start order; sources of `large_bytes` or more
  /// are large.
  CorpusStartQueue(std::vector<std::uint64_t> sizes, std::uint64_t large_bytes,
                   std::uint64_t budget_bytes);

  /// The position of the next source to work on, waiting while only large sources that do not
  /// fit are left. Called once per source; every position is handed out once.
  [[nodiscard]] std::size_t claim();
  /// Ends the work on the source at `position`, so that its bytes leave the budget.
  void release(std::size_t position);
  /// True once every position has been handed out or passed over: what is left (if anything) is
  /// large sources waiting for room in the budget.
  [[nodiscard]] bool only_large_left();

private:
  bool fits(std::size_t position) const;
  void take(std::size_t position);

  std::vector<std::uint64_t> sizes_;
  std::uint64_t large_bytes_;
  std::uint64_t budget_bytes_;
  std::mutex mutex_;
  std::condition_variable budget_freed_;
  std::size_t next_ = 0;
  // Large sources passed over, in start order.
  std::vector<std::size_t> waiting_;
  std::uint64_t large_in_work_ = 0;
  std::size_t large_count_in_work_ = 0;
};

/// The warning for a file left out of the corpus (TooDeep or Skipped); nothing for an analysed
/// one.
void log_left_out(const FileOutcome& outcome, const std::filesystem::path& path,
                  std::string_view language);

/// The warning for a file left out because its tree nests deeper than `limit`.
void log_ast_too_deep(const std::filesystem::path& path, std::string_view language,
                      std::uint64_t limit);

/// The warning for a file left out unparsed: too large, a line too long, or no regular file
/// (`reason`, as `lang::read_source_file` gives it).
void log_source_skipped(const std::filesystem::path& path, std::string_view language,
                        std::string_view reason);

} // namespace kovrix::core::pipeline
