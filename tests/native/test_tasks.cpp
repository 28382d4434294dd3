// Requests sent now and read later: the controller's send and read halves
// (the send returns while the child has not answered; the reply read later
// is the request's own, and the stream stays in step), interrupts of a
// pending request, starts in two halves, and the one wait over many
// children (ReplyWait) and over any number of channels (ManyChannelWait),
// well past a ChannelWaiter's eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"
#include "controller/ReplyWait.h"
#include "platform/Platform.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

class TaskTest : public FakeChildTest {};

std::string evalPrefix(const std::string &expr) {
  return std::string(1, static_cast<char>(EVAL_VALUE)) + expr;
}

std::string replyText(const ValueReply &reply) {
  return std::string(reinterpret_cast<const char *>(reply.data()),
                     reply.size());
}

// Waits with `wait` until every controller of `controllers` has its
// pending reply (or greeting) readable; true when all have.
bool awaitAll(ReplyWait &wait, const std::vector<PyController *> &controllers) {
  std::vector<unsigned char> arrived;
  std::vector<PyController *> left = controllers;
  while (!left.empty()) {
    if (wait.wait(left, {}, recordingHost(), 5000, arrived) == 0)
      return false;
    std::vector<PyController *> still;
    for (std::size_t i = 0; i < left.size(); ++i)
      if (!arrived[i])
        still.push_back(left[i]);
    left.swap(still);
  }
  return true;
}

} // namespace

// More channels than a ChannelWaiter holds, in every state: exactly the
// ones with data or at the end of data are reported, and a wait over
// drained channels times out having consumed nothing.
TEST(ManyChannelWait, ReportsExactlyTheReadyChannelsOfMany) {
  // More than Windows waits on at once (64), so the waits in groups run.
  constexpr int kChannels = 70;
  std::vector<platform::Pipe> pipes(kChannels);
  platform::ManyChannelWait wait;
  for (platform::Pipe &pipe : pipes) {
    platform::OsError error;
    ASSERT_TRUE(platform::createPipe(pipe, 0, error)) << error.describe();
    wait.add(pipe.readEnd.get());
  }
  std::vector<unsigned char> ready;
  EXPECT_EQ(wait.wait(0, ready), 0u);
  ASSERT_EQ(ready.size(), static_cast<std::size_t>(kChannels));

  const std::vector<int> withData = {0, 9, kChannels - 1};
  const int closed = 17;
  for (int i : withData)
    ASSERT_TRUE(platform::writeAll(pipes[i].writeEnd.get(), "x", 1));
  pipes[closed].writeEnd.reset();
  EXPECT_EQ(wait.wait(5000, ready), withData.size() + 1);
  for (int i = 0; i < kChannels; ++i) {
    bool expected = i == closed || std::find(withData.begin(), withData.end(),
                                             i) != withData.end();
    EXPECT_EQ(ready[i] != 0, expected) << "channel " << i;
  }
  // A wait consumes nothing: the same channels are ready again.
  EXPECT_EQ(wait.wait(0, ready), withData.size() + 1);

  for (int i : withData) {
    char byte;
    std::size_t got = 0;
    platform::OsError error;
    ASSERT_TRUE(
        platform::readSome(pipes[i].readEnd.get(), &byte, 1, got, error));
  }
  wait.clear();
  for (int i = 0; i < kChannels; ++i)
    if (i != closed)
      wait.add(pipes[i].readEnd.get());
  EXPECT_EQ(wait.wait(20, ready), 0u);

  // Data that comes while the wait blocks, on a channel past the first
  // 64, ends it.
  const int late = kChannels - 3;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::writeAll(pipes[late].writeEnd.get(), "y", 1);
  });
  std::size_t found = wait.wait(10000, ready);
  writer.join();
  EXPECT_EQ(found, 1u);
  // `wait` no longer holds the closed channel: its indexes shifted by one
  // past it.
  EXPECT_TRUE(ready[late - 1]);
}

// Many children at once, more than a ChannelWaiter's channels: started in
// two halves, their greetings awaited together; each then gets a request
// whose reply is read later, and each reply read is that child's own. A
// request after it finds every stream in step.
TEST_F(TaskTest, ManyChildrenStartAndAnswerThroughOneWait) {
  writeScript("greet\necho\necho\nwait-eof\n");
  constexpr int kChildren = 12;
  std::vector<std::unique_ptr<PyController>> owned;
  std::vector<PyController *> controllers;
  for (int i = 0; i < kChildren; ++i) {
    owned.push_back(makeController("c" + std::to_string(i)));
    controllers.push_back(owned.back().get());
  }
  for (PyController *controller : controllers) {
    ASSERT_TRUE(controller->spawn()) << controller->lastError();
    EXPECT_TRUE(controller->greetingPending());
  }
  ReplyWait wait;
  ASSERT_TRUE(awaitAll(wait, controllers));
  for (PyController *controller : controllers) {
    ASSERT_TRUE(controller->awaitGreeting()) << controller->lastError();
    EXPECT_EQ(controller->state(), PyController::State::Running);
  }

  for (int i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(controllers[i]->sendValueRequest(
        CMD_EVAL, evalPrefix("item " + std::to_string(i)), nullptr));
    EXPECT_EQ(controllers[i]->pending(), PyController::Pending::Value);
  }
  ASSERT_TRUE(awaitAll(wait, controllers));
  // Read in the reverse order of sending: each reply waits in its own
  // channel.
  for (int i = kChildren - 1; i >= 0; --i) {
    ValueReply reply;
    ASSERT_TRUE(controllers[i]->readValueRequestReply(reply))
        << controllers[i]->lastError();
    EXPECT_EQ(replyText(reply), evalPrefix("item " + std::to_string(i)));
    EXPECT_EQ(controllers[i]->pending(), PyController::Pending::None);
  }
  ValueReply again;
  ASSERT_TRUE(controllers[3]->valueRequest(CMD_EVAL, evalPrefix("next"),
                                           nullptr, again));
  EXPECT_EQ(replyText(again), evalPrefix("next"));
}

