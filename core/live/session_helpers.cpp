#include "core/live/session_helpers.h"

#include "core/base/digest.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"
#include "core/report/json.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kSessionHelpersLogTarget = "kovrix_core::live::session_helpers";
constexpr const char* kFileName = "live-report.json";
constexpr const char* kTempName = "live-report.json.tmp";
constexpr const char* kSourcesName = "live-sources.json";
constexpr const char* kSourcesTempName = "live-sources.json.tmp";
// The digests of a few thousand files; a file far larger was not written by a server.
constexpr std::size_t kMaxSourcesBytes = 64 * 1024 * 1024;

// Lexically resolves "." and ".." of an absolute path; ".." at the root stays at the root, as
// the kernel does.
paths::PathKey lexical_absolute(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : paths::components(path.native())) {
    switch (c.kind) {
    case paths::Component::Kind::RootDir:
    case paths::Component::Kind::CurDir:
      break;
    case paths::Component::Kind::ParentDir:
      if (!parts.empty())
        parts.pop_back();
      break;
    case paths::Component::Kind::Normal:
      parts.emplace_back(c.text);
      break;
    }
  }
  std::string text;
  for (const auto& p : parts)
    text += "/" + p;
  return paths::PathKey(text.empty() ? std::string("/") : text);
}

// True when a relative path stays below its base: no ".." climbs above the start.
bool relative_stays_inside(std::string_view path) {
  int depth = 0;
  for (const auto& c : paths::components(path)) {
    switch (c.kind) {
    case paths::Component::Kind::RootDir:
    case paths::Component::Kind::CurDir:
      break;
    case paths::Component::Kind::ParentDir:
      if (--depth < 0)
        return false;
      break;
    case paths::Component::Kind::Normal:
      ++depth;
      break;
    }
  }
  return true;
}

void log_write_failed(std::error_code ec) {
  log::warn(kSessionHelpersLogTarget, "state_file_atomic_write_failed",
            {{"error", log::Shown{text::io_error_text(ec)}}});
}

// Writes `bytes` into the directory open as `dir`: a fresh temporary file `temp` that no link or
// earlier file can stand in for, then renamed over `name`. A failed rename leaves the temporary
// file for the next write to replace.
bool write_in_dir(int dir, const char* temp, const char* name, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::openat(dir, temp, kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    // A leftover of a failed rename, or something planted: unlinking removes the name only,
    // never what a link points at.
    if (::unlinkat(dir, temp, 0) == 0)
      raw = ::openat(dir, temp, kFlags, 0600);
  }
  if (raw < 0) {
    log_write_failed(fs::last_error());
    return false;
  }
  UniqueFd fd(raw);
  const auto fail = [&](std::error_code ec) {
    ::unlinkat(dir, temp, 0);
    log_write_failed(ec);
    return false;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return fail(n < 0 ? fs::last_error() : std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0)
    return fail(fs::last_error());
  if (fd.close() != 0)
    return fail(fs::last_error());
  if (::renameat(dir, temp, dir, name) != 0) {
    log_write_failed(fs::last_error());
    return false;
  }
  return true;
}

void delete_unusable(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    log::warn(kSessionHelpersLogTarget, "cached_report_incompatible_deleted",
              {{"path", log::Shown{paths::display(path)}}});
    return;
  }
  if (errno == ENOENT)
    return;
  log::warn(kSessionHelpersLogTarget, "cached_report_delete_failed",
            {{"error", log::Shown{text::io_error_text(fs::last_error())}},
             {"path", log::Shown{paths::display(path)}}});
}

// {"files":[[path,digest],…],"report":digest}, digests in hex.
std::string sources_text(const SourceDigests& digests, std::string_view report_bytes) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [key, digest] : digests) {
    const std::string path = key.path().native();
    // JSON holds text only; such a file simply has no known bytes at the next start.
    if (!text::is_valid_utf8(path))
      continue;
    files.push_back(nlohmann::json::array({path, hex_digits(digest)}));
  }
  nlohmann::json out = nlohmann::json::object();
  out["files"] = std::move(files);
  out["report"] = blake3_hex(report_bytes);
  return out.dump();
}

std::optional<SourceDigest> digest_from_hex(const std::string& hex) {
  SourceDigest digest{};
  if (hex.size() != 2 * digest.size())
    return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

// The digests stored beside the report whose file held `report_bytes`; none when they are
// missing, malformed or were written with another report (a write that stopped halfway, an older
// server's report).
std::optional<SourceDigests> read_sources(const std::filesystem::path& root,
                                          std::string_view report_bytes) {
  const auto path = live_sources_path(root);
  auto bytes = fs::read_regular_file(path, {.max_bytes = kMaxSourcesBytes, .follow_links = false});
  if (!bytes)
    return std::nullopt;
  const auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object())
    return std::nullopt;
  const auto report = value.find("report");
  const auto files = value.find("files");
  if (report == value.end() || !report->is_string() ||
      report->get<std::string>() != blake3_hex(report_bytes) || files == value.end() ||
      !files->is_array())
    return std::nullopt;
  SourceDigests out;
  for (const auto& entry : *files) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string())
      return std::nullopt;
    const auto digest = digest_from_hex(entry[1].get<std::string>());
    if (!digest)
      return std::nullopt;
    out.insert_or_assign(paths::PathKey(entry[0].get<std::string>()), *digest);
  }
  return out;
}

} // namespace

