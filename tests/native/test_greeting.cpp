// The greeting line: exactly "TARNVEL\n" starts the instance; anything else
// ends the child and leaves nothing open.
#include <gtest/gtest.h>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

// Each case supplies only the script lines that make one bad greeting. The test wraps them between
// recording the pid and a long sleep, so a child whose lines do not end it is still alive when the
// greeting is judged.
struct GreetingCase {
  const char *name;
  // Script lines run before the child sleeps (alive, unless they end it).
  std::string before;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name instead of
// the struct's raw bytes.
void PrintTo(const GreetingCase &c, std::ostream *out) { *out << c.name; }

class BadGreetingTest : public FakeChildTest,
                        public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(BadGreetingTest, ChildIsKilledAndReapedAndNothingStaysOpen) {
  const GreetingCase &c = GetParam();
  writeScript("record-pid pid\n" + c.before + "\nsleep 5000\n");
  // Taken before the controller exists, so that the comparison below also catches a descriptor the
  // controller no longer tracks.
  std::set<int> before = openDescriptors();
  auto controller = makeController();

  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kBadGreeting);
  EXPECT_EQ(controller->processHandle(), platform::kNullHandle);
  EXPECT_FALSE(controller->anyPipeEndOpen());
  EXPECT_EQ(openDescriptors(), before);
  std::vector<pid_t> pids = readPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(isReaped(pids[0])) << "child still running or a zombie";

  // A failed launch is final: the second call reports its own error, and the single startup line
  // below shows that nothing was launched again.
  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kAlreadyTried);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
}

// A doubled backslash reaches the script as an escape for send, while a plain \n ends a script
// line: "send TARNVEL\nexit 0" is two commands, and no line feed is sent.
INSTANTIATE_TEST_SUITE_P(
    Greeting, BadGreetingTest,
    ::testing::Values(
        GreetingCase{"CarriageReturn", "send TARNVEL\\r\\n"},
        GreetingCase{"LeadingBlank", "send  TARNVEL\\n"},
        GreetingCase{"TrailingBlank", "send TARNVEL \\n"},
        GreetingCase{"TooShort", "send TARNVE\\n"},
        GreetingCase{"TooLong", "send TARNVELX\\n"},
        GreetingCase{"LowerCase", "send tarnvel\\n"},
        GreetingCase{"ZeroByte", "send TARNVEL\\0\\n"},
        GreetingCase{"EmptyLine", "send \\n"},
        GreetingCase{"ReplyLineFirst", "send 0,0\\nTARNVEL\\n"},
        GreetingCase{"EndsBeforeLineFeed", "send TARNVEL\nexit 0"},
        GreetingCase{"EndsWithoutOutput", "exit 3"},
        GreetingCase{"DiesOfSignal", "kill SEGV"},
        GreetingCase{"ClosesResultChannelAndLives", "close-result"}),
    [](const ::testing::TestParamInfo<GreetingCase> &info) {
      // GoogleTest makes this part of the test's name, so it must be unique and hold only letters,
      // digits and underscores.
      return info.param.name;
    });

TEST_F(FakeChildTest, ExactGreetingStartsTheInstance) {
  writeScript(std::string("send ") + GREETING_WORD + "\\n\nwait-eof\n");
  auto controller = makeController();
  EXPECT_TRUE(controller->checkRunning()) << controller->lastError();
  EXPECT_NE(controller->processHandle(), platform::kNullHandle);
  EXPECT_TRUE(controller->lastError().empty());
}

// The greeting and the first reply come in one write: only the greeting
// line is consumed, and the reply is there for the first request.
TEST_F(FakeChildTest, BytesAfterGreetingAreLeftForTheRequests) {
  // The child reads both requests before it sends 3,0. Had the greeting's read swallowed 0,0, the
  // first exec would wait for a reply while the child waited for the second request.
  writeScript("send TARNVEL\\n0,0\\n\n"
              "expect\nexpect\nsend 3,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  EXPECT_TRUE(controller->exec("first")) << controller->lastError();
  EXPECT_FALSE(controller->exec("second"));
  EXPECT_EQ(controller->lastError(), "Error code 3");
  // Each request is recorded as code, payload length, line feed and payload with nothing after it,
  // so "first" (5 bytes) runs straight into "1,6".
  EXPECT_EQ(recorded(), "1,5\nfirst1,6\nsecond");
}

} // namespace
