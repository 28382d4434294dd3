// Waiting for replies: a ChannelWaiter over one or several pipes, in its
// fast form and in the portable poll() form, reports exactly the channels
// that have data or have reached the end of data, and times out otherwise.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Platform.h"

using namespace tarnvel::platform;

namespace {

struct TestPipe {
  Pipe ends;
  TestPipe() {
    OsError error;
    EXPECT_TRUE(createPipe(ends, 0, error)) << error.describe();
  }
  int readFd() const { return static_cast<int>(ends.readEnd.get()); }
  int writeFd() const { return static_cast<int>(ends.writeEnd.get()); }
};

enum class State { Empty, HasData, WriterClosed, DataThenDrained };

// Puts one channel into `state`; `waiter` watches it as channel `index`.
void enter(TestPipe &pipe, State state, ChannelWaiter &waiter, int index) {
  char byte = 'x';
  switch (state) {
  case State::Empty:
    break;
  case State::HasData:
    ASSERT_EQ(write(pipe.writeFd(), &byte, 1), 1);
    break;
  case State::WriterClosed:
    pipe.ends.writeEnd.reset();
    break;
  case State::DataThenDrained:
    ASSERT_EQ(write(pipe.writeFd(), &byte, 1), 1);
    ASSERT_NE(waiter.wait(1000) & (1u << index), 0u);
    ASSERT_EQ(read(pipe.readFd(), &byte, 1), 1);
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
  char byte = 'x';
  ASSERT_EQ(write(pipe.writeFd(), &byte, 1), 1);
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
  if (systemFd >= 0) {
    EXPECT_EQ(fcntl(systemFd, F_GETFD), -1) << "released with the waiter";
  }
}

} // namespace