std::filesystem::path live_sources_path(const std::filesystem::path& root) {
  return live_cache_dir(root) / kSourcesName;
}

std::filesystem::path live_cache_dir(const std::filesystem::path& root) {
  return state_dir::cache_dir(root);
}

std::filesystem::path live_report_path(const std::filesystem::path& root) {
  return live_cache_dir(root) / kFileName;
}

std::optional<std::string> occurrence_outside_root(const std::filesystem::path& root,
                                                   const report::Report& report) {
  std::error_code ec;
  const auto absolute_root = std::filesystem::absolute(root, ec);
  const auto lexical_root = lexical_absolute(ec ? root : absolute_root);
  const auto real_root = paths::canonicalize(root);
  const auto check = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    const bool inside = [&] {
      if (!paths::PathKey(path).is_absolute())
        return relative_stays_inside(path.native());
      const auto key = lexical_absolute(path);
      return key.starts_with(lexical_root) ||
             (real_root && key.starts_with(paths::PathKey(*real_root)));
    }();
    if (inside)
      return std::nullopt;
    return "occurrence path " + text::debug_quote_path(path.native()) +
           " lies outside the workspace root";
  };
  for (const auto& cluster : report.clusters)
    for (const auto& occurrence : cluster.occurrences)
      if (auto why = check(occurrence.path))
        return why;
  for (const auto& hint : report.boilerplate_hints)
    for (const auto& occurrence : hint.occurrences)
      if (auto why = check(occurrence.path))
        return why;
  return std::nullopt;
}

void persist_live_report(const std::filesystem::path& root, const report::Report& report,
                         std::uint64_t generation, const SourceDigests* digests) {
  // Walked down from the root without following a link: a checked-in `.kovrix` (or anything
  // below it) that is a link must not choose where the server writes. The root itself is never
  // created.
  auto dir_fd = state_dir::open_below(root, live_cache_dir(root), /*create=*/true);
  if (!dir_fd) {
    log::warn(kSessionHelpersLogTarget, "state_file_dir_create_failed",
              {{"error", log::Shown{dir_fd.error().text()}}});
    return;
  }

  std::string bytes;
  if (auto written = report::write_report_json(report, bytes); !written) {
    log::warn(kSessionHelpersLogTarget, "state_file_serialize_failed",
              {{"error", log::Shown{written.error().message()}}});
    return;
  }

  (void)fs::remove_stale_temporaries(dir_fd->get());
  // The digests first: until the report's rename they belong to no report file, and an older
  // report never takes them for its own.
  if (digests != nullptr)
    (void)write_in_dir(dir_fd->get(), kSourcesTempName, kSourcesName,
                       sources_text(*digests, bytes));
  if (!write_in_dir(dir_fd->get(), kTempName, kFileName, bytes))
    return;
  log::info(kSessionHelpersLogTarget, "state_file_written", {{"generation", generation}});
}

std::optional<report::Report> read_cached_report(const std::filesystem::path& root) {
  auto cached = read_cached_state(root);
  if (!cached)
    return std::nullopt;
  return std::move(cached->report);
}

std::optional<CachedReport> read_cached_state(const std::filesystem::path& root) {
  const auto path = live_report_path(root);
  const auto shown = [&] { return log::Shown{paths::display(path)}; };
  if (auto dir = state_dir::open_below(root, live_cache_dir(root), /*create=*/false);
      !dir && dir.error().link) {
    // Nothing behind such a link is read or deleted: it is not the workspace's to offer.
    log::warn(kSessionHelpersLogTarget, "cached_report_read_failed",
              {{"error", log::Shown{dir.error().text()}}, {"path", shown()}});
    return std::nullopt;
  }

  auto bytes = fs::read_regular_file(path, {.max_bytes = fs::kNoLimit, .follow_links = false});
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.kind == fs::ReadFailure::Kind::Os &&
        failure.os == std::errc::no_such_file_or_directory)
      return std::nullopt;
    log::warn(kSessionHelpersLogTarget, "cached_report_read_failed",
              {{"error", log::Shown{failure.text()}}, {"path", shown()}});
    return std::nullopt;
  }

  auto parsed = report::read_report_json(*bytes);
  std::optional<std::string> refusal;
  if (!parsed)
    refusal = parsed.error().text();
  else
    refusal = occurrence_outside_root(root, *parsed);
  if (refusal) {
    log::warn(kSessionHelpersLogTarget, "cached_report_parse_failed",
              {{"error", log::Shown{*refusal}}, {"path", shown()}});
    delete_unusable(path);
    return std::nullopt;
  }

  CachedReport cached{.report = std::move(*parsed), .digests = read_sources(root, *bytes)};
  auto& stats = cached.report.cache_stats;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  stats.hits = stats.misses > kMax - stats.hits ? kMax : stats.hits + stats.misses;
  stats.misses = 0;
  return cached;
}

} // namespace kovrix::core::live
