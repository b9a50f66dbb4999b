#include "lsp/parent_process.h"

#include "lsp/framing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

TEST(ParentProcessTest, AProcessThatEndedIsGoneBeforeItIsWaitedFor) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;)
      ::pause();
  }
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  ::kill(child, SIGKILL);
  // Ended but not waited for: the probe with signal 0 still succeeds on it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
}

// Whatever the first-message reader took from the input comes out of the serving loop's reader
// in the same order: the first message, what arrived with it, and what comes later.
TEST(ParentProcessTest, WhatTheFirstMessageReaderReadIsReadAgainInOrder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string first =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"processId":)" +
      std::to_string(::getpid()) + "}}";
  const std::string second = R"({"jsonrpc":"2.0","method":"initialized","params":{}})";
  const std::string third = R"({"id":2,"jsonrpc":"2.0","method":"shutdown"})";
  const std::string third_frame = encode_frame(third);
  // The first two frames and the head of the third in one write.
  const std::string burst = encode_frame(first) + encode_frame(second) + third_frame.substr(0, 7);
  ASSERT_EQ(::write(pipe_fds[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));

  auto monitor = std::make_shared<ParentMonitor>();
  std::string taken;
  {
    FirstMessageReader reader(pipe_fds[0], monitor);
    taken = reader.take();
  }
  const std::string rest = third_frame.substr(7);
  ASSERT_EQ(::write(pipe_fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(pipe_fds[1]);

  FrameReader frames(pipe_fds[0], -1, std::move(taken));
  std::string body;
  for (const std::string& expected : {first, second, third}) {
    ASSERT_EQ(frames.next(body), FrameReader::Status::Frame);
    EXPECT_EQ(body, expected);
    body.clear();
  }
  EXPECT_EQ(frames.next(body), FrameReader::Status::End);
  ::close(pipe_fds[0]);
  monitor->stop();
}

// A server whose state cannot be built ends although the editor has sent nothing yet.
TEST(ParentProcessTest, AFirstMessageReaderWaitingForInputCanBeDropped) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  { FirstMessageReader reader(pipe_fds[0], std::make_shared<ParentMonitor>()); }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

} // namespace
} // namespace kovrix::lsp
