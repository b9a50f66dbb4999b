// The server against a workspace as it lies on disk: state directories that someone turned into
// links, directories moved while the server watches, a root removed and made again, and folders
// linked inside the workspace. Spoken to as an editor does, with `initialized` after the answer
// to `initialize`.
#include "core/refactor/positions.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/report_copies.h"
#include "tests/support/side_channel_peer.h"
#include "tests/support/slow_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// Every file and directory below `dir`, relative to it, with its mode.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(fs::relative(e.path(), dir).string() + " " + std::to_string(st.st_mode & 07777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With `.kovrix` (or a directory below it) a link out of the workspace, the server serves on:
// the fingerprint cache, the cached report and the side channel are off, and nothing is
// created, bound or narrowed behind the link, however the session goes.
TEST(WorkspaceDiskTest, NothingIsWrittenThroughALinkedStateDirectory) {
  struct Case {
    std::string name;
    std::string link; // relative to the workspace
    std::string transport;
  };
  const std::vector<Case> cases = {
      {".kovrix, socket", ".kovrix", "unix"},
      {".kovrix, port file", ".kovrix", "tcp"},
      {".kovrix/cache", ".kovrix/cache", "unix"},
      {".kovrix/cache/fingerprints", ".kovrix/cache/fingerprints", "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree ws;
    FixtureTree outside;
    // What a link-following server would write into or narrow.
    for (const char* dir : {"cache", "cache/fingerprints", "fingerprints", "python"}) {
      outside.mkdir(dir);
      ::chmod((outside / dir).c_str(), 0755);
    }
    const auto before = listing(outside.root());
    if (c.link != ".kovrix")
      ws.mkdir(fs::path(c.link).parent_path().string());
    ws.symlink(outside.root().string(), c.link);
    ws.write("a.py", testing::python_copy("one_"));
    ws.write("pkg/b.py", testing::python_copy("two_"));

    LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", c.transport});
    ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
    client.request(2, "kovrix/reportGet", nlohmann::json::object());
    const auto report = client.answer(2);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["result"]["clusters"].size(), 1U) << "the analysis runs without a cache";
    // A change on disk: one more analysis, one more write of the cached report.
    ws.write("c.py", testing::python_copy("three_"));
    const auto changed = client.next_where(
        [](const nlohmann::json& m) { return testing::is_method(m, "kovrix/reportChanged"); }, 30s);
    EXPECT_TRUE(changed.has_value()) << client.stderr_text();
    client.request(3, "shutdown");
    client.notify("exit");
    EXPECT_EQ(client.wait(10s), 0);

    EXPECT_EQ(listing(outside.root()), before);
    EXPECT_NE(client.stderr_text().find("is a symbolic link"), std::string::npos)
        << client.stderr_text();
  }
}

// The occurrence paths of the report's clusters, as the report names them.
std::vector<std::string> occurrence_paths(LspClient& client, int id) {
  client.request(id, "kovrix/reportGet", nlohmann::json::object());
  const auto answer = client.answer(id);
  std::vector<std::string> out;
  if (!answer || !(*answer).contains("result"))
    return out;
  for (const auto& cluster : (*answer)["result"]["clusters"])
    for (const auto& occurrence : cluster["occurrences"])
      out.push_back(occurrence["path"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether one of `paths` (relative to the root or absolute) names the file `relative`.
bool names(const std::vector<std::string>& paths, const std::string& relative) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return p == relative || p.ends_with("/" + relative);
  });
}

// Asks for the report until `ok` holds for its occurrence paths or time runs out.
std::vector<std::string>
report_until(LspClient& client, int& id,
             const std::function<bool(const std::vector<std::string>&)>& ok) {
  const auto deadline = testing::deadline_in(20s);
  std::vector<std::string> paths;
  while (std::chrono::steady_clock::now() < deadline) {
    paths = occurrence_paths(client, ++id);
    if (ok(paths))
      break;
    std::this_thread::sleep_for(100ms);
  }
  return paths;
}

