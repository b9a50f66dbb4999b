// The report must not depend on the order in which the file system lists a directory. On tmpfs
// a directory lists its entries newest first, so the same tree created in two opposite orders
// is walked in two opposite orders.
#include "core/pipeline/session.h"
#include "core/report/json.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace kovrix::core::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShm = "/dev/shm";

bool is_tmpfs(const char* path) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// A directory under /dev/shm, removed with everything in it at the end.
class ShmDir {
public:
  ShmDir() {
    std::string name = std::string(kShm) + "/kovrix-order-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr)
      path_ = name;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty())
      fs::remove_all(path_, ec);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

struct Entry {
  std::string path; // ends with "/" for a directory
  std::string text;
};

// Copies spread over sibling directories and files, so that the walk's order decides which
// file is met (and numbered) first.
std::vector<Entry> fixture() {
  return {
      {"src/", ""},
      {"src/a/", ""},
      {"src/b/", ""},
      {"lib/", ""},
      {"src/a/one.py", testing::python_copy("a_")},
      {"src/a/two.py", testing::python_copy("b_")},
      {"src/b/one.py", testing::python_copy("c_")},
      {"lib/three.py", testing::python_copy("d_")},
      {"src/one.rs", testing::rust_copy("e_")},
      {"src/b/two.rs", testing::rust_copy("f_")},
      {"lib/four.rs", testing::rust_copy("g_")},
  };
}

// Creates the entries in the order given; a directory comes before anything inside it.
void build(const fs::path& root, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.path.ends_with('/'))
      fs::create_directories(root / e.path);
    else
      std::ofstream(root / e.path, std::ios::binary) << e.text;
  }
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().native());
  return names;
}

// The JSON report with the root replaced by a fixed name, so two roots compare by what lies
// below them.
std::string relative_json(const fs::path& root) {
  auto opened = PipelineSession::open(root, /*min_nodes=*/30, /*incremental=*/false, std::nullopt,
                                      RunOptions{});
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (!opened)
    return {};
  std::string json;
  EXPECT_TRUE(report::write_report_json(opened->report, json).has_value());
  const std::string from = root.native();
  for (auto at = json.find(from); at != std::string::npos; at = json.find(from, at))
    json.replace(at, from.size(), "ROOT");
  return json;
}

TEST(ListingOrderTest, TheReportIsIndependentOfDirectoryListingOrder) {
  if (!is_tmpfs(kShm))
    GTEST_SKIP() << kShm << " is not tmpfs: its listing order is not known";
  ShmDir forward_dir;
  ShmDir backward_dir;
  ASSERT_FALSE(forward_dir.path().empty());
  ASSERT_FALSE(backward_dir.path().empty());
  // Same-length roots, so that nothing but the order of creation differs.
  const fs::path forward = forward_dir.path() / "tree";
  const fs::path backward = backward_dir.path() / "tree";
  fs::create_directory(forward);
  fs::create_directory(backward);

  auto entries = fixture();
  build(forward, entries);
  // Reversed, but each directory still before its contents.
  std::vector<Entry> dirs;
  std::vector<Entry> files;
  for (auto& e : entries)
    (e.path.ends_with('/') ? dirs : files).push_back(e);
  std::reverse(files.begin(), files.end());
  std::reverse(dirs.begin(), dirs.end());
  std::stable_sort(dirs.begin(), dirs.end(), [](const Entry& x, const Entry& y) {
    return std::count(x.path.begin(), x.path.end(), '/') <
           std::count(y.path.begin(), y.path.end(), '/');
  });
  dirs.insert(dirs.end(), files.begin(), files.end());
  build(backward, dirs);

  // The premise: the two walks really meet the entries in different orders.
  for (const char* dir : {"", "src", "src/a", "src/b", "lib"})
    ASSERT_NE(listing(forward / dir), listing(backward / dir)) << dir;

  const std::string a = relative_json(forward);
  const std::string b = relative_json(backward);
  ASSERT_NE(a.find("\"clusters\""), std::string::npos);
  ASSERT_NE(a.find("lib/four.rs"), std::string::npos) << a;
  EXPECT_EQ(a, b);
}

} // namespace
} // namespace kovrix::core::pipeline
