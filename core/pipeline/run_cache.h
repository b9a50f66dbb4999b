// The whole-run result cache: the report of the last full analysis of a root, kept beside the
// fingerprint cache with a digest of everything the report depends on, so that a run over an
// unchanged tree hands that report back instead of repeating the analysis. Discovery and the
// reading of every source file still happen (that is how "unchanged" is known); parsing and every
// later phase do not.
//
// A stored report is reused only when a full run would give the same bytes right now: same
// program binary, settings, configuration files, discovered files and file contents, and every
// fingerprint cache entry the stored counters count as a hit still in place, untouched. Any doubt
// is a miss. The cache never fails a run: a bad file is a miss with a warning, a failed store
// only warns.
#pragma once

#include "core/base/config.h"
#include "core/pipeline/session.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::pipeline::run_cache {

/// The file under the root's state directory: `<root>/.kovrix/cache/run-result.bin`.
inline constexpr std::string_view kFileName = "run-result.bin";

/// Everything a stored report is keyed by, before it is reduced to one digest.
struct RunKey {
  /// The program: its version and the identity of the running binary (see `build_identity`).
  std::string build;
  /// The scan root as given and as canonicalised.
  std::string root_given;
  std::string root;
  std::uint32_t min_nodes = 0;
  std::string embedding_policy;
  /// `--config` as given, empty without one.
  std::string config_given;
  struct ConfigFile {
    std::string path;
    /// BLAKE3 of the bytes, or "error <errno>" when the file could not be read.
    std::string content;
  };
  /// The configuration files a run watches, in `config::config_watch_paths` order.
  std::vector<ConfigFile> config_files;
  struct File {
    std::uint32_t id = 0;
    std::string path;
    std::string language;
    /// "bytes <BLAKE3>" for a file read for analysis, "skipped <BLAKE3> <reason>" for one left
    /// out unparsed (see `lang::read_source_file`).
    std::string content;
  };
  /// Every discovered file, in discovery (id) order.
  std::vector<File> files;
};

/// BLAKE3 (hex) of an unambiguous encoding of the key: every field is length-prefixed, so no two
/// different keys share an encoding.
[[nodiscard]] std::string key_digest(const RunKey& key);

/// The tool version and the device, inode, size, modification and change times of the running
/// binary, so that a rebuilt program never reuses an older build's report; none when the binary
/// cannot be examined.
[[nodiscard]] std::optional<std::string> build_identity();

/// A stored result handed back for reuse.
struct Reused {
  report::Report report;
  /// The configuration, loaded as a session loads it.
  std::shared_ptr<const config::Config> config;
};

/// The cache's view of one run. `begin` is called before the analysis; then either `lookup`
/// gives the stored report, or the full analysis runs and `store` records its result.
class RunCache {
public:
  /// Notes the program's identity and the configuration files' bytes as the run starts.
  [[nodiscard]] static RunCache begin(const std::filesystem::path& root_given,
                                      std::optional<std::filesystem::path> config_path,
                                      std::uint32_t min_nodes, std::string_view embedding_policy);

  /// The stored report when it is exactly what a full run over the tree would give now (with
  /// the warnings such a run would log for files it leaves out); else none, after a DEBUG event
  /// naming the reason, or a WARN when the stored file is corrupt, foreign or unreadable.
  [[nodiscard]] std::optional<Reused> lookup() const;

  /// Records the report of a full analysis that `session` made after `begin`. Stores nothing
  /// (DEBUG) when anything changed during the run or a later full run would not reproduce the
  /// report's cache counters; warns when the file cannot be written. Never fails the run.
  void store(const PipelineSession& session, const report::Report& report) const;

  /// Where the stored result of this root lives.
  [[nodiscard]] std::filesystem::path file() const;

private:
  RunCache() = default;

  /// The key without its files: everything but the tree's contents.
  [[nodiscard]] RunKey settings_key() const;

  std::filesystem::path root_given_;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> config_path_;
  std::uint32_t min_nodes_ = 0;
  std::string embedding_policy_;
  std::optional<std::string> build_;
  std::vector<RunKey::ConfigFile> config_files_;
};

} // namespace kovrix::core::pipeline::run_cache
