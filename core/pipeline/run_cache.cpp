#include "core/pipeline/run_cache.h"

#include "core/base/digest.h"
#include "core/base/discover.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/base/parallel.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/detection/storage/fpcache.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/lang/source_file.h"
#include "core/pipeline/corpus.h"
#include "core/pipeline/walker.h"
#include "core/report/json.h"

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace kovrix::core::pipeline::run_cache {

namespace {

constexpr std::string_view kRunCacheLogTarget = "kovrix_core::pipeline::run_cache";
// The first bytes of the file; the last two digits name the layout, so a file of another
// layout is foreign.
constexpr std::string_view kMagic = "kvxrun01";
constexpr std::size_t kDigestHexSize = 64;

void put_u8(std::string& out, std::uint8_t v) {
  out.push_back(static_cast<char>(v));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

bool take_u8(EntryCursor& cursor, std::uint8_t& out) {
  std::string_view b;
  if (!cursor.take(1, b))
    return false;
  out = static_cast<std::uint8_t>(b[0]);
  return true;
}

bool take_text(EntryCursor& cursor, std::string_view& out) {
  std::uint64_t size = 0;
  return cursor.read_u64(size) && size <= cursor.remaining() &&
         cursor.take(static_cast<std::size_t>(size), out);
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Which of a file's stat fields must not move for a stored fact about it to hold. The change
// time moves on every write and rename, even one that keeps the size and the modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
}

// The stamp of a regular file, links not followed; none for anything else or on error.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return stamp_of(st);
}

// True when nothing at all is at `path` and its directory is a directory: a lookup there is a
// silent miss, as the fingerprint cache's reader treats a missing entry.
bool absent_in_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
    return false;
  return ::stat(path.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a full warm run does with one discovered file, as far as the report and its log go.
enum class Outcome : std::uint8_t {
  // Parsed, through a fingerprint cache entry that it reads back: a cache hit.
  Hit = 0,
  // Left out: its tree nests too deep. A cache miss each time, and nothing is ever stored.
  TooDeep = 1,
  // Left out unparsed (size, a long line): no cache lookup at all.
  Skipped = 2,
};

struct StoredFile {
  Outcome outcome = Outcome::Hit;
  // The fingerprint cache entry (Hit, TooDeep) and, for a hit, its stamp.
  std::string entry;
  FileStamp stamp;
};

struct Record {
  std::string digest;
  std::vector<StoredFile> files;
  std::string report_json;
};

std::string encode_record(const Record& record) {
  std::string out(kMagic);
  put_text(out, record.digest);
  put_u64(out, record.files.size());
  for (const auto& file : record.files) {
    put_u8(out, static_cast<std::uint8_t>(file.outcome));
    if (file.outcome == Outcome::Skipped)
      continue;
    put_text(out, file.entry);
    if (file.outcome != Outcome::Hit)
      continue;
    put_u64(out, file.stamp.device);
    put_u64(out, file.stamp.inode);
    put_u64(out, file.stamp.size);
    put_u64(out, static_cast<std::uint64_t>(file.stamp.modified_ns));
    put_u64(out, static_cast<std::uint64_t>(file.stamp.changed_ns));
  }
  put_text(out, record.report_json);
  out += blake3_hex(out);
  return out;
}

// The record, or why the bytes are not one this build wrote whole.
std::expected<Record, std::string> decode_record(std::string_view bytes) {
  if (!bytes.starts_with(kMagic))
    return std::unexpected("not a run cache file of this layout");
  if (bytes.size() < kMagic.size() + kDigestHexSize)
    return std::unexpected("file is truncated");
  const std::string_view body = bytes.substr(0, bytes.size() - kDigestHexSize);
  if (blake3_hex(body) != bytes.substr(body.size()))
    return std::unexpected("checksum does not match");
  EntryCursor cursor(body.substr(kMagic.size()));
  Record record;
  std::string_view digest;
  std::uint64_t count = 0;
  if (!take_text(cursor, digest) || !cursor.read_u64(count) || count > cursor.remaining())
    return std::unexpected("malformed header");
  record.digest = std::string(digest);
  record.files.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    StoredFile file;
    std::uint8_t outcome = 0;
    if (!take_u8(cursor, outcome) || outcome > static_cast<std::uint8_t>(Outcome::Skipped))
      return std::unexpected("malformed file record");
    file.outcome = static_cast<Outcome>(outcome);
    if (file.outcome != Outcome::Skipped) {
      std::string_view entry;
      if (!take_text(cursor, entry))
        return std::unexpected("malformed file record");
      file.entry = std::string(entry);
    }
    if (file.outcome == Outcome::Hit) {
      std::uint64_t modified = 0;
      std::uint64_t changed = 0;
      if (!cursor.read_u64(file.stamp.device) || !cursor.read_u64(file.stamp.inode) ||
          !cursor.read_u64(file.stamp.size) || !cursor.read_u64(modified) ||
          !cursor.read_u64(changed))
        return std::unexpected("malformed file record");
      file.stamp.modified_ns = static_cast<std::int64_t>(modified);
      file.stamp.changed_ns = static_cast<std::int64_t>(changed);
    }
    record.files.push_back(std::move(file));
  }
  std::string_view report;
  if (!take_text(cursor, report) || cursor.remaining() != 0)
    return std::unexpected("malformed report record");
  record.report_json = std::string(report);
  return record;
}

std::vector<RunKey::ConfigFile>
read_config_files(const std::filesystem::path& root,
                  const std::optional<std::filesystem::path>& given) {
  std::vector<RunKey::ConfigFile> out;
  for (const auto& path : config::config_watch_paths(root, given)) {
    auto bytes = fs::read_file(path);
    out.push_back({path.native(),
                   bytes ? blake3_hex(*bytes) : "error " + std::to_string(bytes.error().value())});
  }
  return out;
}

bool same_config_files(const std::vector<RunKey::ConfigFile>& a,
                       const std::vector<RunKey::ConfigFile>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].content != b[i].content)
      return false;
  return true;
}

