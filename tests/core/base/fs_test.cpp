/*
 * Plants files, links, FIFOs and directories in a fixture tree and checks how the file helpers
 * treat them: capped reads, atomic writes, the sweep of leftover temporary files and the resolving
 * of a path's parent. The checks go through real system calls and expect Linux results such as
 * /proc files and errno numbers. Temporary names carry the pid of the process that made them, so
 * some tests use their own pid or fork children to get one known to be dead or alive.
 */
#include "core/base/fs.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::core::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::FixtureTree;
using testing::read_bytes;

// Makes a file of `size` bytes that occupies no disk space.
void make_sparse(const stdfs::path& path, std::uint64_t size) {
  // The unnamed stream creates the file and closes it at the end of the statement; resize_file
  // needs a file that already exists.
  std::ofstream{path};
  stdfs::resize_file(path, size);
}

TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFileAndStopsAtTheCap) {
  struct Case {
    const char* name;
    // Runs inside the loop against that row's own tree and returns the path to read.
    std::function<stdfs::path(const FixtureTree&)> plant;
    ReadOptions options;
    // The bytes read, or the refusal's text.
    std::string want;
    // Tells which meaning `want` has: true for file content, false for error text.
    bool ok;
  };
  const Case cases[] = {
      {"regular file", [](const FixtureTree& t) { return t.write("a", "abc"); }, {}, "abc", true},
      {"exactly the cap",
       [](const FixtureTree& t) { return t.write("a", "abc"); },
       {.max_bytes = 3},
       "abc",
       true},
      {"one byte past the cap",
       [](const FixtureTree& t) { return t.write("a", "abcd"); },
       {.max_bytes = 3},
       "larger than 3 bytes",
       false},
      {"missing file",
       [](const FixtureTree& t) { return t / "absent"; },
       {},
       "No such file or directory (os error 2)",
       false},
      {"directory",
       [](const FixtureTree& t) { return t.mkdir("d"); },
       {},
       "Is a directory (os error 21)",
       false},
      {"FIFO",
       [](const FixtureTree& t) {
         // Nothing opens the writing end, so a blocking open for reading would hang the test
         // instead of failing it.
         EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
         return t / "fifo";
       },
       {},
       "not a regular file",
       false},
      {"link to /dev/zero",
       [](const FixtureTree& t) { return t.symlink("/dev/zero", "zero"); },
       {},
       "not a regular file",
       false},
      {"link not followed",
       [](const FixtureTree& t) {
         // The link's target is a readable regular file, so the refusal can only come from the
         // link itself.
         t.write("real", "abc");
         return t.symlink("real", "link");
       },
       {.follow_links = false},
       "not a regular file",
       false},
      {"link followed",
       [](const FixtureTree& t) {
         t.write("real", "abc");
         return t.symlink("real", "link");
       },
       {},
       "abc",
       true},
      {"sparse 64 GiB",
       [](const FixtureTree& t) {
         // 64 << 30 does not fit in an int, hence the 64-bit operand. The size is far above the
         // row's cap of 1 << 20, or 1048576 bytes, yet takes no disk space.
         make_sparse(t / "huge", std::uint64_t{64} << 30);
         return t / "huge";
       },
       {.max_bytes = 1 << 20},
       "larger than 1048576 bytes",
       false},
      // A file whose announced size (0) is not its length: the cap still holds.
      {"size not announced",
       [](const FixtureTree&) { return stdfs::path("/proc/self/status"); },
       {.max_bytes = 16},
       "larger than 16 bytes",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row lets rows reuse names such as "a" and "link".
    FixtureTree t;
    const auto got = read_regular_file(c.plant(t), c.options);
    // Must stop the test on a mismatch, because the next line picks the value or the error by c.ok
    // and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}

TEST(ReadFileTest, KeepsOsErrorsAndRefusesAFifo) {
  FixtureTree t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const auto fifo = read_file(t / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  const auto dir = read_file(t.root());
  ASSERT_FALSE(dir.has_value());
  // The errno value survives in the error code, so a caller can compare numbers instead of text.
  EXPECT_EQ(dir.error().value(), EISDIR);
}

TEST(WriteFileAtomicallyTest, NeverWritesThroughAPlantedTemporaryName) {
  FixtureTree t;
  // This file would be overwritten if a write followed one of the planted links.
  const stdfs::path canary = t.write("outside/canary", "keep");
  const stdfs::path target = t / "dir/entry.bin";
  t.mkdir("dir");
  // Links planted at the first temporary names this process would pick.
  for (int n = 0; n < 3; ++n)
    t.symlink(canary.native(),
              "dir/entry.bin.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  // An empty result means success here; a value describes the failed stage and its error.
  ASSERT_FALSE(write_file_atomically(target, "new bytes").has_value());
  EXPECT_EQ(read_bytes(target), "new bytes");
  EXPECT_EQ(read_bytes(canary), "keep");
  // The link is still a link, so the writer neither replaced nor deleted a name it had not
  // created.
  EXPECT_TRUE(stdfs::is_symlink(t / ("dir/entry.bin.tmp-" + std::to_string(::getpid()) + "-0")));

  const auto failed = write_file_atomically(t / "missing/entry.bin", "x");
  ASSERT_TRUE(failed.has_value());
  // The parent directory is absent, so not even the temporary file can be made and the failure
  // belongs to the first stage.
  EXPECT_EQ(failed->stage, WriteFailure::Stage::Create);
  EXPECT_EQ(failed->error.value(), ENOENT);

  // Renaming over a directory fails and leaves no temporary file behind.
  t.mkdir("dir/taken");
  const auto over_dir = write_file_atomically(t / "dir/taken", "x");
  ASSERT_TRUE(over_dir.has_value());
  EXPECT_EQ(over_dir->stage, WriteFailure::Stage::Rename);
  std::size_t temps = 0;
  // The prefix limits the count to temporaries of the failed call; the links planted earlier start
  // with "entry.bin" and stay in the directory.
  for (const auto& e : stdfs::directory_iterator(t / "dir"))
    temps += e.path().filename().native().starts_with("taken.tmp-") ? 1U : 0U;
  EXPECT_EQ(temps, 0u);
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child leaves through _exit, which skips the exit handlers and the stdio flush it inherited
  // from the test process.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  // Without the wait the child would remain a zombie, and its pid would still count as an existing
  // process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Only temporary files of processes that are gone are removed: never this process's, never a
// live one's, never anything else.
TEST(RemoveStaleTemporariesTest, RemovesOnlyThoseOfEndedProcesses) {
  FixtureTree t;
  const std::string dead = std::to_string(dead_pid());
  // Gives a live pid other than this process's own. The child blocks in pause until the SIGKILL
  // sent after the sweep, so it is alive for the whole call.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live = std::to_string(sleeper);
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A removable name has a non-empty base, then ".tmp-", a pid, "-" and a number. The later rows
  // each break one part: no number, no second dash, a letter before the pid, or no base. Pid 0
  // names no ordinary process, so that row stays too.
  const std::vector<Case> cases = {
      {"entry.bin.tmp-" + dead + "-0", true},
      {"run.bin.tmp-" + dead + "-17", true},
      {"entry.bin.tmp-" + self + "-0", false},
      {"entry.bin.tmp-" + live + "-2", false},
      {"entry.bin.tmp-1-0", false}, // init is always there
      {"entry.bin.tmp-0-0", false},
      {"entry.bin.tmp-" + dead + "-", false},
      {"entry.bin.tmp-" + dead, false},
      {"entry.bin.tmp-x" + dead + "-0", false},
      {".tmp-" + dead + "-0", false},
      {"entry.bin", false},
  };
  for (const auto& c : cases)
    t.write("dir/" + c.name, "x");
  t.mkdir("dir/sub.tmp-" + dead + "-0");
  // The sweep takes an open directory descriptor, and O_DIRECTORY makes the open fail for anything
  // else.
  const int dir = ::open((t / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Two rows are marked as removed, those ending in "-0" and "-17" with the dead pid; the
  // directory planted above is not counted.
  EXPECT_EQ(remove_stale_temporaries(dir), 2U);
  ::close(dir);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdfs::exists(t / "dir" / c.name), !c.removed);
  }
  // The name fits the pattern and the pid is dead, but a directory is left in place.
  EXPECT_TRUE(stdfs::is_directory(t / ("dir/sub.tmp-" + dead + "-0")));
}

TEST(ResolveParentKeepNameTest, ResolvesTheDirectoryAndKeepsTheLastName) {
  FixtureTree t;
  t.write("real/file.txt", "x");
  t.symlink((t / "real").native(), "dir_link");
  t.symlink((t / "real/file.txt").native(), "real/file_link");
  // The fixture root may itself be reached through a link, so the expected paths start from its
  // resolved form.
  const std::string root = stdfs::canonical(t.root()).native();
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // The directory's link is followed; the name is not, even when it is a link itself.
      {(t / "dir_link/file_link").native(), root + "/real/file_link"},
      // A name that does not exist keeps its place under the resolved directory.
      {(t / "dir_link/removed.txt").native(), root + "/real/removed.txt"},
      {(t / "real/../dir_link/file.txt").native(), root + "/real/file.txt"},
      // Nothing to resolve: a missing directory, a bare name, the root itself.
      {(t / "missing/file.txt").native(), std::nullopt},
      {"file.txt", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_parent_keep_name(c.path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(got->native(), *c.want) << c.path;
    } else {
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << got->native();
    }
  }
}

} // namespace
} // namespace kovrix::core::fs
