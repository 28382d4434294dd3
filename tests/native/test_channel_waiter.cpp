// Waiting for replies: a ChannelWaiter over one or several pipes, in its
// fast form and in the portable poll() form, reports exactly the channels
// that have data or have reached the end of data, and times out otherwise.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/Platform.h"

using namespace tarnvel::platform;

namespace {

struct TestPipe {
  Pipe ends;
  TestPipe() {
    OsError error;
    EXPECT_TRUE(createPipe(ends, 0, error)) << error.describe();
  }
  bool writeByte() {
    char byte = 'x';
    return writeAll(ends.writeEnd.get(), &byte, 1);
  }
  bool readByte() {
    char byte = 0;
    std::size_t got = 0;
    OsError error;
    return readSome(ends.readEnd.get(), &byte, 1, got, error) && got == 1;
  }
};

enum class State { Empty, HasData, WriterClosed, DataThenDrained };

// Puts one channel into `state`; `waiter` watches it as channel `index`.
void enter(TestPipe &pipe, State state, ChannelWaiter &waiter, int index) {
  switch (state) {
  case State::Empty:
    break;
  case State::HasData:
    ASSERT_TRUE(pipe.writeByte());
    break;
  case State::WriterClosed:
    pipe.ends.writeEnd.reset();
    break;
  case State::DataThenDrained:
    ASSERT_TRUE(pipe.writeByte());
    ASSERT_NE(waiter.wait(1000) & (1u << index), 0u);
    ASSERT_TRUE(pipe.readByte());
    break;
  }
}

bool isReadable(State state) {
  return state == State::HasData || state == State::WriterClosed;
}

const char *const kStateNames[] = {"Empty", "HasData", "WriterClosed",
                                   "Drained"};
const State kStates[] = {State::Empty, State::HasData, State::WriterClosed,
                         State::DataThenDrained};

// Two channels in every pair of states, with both forms of the waiter.
class ChannelWaiterTest : public ::testing::TestWithParam<
                              std::tuple<State, State, ChannelWaiter::Method>> {
};

TEST_P(ChannelWaiterTest, ReportsExactlyTheReadyChannels) {
  State first = std::get<0>(GetParam());
  State second = std::get<1>(GetParam());
  ChannelWaiter waiter(std::get<2>(GetParam()));
  TestPipe a, b;
  ASSERT_TRUE(waiter.add(a.ends.readEnd.get()));
  ASSERT_TRUE(waiter.add(b.ends.readEnd.get()));
  EXPECT_EQ(waiter.size(), 2);
  enter(a, first, waiter, 0);
  enter(b, second, waiter, 1);

  unsigned expected =
      (isReadable(first) ? 1u : 0u) | (isReadable(second) ? 2u : 0u);
  EXPECT_EQ(waiter.wait(20), expected);
  // A wait consumes nothing: it reports the same again.
  EXPECT_EQ(waiter.wait(20), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, ChannelWaiterTest,
    ::testing::Combine(::testing::ValuesIn(kStates),
                       ::testing::ValuesIn(kStates),
                       ::testing::Values(ChannelWaiter::Method::Best,
                                         ChannelWaiter::Method::Portable)),
    [](const auto &info) {
      return std::string(
                 kStateNames[static_cast<int>(std::get<0>(info.param))]) +
             "_" + kStateNames[static_cast<int>(std::get<1>(info.param))] +
             (std::get<2>(info.param) == ChannelWaiter::Method::Best
                  ? "_Best"
                  : "_Portable");
    });

TEST(ChannelWaiter, WaitEndsWhenDataArrivesLater) {
  TestPipe pipe;
  ChannelWaiter waiter;
  ASSERT_TRUE(waiter.add(pipe.ends.readEnd.get()));
  EXPECT_EQ(waiter.wait(0), 0u);
  ASSERT_TRUE(pipe.writeByte());
  EXPECT_EQ(waiter.wait(-1), 1u) << "an unlimited wait ends on data";
}

TEST(ChannelWaiter, HoldsAFixedNumberOfChannelsAndForgetsThemOnReset) {
  TestPipe pipe;
  ChannelWaiter waiter;
  for (int i = 0; i < ChannelWaiter::kMaxChannels; ++i)
    ASSERT_TRUE(waiter.add(pipe.ends.readEnd.get())) << i;
  EXPECT_FALSE(waiter.add(pipe.ends.readEnd.get()));
  waiter.reset();
  EXPECT_EQ(waiter.size(), 0);
  EXPECT_EQ(waiter.systemHandle(), kNullHandle);
  EXPECT_EQ(waiter.wait(0), 0u);
}

TEST(ChannelWaiter, SystemObjectNeverReachesAChildAndIsReleased) {
  TestPipe pipe;
  int systemFd = -1;
  {
    ChannelWaiter waiter;
    ASSERT_TRUE(waiter.add(pipe.ends.readEnd.get()));
#ifdef __linux__
    ASSERT_NE(waiter.systemHandle(), kNullHandle);
    systemFd = static_cast<int>(waiter.systemHandle());
    // Like the pipe ends, the waiter is close-on-exec.
    EXPECT_TRUE(fcntl(systemFd, F_GETFD) & FD_CLOEXEC);
#endif
  }
#ifndef _WIN32
  if (systemFd >= 0) {
    EXPECT_EQ(fcntl(systemFd, F_GETFD), -1) << "released with the waiter";
  }
#else
  (void)systemFd;
#endif
}

#ifdef _WIN32
// Each watched channel has a thread, a duplicate of its handle and two
// events; they go with the channel or the waiter, whether or not the
// thread was blocked in a read, and the caller's own handle may be closed
// first.
TEST(ChannelWaiter, WatchersGoWithTheirChannels) {
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  {
    TestPipe a, b, c;
    ChannelWaiter waiter;
    ASSERT_TRUE(waiter.add(a.ends.readEnd.get()));
    ASSERT_TRUE(waiter.add(b.ends.readEnd.get()));
    ASSERT_TRUE(waiter.add(c.ends.readEnd.get()));
    EXPECT_EQ(waiter.wait(30), 0u) << "every watcher is blocked now";
    waiter.remove(1);
    ASSERT_TRUE(b.writeByte());
    EXPECT_EQ(waiter.wait(30), 0u) << "a removed channel is not reported";
    ASSERT_TRUE(c.writeByte());
    EXPECT_EQ(waiter.wait(1000), 4u);
    a.ends.readEnd.reset();
    waiter.reset();
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
}

// A wait that blocks is woken by data from another thread, and the data is
// all still there for the reader.
TEST(ChannelWaiter, BlockedWaitWakesAndConsumesNothing) {
  TestPipe pipe;
  ChannelWaiter waiter;
  ASSERT_TRUE(waiter.add(pipe.ends.readEnd.get()));
  HANDLE writer = CreateThread(
      nullptr, 0,
      [](void *p) -> DWORD {
        Sleep(50);
        return static_cast<TestPipe *>(p)->writeByte() ? 0 : 1;
      },
      &pipe, 0, nullptr);
  ASSERT_NE(writer, nullptr);
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(waiter.wait(5000), 1u);
  EXPECT_LT(GetTickCount64() - start, 4000u);
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
  EXPECT_TRUE(pipe.readByte());
  EXPECT_EQ(waiter.wait(20), 0u);
}
#endif

} // namespace
