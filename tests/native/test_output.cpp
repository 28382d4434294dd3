// The child's standard output and error: relayed to the host's console
// while requests wait (in order within each stream, however much), handed
// to the host to watch between requests, or left on the host's own
// descriptors when they pass through.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

using OutputTest = FakeChildTest;

std::string linkOf(const std::string &path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

TEST_F(OutputTest, OutputAndErrorsReachTheirStreamsInOrderBeforeTheReply) {
  writeScript("greet\nexpect\nprint one\\n\neprint first error\\n\n"
              "print two\\n\neprint second\\n\nsend 0,0\\n\n"
              "expect\nsend 1,4\\nboom\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("x")) << controller->lastError();
  EXPECT_EQ(consoleOutput(),
            startupLine(kFakeChild, "(default)") + "one\ntwo\n");
  EXPECT_EQ(consoleErrors(), "first error\nsecond\n");
  EXPECT_FALSE(controller->exec("y"));
  EXPECT_EQ(controller->lastError(), "boom");
}

// Far more than the pipes hold: the child only gets to its reply because
// the controller reads its output meanwhile.
TEST_F(OutputTest, FiftyMegabytesOfOutputDoNotBlockTheChild) {
  const std::size_t size = 50u * 1000 * 1000;
  writeScript("alarm 280\ngreet\nexpect\nprint-fill " + std::to_string(size) +
              " x\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("x")) << controller->lastError();
  std::string expected =
      startupLine(kFakeChild, "(default)") + std::string(size, 'x');
  EXPECT_TRUE(consoleOutput() == expected)
      << "got " << consoleOutput().size() << " bytes";
}

TEST_F(OutputTest, OutputBetweenRequestsArrivesWithTheNextRequest) {
  writeScript("greet\nexpect\nsend 0,0\\n\nprint later\\n\n"
              "expect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("x")) << controller->lastError();
  ASSERT_TRUE(controller->exec("y")) << controller->lastError();
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)") + "later\n");
}

TEST_F(OutputTest, WhatADyingChildWroteLastIsShown) {
  writeScript("greet\nexpect\neprint Fatal: gone\\n\nexit 3\n");
  auto controller = makeController();
  EXPECT_FALSE(controller->exec("x"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  controller->cleanup();
  EXPECT_EQ(consoleErrors(), "Fatal: gone\n");
}

TEST_F(OutputTest, ErrorsOfAChildWithoutGreetingAreShown) {
  writeScript("eprint SyntaxError: invalid syntax\\n\nexit 1\n");
  auto controller = makeController();
  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kBadGreeting);
  EXPECT_EQ(consoleErrors(), "SyntaxError: invalid syntax\n");
}

TEST_F(OutputTest, HostWatchesBothChannelsWhileTheChildRuns) {
  writeScript("greet\nexpect\nsend 0,0\\n\nprint idle\\n\nsleep 5000\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("x")) << controller->lastError();
  std::set<platform::OsHandle> watched = recordingHost().watched();
  ASSERT_EQ(watched.size(), 2u);

  // The host's event loop hands a readable channel back; output written
  // after the last reply comes through it.
  for (int i = 0; i < 500 && consoleOutput().find("idle") == std::string::npos;
       ++i) {
    for (platform::OsHandle channel : watched)
      controller->relayPendingOutput(channel);
    usleep(10000);
  }
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)") + "idle\n");

  controller->cleanup();
  EXPECT_TRUE(recordingHost().watched().empty()) << "unwatched before closed";
}

TEST_F(OutputTest, PassThroughLeavesTheHostsDescriptors) {
  writeScript("record-pid pid\ngreet\nexpect\nprint shown on the terminal\\n\n"
              "send 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  controller->setOutputMode(OutputMode::PassThrough);
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);
  for (int fd : {1, 2})
    EXPECT_EQ(
        linkOf("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
        linkOf("/proc/self/fd/" + std::to_string(fd)))
        << "descriptor " << fd;
  EXPECT_TRUE(recordingHost().watched().empty());
  ASSERT_TRUE(controller->exec("x")) << controller->lastError();
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
}

// A forked copy of the host (parallel::mclapply) never talks to, signals
// or kills the parent's child: it starts one of its own.
TEST_F(OutputTest, ForkedCopyStartsItsOwnChildAndLeavesTheParentsAlone) {
  writeScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\n"
              "expect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController("shared");
  ASSERT_TRUE(controller->exec("before the fork")) << controller->lastError();
  pid_t parentsChild = readPids().at(0);
  clearSentSignals();

  pid_t fork = ::fork();
  ASSERT_GE(fork, 0);
  if (fork == 0) {
    // In the copy: every failed check has its own exit status.
    clearConsole();
    if (controller->state() != PyController::State::NotStarted)
      _exit(10);
    if (!controller->exec("in the fork"))
      _exit(11);
    if (consoleOutput() != startupLine(kFakeChild, "shared"))
      _exit(12);
    pid_t own = static_cast<pid_t>(controller->processHandle());
    if (own == parentsChild)
      _exit(13);
    controller.reset();
    std::vector<SentSignal> sent = sentSignals();
    if (sent.size() != 1 || sent[0].pid != own || sent[0].signal != SIGKILL)
      _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(fork, &status, 0), fork);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit statuses in the copy";

  // The parent's child answers the parent as before.
  EXPECT_TRUE(sentSignals().empty());
  EXPECT_EQ(controller->state(), PyController::State::Running);
  EXPECT_TRUE(controller->exec("after the fork")) << controller->lastError();
  EXPECT_EQ(readPids().size(), 2u);
  EXPECT_EQ(readPids().at(0), parentsChild);
  EXPECT_EQ(recorded(),
            "1,15\nbefore the fork1,11\nin the fork1,14\nafter the fork");
}

// The child is told of a new working directory before the next command,
// once per change, and a refusal from the child leaves the request alone.
TEST_F(OutputTest, ChildFollowsTheWorkingDirectory) {
  writeScript("greet\nexpect\nsend 0,0\\n\nexpect\nsend 1,7\\nno such\n"
              "expect\nsend 0,0\\n\nexpect\nsend 0,0\\n\nwait-eof\n");
  char *start = getcwd(nullptr, 0);
  ASSERT_NE(start, nullptr);
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("one")) << controller->lastError();
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  char *moved = getcwd(nullptr, 0);
  EXPECT_TRUE(controller->exec("two")) << controller->lastError();
  EXPECT_TRUE(controller->exec("three")) << controller->lastError();
  ASSERT_EQ(chdir(start), 0);
  std::string dir(moved);
  EXPECT_EQ(recorded(), "1,3\none3," + std::to_string(dir.size()) + "\n" + dir +
                            "1,3\ntwo1,5\nthree");
  free(start);
  free(moved);
}

TEST_F(OutputTest, StateFollowsTheChild) {
  writeScript("greet\nexpect\nsend 0,0\\n\nexit 0\n");
  auto controller = makeController();
  EXPECT_EQ(controller->state(), PyController::State::NotStarted);
  ASSERT_TRUE(controller->exec("x"));
  PyController::State seen = controller->state();
  for (int i = 0; i < 500 && seen == PyController::State::Running; ++i) {
    usleep(10000);
    seen = controller->state();
  }
  EXPECT_EQ(seen, PyController::State::Ended);
  controller->cleanup();
  EXPECT_TRUE(sentSignals().empty()) << "an ended child is not signalled";

  auto failing = makeController("x", "/nonexistent/tarnvel/python", m_script);
  EXPECT_FALSE(failing->checkRunning());
  EXPECT_EQ(failing->state(), PyController::State::FailedToStart);
}

} // namespace
