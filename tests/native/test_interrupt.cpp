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

// A child stopped (SIGSTOP) in the middle of a reply, or before it has read
// a large command, holds every kind of wait a request has: the rest of the
// result line, the payload, the write of the command. Each takes
// interrupts: the first reaches the stopped child as SIGINT and does
// nothing, the second ends it, and the instance stays ended, never out of
// step.
enum class StoppedRequest { Exec, GetVar, Value, LargeExec, LargeValue };

struct StoppedCase {
  const char *name;
  std::string sent; // what the child answers before it stops itself
  StoppedRequest request;
};

class StoppedChildTest : public InterruptTest,
                         public ::testing::WithParamInterface<StoppedCase> {};

void PrintTo(const StoppedCase &c, std::ostream *out) { *out << c.name; }

TEST_P(StoppedChildTest, SecondInterruptEndsTheStoppedChild) {
  const StoppedCase &c = GetParam();
  const bool large = c.request == StoppedRequest::LargeExec ||
                     c.request == StoppedRequest::LargeValue;
  // A large command meets a child that stops before reading any of it; the
  // others are read in full and answered in part.
  writeScript("record-pid pid\ngreet\n" +
              std::string(large ? "" : "expect\nsend " + c.sent + "\n") +
              "kill STOP\n");
  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);

  // Far more than any pipe buffer holds.
  const std::string command(8 << 20, 'c');
  interruptAt({2, 4});
  ValueBuffer buffer;
  ValueReply reply(buffer);
  bool ok = true;
  switch (c.request) {
  case StoppedRequest::Exec:
    ok = controller->exec("x = 1");
    break;
  case StoppedRequest::GetVar:
    ok = controller->getVariable("x", buffer);
    break;
  case StoppedRequest::Value:
    ok = controller->valueRequest(CMD_CALL, "f", nullptr, reply);
    break;
  case StoppedRequest::LargeExec:
    ok = controller->exec(command);
    break;
  case StoppedRequest::LargeValue:
    ok = controller->valueRequest(CMD_CALL, command, nullptr, reply);
    break;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(controller->lastError(), text::kInterruptedTerminated);
  EXPECT_EQ(sentSignals(),
            (std::vector<SentSignal>{{pid, SIGINT}, {pid, SIGKILL}}));
  EXPECT_TRUE(isReaped(pid)) << "child still running or a zombie";
  EXPECT_EQ(controller->state(), PyController::State::Ended);

  // Nothing half-read is taken for a reply later.
  EXPECT_FALSE(controller->exec("y = 2"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  controller.reset();
  EXPECT_EQ(sentSignals().size(), 2u);
  EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StoppedChildTest,
    ::testing::Values(
        StoppedCase{"ResultLineWithoutLineFeed", "0,5", StoppedRequest::Exec},
        StoppedCase{"ResultLineCutInTheCode", "1", StoppedRequest::GetVar},
        StoppedCase{"ErrorPayloadOfExec", "1,10\\nabc", StoppedRequest::Exec},
        StoppedCase{"ValueOfGetVar", "0,10\\nabc", StoppedRequest::GetVar},
        StoppedCase{"ValueReply", "0,10\\nabc", StoppedRequest::Value},
        StoppedCase{"ErrorPayloadOfValueReply", "1,10\\nabc",
                    StoppedRequest::Value},
        StoppedCase{"LargeCodeNeverRead", "", StoppedRequest::LargeExec},
        StoppedCase{"LargeValueCommandNeverRead", "",
                    StoppedRequest::LargeValue}),
    [](const ::testing::TestParamInfo<StoppedCase> &info) {
      return std::string(info.param.name);
    });

// A child that sends its payload a little at a time, without end, keeps
// the channel ready: the host is still asked once a slice.
TEST_F(InterruptTest, PayloadThatNeverEndsIsInterruptedWhileItStreams) {
  std::string script = "record-pid pid\nignore-sigint\ngreet\nexpect\n"
                       "send 0,1000000000\\n\n";
  for (int i = 0; i < 200; ++i)
    script += "send-fill 100 p\nsleep 10\n";
  writeScript(script);
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  pid_t pid = readPids().at(0);
  interruptAt({1, 2});
  ValueBuffer buffer;
  EXPECT_FALSE(controller->getVariable("x", buffer));
  EXPECT_EQ(controller->lastError(), text::kInterruptedTerminated);
  EXPECT_EQ(sentSignals(),
            (std::vector<SentSignal>{{pid, SIGINT}, {pid, SIGKILL}}));
  // The host was asked while part of the payload waited unread: the next
  // request meets the end of the channel, not those bytes taken for a
  // result line.
  EXPECT_FALSE(controller->exec("y = 2"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
}

// The wait for room in the command channel relays output meanwhile: a
// child that fills its output pipe before it reads a large command would
// otherwise leave both sides waiting for each other. Nobody interrupts.
TEST_F(InterruptTest, WriteOfLargeCommandRelaysOutputMeanwhile) {
  writeScript("greet\nprint-fill 4194304 o\nexpect-skim\nsend 0,0\\n\n"
              "wait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  // Some of the output may be relayed with the greeting already.
  const std::string code(4 << 20, 'c');
  EXPECT_TRUE(controller->exec(code)) << controller->lastError();
  EXPECT_TRUE(consoleOutput() ==
              startupLine(kFakeChild, "(default)") + std::string(4 << 20, 'o'))
      << consoleOutput().size() << " bytes shown";
  EXPECT_EQ(recorded(), "1,4194304\n[4194304 bytes 99..99]");
}

} // namespace
