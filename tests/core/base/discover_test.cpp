/*
 * Builds small file trees on disk, runs discover_files over them and compares the kept files,
 * their ids and the logged events with fixed expectations. IgnoreRules::collect takes a snapshot
 * of the ignore files below and above a root, and is_ignored then judges one path at a time;
 * several tests put both to the same tree so that walk and snapshot must agree. Ignore files,
 * config and the HOME and XDG_CONFIG_HOME variables have to be in place before either call, since
 * that is when they are read. The two differ in reporting: an unusable ignore file is passed over
 * silently by the walk, while collect logs a warning.
 */
#include "core/base/discover.h"

#include "core/base/config.h"
#include "core/base/log.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::discover {
namespace {

using kovrix::testing::ScopedEnv;

namespace fs = std::filesystem;
using kovrix::testing::FixtureTree;

// Changes the working directory for its lifetime.
class ScopedCwd {
public:
  // The old directory is saved in the initialiser, before the body changes it. If the change
  // throws, the object never exists and no destructor runs, which is right because nothing was
  // changed.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // The error_code overload keeps a failed restore from throwing out of a destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  // A copy would restore the directory a second time, at a moment of its own.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
  fs::path old_;
};

// Every test runs with an empty home and git configuration directory, so that the global git
// excludes of whoever runs the tests cannot change what is discovered.
class DiscoverTest : public ::testing::Test {
protected:
  // Must stay the first member: members are built in order of declaration, and both variables
  // below take their values from its path.
  FixtureTree home_;
  ScopedEnv home_env_{"HOME", (home_ / "home").native()};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (home_ / "xdg").native()};
};

// Keys are lower case and carry no dot. A file such as Main.TS is therefore found only because
// discovery folds the case of the extension before the lookup.
const ExtensionMap& extensions() {
  static const ExtensionMap map = {
      {"rs", "rust"}, {"ts", "typescript"}, {"py", "python"}, {"js", "javascript"}, {"go", "go"}};
  return map;
}

config::Config config_for(const fs::path& root) {
  auto config = config::Config::load_for_root(root);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used here. The
  // message is evaluated only on failure, so error() is not called on a config that loaded.
  EXPECT_TRUE(config.has_value()) << config.error().message();
  // After a failed load the test carries on with a default config, already marked as failed.
  return config ? *config : config::Config{};
}

// The kept files as paths below `root`, in id order.
std::vector<std::string> relative_kept(const Discovery& d, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : d.files)
    out.push_back(f.path.lexically_relative(root).native());
  return out;
}

// For tests that don't care about order, which follows the directory listing and may differ
// between file systems.
std::set<std::string> relative_set(const Discovery& d, const fs::path& root) {
  const auto kept = relative_kept(d, root);
  return {kept.begin(), kept.end()};
}

// Passes no collected rules, so the walk reads the ignore files as they are on disk at the time of
// the call.
std::set<std::string> kept_set(const fs::path& root, const config::Config& config) {
  const auto kept = relative_kept(discover_files(root, extensions(), config), root);
  return {kept.begin(), kept.end()};
}

TEST_F(DiscoverTest, KeepsSourceExtensionsAndSkipsHiddenEntriesAndLinks) {
  FixtureTree t;
  for (const char* f :
       {"src/Main.TS", "README", ".prettierrc", "notes.", "Makefile", "a.RS.txt", ".github/w.js",
        ".vscode/s/x.ts", ".eslintrc.js", "src/.cache/x.rs", "my_build/a.rs", "builds/b.py"})
    t.write(f, "x\n");
  // Each link has a name or target that would pass the extension test: link.ts directly, and
  // linked_src by offering Main.TS a second time. Their absence from the result shows that links
  // are skipped, not followed.
  t.symlink("src/Main.TS", "link.ts");
  t.symlink("src", "linked_src");
  t.symlink("missing.rs", "dangling.rs");

  const auto d = discover_files(t.root(), extensions(), config_for(t.root()));
  const std::vector<std::string> kept = relative_kept(d, t.root());
  // Only the last extension counts, so a.RS.txt is out, and `notes.` has none after its dot.
  // my_build and builds stay because a built-in directory name must match in full.
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()),
            (std::set<std::string>{"src/Main.TS", "my_build/a.rs", "builds/b.py"}));
  const auto main = std::find_if(d.files.begin(), d.files.end(), [](const DiscoveredFile& f) {
    return f.language == "typescript";
  });
  // Has to be an ASSERT, since the lines below dereference the iterator.
  ASSERT_NE(main, d.files.end());
  // The extension is reported folded to lower case while the path keeps the spelling on disk.
  EXPECT_EQ(main->extension, "ts");
  EXPECT_EQ(main->path, t.root() / "src/Main.TS");
}

