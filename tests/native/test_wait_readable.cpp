// Waiting for a reply: with the reusable waiter and on the bare handle, a
// wait ends when data or the end of data is there and times out otherwise.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Platform.h"

using namespace tarnvel::platform;

namespace {

struct Pipe {
  OsHandle readEnd = kNullHandle, writeEnd = kNullHandle;
  Pipe() { EXPECT_TRUE(createPipe(readEnd, writeEnd)); }
  ~Pipe() {
    closeHandle(readEnd);
    closeHandle(writeEnd);
  }
};

enum class State { Empty, HasData, WriterClosed, DataThenDrained };

struct Case {
  const char *name;
  State state;
  bool readable;
};

class WaitReadableTest
    : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(WaitReadableTest, EndsOnDataOrEndOfDataAndTimesOutOtherwise) {
  const Case &c = std::get<0>(GetParam());
  bool withWaiter = std::get<1>(GetParam());
  Pipe pipe;
  OsHandle waiter = withWaiter ? openReadWaiter(pipe.readEnd) : kNullHandle;
  if (withWaiter) {
#ifdef __linux__
    ASSERT_NE(waiter, kNullHandle);
    // Like the pipe ends, the waiter never reaches a child.
    EXPECT_TRUE(fcntl(static_cast<int>(waiter), F_GETFD) & FD_CLOEXEC);
#endif
  }
  char byte = 'x';
  switch (c.state) {
  case State::Empty:
    break;
  case State::HasData:
    ASSERT_EQ(write(static_cast<int>(pipe.writeEnd), &byte, 1), 1);
    break;
  case State::WriterClosed:
    closeHandle(pipe.writeEnd);
    pipe.writeEnd = kNullHandle;
    break;
  case State::DataThenDrained:
    ASSERT_EQ(write(static_cast<int>(pipe.writeEnd), &byte, 1), 1);
    ASSERT_TRUE(waitReadable(pipe.readEnd, waiter, 1000));
    ASSERT_EQ(read(static_cast<int>(pipe.readEnd), &byte, 1), 1);
    break;
  }
  EXPECT_EQ(waitReadable(pipe.readEnd, waiter, 20), c.readable) << c.name;
  // A wait does not consume anything: it reports the same again.
  EXPECT_EQ(waitReadable(pipe.readEnd, waiter, 20), c.readable) << c.name;
  closeHandle(waiter);
}

std::string
caseName(const ::testing::TestParamInfo<std::tuple<Case, bool>> &info) {
  static const char *const names[] = {"Empty", "HasData", "WriterClosed",
                                      "Drained"};
  return std::string(names[static_cast<int>(std::get<0>(info.param).state)]) +
         (std::get<1>(info.param) ? "_Waiter" : "_Bare");
}

INSTANTIATE_TEST_SUITE_P(
    States, WaitReadableTest,
    ::testing::Combine(
        ::testing::Values(Case{"empty", State::Empty, false},
                          Case{"data", State::HasData, true},
                          Case{"writer closed", State::WriterClosed, true},
                          Case{"drained", State::DataThenDrained, false}),
        ::testing::Bool()),
    caseName);

} // namespace