// The wait returns only the controllers whose replies have come, and
// times out when none has.
TEST_F(TaskTest, WaitReportsOnlyTheRepliesThatCame) {
  std::string quiet = writeScript("greet\nexpect\nwait-eof\n", "quiet");
  std::string answering = writeScript("greet\necho\nwait-eof\n", "answering");
  auto silent = makeController("quiet", kFakeChild, quiet);
  auto replying = makeController("answering", kFakeChild, answering);
  ASSERT_TRUE(silent->checkRunning());
  ASSERT_TRUE(replying->checkRunning());
  ASSERT_TRUE(silent->sendExec("never answered"));
  ASSERT_TRUE(replying->sendValueRequest(CMD_EVAL, evalPrefix("1"), nullptr));
  ReplyWait wait;
  std::vector<unsigned char> arrived;
  ASSERT_EQ(wait.wait({silent.get(), replying.get()}, {}, recordingHost(), 5000,
                      arrived),
            1u);
  EXPECT_EQ(arrived, (std::vector<unsigned char>{0, 1}));
  EXPECT_FALSE(silent->replyArrived());
  EXPECT_EQ(wait.wait({silent.get()}, {}, recordingHost(), 20, arrived), 0u);
  ValueReply reply;
  EXPECT_TRUE(replying->readValueRequestReply(reply));
}

#ifndef _WIN32
// The send returns while the child has not answered (it answers only once
// interrupted); the interrupt of a pending request reaches the child, and
// the reply read afterwards is the request's.
TEST_F(TaskTest, SendReturnsBeforeTheReplyWhichIsReadLater) {
  writeScript("catch-sigint\ngreet\nexpect\nwait-sigint\nsend 0,0\\n\n"
              "echo\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning());
  ASSERT_TRUE(controller->sendExec("x = 1"));
  EXPECT_EQ(controller->pending(), PyController::Pending::Exec);
  EXPECT_FALSE(controller->replyArrived());
  controller->interruptPending();
  EXPECT_TRUE(controller->readExecReply()) << controller->lastError();
  EXPECT_EQ(controller->pending(), PyController::Pending::None);
  EXPECT_NE(recorded().find("x = 1"), std::string::npos);
  ValueReply reply;
  ASSERT_TRUE(
      controller->valueRequest(CMD_EVAL, evalPrefix("2"), nullptr, reply));
  EXPECT_EQ(replyText(reply), evalPrefix("2"));
}

// While one child is waited for, the output of another busy child that
// is not awaited reaches the console as it comes.
TEST_F(TaskTest, OutputOfOtherBusyChildrenIsRelayedDuringAWait) {
  std::string printing = writeScript(
      "greet\nexpect\nprint from the other child\\n\nsleep 8000\n", "printing");
  std::string waiting = writeScript(
      "catch-sigint\ngreet\nexpect\nwait-sigint\nsend 0,0\\n\nwait-eof\n",
      "waiting");
  auto other = makeController("other", kFakeChild, printing);
  auto awaited = makeController("awaited", kFakeChild, waiting);
  ASSERT_TRUE(other->checkRunning());
  ASSERT_TRUE(awaited->checkRunning());
  clearConsole();
  ASSERT_TRUE(other->sendExec("a"));
  ASSERT_TRUE(awaited->sendExec("b"));
  ReplyWait wait;
  std::vector<unsigned char> arrived;
  // The awaited child answers only once interrupted: every wait ends at
  // its timeout, relaying what the other child wrote.
  for (int round = 0;
       round < 200 &&
       consoleOutput().find("from the other child") == std::string::npos;
       ++round)
    EXPECT_EQ(
        wait.wait({awaited.get()}, {other.get()}, recordingHost(), 50, arrived),
        0u);
  EXPECT_NE(consoleOutput().find("from the other child\n"), std::string::npos);
  awaited->interruptPending();
  ASSERT_TRUE(awaitAll(wait, {awaited.get()}));
  EXPECT_TRUE(awaited->readExecReply()) << awaited->lastError();
}

// A second interrupt of a pending request ends a child that does not
// stop; the reply then fails as a synchronous request's would.
TEST_F(TaskTest, SecondInterruptEndsAPendingRequest) {
  writeScript("ignore-sigint\ngreet\nexpect\nsleep 8000\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning());
  ASSERT_TRUE(controller->sendValueRequest(CMD_EVAL, evalPrefix("1"), nullptr));
  controller->interruptPending();
  EXPECT_FALSE(controller->replyArrived());
  controller->interruptPending();
  EXPECT_TRUE(controller->replyArrived());
  ValueReply reply;
  EXPECT_FALSE(controller->readValueRequestReply(reply));
  EXPECT_EQ(controller->lastError(), text::kInterruptedTerminated.text);
  EXPECT_EQ(controller->lastFailure().kind, FailureKind::Interrupted);
  EXPECT_EQ(controller->state(), PyController::State::Ended);
}
#endif

// A child that dies with its reply pending fails the reply as the
// synchronous request would, with the read error.
TEST_F(TaskTest, ChildThatEndsFailsItsPendingReply) {
  writeScript("greet\nexpect\nexit 3\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning());
  ASSERT_TRUE(controller->sendExec("x"));
  ReplyWait wait;
  ASSERT_TRUE(awaitAll(wait, {controller.get()}));
  EXPECT_FALSE(controller->readExecReply());
  EXPECT_EQ(controller->lastFailure().kind, FailureKind::ChildEnded);
}
