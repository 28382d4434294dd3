// The owners of the platform layer: a UniqueHandle closes exactly what it
// holds, a ChildProcess ends and reaps its child once, whoever holds it.
// And the gathered write, whose system calls signals cut short.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeChildTest.h"
#include "SignalLog.h"
#include "platform/Platform.h"

using namespace tarnvel;
using namespace tarnvel::platform;
using namespace tarnvel::test;

namespace {

bool isOpenFd(OsHandle handle) {
  return fcntl(static_cast<int>(handle), F_GETFD) != -1;
}

TEST(UniqueHandle, ClosesWhatItHoldsOnceAndNothingElse) {
  Pipe pipe;
  OsError error;
  ASSERT_TRUE(createPipe(pipe, 0, error)) << error.describe();
  OsHandle readEnd = pipe.readEnd.get();
  OsHandle writeEnd = pipe.writeEnd.get();
  ASSERT_TRUE(isOpenFd(readEnd) && isOpenFd(writeEnd));
  for (OsHandle end : {readEnd, writeEnd})
    EXPECT_TRUE(fcntl(static_cast<int>(end), F_GETFD) & FD_CLOEXEC)
        << "pipe ends are close-on-exec";

  // A move hands ownership over: the source closes nothing.
  UniqueHandle moved(std::move(pipe.readEnd));
  EXPECT_FALSE(pipe.readEnd.isOpen());
  pipe.readEnd.reset();
  EXPECT_TRUE(isOpenFd(readEnd));

  // Move assignment closes what the target held before.
  UniqueHandle target(std::move(pipe.writeEnd));
  target = std::move(moved);
  EXPECT_FALSE(isOpenFd(writeEnd));
  EXPECT_TRUE(isOpenFd(readEnd));

  // release gives the handle up without closing it.
  OsHandle released = target.release();
  EXPECT_EQ(released, readEnd);
  EXPECT_FALSE(target.isOpen());
  EXPECT_TRUE(isOpenFd(readEnd));
  target.reset(released);
  target.reset();
  EXPECT_FALSE(isOpenFd(readEnd));
}

TEST(OsError, DescribesTheCallAndTheSystemsText) {
  EXPECT_EQ(OsError().describe(), "");
  EXPECT_EQ((OsError{"read", EBADF}).describe(),
            std::string("read: ") + std::strerror(EBADF));
}

class ChildProcessTest : public FakeChildTest {
protected:
  // Starts the fake child with the last script into `child`, its standard
  // input the read end of `m_input`.
  ::testing::AssertionResult start(ChildProcess &child) {
    OsError error;
    if (!m_input.readEnd.isOpen() && !createPipe(m_input, 0, error))
      return ::testing::AssertionFailure() << error.describe();
    ChildStdio stdio;
    stdio.input = m_input.readEnd.get();
    if (!startProcess({kFakeChild, "-u", m_script, "0x0000000000000001"}, stdio,
                      m_input.writeEnd.get(), child, error))
      return ::testing::AssertionFailure() << error.describe();
    return ::testing::AssertionSuccess();
  }
  Pipe m_input;
};

TEST_F(ChildProcessTest, EndsAndReapsItsChildOnceWhoeverHoldsIt) {
  writeScript("record-pid pid\nsleep 5000\n");
  ChildProcess child;
  EXPECT_FALSE(child.isHeld());
  ASSERT_TRUE(start(child));
  ASSERT_TRUE(child.isHeld());
  pid_t pid = static_cast<pid_t>(child.id());
  for (int i = 0; i < 500 && readPids().empty(); ++i)
    usleep(10000);
  ASSERT_EQ(readPids(), std::vector<pid_t>{pid});

  // A second start into an owner that holds a child is refused.
  EXPECT_FALSE(start(child));
  EXPECT_FALSE(child.hasExited());

  ChildProcess holder(std::move(child));
  EXPECT_FALSE(child.isHeld());
  child.reset();
  EXPECT_TRUE(sentSignals().empty()) << "the emptied owner signals nothing";

  holder.terminate();
  EXPECT_TRUE(holder.isHeld() && holder.hasEnded());
  EXPECT_TRUE(isReaped(pid));
  holder.interrupt();
  holder.terminate();
  holder.reset();
  EXPECT_FALSE(holder.isHeld());
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGKILL}}))
      << "one signal, however often it is ended";
}

TEST_F(ChildProcessTest, ChildEndingByItselfIsReapedAndNeverSignalled) {
  writeScript("exit 3\n");
  ChildProcess child;
  ASSERT_TRUE(start(child));
  pid_t pid = static_cast<pid_t>(child.id());
  for (int i = 0; i < 500 && !child.hasExited(); ++i)
    usleep(10000);
  EXPECT_TRUE(child.hasExited());
  EXPECT_TRUE(isReaped(pid)) << "no zombie once it is seen to have ended";
  child.terminate();
  child.reset();
  EXPECT_TRUE(sentSignals().empty());
}

TEST_F(ChildProcessTest, AbandonedChildIsNeitherSignalledNorReaped) {
  writeScript("record-pid pid\nsleep 5000\n");
  pid_t pid = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(start(child));
    pid = static_cast<pid_t>(child.id());
    child.abandon();
    EXPECT_FALSE(child.isHeld());
  }
  EXPECT_TRUE(sentSignals().empty());
  EXPECT_EQ(::kill(pid, 0), 0) << "the child still runs";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

volatile sig_atomic_t g_alarms = 0;
void countAlarm(int) { g_alarms = g_alarms + 1; }

// A timer signal without SA_RESTART cuts blocked writev calls short after
// part of a batch has gone, and the reader is slower than the writer: the
// pieces (more than one writev takes, empty ones among them) still arrive
// whole and in order.
TEST(GatheredWrite, PartialAndInterruptedWritesLoseNothing) {
  std::vector<std::string> data;
  std::vector<WritePiece> pieces;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    data.push_back(std::string(
        static_cast<std::size_t>(i % 7 == 0 ? 0 : 1 + (i * 37) % 3000),
        static_cast<char>('A' + i % 26)));
  }
  for (const std::string &piece : data) {
    pieces.push_back({piece.data(), piece.size()});
    expected += piece;
  }
  Pipe pipe;
  OsError error;
  ASSERT_TRUE(createPipe(pipe, 0, error)) << error.describe();

  struct sigaction action;
  struct sigaction old;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = countAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  struct itimerval timer = {{0, 200}, {0, 200}};
  struct itimerval stopped = {{0, 0}, {0, 0}};
  g_alarms = 0;

  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    std::size_t got = 0;
    OsError readError;
    while (readSome(pipe.readEnd.get(), chunk, sizeof chunk, got, readError)) {
      received.append(chunk, got);
      usleep(50);
    }
  });
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  bool written =
      writeAllGathered(pipe.writeEnd.get(), pieces.data(), pieces.size());
  setitimer(ITIMER_REAL, &stopped, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  pipe.writeEnd.reset();
  reader.join();

  EXPECT_TRUE(written);
  EXPECT_GT(g_alarms, 0);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

} // namespace
