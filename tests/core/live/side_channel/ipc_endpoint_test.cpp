/*
 * Exercises binding a local server endpoint under a workspace root, over a Unix socket or over
 * loopback TCP with a port-and-token file, and checks who may connect. Each test prepares a
 * throwaway tree, often with leftovers of an earlier server, calls bind_endpoint, and then
 * inspects the files, their modes and the error text. Where a test connects and accepts on one
 * thread, the client goes first: the kernel completes a connection to a listening socket by
 * itself, so accept() finds it waiting. The last test needs a second thread and a child process
 * instead.
 */
#include "core/live/side_channel/ipc_endpoint.h"

#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits: a socket's 0140600 becomes 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A connected client socket, or -1.
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminating
  // NUL. A longer path would be cut short and name another file, so callers stay within the socket
  // path limit.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The TCP counterpart of connect_unix, with the same -1 on failure. Port and address go in network
// byte order, so port 8080 (0x1F90) is stored as the bytes 1F 90.
int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file that is not JSON, or has no "port", throws and so fails the calling test, rather than
// yielding a port of 0.
std::uint16_t port_in(const fs::path& port_file) {
  const auto value = nlohmann::json::parse(testing::read_bytes(port_file));
  return value.at("port").get<std::uint16_t>();
}

// A socket file with nobody behind it, as a crashed server leaves it.
void leave_dead_socket(const fs::path& path) {
  // bind() creates the file and close() does not remove it. As listen() is never called and the
  // descriptor is gone, a later connect to the path is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// A root whose socket path is exactly `bytes` long.
fs::path root_with_socket_path_of(const FixtureTree& tree, std::size_t bytes) {
  // Measures the path with a one-letter directory "x", then swaps that letter for as many as are
  // needed. With a tree root of 6 bytes, fixed is 34; for 107 bytes the name gets 107 - 34 + 1 =
  // 74 letters, and 6 + 1 + 74 + 26 is 107 again. The subtraction is unsigned, so bytes must not
  // be smaller than fixed - 1.
  const std::size_t fixed = (tree.root() / "x" / ".kovrix/cache/kovrix.sock").native().size();
  const auto root = tree.root() / std::string(bytes - fixed + 1, 'r');
  fs::create_directories(root);
  EXPECT_EQ(socket_path(root).native().size(), bytes);
  return root;
}

TEST(IpcEndpointTest, TcpWritesAPrivatePortFileWithAFreshTokenAndClearsADeadSocket) {
  const FixtureTree tree;
  // An ordinary file, not a real socket, stands at the socket's path: a TCP bind has to clear that
  // too.
  tree.write(".kovrix/cache/kovrix.sock", "left by a crash");
  std::string first_token;
  {
    testing::LogLines log;
    auto endpoint = bind_endpoint(tree.root(), /*tcp=*/true);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
    const auto port_file = tree / ".kovrix/cache/kovrix.port";
    EXPECT_EQ(endpoint->files(), std::vector<fs::path>{port_file});
    EXPECT_FALSE(fs::exists(tree / ".kovrix/cache/kovrix.sock"));
    EXPECT_EQ(mode_of(port_file), 0600U);
    EXPECT_EQ(mode_of(tree / ".kovrix/cache"), 0700U);

    const std::string text = testing::read_bytes(port_file);
    std::smatch match;
    // The whole text must match, so key order, the absence of spaces and a token of exactly 64
    // lowercase hex digits are all fixed here. Group 1 is the port and group 2 the token.
    ASSERT_TRUE(std::regex_match(text, match,
                                 std::regex(R"re(\{"port":([0-9]+),"token":"([0-9a-f]{64})"\})re")))
        << text;
    first_token = match[2];
    EXPECT_EQ(log.count("ipc_tcp_bound port=" + match[1].str()), 1U);
    EXPECT_EQ(log.count(first_token), 0U); // the token is never logged

    const int client = connect_tcp(port_in(port_file));
    ASSERT_GE(client, 0);
    auto accepted = endpoint->accept();
    ASSERT_TRUE(accepted.has_value());
    // The accepted connection carries the endpoint's token, the same one the port file gives to
    // clients.
    EXPECT_EQ(accepted->token(), first_token);
    ::close(client);
  }
  // The listener is gone but its port file stays, as after a crash: the next bind finds the
  // port dead, replaces the file and makes a new token.
  auto again = bind_endpoint(tree.root(), /*tcp=*/true);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  const auto text = testing::read_bytes(tree / ".kovrix/cache/kovrix.port");
  EXPECT_EQ(text.find(first_token), std::string::npos);
}

TEST(IpcEndpointTest, UnixReplacesDeadEndpointFilesAndAcceptsOnAPrivateSocket) {
  const FixtureTree tree;
  // A port file naming a port that nobody listens on any more.
  std::uint16_t dead_port = 0;
  {
    auto earlier = bind_endpoint(tree.root(), /*tcp=*/true);
    ASSERT_TRUE(earlier.has_value());
    dead_port = port_in(tree / ".kovrix/cache/kovrix.port");
  }
  // Makes sure the port is really dead before the bind under test; a listener there would turn
  // this into the takeover case.
  ASSERT_LT(connect_tcp(dead_port), 0);
  leave_dead_socket(tree / ".kovrix/cache/kovrix.sock");
  fs::permissions(tree / ".kovrix/cache", fs::perms::all); // as an older cache directory, 0777

  auto endpoint = bind_endpoint(tree.root(), /*tcp=*/false);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  const auto socket = tree / ".kovrix/cache/kovrix.sock";
  EXPECT_EQ(endpoint->files(), std::vector<fs::path>{socket});
  EXPECT_FALSE(fs::exists(tree / ".kovrix/cache/kovrix.port"));
  EXPECT_EQ(mode_of(socket), 0600U);
  EXPECT_EQ(mode_of(tree / ".kovrix/cache"), 0700U);

  const int client = connect_unix(socket);
  ASSERT_GE(client, 0);
  auto accepted = endpoint->accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // A Unix connection has no token, unlike a TCP one.
  EXPECT_FALSE(accepted->token().has_value());
  ::close(client);
}

// Runs all four pairings of transports, since a second server must notice the first even when it
// would use a different file itself.
TEST(IpcEndpointTest, ALiveEndpointIsNeverTakenOver) {
  struct Case {
    const char* name;
    bool first_tcp;
    bool second_tcp;
  };
  const Case cases[] = {
      {"unix then unix", false, false},
      {"unix then tcp", false, true},
      {"tcp then unix", true, false},
      {"tcp then tcp", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureTree tree;
    auto first = bind_endpoint(tree.root(), c.first_tcp);
    ASSERT_TRUE(first.has_value());
    const fs::path file = first->files().front();
    // Only the port file has contents to compare; a socket cannot be opened and read as a file.
    // The TCP comparison further down shows that neither port nor token was rewritten.
    const std::string before = c.first_tcp ? testing::read_bytes(file) : "";

    auto second = bind_endpoint(tree.root(), c.second_tcp);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message().find("another server"), std::string::npos)
        << second.error().message();

    // The first server's file is untouched and still leads to it.
    ASSERT_TRUE(fs::exists(file));
    const int client = c.first_tcp ? connect_tcp(port_in(file)) : connect_unix(file);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(first->accept().has_value());
    ::close(client);
    if (c.first_tcp) {
      EXPECT_EQ(testing::read_bytes(file), before);
    }
    // Exactly one of the two files may exist, the first server's. For "unix then tcp" that means
    // the socket is there and the refused bind left no port file.
    EXPECT_EQ(fs::exists(tree / ".kovrix/cache/kovrix.sock"), !c.first_tcp);
    EXPECT_EQ(fs::exists(tree / ".kovrix/cache/kovrix.port"), c.first_tcp);
  }
}

// The two roots differ by a single byte, one at the limit and one past it. On Linux sun_path holds
// 108 bytes, which leaves 107 for the path and one for its NUL.
TEST(IpcEndpointTest, SocketPathLimitIs107Bytes) {
  const FixtureTree tree;
  const auto fits = root_with_socket_path_of(tree, kMaxSocketPathBytes);
  auto bound = bind_endpoint(fits, /*tcp=*/false);
  EXPECT_TRUE(bound.has_value()) << bound.error().message();

  const auto too_long = root_with_socket_path_of(tree, kMaxSocketPathBytes + 1);
  auto refused = bind_endpoint(too_long, /*tcp=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("path must be shorter than SUN_LEN"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_path(too_long)));
  // TCP has no such limit.
  EXPECT_TRUE(bind_endpoint(too_long, /*tcp=*/true).has_value());
}