std::string bytes_content(std::string_view bytes) {
  return "bytes " + blake3_hex(bytes);
}

std::string skipped_content(std::string_view bytes, std::string_view reason) {
  return "skipped " + blake3_hex(bytes) + " " + std::string(reason);
}

// The key's text for a file as read: its bytes, or its bytes and why it is left out unparsed.
std::string file_content(std::string_view bytes, std::string_view skipped) {
  return skipped.empty() ? bytes_content(bytes) : skipped_content(bytes, skipped);
}

void log_miss(std::string_view reason) {
  log::debug(kRunCacheLogTarget, "no stored run result to reuse — analysing in full",
             {{"reason", std::string(reason)}});
}

void log_not_stored(std::string_view reason) {
  log::debug(kRunCacheLogTarget, "run result not stored", {{"reason", std::string(reason)}});
}

std::filesystem::path cache_root(const std::filesystem::path& root) {
  return state_dir::cache_dir(root);
}

} // namespace

std::string key_digest(const RunKey& key) {
  std::string out;
  put_text(out, key.build);
  put_text(out, key.root_given);
  put_text(out, key.root);
  put_u32(out, key.min_nodes);
  put_text(out, key.embedding_policy);
  put_text(out, key.config_given);
  put_u64(out, key.config_files.size());
  for (const auto& file : key.config_files) {
    put_text(out, file.path);
    put_text(out, file.content);
  }
  put_u64(out, key.files.size());
  for (const auto& file : key.files) {
    put_u32(out, file.id);
    put_text(out, file.path);
    put_text(out, file.language);
    put_text(out, file.content);
  }
  return blake3_hex(out);
}

std::optional<std::string> build_identity() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0)
    return std::nullopt;
  const FileStamp stamp = stamp_of(st);
  return std::string(kToolVersion) + " " + std::to_string(stamp.device) + " " +
         std::to_string(stamp.inode) + " " + std::to_string(stamp.size) + " " +
         std::to_string(stamp.modified_ns) + " " + std::to_string(stamp.changed_ns);
}

RunCache RunCache::begin(const std::filesystem::path& root_given,
                         std::optional<std::filesystem::path> config_path, std::uint32_t min_nodes,
                         std::string_view embedding_policy) {
  RunCache c;
  c.root_given_ = root_given;
  auto canonical = paths::canonicalize(root_given);
  c.root_ = canonical ? *canonical : root_given;
  c.config_path_ = std::move(config_path);
  c.min_nodes_ = min_nodes;
  c.embedding_policy_ = std::string(embedding_policy);
  c.build_ = build_identity();
  c.config_files_ = read_config_files(c.root_, c.config_path_);
  return c;
}

std::filesystem::path RunCache::file() const {
  return cache_root(root_) / std::string(kFileName);
}

RunKey RunCache::settings_key() const {
  return RunKey{.build = build_.value_or(std::string()),
                .root_given = root_given_.native(),
                .root = root_.native(),
                .min_nodes = min_nodes_,
                .embedding_policy = embedding_policy_,
                .config_given = config_path_ ? config_path_->native() : std::string(),
                .config_files = config_files_,
                .files = {}};
}

