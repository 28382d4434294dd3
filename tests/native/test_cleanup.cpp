// cleanup and destruction in each state: what is closed, what is killed,
// and that no zombie or descriptor is left behind.
#include <gtest/gtest.h>

#include <csignal>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

using CleanupTest = FakeChildTest;

// The descriptors are compared while the controller still exists, which shows that construction
// opens nothing. Calling cleanup before a start, even twice, must not count as a start attempt.
TEST_F(CleanupTest, NeverStartedControllerHoldsAndClosesNothing) {
  writeScript("greet\n");
  std::set<int> before = openDescriptors();
  {
    PyController controller("id", {kFakeChild, m_script}, recordingHost());
    EXPECT_FALSE(controller.startAttempted());
    EXPECT_FALSE(controller.anyPipeEndOpen());
    EXPECT_EQ(controller.processHandle(), platform::kNullHandle);
    controller.cleanup();
    controller.cleanup();
    EXPECT_FALSE(controller.startAttempted());
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
#ifndef _WIN32
  EXPECT_TRUE(sentSignals().empty());
#endif
  EXPECT_EQ(consoleOutput(), "");
}

// The executable path does not exist, so checkRunning fails after the pipes were made, and there
// is no child to signal.
TEST_F(CleanupTest, AfterFailedStartClosesThePipeEndsAndSignalsNothing) {
  writeScript("greet\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  controller->setPythonExecutable("/nonexistent/tarnvel/python");
  ASSERT_FALSE(controller->checkRunning());
  // The four ends of the two pipes are let go at once.
  EXPECT_FALSE(controller->anyPipeEndOpen());
  EXPECT_EQ(openDescriptors(), before);

  // Cleanup neither replaces the start error nor gives back the single start attempt: the next
  // checkRunning fails with kAlreadyTried instead of launching again.
  controller->cleanup();
  EXPECT_FALSE(controller->anyPipeEndOpen());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(controller->lastError(), text::kNoProcess);
  EXPECT_TRUE(controller->startAttempted());
  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kAlreadyTried);
  controller.reset();
  EXPECT_EQ(openDescriptors(), before);
#ifndef _WIN32
  EXPECT_TRUE(sentSignals().empty());
#endif
}

// The script sleeps after the greeting, so the child is still alive when cleanup runs and has to
// be killed. It records its pid before greeting, so the file can be read once checkRunning has
// succeeded.
TEST_F(CleanupTest, RunningChildIsKilledAndReapedOnce) {
  writeScript("record-pid pid\ngreet\nsleep 5000\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);
  EXPECT_EQ(processIdOf(controller->processHandle()), pid);
  // A planted text shows that cleanup leaves lastError alone, even though it kills the child.
  ControllerTestAccess::setLastError(*controller, "kept");

  controller->cleanup();
  // This must be the first wait on the pid outside the controller: had cleanup left a zombie, the
  // call would collect it and return false.
  EXPECT_TRUE(isReaped(pid)) << "child still running or a zombie";
  EXPECT_EQ(controller->processHandle(), platform::kNullHandle);
  EXPECT_EQ(controller->inputWriteHandle(), platform::kNullHandle);
  EXPECT_EQ(controller->resultReadHandle(), platform::kNullHandle);
  EXPECT_FALSE(controller->anyPipeEndOpen());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(controller->lastError(), "kept");
#ifndef _WIN32
  // Exactly one signal is expected, with no gentler one before SIGKILL.
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGKILL}}));
#endif

  // A second cleanup, and the destructor after it, do nothing more.
  controller->cleanup();
  // Still one signal in total afterwards. A second kill after reaping could hit an unrelated
  // process that was given the same pid.
  controller.reset();
  EXPECT_EQ(openDescriptors(), before);
#ifndef _WIN32
  EXPECT_EQ(sentSignals().size(), 1u);
#endif
}

// Here the destructor does the work, with no cleanup call before it. The reply "0,0" means code 0
// and no payload, so exec succeeds, and the child then waits for its input to end. In the script
// text, \\n is the escape the child sends as a line feed, while \n ends a script line.
TEST_F(CleanupTest, DestroyingRunningControllerLeavesNothingOpen) {
  writeScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\nwait-eof\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("x = 1")) << controller->lastError();
  pid_t pid = readPids().at(0);
  controller.reset();
  EXPECT_TRUE(isReaped(pid));
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CleanupTest, ChildThatEndedByItselfIsReapedToo) {
  writeScript("record-pid pid\ngreet\nexit 0\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);
  // Without this wait the child might still be running at the reset, and the test would repeat the
  // kill case instead of covering a child that has already exited.
  ASSERT_TRUE(waitUntilZombie(pid));
  controller.reset();
  EXPECT_TRUE(isReaped(pid)) << "zombie left behind";
  EXPECT_EQ(openDescriptors(), before);
}

} // namespace
