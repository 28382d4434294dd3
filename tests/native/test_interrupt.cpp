// Interrupting a request that waits for its reply: the first interrupt
// reaches the child as SIGINT, a second one ends a child that does not give
// up. The user's wish is played by a callback that answers true at chosen
// polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

class InterruptTest : public FakeChildTest {
protected:
  void SetUp() override {
    FakeChildTest::SetUp();
    s_polls = 0;
    s_interruptAt.clear();
  }
  // The base class resets the callback.

  // Installs the callback; it interrupts at the given poll numbers.
  static void interruptAt(std::vector<int> polls) {
    s_interruptAt = std::move(polls);
    recordingHost().setInterruptCheck(&check);
  }

  static int s_polls;

private:
  static bool check() {
    ++s_polls;
    return std::find(s_interruptAt.begin(), s_interruptAt.end(), s_polls) !=
           s_interruptAt.end();
  }
  static std::vector<int> s_interruptAt;
};

int InterruptTest::s_polls = 0;
std::vector<int> InterruptTest::s_interruptAt;

TEST_F(InterruptTest, InterruptedChildAnswersAndStaysInStep) {
  writeScript("record-pid pid\ncatch-sigint\ngreet\nexpect\nwait-sigint\n"
              "send 1,11\\nInterrupted\nexpect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);

  interruptAt({3});
  EXPECT_FALSE(controller->exec("while True: pass"));
  EXPECT_EQ(controller->lastError(), "Interrupted");
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGINT}}));
  EXPECT_GE(s_polls, 3);

  EXPECT_TRUE(controller->exec("x = 1")) << controller->lastError();
  EXPECT_EQ(recorded(), "1,16\nwhile True: pass1,5\nx = 1");
  EXPECT_EQ(sentSignals().size(), 1u);
}

TEST_F(InterruptTest, InterruptedValueRequestKeepsTheErrorsDetail) {
  writeScript("record-pid pid\ncatch-sigint\ngreet\nexpect\nwait-sigint\n"
              "send 1,31\\ntrace\\0KeyboardInterrupt\\nstopped\n"
              "expect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);

  interruptAt({2});
  ValueReply reply;
  EXPECT_FALSE(controller->valueRequest(CMD_CALL, "f", nullptr, reply));
  EXPECT_EQ(controller->lastError(), "trace");
  EXPECT_EQ(controller->lastErrorDetail(), "KeyboardInterrupt\nstopped");
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGINT}}));
  EXPECT_TRUE(controller->exec("x = 1")) << controller->lastError();
  EXPECT_EQ(recorded(), "7,1\nf1,5\nx = 1");
}

TEST_F(InterruptTest, SecondInterruptTerminatesAndReapsStubbornChild) {
  writeScript("record-pid pid\nignore-sigint\ngreet\nexpect\nwait-eof\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);

  interruptAt({2, 4});
  EXPECT_FALSE(controller->exec("while True: pass"));
  EXPECT_EQ(controller->lastError(), text::kInterruptedTerminated);
  EXPECT_EQ(sentSignals(),
            (std::vector<SentSignal>{{pid, SIGINT}, {pid, SIGKILL}}));
  EXPECT_TRUE(isReaped(pid)) << "child still running or a zombie";

  // The instance stays, its requests fail at the read.
  EXPECT_FALSE(controller->exec("x = 1"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  ValueBuffer buffer;
  EXPECT_FALSE(controller->getVariable("x", buffer));
  EXPECT_EQ(controller->lastError(), text::kReadError);

  // Its process id may belong to another process by now: destruction
  // must not signal it again.
  controller.reset();
  EXPECT_EQ(sentSignals().size(), 2u);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(InterruptTest, ChildDyingOfTheInterruptIsReadError) {
  writeScript("record-pid pid\ngreet\nexpect\nsleep 5000\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);

  interruptAt({1});
  EXPECT_FALSE(controller->exec("x = 1"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGINT}}));
  controller.reset();
  EXPECT_TRUE(isReaped(pid));
}

TEST_F(InterruptTest, LateReplyIsAwaitedWhilePolling) {
  writeScript("greet\nexpect\nsleep 350\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  interruptAt({});
  EXPECT_TRUE(controller->exec("x = 1")) << controller->lastError();
  EXPECT_GE(s_polls, 3) << "polled every " << PyController::kInterruptSliceMs
                        << " ms";
  EXPECT_TRUE(sentSignals().empty());
}

TEST_F(InterruptTest, ChildEndingWhileAwaitedIsReadError) {
  writeScript("greet\nexpect\nsleep 250\nexit 0\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  interruptAt({});
  EXPECT_FALSE(controller->exec("x = 1"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_TRUE(sentSignals().empty());
}

// The wait for the greeting can be interrupted too; the launch then fails
// and the child, already reaped, is not signalled again.
TEST_F(InterruptTest, StubbornSilentChildAtLaunchIsTerminated) {
  writeScript("record-pid pid\nignore-sigint\nwait-eof\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  interruptAt({1, 2});
  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kBadGreeting);
  pid_t pid = readPids().at(0);
  EXPECT_EQ(sentSignals(),
            (std::vector<SentSignal>{{pid, SIGINT}, {pid, SIGKILL}}));
  EXPECT_TRUE(isReaped(pid));
  EXPECT_EQ(openDescriptors(), before);
  controller.reset();
  EXPECT_EQ(sentSignals().size(), 2u);
}

} // namespace