namespace {

// The record stored at `path`; none, after saying why, when there is none this build can use.
std::optional<Record> read_stored_record(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file(path, {.follow_links = false});
  if (!bytes) {
    if (bytes.error().kind == fs::ReadFailure::Kind::Os &&
        bytes.error().os == std::errc::no_such_file_or_directory) {
      log_miss("nothing stored yet");
      return std::nullopt;
    }
    log::warn(
        kRunCacheLogTarget, "run cache file unreadable — analysing in full",
        {{"path", log::Shown{paths::display(path)}}, {"error", log::Shown{bytes.error().text()}}});
    return std::nullopt;
  }
  auto record = decode_record(*bytes);
  bytes->clear();
  if (!record) {
    log::warn(kRunCacheLogTarget, "run cache file unusable — analysing in full",
              {{"path", log::Shown{paths::display(path)}}, {"error", log::Shown{record.error()}}});
    return std::nullopt;
  }
  return std::move(*record);
}

// What a full run would walk now: the session's walker over the same configuration files.
struct CurrentWalk {
  Walker walker;
  discover::Discovery discovery;
};

std::optional<CurrentWalk> walk_as_a_run_would(const std::filesystem::path& root,
                                               const std::optional<std::filesystem::path>& given,
                                               const std::vector<RunKey::ConfigFile>& noted) {
  auto config = Walker::load_config(root, given);
  if (!config) {
    log_miss("the configuration does not load");
    return std::nullopt;
  }
  if (!same_config_files(noted, read_config_files(root, given))) {
    log_miss("a configuration file changed while it was read");
    return std::nullopt;
  }
  CurrentWalk out{Walker(root, std::move(*config)), {}};
  out.discovery = out.walker.discover();
  return out;
}

// One discovered file as a full run would read it: its content for the key, and why it is left
// out unparsed (empty when it is not).
struct SourceSeen {
  std::string content;
  std::string skipped;
};

// Every discovered file read as a full run reads it; none when one cannot be read.
std::optional<std::vector<SourceSeen>>
read_sources_as_a_run_would(const std::vector<discover::DiscoveredFile>& files) {
  struct Read {
    bool failed = false;
    SourceSeen seen;
  };
  auto reads = parallel::map_indices(files.size(), [&](std::size_t i) {
    Read out;
    auto source = lang::read_source_file(files[i].path, /*follow_links=*/false);
    if (!source) {
      out.failed = true;
      return out;
    }
    out.seen.content = file_content(source->bytes, source->skipped);
    out.seen.skipped = std::move(source->skipped);
    return out;
  });
  std::vector<SourceSeen> out;
  out.reserve(reads.size());
  for (auto& read : reads) {
    if (read.failed) {
      log_miss("a source file could not be read");
      return std::nullopt;
    }
    out.push_back(std::move(read.seen));
  }
  return out;
}

// The stored counters hold only while every entry counted as a hit is the one seen at store
// time and every entry counted as a miss is still missing.
bool stored_counters_hold(const std::vector<StoredFile>& stored,
                          const std::vector<SourceSeen>& sources) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const bool skipped = !sources[i].skipped.empty();
    switch (stored[i].outcome) {
    case Outcome::Hit:
      if (skipped || regular_file_stamp(stored[i].entry) != stored[i].stamp)
        return false;
      break;
    case Outcome::TooDeep:
      if (skipped || !absent_in_directory(stored[i].entry))
        return false;
      break;
    case Outcome::Skipped:
      if (!skipped)
        return false;
      break;
    }
  }
  return true;
}

// The warnings a full run logs for the files it leaves out, in the same order.
void log_left_out_as_a_run_would(const std::vector<StoredFile>& stored,
                                 const std::vector<discover::DiscoveredFile>& files,
                                 const std::vector<SourceSeen>& sources) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].outcome == Outcome::TooDeep)
      log_ast_too_deep(files[i].path, files[i].language, lang::kAstDepthLimit);
    else if (stored[i].outcome == Outcome::Skipped)
      log_source_skipped(files[i].path, files[i].language, sources[i].skipped);
  }
}

} // namespace