TEST(IpcEndpointTest, RefusesACacheDirectoryItCannotTrust) {
  struct Case {
    const char* name;
    // Builds the bad directory in a fresh tree; the lambdas capture nothing, so they convert to
    // plain function pointers.
    void (*prepare)(const FixtureTree&);
    const char* error;
  };
  const Case cases[] = {
      {"a plain file", [](const FixtureTree& t) { t.write(".kovrix/cache", "x"); },
       "Not a directory"},
      {"a link",
       [](const FixtureTree& t) {
         t.mkdir("elsewhere");
         t.mkdir(".kovrix");
         t.symlink((t / "elsewhere").string(), ".kovrix/cache");
       },
       "symbolic link"},
      {"a linked .kovrix",
       [](const FixtureTree& t) {
         t.mkdir("elsewhere/cache");
         ::chmod((t / "elsewhere/cache").c_str(), 0755);
         t.symlink((t / "elsewhere").string(), ".kovrix");
       },
       "symbolic link"},
  };
  for (const auto& c : cases) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tcp ? " (tcp)" : " (unix)"));
      const FixtureTree tree;
      c.prepare(tree);
      auto bound = bind_endpoint(tree.root(), tcp);
      ASSERT_FALSE(bound.has_value());
      EXPECT_NE(bound.error().message().find(c.error), std::string::npos)
          << bound.error().message();
      // A bind that followed a link would leave its file in one of these places, "elsewhere" for a
      // linked cache and "elsewhere/cache" for a linked .kovrix.
      EXPECT_FALSE(fs::exists(tree / "elsewhere/kovrix.sock"));
      EXPECT_FALSE(fs::exists(tree / "elsewhere/kovrix.port"));
      EXPECT_FALSE(fs::exists(tree / "elsewhere/cache/kovrix.sock"));
      EXPECT_FALSE(fs::exists(tree / "elsewhere/cache/kovrix.port"));
      struct stat st {};
      // Succeeds only in the linked .kovrix case, the one that makes this directory and sets it to
      // 0755; in the others there is nothing to check.
      if (::stat((tree / "elsewhere/cache").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0755U) << "a directory behind a link is never narrowed";
      }
    }
  }
}

