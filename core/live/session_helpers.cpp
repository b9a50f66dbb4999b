#include "core/live/session_helpers.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"
#include "core/report/json.h"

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

// Writes `bytes` into the directory open as `dir`: a fresh temporary file that no link or
// earlier file can stand in for, then renamed over the report. A failed rename leaves the
// temporary file for the next write to replace.
bool write_in_dir(int dir, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::openat(dir, kTempName, kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    // A leftover of a failed rename, or something planted: unlinking removes the name only,
    // never what a link points at.
    if (::unlinkat(dir, kTempName, 0) == 0)
      raw = ::openat(dir, kTempName, kFlags, 0600);
  }
  if (raw < 0) {
    log_write_failed(fs::last_error());
    return false;
  }
  UniqueFd fd(raw);
  const auto fail = [&](std::error_code ec) {
    ::unlinkat(dir, kTempName, 0);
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
  if (::renameat(dir, kTempName, dir, kFileName) != 0) {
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

} // namespace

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
                         std::uint64_t generation) {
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
  if (!write_in_dir(dir_fd->get(), bytes))
    return;
  log::info(kSessionHelpersLogTarget, "state_file_written", {{"generation", generation}});
}

std::optional<report::Report> read_cached_report(const std::filesystem::path& root) {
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

  auto report = std::move(*parsed);
  auto& stats = report.cache_stats;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  stats.hits = stats.misses > kMax - stats.hits ? kMax : stats.hits + stats.misses;
  stats.misses = 0;
  return report;
}

} // namespace kovrix::core::live