TEST_F(DiscoverTest, BuiltInDirectoriesIgnoreAsciiCaseAndDependenciesFollowTheSwitch) {
  FixtureTree t;
  for (const char* f : {"web/node_modules/x/index.js", "web/dist/app.js", "crates/target/gen.rs",
                        "Build/x.ts", "DIST/y.js", "vendor/v.go", "NODE_MODULES/n.js",
                        "__pycache__/m.py", "app/vendors/ok.go", "my_build/a.rs"})
    t.write(f, "x\n");
  // Near misses of built-in names: `vendors` is not `vendor`, and `my_build` is not `build`.
  const std::set<std::string> always = {"app/vendors/ok.go", "my_build/a.rs"};

  EXPECT_EQ(kept_set(t.root(), config_for(t.root())), always);

  // The config is loaded anew by the next config_for call, so the same tree is judged once without
  // and once with the switch.
  t.write(".kovrix.toml", "[analysis]\ninclude_dependencies = true\n");
  std::set<std::string> with_dependencies = always;
  // The switch brings back only node_modules and vendor, in either case of letters. Build output
  // such as dist, target, Build and __pycache__ stays out.
  with_dependencies.insert({"web/node_modules/x/index.js", "vendor/v.go", "NODE_MODULES/n.js"});
  EXPECT_EQ(kept_set(t.root(), config_for(t.root())), with_dependencies);
}

TEST_F(DiscoverTest, ConfigPatternsMatchTheFilePathOnly) {
  struct Case {
    const char* name;
    const char* toml;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"gen/** reaches below gen", "[defaults]\nexclude = [\"gen/**\"]\n", {"x/a.py", "x/a.ts"}},
      {"gen/ names the directory alone",
       "[defaults]\nexclude = [\"gen/\"]\n",
       {"gen/a/b.rs", "x/a.py", "x/a.ts"}},
      {"language patterns only hit their language",
       "[language.python]\nexclude = [\"x/*\"]\n",
       {"gen/a/b.rs", "x/a.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree t;
    for (const char* f : {"gen/a/b.rs", "x/a.py", "x/a.ts"})
      t.write(f, "x\n");
    t.write(".kovrix.toml", c.toml);
    EXPECT_EQ(kept_set(t.root(), config_for(t.root())), c.kept);
  }
}

TEST_F(DiscoverTest, ConfigExclusionIsLoggedAtDebug) {
  FixtureTree t;
  t.write("gen/a.rs", "x\n");
  t.write(".kovrix.toml", "[defaults]\nexclude = [\"gen/*\"]\n");
  // Loaded before the capture starts, so that whatever loading logs cannot add to the count of
  // events below.
  const auto config = config_for(t.root());
  log::ScopedCapture capture;
  EXPECT_TRUE(discover_files(t.root(), extensions(), config).files.empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "kovrix_core::discover");
  EXPECT_EQ(events[0].message, "file excluded by config");
  // field() is compared with null before its result is dereferenced, so a missing field fails the
  // test instead of crashing it.
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(events[0].field("path")->value.render(), (t.root() / "gen/a.rs").native());
  ASSERT_NE(events[0].field("language"), nullptr);
  // The quotes belong to the expected text: this string field renders quoted, while the path above
  // renders bare.
  EXPECT_EQ(events[0].field("language")->value.render(), "\"rust\"");
}

// The walk order as the directory listings give it, depth first.
void listing_order(const fs::path& dir, std::vector<fs::path>& out) {
  // The standard leaves the order of directory_iterator open, so the expectation is taken from the
  // listing itself rather than written down as a sorted list.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with("."))
      continue;
    // A directory is descended into at the point where it is listed, so its files come before the
    // entries listed after it.
    if (entry.is_directory())
      listing_order(entry.path(), out);
    else
      out.push_back(entry.path());
  }
}