std::optional<Reused> RunCache::lookup() const {
  if (!build_) {
    log_miss("the running program cannot be identified");
    return std::nullopt;
  }
  const std::filesystem::path path = file();
  auto record = read_stored_record(path);
  if (!record)
    return std::nullopt;
  auto walk = walk_as_a_run_would(root_, config_path_, config_files_);
  if (!walk)
    return std::nullopt;
  const auto& discovered = walk->discovery.files;
  if (discovered.size() != record->files.size()) {
    log_miss("the set of discovered files changed");
    return std::nullopt;
  }
  auto sources = read_sources_as_a_run_would(discovered);
  if (!sources)
    return std::nullopt;

  RunKey key = settings_key();
  key.files.reserve(discovered.size());
  for (std::size_t i = 0; i < discovered.size(); ++i)
    key.files.push_back({discovered[i].file_id, discovered[i].path.native(),
                         std::string(discovered[i].language), std::move((*sources)[i].content)});
  if (key_digest(key) != record->digest) {
    log_miss("the program, its settings, the configuration or the files changed");
    return std::nullopt;
  }
  if (!stored_counters_hold(record->files, *sources)) {
    log_miss("the fingerprint cache changed");
    return std::nullopt;
  }

  auto report = report::read_report_json(record->report_json);
  if (!report) {
    log::warn(
        kRunCacheLogTarget, "run cache file unusable — analysing in full",
        {{"path", log::Shown{paths::display(path)}}, {"error", log::Shown{report.error().text()}}});
    return std::nullopt;
  }
  log_left_out_as_a_run_would(record->files, discovered, *sources);
  log::info(kRunCacheLogTarget, "reusing the stored result of an identical run",
            {{"root", log::Shown{paths::display(root_)}},
             {"files", static_cast<std::uint64_t>(discovered.size())},
             {"cache_hits", report->cache_stats.hits},
             {"cache_misses", report->cache_stats.misses}});
  return Reused{std::move(*report), walk->walker.config()};
}

namespace {

// The fingerprint cache of each file's language, opened as the session opened them, with the
// files' language names. All of them exist by now unless the session could not use the cache
// at all; none, after saying why, when one is missing or a file is no longer analysed.
struct StoreCaches {
  FingerprintCacheMap caches;
  std::vector<const FingerprintCache*> by_file;
  std::vector<std::string> languages;
};

std::optional<StoreCaches> open_store_caches(const FileTable& files,
                                             const std::filesystem::path& root,
                                             std::uint32_t min_nodes) {
  StoreCaches out;
  out.by_file.assign(files.size(), nullptr);
  out.languages.resize(files.size());
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    const auto language = files.language(id);
    if (!language) {
      log_not_stored("a discovered file is no longer analysed");
      return std::nullopt;
    }
    const std::string& name = out.languages[id] = std::string(lang::profile(*language).name);
    if (const auto it = out.caches.find(name); it != out.caches.end()) {
      out.by_file[id] = &it->second;
      continue;
    }
    auto cache = FingerprintCache::open(root, name, min_nodes);
    if (!cache) {
      log_not_stored("the fingerprint cache is unavailable");
      return std::nullopt;
    }
    out.by_file[id] = &out.caches.emplace(name, std::move(*cache)).first->second;
  }
  return out;
}

// What a full run over the same files would do with one of them now, or the doubt that keeps
// the result from being stored.
struct Judged {
  std::optional<std::string> doubt;
  std::string content;
  StoredFile stored;
};

// A file the session parsed must have an entry that reads back (else the next run would miss
// and write it).
Judged judge_analysed_file(const FingerprintCache& cache, std::string_view bytes,
                           std::uint32_t id) {
  Judged out;
  out.content = bytes_content(bytes);
  if (!cache.read(bytes, id)) {
    out.doubt = "a fingerprint cache entry is missing or unreadable";
    return out;
  }
  const auto entry = cache.entry_path(bytes);
  const auto stamp = regular_file_stamp(entry);
  if (!stamp) {
    out.doubt = "a fingerprint cache entry is missing or unreadable";
    return out;
  }
  out.stored = StoredFile{Outcome::Hit, entry.native(), *stamp};
  return out;
}