// A directory renamed, then added to, then moved out of the workspace while the server watches:
// the analysis follows each step on its own, with no editor telling it anything.
TEST(WorkspaceDiskTest, MovedDirectoriesAreFollowed) {
  FixtureTree ws;
  FixtureTree outside;
  ws.write("a.py", testing::python_copy("one_"));
  ws.write("pkg/beta.py", testing::python_copy("two_"));
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  int id = 1;
  ASSERT_TRUE(names(occurrence_paths(client, ++id), "pkg/beta.py"));

  fs::rename(ws / "pkg", ws / "pkg2");
  auto paths = report_until(client, id, [](const auto& p) { return names(p, "pkg2/beta.py"); });
  EXPECT_TRUE(names(paths, "pkg2/beta.py")) << "the renamed directory's file is analysed";
  EXPECT_FALSE(names(paths, "pkg/beta.py")) << "nothing is named by the old path";

  ws.write("pkg2/new.py", testing::python_copy("three_"));
  paths = report_until(client, id, [](const auto& p) { return names(p, "pkg2/new.py"); });
  EXPECT_TRUE(names(paths, "pkg2/new.py")) << "a file made in the renamed directory is analysed";
  EXPECT_EQ(paths.size(), 3U);

  // Everything announced so far is read first, so that the next announcement is the move's.
  while (client.next(1500ms)) {
  }
  fs::rename(ws / "pkg2", outside / "pkg2");
  const auto removed = client.next_where(
      [](const nlohmann::json& m) {
        return testing::is_method(m, "kovrix/reportChanged") &&
               m["params"]["summary"]["clusters_removed"] == 1;
      },
      20s);
  EXPECT_TRUE(removed.has_value()) << "a directory moved out leaves the analysis by itself";
  EXPECT_TRUE(occurrence_paths(client, ++id).empty());

  client.request(++id, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

std::vector<std::string> copies_of(const nlohmann::json& report, const fs::path& root) {
  return testing::report_copies(report, root, testing::CopyLines::Shown);
}

std::vector<std::string> fresh_copies(const fs::path& root, const fs::path& out) {
  return testing::fresh_report_copies(root, out, testing::CopyLines::Shown);
}

// The live report's copies, asked for until they equal `expected` or time runs out.
std::vector<std::string> live_copies_until(LspClient& client, int& id, const fs::path& root,
                                           const std::vector<std::string>& expected) {
  const auto deadline = testing::deadline_in(20s);
  std::vector<std::string> live;
  while (std::chrono::steady_clock::now() < deadline) {
    client.request(++id, "kovrix/reportGet", nlohmann::json::object());
    const auto answer = client.answer(id);
    if (answer && answer->contains("result"))
      live = copies_of((*answer)["result"], root);
    if (live == expected)
      break;
    std::this_thread::sleep_for(100ms);
  }
  return live;
}

// A directory moved into one made just before it, with no pause between the two: the moved
// files stay in the analysis, and the directory is watched under its new name, so a file made
// in it later is analysed too. Repeated, since the watch of the new parent may come before or
// after the move; the live report is the one a fresh run writes every time.
TEST(WorkspaceDiskTest, DirectoryMovedIntoANewDirectoryIsFollowed) {
  FixtureTree ws;
  FixtureTree out;
  ws.write("a.py", testing::python_copy("one_"));
  ws.write("pkg/beta.py", testing::python_copy("two_"));
  ws.write("pkg/deep/gamma.py", testing::python_copy("three_"));
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  int id = 1;
  const fs::path root = ws.root();
  ASSERT_EQ(live_copies_until(client, id, root, fresh_copies(root, out.root())),
            fresh_copies(root, out.root()));

  fs::path current = root / "pkg";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path parent = root / ("new" + std::to_string(round)) / "a";
    fs::create_directories(parent);
    fs::rename(current, parent / "pkg3");
    current = parent / "pkg3";
    const auto expected = fresh_copies(root, out.root());
    ASSERT_EQ(expected.size(), 2U) << "one cluster of three copies, and the file count";
    EXPECT_EQ(live_copies_until(client, id, root, expected), expected);
  }

  ws.write(fs::relative(current / "later.py", root).string(), testing::python_copy("four_"));
  const auto expected = fresh_copies(root, out.root());
  EXPECT_NE(expected.front().find("later.py"), std::string::npos);
  EXPECT_EQ(live_copies_until(client, id, root, expected), expected)
      << "a file made in the moved directory is analysed";

  // A refresh analyses everything again and leaves the watch as good as it found it.
  client.request(++id, "workspace/executeCommand", {{"command", "kovrix.lsp.refreshReport"}});
  ASSERT_TRUE(client.answer(id).has_value());
  ws.write(fs::relative(current / "deep/after_refresh.py", root).string(),
           testing::python_copy("five_"));
  const auto after_refresh = fresh_copies(root, out.root());
  EXPECT_EQ(live_copies_until(client, id, root, after_refresh), after_refresh);

  client.request(++id, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

// Files made while the server analyses a workspace it has no cached report for, before its
// watch exists, are analysed all the same.
TEST(WorkspaceDiskTest, FilesMadeDuringTheFirstAnalysisAreAnalysed) {
  FixtureTree ws;
  FixtureTree out;
  // Its first analysis need only outlast the two files written once discovery is over.
  testing::write_slow_workspace(ws, 400 / testing::kBuildSlowdown);
  LspClient client(ws.root(), {ws.root().string()});
  client.request(1, "initialize", LspClient::initialize_params());
  const auto deadline = testing::deadline_in(60s);
  while (client.stderr_text().find("file discovery complete") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ws.write("late/a.py", testing::python_copy("one_"));
  ws.write("late/b.py", testing::python_copy("two_"));
  ASSERT_TRUE(client.answer(1, 120s).has_value()) << client.stderr_text();
  client.notify("initialized");
  ASSERT_EQ(client.stderr_text().find("file_watch started"),
            client.stderr_text().rfind("file_watch started"));
  EXPECT_LT(client.stderr_text().find("file discovery complete"),
            client.stderr_text().find("file_watch started"))
      << "the files were made before the watch";

  int id = 1;
  const auto expected = fresh_copies(ws.root(), out.root());
  EXPECT_NE(expected.front().find("late/a.py"), std::string::npos);
  EXPECT_EQ(live_copies_until(client, id, ws.root(), expected), expected);
  client.request(++id, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

// Whether the server's log shows `text` within `limit`.
bool stderr_shows(const LspClient& client, std::string_view text,
                  std::chrono::seconds limit = 20s) {
  const auto deadline = testing::deadline_in(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.stderr_text().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The clusters the side channel's `report/get` lists, asked for over the socket until there are
// `wanted` or time runs out; -1 when no answer came at all.
int side_channel_clusters_until(const fs::path& socket, int wanted) {
  const auto deadline = testing::deadline_in(20s);
  int clusters = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    auto peer = testing::SideChannelPeer::unix_socket(socket);
    if (peer.connected() && peer.send(R"({"id":1,"method":"report/get"})"
                                      "\n")) {
      const auto reply = peer.message(10s);
      if (reply.contains("result"))
        clusters = static_cast<int>(reply["result"]["clusters"].size());
      if (clusters == wanted)
        break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return clusters;
}

// The root removed and made again with two copies while the server runs, as
// `rm -rf proj && git clone ...` does, whether the server hears of the removal before the new
// root exists or after: the removal is logged as a warning, and the new root is analysed,
// watched and served on the side channel again, with no refresh asked for.
TEST(WorkspaceDiskTest, ARootRemovedAndMadeAgainIsAnalysedWatchedAndServedAgain) {
  constexpr std::string_view kRootGoneWarning =
      "WARN kovrix_core::live::watcher: workspace root is gone";
  for (const bool wait_for_the_warning : {true, false}) {
    SCOPED_TRACE(wait_for_the_warning ? "made again after the warning" : "made again at once");
    const FixtureTree parent;
    parent.write("ws/a.py", testing::python_copy("one_"));
    parent.write("ws/pkg/b.py", "x = 1\n");
    LspClient client(parent.root(), {"ws"});
    ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
    const fs::path socket = parent / "ws/.kovrix/cache/kovrix.sock";
    ASSERT_EQ(side_channel_clusters_until(socket, 0), 0);
    int id = 1;

    fs::remove_all(parent / "ws");
    if (wait_for_the_warning) {
      EXPECT_TRUE(stderr_shows(client, kRootGoneWarning)) << client.stderr_text();
    }
    parent.write("ws/a.py", testing::python_copy("two_"));
    parent.write("ws/pkg/b.py", testing::python_copy("three_"));

    auto paths = report_until(client, id, [](const auto& p) { return p.size() == 2; });
    EXPECT_TRUE(names(paths, "a.py") && names(paths, "pkg/b.py"))
        << "the copies of the new root are analysed\n"
        << client.stderr_text();
    EXPECT_TRUE(stderr_shows(client, kRootGoneWarning)) << client.stderr_text();
    EXPECT_EQ(side_channel_clusters_until(socket, 1), 1) << "the side channel is bound again";

    parent.write("ws/pkg/c.py", testing::python_copy("four_"));
    paths = report_until(client, id, [](const auto& p) { return names(p, "pkg/c.py"); });
    EXPECT_TRUE(names(paths, "pkg/c.py")) << "a file made in the new root is heard";

    client.request(++id, "shutdown");
    client.notify("exit");
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_FALSE(fs::exists(socket)) << "the endpoint file goes at shut-down";
  }
}

// The root removed, put back as a link to another folder, then made a folder again while the
// server runs. The other folder is not the workspace: nothing is bound, analysed into a cache or
// written there, and at shut-down no endpoint file of the server is left anywhere.
TEST(WorkspaceDiskTest, NothingIsMadeInAFolderTheRootLinkedToForAWhile) {
  const FixtureTree parent;
  parent.write("ws/a.py", testing::python_copy("one_"));
  parent.write("ws/b.py", testing::python_copy("two_"));
  parent.write("other/c.py", testing::python_copy("three_"));
  parent.write("other/d.py", testing::python_copy("four_"));
  LspClient client(parent.root(), {"ws"});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
  const fs::path socket = parent / "ws/.kovrix/cache/kovrix.sock";
  ASSERT_EQ(side_channel_clusters_until(socket, 1), 1);
  int id = 1;

  fs::remove_all(parent / "ws");
  ASSERT_TRUE(stderr_shows(client, "workspace root is gone")) << client.stderr_text();
  EXPECT_TRUE(report_until(client, id, [](const auto& p) { return p.empty(); }).empty());
  client.skipped.clear();
  fs::create_directory_symlink("other", parent / "ws");
  ASSERT_TRUE(stderr_shows(client, "workspace root is back")) << client.stderr_text();
  // The side channel's look at the root, and the analysis's, are over.
  EXPECT_TRUE(stderr_shows(client, "ipc_rebind_failed") ||
              stderr_shows(client, "ipc endpoint bound again", 1s))
      << client.stderr_text();
  const auto settled = client.next_where([](const nlohmann::json& m) {
    const auto state = m.value("params", nlohmann::json::object()).value("state", "");
    return testing::is_method(m, "kovrix/analysisState") && (state == "idle" || state == "errored");
  });
  EXPECT_TRUE(settled.has_value()) << client.stderr_text();

  fs::remove(parent / "ws");
  parent.write("ws/a.py", testing::python_copy("five_"));
  parent.write("ws/b.py", testing::python_copy("six_"));
  const auto paths = report_until(client, id, [](const auto& p) {
    return names(p, "a.py") && names(p, "b.py") && !names(p, "c.py");
  });
  EXPECT_TRUE(names(paths, "a.py") && names(paths, "b.py") && !names(paths, "c.py"))
      << "the folder made again is the one analysed\n"
      << client.stderr_text();
  EXPECT_EQ(side_channel_clusters_until(socket, 1), 1) << "the side channel is bound again";

  client.request(++id, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
  EXPECT_FALSE(fs::exists(socket)) << "the endpoint file goes at shut-down";
  std::string made;
  for (const auto& entry : listing(parent / "other"))
    made += entry + "\n";
  EXPECT_FALSE(fs::exists(parent / "other/.kovrix")) << "made through the link:\n" << made;
}

constexpr std::string_view kLedgerPy = "import json\n\n\n"
                                       "def save(record, path):\n"
                                       "    text = json.dumps(record, indent=2, sort_keys=True)\n"
                                       "    with open(path, \"w\") as handle:\n"
                                       "        handle.write(text)\n"
                                       "        handle.write(\"\\n\")\n"
                                       "        handle.flush()\n"
                                       "    return path\n\n\n"
                                       "def backup(record, path):\n"
                                       "    text = json.dumps(record, indent=2, sort_keys=True)\n"
                                       "    with open(path, \"w\") as handle:\n"
                                       "        handle.write(text)\n"
                                       "        handle.write(\"\\n\")\n"
                                       "        handle.flush()\n";

// A document opened through a folder linked inside the workspace is answered as the analysed
// file it resolves to: the same diagnostics, lenses and extract, the extract's edit addressed
// to the document the editor opened. One whose link leads out of the workspace, to a file of
// the same name and text, gets nothing.
TEST(WorkspaceDiskTest, ADocumentOpenedThroughALinkedFolderIsAnsweredAsItsFile) {
  const FixtureTree parent;
  const FixtureTree outside;
  parent.write("ws/src/ledger.py", kLedgerPy);
  parent.symlink("src", "ws/alias");
  outside.write("src/ledger.py", kLedgerPy);
  parent.symlink(outside.root().string(), "ws/out");
  LspClient client(parent.root(), {"ws"});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
  int id = 1;

  struct Answers {
    nlohmann::json diagnostics;
    nlohmann::json lenses;
    nlohmann::json actions;
  };
  const auto second_copy = kLedgerPy.rfind("with open");
  const auto position = [](std::uint64_t offset) {
    const auto p = core::refactor::byte_offset_to_position(kLedgerPy, offset);
    return nlohmann::json{{"line", p.line}, {"character", p.character}};
  };
  const auto ask = [&](const std::string& uri) {
    client.notify(
        "textDocument/didOpen",
        {{"textDocument",
          {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", kLedgerPy}}}});
    const nlohmann::json document = {{"uri", uri}};
    Answers out;
    client.request(++id, "textDocument/diagnostic", {{"textDocument", document}});
    out.diagnostics = client.answer(id).value_or(nlohmann::json())["result"]["items"];
    client.request(++id, "textDocument/codeLens", {{"textDocument", document}});
    out.lenses = client.answer(id).value_or(nlohmann::json())["result"];
    client.request(++id, "textDocument/codeAction",
                   {{"textDocument", document},
                    {"range", {{"start", position(second_copy)}, {"end", position(second_copy)}}},
                    {"context", {{"diagnostics", nlohmann::json::array()}}}});
    out.actions = client.answer(id).value_or(nlohmann::json())["result"];
    return out;
  };
  const auto uri = [&](std::string_view relative) {
    return "file://" + (parent / "ws" / relative).string();
  };

  const Answers direct = ask(uri("src/ledger.py"));
  ASSERT_EQ(direct.diagnostics.size(), 2U) << direct.diagnostics.dump();
  ASSERT_EQ(direct.lenses.size(), 2U) << direct.lenses.dump();
  ASSERT_EQ(direct.actions.size(), 1U) << direct.actions.dump();
  ASSERT_EQ(direct.actions[0]["kind"], "refactor.extract");

  const Answers linked = ask(uri("alias/ledger.py"));
  EXPECT_EQ(linked.diagnostics, direct.diagnostics);
  EXPECT_EQ(linked.lenses, direct.lenses);
  ASSERT_EQ(linked.actions.size(), 1U) << linked.actions.dump();
  const auto& changes = linked.actions[0]["edit"]["changes"];
  ASSERT_EQ(changes.size(), 1U) << linked.actions.dump();
  EXPECT_EQ(changes.begin().key(), uri("alias/ledger.py")) << "the edit names the open document";
  EXPECT_EQ(changes.begin().value(), direct.actions[0]["edit"]["changes"][uri("src/ledger.py")]);

  const Answers out_of_root = ask(uri("out/src/ledger.py"));
  EXPECT_TRUE(out_of_root.diagnostics.empty()) << out_of_root.diagnostics.dump();
  EXPECT_TRUE(out_of_root.lenses.empty()) << out_of_root.lenses.dump();
  EXPECT_TRUE(out_of_root.actions.empty()) << out_of_root.actions.dump();

  EXPECT_EQ(occurrence_paths(client, ++id),
            (std::vector<std::string>{"src/ledger.py", "src/ledger.py"}))
      << "the analysis names the file once, where it lies";
  client.request(++id, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

constexpr std::string_view kRustChecksum =
    "pub fn checksum(data: &[u8], seed: u32) -> u32 {\n"
    "    let mut acc = seed;\n"
    "    for byte in data {\n"
    "        acc = acc.wrapping_mul(31).wrapping_add(u32::from(*byte));\n"
    "        acc ^= acc >> 7;\n"
    "    }\n"
    "    acc\n"
    "}\n";

// A consolidation resolved for a module opened through a linked folder edits it under the URI
// the editor opened it by, not under the analysed path it shows no buffer for.
TEST(WorkspaceDiskTest, AnEditResolvedThroughALinkedFolderNamesTheOpenDocument) {
  const FixtureTree parent;
  parent.write("ws/src/lib.rs", "pub mod a;\npub mod b;\n");
  const std::string b_text =
      std::string(kRustChecksum) + "\npub fn tag() -> u32 {\n    checksum(b\"b\", 1)\n}\n";
  parent.write("ws/src/a.rs", kRustChecksum);
  parent.write("ws/src/b.rs", b_text);
  parent.symlink("src", "ws/alias");
  LspClient client(parent.root(), {"ws"});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
  const auto uri = [&](std::string_view relative) {
    return "file://" + (parent / "ws" / relative).string();
  };
  client.notify(
      "textDocument/didOpen",
      {{"textDocument",
        {{"uri", uri("alias/b.rs")}, {"languageId", "rust"}, {"version", 1}, {"text", b_text}}}});
  client.request(
      2, "textDocument/codeAction",
      {{"textDocument", {{"uri", uri("alias/b.rs")}}},
       {"range",
        {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 4}}}}},
       {"context", {{"diagnostics", nlohmann::json::array()}}}});
  const auto listed = client.answer(2).value_or(nlohmann::json())["result"];
  ASSERT_EQ(listed.size(), 1U) << listed.dump() << client.stderr_text();
  client.request(3, "codeAction/resolve", listed[0]);
  const auto resolved = client.answer(3).value_or(nlohmann::json())["result"];
  ASSERT_TRUE(resolved.contains("edit")) << resolved.dump();

  std::vector<std::string> edited;
  for (const auto& change : resolved["edit"]["documentChanges"])
    if (change.contains("textDocument"))
      edited.push_back(change["textDocument"]["uri"].get<std::string>());
  EXPECT_EQ(edited, std::vector<std::string>{uri("alias/b.rs")}) << resolved.dump();
  client.request(4, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

} // namespace
} // namespace kovrix::lsp