TEST_F(DiscoverTest, FileIdsFollowTheListingOrderAndAreStable) {
  FixtureTree t;
  for (const char* f : {"b.rs", "a/z.py", "a/y/x.ts", "c.go", "a/w.js", "d/e/f/g.rs", "h.ts"})
    t.write(f, "x\n");
  std::vector<fs::path> expected;
  listing_order(t.root(), expected);

  const config::Config config;
  const auto first = discover_files(t.root(), extensions(), config);
  const auto second = discover_files(t.root(), extensions(), config);
  // Stops here on a mismatch, because the loop indexes `expected` by positions in `first`.
  ASSERT_EQ(first.files.size(), expected.size());
  for (std::size_t i = 0; i < first.files.size(); ++i) {
    // Ids run from 0 without gaps and equal the position in `files`; `paths` is a parallel array
    // under the same index.
    EXPECT_EQ(first.files[i].file_id, i);
    EXPECT_EQ(first.files[i].path, expected[i]);
    EXPECT_EQ(first.paths[i], first.files[i].path);
    EXPECT_EQ(second.files[i].path, first.files[i].path);
  }
}

TEST_F(DiscoverTest, DeepTreeNeedsNoDescriptorPerLevel) {
  FixtureTree t;
  std::string deep;
  for (int i = 0; i < 64; ++i)
    deep += "d/";
  t.write(deep + "leaf.rs", "x\n");

  // Leave a handful of descriptors beyond those already open: far fewer than the depth.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Counts the entries of the process's descriptor directory, including the one the iterator
  // itself holds open while counting and releases afterwards.
  const auto open = static_cast<rlim_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  rlimit tight = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges. With 8 spare descriptors, a walk holding one open for each of the 64
  // levels would run out.
  tight.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The limit applies to the whole process, so no ASSERT may stand between here and the restoring
  // call: an early return would leave it lowered for the tests that follow.
  const auto d = discover_files(t.root(), extensions(), config::Config{});
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(relative_kept(d, t.root()), std::vector<std::string>{deep + "leaf.rs"});
}

// A tree that exercises every ignore source. The scan root is `ws` below the fixture's top:
//   top/.ignore              *.tmp.rs            (above the root, applies everywhere)
//   top/.gitignore           *.rs                (above the root and outside any repository)
//   ws/outside/.gitignore    *.py                (outside a repository: not applied)
//   ws/outside/.ignore       c.py                (applied)
//   ws/repo/.git/info/exclude  build-out/
//   ws/repo/.gitignore       *.gen.ts target/ !still.tmp.rs  (loses to the .ignore above)
//   ws/repo/web/.gitignore   !keep.gen.ts        (a deeper whitelist)
//   ws/repo/sub/.ignore      !*.gen.ts           (.ignore outranks .gitignore)
//   ws/repo/deep/.gitignore  /only_here.go       (anchored at its own directory)
//   global git ignore        *.local.py          (inside a repository only)
struct SourcesTree {
  FixtureTree top;
  // Declared after `top` because its initialiser uses it.
  fs::path root = top / "ws";

  SourcesTree() {
    top.write(".ignore", "*.tmp.rs\n");
    top.write(".gitignore", "*.rs\n");
    top.write("ws/outside/.gitignore", "*.py\n");
    top.write("ws/outside/.ignore", "c.py\n");
    top.write("ws/repo/.git/HEAD", "ref: refs/heads/main\n");
    top.write("ws/repo/.git/info/exclude", "build-out/\n");
    top.write("ws/repo/.gitignore", "*.gen.ts\ntarget/\n!still.tmp.rs\n");
    top.write("ws/repo/web/.gitignore", "!keep.gen.ts\n");
    top.write("ws/repo/sub/.ignore", "!*.gen.ts\n");
    top.write("ws/repo/deep/.gitignore", "/only_here.go\n");
    for (const char* f : {"ws/a.rs",
                          "ws/a.tmp.rs",
                          "ws/outside/b.py",
                          "ws/outside/c.py",
                          "ws/outside/d.local.py",
                          "ws/repo/main.rs",
                          "ws/repo/x.tmp.rs",
                          "ws/repo/still.tmp.rs",
                          "ws/repo/a.gen.ts",
                          "ws/repo/target/t.rs",
                          "ws/repo/build-out/x.go",
                          "ws/repo/web/keep.gen.ts",
                          "ws/repo/web/other.gen.ts",
                          "ws/repo/sub/s.gen.ts",
                          "ws/repo/deep/only_here.go",
                          "ws/repo/deep/more/only_here.go",
                          "ws/repo/e.local.py",
                          "ws/repo/.hidden/h.rs",
                          "ws/repo/.h.rs",
                          "ws/repo/.git/hooks/hook.py"})
      top.write(f, "x\n");
    // Takes effect only once a test points XDG_CONFIG_HOME at the `xdg` directory of this tree.
    top.write("xdg/git/ignore", "*.local.py\n");
  }
};

