#include "cli/rerun.h"

#include "core/base/paths.h"
#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::cli {

namespace fs = std::filesystem;

Result<std::pair<fs::path, fs::path>> parse_rerun_add(std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(
        Error::from("--rerun-add spec must be SRC=DST, got " + core::text::debug_quote(spec)));
  return std::pair{fs::path(std::string(spec.substr(0, eq))),
                   fs::path(std::string(spec.substr(eq + 1)))};
}

// The absolute form of a rerun path: its directory resolved through symbolic links as far as it
// exists, its last name kept as written, so that removing a link inside the root is not mistaken
// for touching the link's target.
static fs::path resolve_against(const fs::path& typed, const fs::path& cwd) {
  const fs::path absolute = typed.is_absolute() ? typed : cwd / typed;
  const std::string& text = absolute.native();
  std::error_code ec;
  if (const auto name = core::paths::file_name(text)) {
    const auto parent = core::paths::parent(text);
    const fs::path dir = fs::weakly_canonical(fs::path(std::string(parent.value_or("/"))), ec);
    if (!ec)
      return dir / std::string(*name);
  }
  fs::path whole = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : whole;
}

Result<RerunPlan> plan_rerun(const Cli& cli, const fs::path& cwd) {
  RerunPlan plan;
  std::vector<std::pair<fs::path, fs::path>> add_specs;
  for (const auto& spec : cli.rerun_add) {
    auto pair = parse_rerun_add(spec);
    if (!pair)
      return std::unexpected(std::move(pair.error()));
    add_specs.push_back(std::move(*pair));
  }
  auto root = core::paths::canonicalize(cli.path.is_absolute() ? cli.path : cwd / cli.path);
  if (!root)
    return std::unexpected(Error::from(core::text::io_error_text(root.error()))
                               .context("resolve scan root " + core::paths::display(cli.path)));
  const core::paths::PathKey root_key(*root);
  // The rerun deletes and writes files; a path that leaves the scan root would let a typo
  // delete or overwrite files of another tree, so every path that is changed or replayed must
  // lie inside it. The copy source is only read and may lie anywhere.
  const auto inside = [&](const fs::path& typed, std::string_view option) -> Result<RerunPath> {
    RerunPath p{typed, resolve_against(typed, cwd)};
    if (!core::paths::PathKey(p.resolved).starts_with(root_key))
      return std::unexpected(
          Error::from(std::string(option) + " path " + core::paths::display(typed) +
                      " is outside the scan root " + core::paths::display(*root)));
    return p;
  };
  const auto add_to_set = [&](const fs::path& path, bool dedupe) {
    const core::paths::PathKey key(path);
    if (dedupe && std::any_of(plan.change_set.begin(), plan.change_set.end(),
                              [&](const fs::path& q) { return core::paths::PathKey(q) == key; }))
      return;
    plan.change_set.push_back(path);
  };

  for (const auto& typed : cli.rerun_touch) {
    auto p = inside(typed, "--rerun-touch");
    if (!p)
      return std::unexpected(std::move(p.error()));
    add_to_set(p->resolved, /*dedupe=*/false);
  }
  for (const auto& typed : cli.rerun_remove) {
    auto p = inside(typed, "--rerun-remove");
    if (!p)
      return std::unexpected(std::move(p.error()));
    add_to_set(p->resolved, /*dedupe=*/true);
    plan.removes.push_back(std::move(*p));
  }
  for (auto& [src, dst] : add_specs) {
    auto to = inside(dst, "--rerun-add");
    if (!to)
      return std::unexpected(std::move(to.error()));
    // Only the directory part was resolved: a link at the final name could still lead out of
    // the root (or nowhere yet, and the copy would create its target), so none is written to.
    if (struct stat st{}; ::lstat(to->resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(Error::from("--rerun-add path " + core::paths::display(dst) +
                                         " is a symbolic link; a copy is never written through "
                                         "one"));
    add_to_set(to->resolved, /*dedupe=*/true);
    RerunPath from{src, src.empty() ? src : resolve_against(src, cwd)};
    plan.adds.emplace_back(std::move(from), std::move(*to));
  }
  return plan;
}

// Copies like a plain file copy: the source must be a regular file (links followed), the target
// is created or truncated (never through a symbolic link), gets the source's permissions, and
// its directory is not created.
static Result<void> copy_regular_file(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return std::unexpected(Error::from(core::text::io_error_text(errno)));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    const bool regular = S_ISREG(st.st_mode);
    ::close(in);
    return std::unexpected(Error::from(
        regular ? core::text::io_error_text(err)
                : "the source path is neither a regular file nor a symlink to a regular file"));
  }
  // Truncating the target would empty the source when both name the same file.
  struct stat target {};
  if (::lstat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
      target.st_ino == st.st_ino) {
    ::close(in);
    return std::unexpected(Error::from("the source and destination are the same file"));
  }
  // O_NOFOLLOW: a link planted at the target after the plan was checked is refused, not
  // written through.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(Error::from(core::text::io_error_text(err)));
  }
  std::array<char, 65536> buf{};
  int err = 0;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (err != 0)
      break;
  }
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0)
    err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0)
    err = errno;
  if (err != 0)
    return std::unexpected(Error::from(core::text::io_error_text(err)));
  return {};
}

Result<void> apply_rerun_changes(const RerunPlan& plan) {
  for (const auto& p : plan.removes)
    if (::unlink(p.resolved.c_str()) != 0)
      return std::unexpected(Error::from(core::text::io_error_text(errno))
                                 .context("rerun-remove " + core::paths::display(p.typed)));
  for (const auto& [src, dst] : plan.adds)
    if (auto ok = copy_regular_file(src.resolved, dst.resolved); !ok)
      return std::unexpected(std::move(ok.error())
                                 .context("rerun-add " + core::paths::display(src.typed) + " -> " +
                                          core::paths::display(dst.typed)));
  return {};
}

} // namespace kovrix::cli