// A file the session left out is read again, and must still be left out for the same kind of
// reason: refused for its size or shape, or nesting too deep without a cache entry.
Judged judge_left_out_file(const std::filesystem::path& path, std::uint32_t id,
                           const std::string& language, const FingerprintCache& cache,
                           std::uint32_t min_nodes) {
  Judged out;
  auto source = lang::read_source_file(path, /*follow_links=*/false);
  if (!source) {
    out.doubt = "a source file could not be read";
    return out;
  }
  const auto* support = lang::language_support_by_name(language);
  if (support == nullptr && source->skipped.empty()) {
    out.doubt = "a file's language has no parser";
    return out;
  }
  // What the corpus step makes of it now, without a cache: it stores nothing for such a file.
  auto outcome =
      fingerprint_source(std::move(*source), nullptr, lang::profile_named(language), id, min_nodes);
  if (!outcome || outcome->kind == FileOutcome::Kind::Analysed) {
    out.doubt = "a file left out of the run changed";
    return out;
  }
  out.content = file_content(outcome->bytes, outcome->skipped);
  if (outcome->kind == FileOutcome::Kind::Skipped) {
    out.stored.outcome = Outcome::Skipped;
    return out;
  }
  const auto entry = cache.entry_path(outcome->bytes);
  if (!absent_in_directory(entry)) {
    out.doubt = "a file left out of the run changed";
    return out;
  }
  out.stored = StoredFile{Outcome::TooDeep, entry.native(), {}};
  return out;
}

// The record of the judged files, with the cache counters a full run would give next time; none
// (after saying why) when a file is in doubt.
std::optional<Record> record_judged_files(std::vector<Judged>& judged, const FileTable& files,
                                          const std::vector<std::string>& languages, RunKey key,
                                          report::CacheStats& counters) {
  Record record;
  key.files.reserve(judged.size());
  record.files.reserve(judged.size());
  for (std::uint32_t id = 0; id < judged.size(); ++id) {
    Judged& j = judged[id];
    if (j.doubt) {
      log_not_stored(*j.doubt);
      return std::nullopt;
    }
    if (j.stored.outcome == Outcome::Hit)
      counters.hits = text::sat_add<std::uint64_t>(counters.hits, 1);
    else if (j.stored.outcome == Outcome::TooDeep)
      counters.misses = text::sat_add<std::uint64_t>(counters.misses, 1);
    key.files.push_back({id, files.paths()[id].native(), languages[id], std::move(j.content)});
    record.files.push_back(std::move(j.stored));
  }
  record.digest = key_digest(key);
  return record;
}

// Writes the record into the root's cache directory; warns when it cannot.
void write_record(const std::filesystem::path& root, const std::filesystem::path& path,
                  const Record& record, std::uint64_t files) {
  auto dir = state_dir::open_below(root, cache_root(root), /*create=*/true);
  if (!dir) {
    log::warn(
        kRunCacheLogTarget, "run cache not stored",
        {{"path", log::Shown{paths::display(path)}}, {"error", log::Shown{dir.error().text()}}});
    return;
  }
  (void)fs::remove_stale_temporaries(dir->get());
  if (const auto failed = fs::write_file_atomically(path, encode_record(record))) {
    log::warn(kRunCacheLogTarget, "run cache not stored",
              {{"path", log::Shown{paths::display(path)}},
               {"error", log::Shown{text::io_error_text(failed->error)}}});
    return;
  }
  log::debug(kRunCacheLogTarget, "run result stored",
             {{"path", log::Shown{paths::display(path)}}, {"files", files}});
}

} // namespace

void RunCache::store(const PipelineSession& session, const report::Report& report) const {
  if (!build_) {
    log_not_stored("the running program cannot be identified");
    return;
  }
  const FileTable& files = session.files();
  if (files.size() == 0) {
    log_not_stored("no files were discovered");
    return;
  }
  if (session.root() != root_ ||
      !same_config_files(config_files_, read_config_files(root_, config_path_))) {
    log_not_stored("a configuration file changed during the run");
    return;
  }
  const auto caches = open_store_caches(files, root_, min_nodes_);
  if (!caches)
    return;
  auto judged = parallel::map_indices(files.size(), [&](std::size_t i) {
    const auto id = static_cast<std::uint32_t>(i);
    const FingerprintCache& cache = *caches->by_file[i];
    if (const auto bytes = files.bytes(id))
      return judge_analysed_file(cache, *bytes, id);
    return judge_left_out_file(files.paths()[i], id, caches->languages[i], cache, min_nodes_);
  });
  report::CacheStats counters;
  auto record = record_judged_files(judged, files, caches->languages, settings_key(), counters);
  if (!record)
    return;

  // The counters a full run would give next time: this run's may have filled the cache.
  report::Report stored = report;
  stored.cache_stats = counters;
  if (auto written = report::write_report_json(stored, record->report_json); !written) {
    log_not_stored("the report cannot be written as JSON");
    return;
  }
  write_record(root_, file(), *record, files.size());
}

} // namespace kovrix::core::pipeline::run_cache