TEST_F(DiscoverTest, SnapshotAgreesWithTheWalkOnEveryFile) {
  SourcesTree tree;
  // Overrides the fixture's values for this test, and comes before the walk and the snapshot so
  // that both find the tree's global ignore file.
  ScopedEnv xdg("XDG_CONFIG_HOME", (tree.top / "xdg").native());
  ScopedEnv home("HOME", (tree.top / "home").native());

  const auto d = discover_files(tree.root, extensions(), config::Config{});
  const auto kept = relative_kept(d, tree.root);
  const std::set<std::string> kept_paths(kept.begin(), kept.end());
  EXPECT_EQ(kept_paths,
            (std::set<std::string>{"a.rs", "outside/b.py", "outside/d.local.py", "repo/main.rs",
                                   "repo/web/keep.gen.ts", "repo/sub/s.gen.ts",
                                   "repo/deep/more/only_here.go"}));

  const auto rules = IgnoreRules::collect(tree.root);
  std::size_t checked = 0;
  for (auto it = fs::recursive_directory_iterator(tree.root); it != fs::end(it); ++it) {
    if (!it->is_regular_file() || it->is_symlink())
      continue;
    // Copies the string, as the path returned by extension() is gone at the end of the statement.
    const auto ext = it->path().extension().native();
    // The empty test must come first: substr(1) on an empty string throws. It also passes over
    // .gitignore and .ignore, whose names count as having no extension.
    if (ext.empty() || !extensions().contains(ext.substr(1)))
      continue;
    const std::string relative = it->path().lexically_relative(tree.root).native();
    SCOPED_TRACE(relative);
    // Hidden files take part too, so the snapshot must report repo/.h.rs and
    // repo/.git/hooks/hook.py as ignored just as the walk leaves them out.
    EXPECT_EQ(rules.is_ignored(it->path()), !kept_paths.contains(relative));
    ++checked;
  }
  // All 20 files planted with a known extension, 7 kept and 13 ignored. The fixed count keeps the
  // loop from passing by checking nothing.
  EXPECT_EQ(checked, 20u);
}