// Users other than the owner are kept out twice: by the modes, and, where those do not hold,
// by the peer's credentials. Needs root to act as another user.
TEST(IpcEndpointTest, RefusesWhatAnotherUserOwnsOrConnects) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;

  const FixtureTree foreign;
  foreign.mkdir(".kovrix/cache");
  // Root can write here whoever the owner is, so file permissions alone would not stop this bind.
  ASSERT_EQ(::chown((foreign / ".kovrix/cache").c_str(), kOther, kOther), 0);
  auto refused = bind_endpoint(foreign.root(), /*tcp=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("another user"), std::string::npos);

  const FixtureTree tree;
  testing::LogLines log;
  auto endpoint = bind_endpoint(tree.root(), /*tcp=*/false);
  ASSERT_TRUE(endpoint.has_value());
  const auto socket = tree / ".kovrix/cache/kovrix.sock";
  // Opened up as if the file system ignored the modes.
  fs::permissions(tree.root(), fs::perms::all);
  // The child needs search permission on these directories and write permission on the socket.
  // Without them its connect would fail, and the check of its credentials would never be reached.
  fs::permissions(tree / ".kovrix", fs::perms::all);
  fs::permissions(tree / ".kovrix/cache", fs::perms::all);
  fs::permissions(socket, fs::perms::all);

  std::optional<CoreResult<IpcConnection>> accepted;
  // One accept() call has to outlast two clients: it drops the foreign one and returns only with
  // the owner's. It therefore blocks on its own thread while this one waits for the child.
  std::thread acceptor([&] { accepted.emplace(endpoint->accept()); });
  const pid_t child = ::fork();
  // The group is changed first, because after setuid the process no longer has the right to do it.
  // The child leaves through _exit, so it runs none of the test program's exit handlers, and its
  // code tells which step failed: 2 for the identity, 3 for the connection, 4 for the read.
  if (child == 0) {
    // The other user connects and must see its connection closed unanswered.
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
      ::_exit(2);
    const int fd = connect_unix(socket);
    if (fd < 0)
      ::_exit(3);
    // A read of 0 means the server closed the connection without sending a byte.
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failure prints the raw wait status, in which an exit code of 3 shows as 768.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The owner's connection is the one handed out.
  const int mine = connect_unix(socket);
  ASSERT_GE(mine, 0);
  // The result may be read only after the join, which orders the thread's write before it.
  acceptor.join();
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  EXPECT_EQ(log.count("ipc_peer_refused uid=65534"), 1U);
  ::close(mine);
}

} // namespace
} // namespace kovrix::core::live
