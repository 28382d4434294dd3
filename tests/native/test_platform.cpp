// The owners of the platform layer: a UniqueHandle closes exactly what it
// holds, a ChildProcess ends and reaps its child once, whoever holds it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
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
    if (!startProcess({kFakeChild, "-u", m_script, "0x0000000000000001"},
                      stdio, m_input.writeEnd.get(), child, error))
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

} // namespace