TEST_F(DiscoverTest, RootBelowTheRepositoryTopUsesTheGitFilesAbove) {
  FixtureTree t;
  t.write("repo/.git/HEAD", "x\n");
  t.write("repo/.git/info/exclude", "*.ex.rs\n");
  t.write("repo/.gitignore", "/sub/gen/\n*.log.py\n");
  for (const char* f : {"repo/sub/gen/a.rs", "repo/sub/x.log.py", "repo/sub/y.ex.rs",
                        "repo/sub/k.rs", "repo/sub/more/gen/b.rs"})
    t.write(f, "x\n");
  const fs::path root = t / "repo/sub";
  // `/sub/gen/` is anchored at the repository top, so seen from this root it covers gen/ but not
  // more/gen/. The other two files fall to `*.log.py` and to the exclude file.
  EXPECT_EQ(kept_set(root, config::Config{}), (std::set<std::string>{"k.rs", "more/gen/b.rs"}));
  const auto rules = IgnoreRules::collect(root);
  for (const char* f : {"gen/a.rs", "x.log.py", "y.ex.rs"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(rules.is_ignored(root / f));
  }
  EXPECT_FALSE(rules.is_ignored(root / "more/gen/b.rs"));
}

TEST_F(DiscoverTest, CoreExcludesFileReplacesTheDefaultGlobalIgnore) {
  FixtureTree t;
  t.write("home/.gitconfig",
          "[user]\n\texcludesFile = ~/wrong\n[core]\n\texcludesFile = ~/my-ignore\n");
  t.write("home/my-ignore", "*.secret.py\n");
  t.write("xdg/git/ignore", "*.xdg.py\n");
  t.write("ws/repo/.git/HEAD", "x\n");
  for (const char* f : {"ws/repo/a.secret.py", "ws/repo/b.xdg.py", "ws/out/c.secret.py"})
    t.write(f, "x\n");
  // Holds a pattern that would drop every file here, so reading excludesFile from the [user]
  // section would empty the result.
  t.write("home/wrong", "*.py\n");
  ScopedEnv home("HOME", (t / "home").native());
  ScopedEnv xdg("XDG_CONFIG_HOME", (t / "xdg").native());

  const fs::path root = t / "ws";
  // b.xdg.py stays because the configured file takes the place of xdg/git/ignore instead of adding
  // to it. c.secret.py stays because global git rules do not reach outside a repository.
  EXPECT_EQ(kept_set(root, config::Config{}),
            (std::set<std::string>{"repo/b.xdg.py", "out/c.secret.py"}));
  const auto rules = IgnoreRules::collect(root);
  EXPECT_TRUE(rules.is_ignored(root / "repo/a.secret.py"));
  EXPECT_FALSE(rules.is_ignored(root / "out/c.secret.py"));
}

TEST_F(DiscoverTest, SnapshotJudgesSinglePathsUnderADotRoot) {
  FixtureTree t;
  t.write(".git/info/exclude", "build-out/\n");
  t.write(".gitignore", "target/\n*.gen.ts\n");
  t.write("web/.gitignore", "!keep.gen.ts\n");
  t.write("src/x.rs", "x\n");
  ScopedCwd cwd(t.root());

  const auto d = discover_files(".", extensions(), config::Config{});
  ASSERT_EQ(d.files.size(), 1u);
  // Paths keep the prefix of the root as it was given, here `./`.
  EXPECT_EQ(d.files[0].path.native(), "./src/x.rs");

  const auto rules = IgnoreRules::collect(".");
  struct Case {
    const char* path;
    bool ignored;
  };
  // None of these files exists: a snapshot judges changed paths without looking at them.
  const Case cases[] = {
      {"./src/x.rs", false},        {"./src/.cache/x.rs", true},  {"./src/.env.ts", true},
      {"./target/a.rs", true}, // through the directory target, tested as a directory
      {"./target", false},     // the same name as a file
      {"./web/keep.gen.ts", false}, {"./web/other.gen.ts", true}, {"./build-out/x.go", true},
      {"./new_dir/n.gen.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The second check drops the leading `./` and joins the rest to the tree's root, so ./src/x.rs
    // is also asked about as an absolute path.
    EXPECT_EQ(rules.is_ignored(c.path), c.ignored);
    // The canonical form of the same path is judged alike.
    EXPECT_EQ(rules.is_ignored(t.root() / fs::path(c.path).lexically_relative(".")), c.ignored);
  }
  // `*.gen.ts` would match this name, but a path outside the root is not judged by the root's
  // rules.
  EXPECT_FALSE(rules.is_ignored(t.root().parent_path() / "elsewhere/a.gen.ts"));

  // Shallow directories first: the root's files, then web's.
  const auto listed = rules.rules();
  // One entry each for .git/info/exclude, .gitignore and web/.gitignore, paired with the directory
  // its patterns are relative to.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].first, ".");
  EXPECT_EQ(listed[1].first, ".");
  EXPECT_EQ(listed[2].first, "./web");
}

TEST_F(DiscoverTest, UnusableIgnoreFileIsLeftOutWholeWithOneWarning) {
  struct Case {
    const char* name;
    std::string content;
    const char* error; // the tail of the error field after the file's path
  };
  const Case cases[] = {
      {"invalid pattern", "*.tmp.rs\n[abc\n",
       ": line 2: error parsing glob '[abc': unclosed character class; missing ']'"},
      {"invalid UTF-8", "*.tmp.rs\nbad\xff\n", ": line 2: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree t;
    const fs::path file = t.write(".ignore", c.content);
    t.write("a.tmp.rs", "x\n");

    log::ScopedCapture capture(log::Level::Warn);
    EXPECT_EQ(kept_set(t.root(), config::Config{}), std::set<std::string>{"a.tmp.rs"});
    EXPECT_TRUE(capture.events().empty()); // the walk drops its errors silently
    const auto rules = IgnoreRules::collect(t.root());
    EXPECT_FALSE(rules.is_ignored(t / "a.tmp.rs"));
    EXPECT_TRUE(rules.rules().empty());

    const auto events = capture.events();
    // The capture was still empty after the walk, so this single event comes from collect.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "kovrix_core::discover");
    EXPECT_EQ(events[0].message, "ignore_file_unreadable; rules from it are not applied");
    ASSERT_NE(events[0].field("error"), nullptr);
    // Reads the stored string rather than its rendered form, so the comparison is free of quoting.
    // std::get throws if the field holds another type.
    const auto& error = std::get<std::string>(events[0].field("error")->value.storage());
    EXPECT_EQ(error, file.native() + c.error);
  }
}

TEST_F(DiscoverTest, IgnoreFileLinesLoseByteOrderMarkAndCarriageReturns) {
  FixtureTree t;
  t.write(".ignore", "\xEF\xBB\xBF*.a.rs\r\n# comment\r\n\r\n*.b.rs\r\n");
  for (const char* f : {"x.a.rs", "x.b.rs", "x.c.rs"})
    t.write(f, "x\n");
  // Both patterns have to work: a mark left in place would spoil `*.a.rs`, and a carriage return
  // left at the end of a line would spoil either one.
  EXPECT_EQ(kept_set(t.root(), config::Config{}), std::set<std::string>{"x.c.rs"});
}

TEST_F(DiscoverTest, IgnoreFileThatIsNoRegularFileIsLeftOutWithTheWarning) {
  struct Case {
    const char* name;
    const char* file;
    // An ASSERT inside one of these functions returns from that function only, not from the test.
    std::function<void(const fs::path&)> plant;
    const char* error;
  };
  const Case cases[] = {
      {"FIFO .gitignore", ".gitignore",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"FIFO .ignore", ".ignore",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {".gitignore linked to /dev/zero", ".gitignore",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ": not a regular file"},
      {".ignore linked to /dev/zero", ".ignore",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ": not a regular file"},
      {"sparse 64 MiB .ignore", ".ignore",
       [](const fs::path& p) {
         // Creates the file empty, then extends it to 67108864 bytes, 16 times the limit of
         // 4194304, without writing any data.
         std::ofstream{p};
         fs::resize_file(p, 64 << 20);
       },
       ": larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree t;
    // Makes the tree a repository, as a .gitignore outside one is not consulted.
    t.mkdir(".git/info");
    const fs::path file = t / c.file;
    c.plant(file);
    t.write("a.rs", "x\n");

    log::ScopedCapture capture(log::Level::Warn);
    // Getting this far matters as well: opening a FIFO for reading normally blocks until a writer
    // appears, and /dev/zero has no end.
    EXPECT_EQ(kept_set(t.root(), config::Config{}), std::set<std::string>{"a.rs"});
    const auto rules = IgnoreRules::collect(t.root());
    EXPECT_TRUE(rules.rules().empty());
    const auto events = capture.events();
    // The capture spans both the walk and the snapshot, so a second warning from the walk would
    // fail here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "ignore_file_unreadable; rules from it are not applied");
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_EQ(std::get<std::string>(events[0].field("error")->value.storage()),
              file.native() + c.error);
  }
}

TEST_F(DiscoverTest, WalkWithCollectedRulesReadsNoIgnoreFileAgain) {
  FixtureTree t;
  t.write(".gitignore", "*.gen.rs\n");
  t.write("sub/.ignore", "old.rs\n");
  // An empty .git directory is enough for the .gitignore beside it to apply.
  t.mkdir(".git");
  for (const char* f : {"a.gen.rs", "b.rs", "sub/old.rs", "sub/new.rs"})
    t.write(f, "x\n");
  const auto rules = IgnoreRules::collect(t.root());
  // Changed on disk after the snapshot: a walk that shares the compiled rules never sees it.
  t.write(".gitignore", "b.rs\n");
  // Together the new contents turn the outcome round: each of the four files changes from kept to
  // dropped or back, so a walk mixing old and new rules matches neither expected set.
  t.write("sub/.ignore", "new.rs\n");
  // The rules are passed by pointer and stay owned by the test.
  const auto shared = discover_files(t.root(), extensions(), config::Config{}, &rules);
  EXPECT_EQ(relative_set(shared, t.root()), (std::set<std::string>{"b.rs", "sub/new.rs"}));
  // Without them the walk reads the files as they are now.
  EXPECT_EQ(kept_set(t.root(), config::Config{}),
            (std::set<std::string>{"a.gen.rs", "sub/old.rs"}));
}

TEST(IsIgnoreFileTest, ChecksTheLastComponentsExactly) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"a/b/.gitignore", true},
      {"a/b/.ignore", true},
      {".gitignore", true},
      {"x/.git/info/exclude", true},
      {".git/info/exclude", true},
      {"a/b/.gitignore~", false},
      {"a/gitignore", false},
      {"x/.git/info/exclude.bak", false},
      {"x/git/info/exclude", false},
      {"a/.gitignore/", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // None of these paths is created, so the answer has to come from the spelling alone. `exclude`
    // counts only directly below .git/info, and a trailing slash does not hide the name before it.
    EXPECT_EQ(is_ignore_file(c.path), c.expected);
  }
}

} // namespace
} // namespace kovrix::core::discover
