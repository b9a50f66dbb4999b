// The server when the editor that started it dies: it takes its side-channel endpoint with it
// and ends at once with status 0, whatever it is doing, on both transports. The editor is a
// process the test makes and ends; the server only learns of it through `processId`.
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/slow_workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// A stand-in editor: a process that waits until it is killed.
class StandInEditor {
public:
  StandInEditor() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;)
        ::pause();
    }
  }
  ~StandInEditor() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandInEditor(const StandInEditor&) = delete;
  StandInEditor& operator=(const StandInEditor&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Kills it; unless `reap`, it stays a zombie (ended, not yet waited for) until the test ends.
  void die(bool reap) {
    ::kill(pid_, SIGKILL);
    if (reap) {
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }

private:
  pid_t pid_;
  bool reaped_ = false;
};

fs::path endpoint_file_of(const fs::path& root, const std::string& transport) {
  return root / ".kovrix/cache" / (transport == "tcp" ? "kovrix.port" : "kovrix.sock");
}

bool still_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Waits until the server's log holds `text`.
bool server_log_shows(const LspClient& client, std::string_view text) {
  const auto deadline = testing::deadline_in(60s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.stderr_text().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Idle, with the side channel bound: the endpoint file goes, then the process, with status 0;
// an editor that has ended but was not yet waited for by its own parent counts as gone.
TEST(EditorGoneTest, TheEndpointFileGoesWithTheServer) {
  struct Case {
    std::string transport;
    bool reaped;
  };
  for (const Case& c :
       {Case{"unix", true}, Case{"tcp", true}, Case{"unix", false}, Case{"tcp", false}}) {
    SCOPED_TRACE(c.transport + (c.reaped ? ", editor reaped" : ", editor a zombie"));
    FixtureTree ws;
    testing::write_python_pair(ws);
    StandInEditor editor;
    LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", c.transport});
    client.request(1, "initialize", LspClient::initialize_params(editor.pid()));
    ASSERT_TRUE(client.answer(1).has_value()) << client.stderr_text();
    client.notify("initialized");
    const fs::path endpoint = endpoint_file_of(ws.root(), c.transport);
    ASSERT_TRUE(still_there(endpoint)) << client.stderr_text();
    EXPECT_EQ(client.wait(600ms), std::nullopt) << "the editor is still alive";

    editor.die(c.reaped);
    EXPECT_EQ(client.wait(20s), 0) << client.stderr_text();
    EXPECT_FALSE(still_there(endpoint));
    EXPECT_NE(client.stderr_text().find("lsp parent process disappeared; exiting"),
              std::string::npos);
  }
}

// The editor dies while the server analyses: during the first analysis of a workspace without a
// cached report (before anything is served), and during a refresh with the side channel bound.
// The server ends without finishing either analysis and leaves no endpoint file behind. Each
// analysis must outlast the test's wait (300 ms) and the server's look at its parent (every
// 250 ms) many times over, and need not take longer: 1,500 files take some 5 s in the default
// build, and a fifth of them some 30 s under the sanitizers. The refresh's server starts on a
// workspace of two files, so that its first analysis is quick, and the many files are written
// only before the refresh, which is the analysis it must not wait for.
TEST(EditorGoneTest, TheServerEndsWithoutWaitingForAnAnalysis) {
  const int slow_files = 1500 / testing::kBuildSlowdown;
  for (const std::string transport : {"unix", "tcp"}) {
    SCOPED_TRACE(transport);
    {
      SCOPED_TRACE("the first analysis");
      FixtureTree ws;
      testing::write_slow_workspace(ws, slow_files);
      const fs::path endpoint = endpoint_file_of(ws.root(), transport);
      const fs::path cached_report = ws / ".kovrix/cache/live-report.json";
      StandInEditor editor;
      LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", transport});
      // An editor sends `initialize` as soon as the server runs.
      client.request(1, "initialize", LspClient::initialize_params(editor.pid()));
      ASSERT_TRUE(server_log_shows(client, "run_stdio booting backend")) << client.stderr_text();
      std::this_thread::sleep_for(300ms);
      editor.die(/*reap=*/true);
      EXPECT_EQ(client.wait(60s), 0) << client.stderr_text();
      EXPECT_FALSE(fs::exists(cached_report)) << "the first analysis was not waited for";
      EXPECT_FALSE(still_there(endpoint));
    }
    {
      SCOPED_TRACE("a refresh");
      FixtureTree ws;
      testing::write_python_pair(ws);
      const fs::path endpoint = endpoint_file_of(ws.root(), transport);
      StandInEditor editor;
      LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", transport});
      client.request(1, "initialize", LspClient::initialize_params(editor.pid()));
      ASSERT_TRUE(client.answer(1, 120s).has_value()) << client.stderr_text();
      client.notify("initialized");
      ASSERT_TRUE(still_there(endpoint));
      testing::write_slow_workspace(ws, slow_files);
      client.request(2, "workspace/executeCommand", {{"command", "kovrix.lsp.refreshReport"}});
      std::this_thread::sleep_for(300ms);
      editor.die(/*reap=*/true);
      EXPECT_EQ(client.wait(60s), 0) << client.stderr_text();
      EXPECT_FALSE(still_there(endpoint));
    }
  }
}

// The ordinary route, `shutdown` then `exit`, removes the endpoint file too.
TEST(EditorGoneTest, ShutdownAndExitRemoveTheEndpointFile) {
  for (const std::string transport : {"unix", "tcp"}) {
    SCOPED_TRACE(transport);
    FixtureTree ws;
    testing::write_python_pair(ws);
    LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", transport});
    ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
    const fs::path endpoint = endpoint_file_of(ws.root(), transport);
    ASSERT_TRUE(still_there(endpoint));
    client.shut_down(2, 20s);
    EXPECT_FALSE(still_there(endpoint));
  }
}

} // namespace
} // namespace kovrix::lsp
