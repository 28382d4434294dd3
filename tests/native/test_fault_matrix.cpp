// The child ends at every step of the exchange, by exiting or by a signal,
// under each request: the request reports the right kind and text, later
// requests
// fail the right way without a second start, and destroying the controller
// leaves no descriptor and no process behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"

using namespace std::string_literals;
using namespace tarnvel;
using namespace tarnvel::test;

namespace {

enum class Request { Exec, GetVar };

// Far more than a pipe holds, so the controller is still writing when the
// child goes and its writes meet a closed pipe.
const std::size_t kPayloadSize = 1u << 20;
const std::string kPayload(kPayloadSize, 'p');
const std::string kSkimmedPayload =
    "[" + std::to_string(kPayloadSize) + " bytes 112..112]";
const std::string kEarlier = "earlier failure";

// Where in the exchange the child ends.
struct Step {
  const char *name;
  // Script lines up to that point, each ending in a line feed.
  std::string lines;
  // Bytes the child then sends as its reply, per request ("": none).
  std::string execReply;
  std::string getVarReply;
  // What the child appended to its record file: nothing when it read no
  // command, else the header and this summary of the payload it read.
  std::optional<std::string> readSummary;
  bool greeted;
  // The failure each request records: its kind and text.
  FailureKind execKind;
  std::string execError;
  FailureKind getVarKind;
  std::string getVarError;
  // The value buffer afterwards, final zero byte included; nullopt: it
  // keeps its former contents.
  std::optional<std::string> getVarBuffer;
};

const std::string kBadGreeting = text::kBadGreeting;
const std::string kReadError = text::kReadError;
const std::string kShortRead = text::kShortRead;

constexpr FailureKind kNoGreeting = FailureKind::BadGreeting;
constexpr FailureKind kEnded = FailureKind::ChildEnded;
constexpr FailureKind kChildError = FailureKind::PythonException;

const Step kSteps[] = {
    {"BeforeGreeting", "", "", "", std::nullopt, false, kNoGreeting,
     kBadGreeting, kNoGreeting, kBadGreeting, std::nullopt},
    {"InsideGreeting", "send TARN\n", "", "", std::nullopt, false, kNoGreeting,
     kBadGreeting, kNoGreeting, kBadGreeting, std::nullopt},
    {"AfterGreeting", "greet\n", "", "", std::nullopt, true, kEnded, kReadError,
     kEnded, kReadError, std::nullopt},
    {"AfterCommandHeader", "greet\nexpect-part 0\n", "", "", "[0 bytes 0..0]"s,
     true, kEnded, kReadError, kEnded, kReadError, std::nullopt},
    {"InsideCommandPayload", "greet\nexpect-part 300000\n", "", "",
     "[300000 bytes 112..112]"s, true, kEnded, kReadError, kEnded, kReadError,
     std::nullopt},
    // exec: an error text of 10 bytes of which none arrive is empty, the
    // child's all the same. getVariable: the value's bytes never arrive
    // and are zeroed.
    {"AfterResultLine", "greet\nexpect-skim\n", "1,10\n", "0,10\n",
     kSkimmedPayload, true, kChildError, "", kEnded, kShortRead,
     std::string(11, '\0')},
    {"InsideReplyPayload", "greet\nexpect-skim\n", "1,10\nabc", "0,10\nabc",
     kSkimmedPayload, true, kChildError, "abc", kEnded, kShortRead,
     "abc" + std::string(8, '\0')},
};

// How the child ends.
struct Ending {
  const char *name;
  std::string line;
};

const Ending kEndings[] = {
    {"Exit0", "exit 0"},
    {"Exit3", "exit 3"},
    {"Sigkill", "kill KILL"},
    {"Sigsegv", "kill SEGV"},
};

struct Cell {
  Request request;
  const Step *step;
  const Ending *ending;
};

std::string cellName(const Cell &c) {
  return std::string(c.request == Request::Exec ? "Exec" : "GetVar") + "_" +
         c.step->name + "_" + c.ending->name;
}

void PrintTo(const Cell &c, std::ostream *out) { *out << cellName(c); }

std::vector<Cell> allCells() {
  std::vector<Cell> cells;
  for (Request request : {Request::Exec, Request::GetVar})
    for (const Step &step : kSteps)
      for (const Ending &ending : kEndings)
        cells.push_back({request, &step, &ending});
  return cells;
}

std::string bufferBytes(const ValueBuffer &buffer) {
  return std::string(reinterpret_cast<const char *>(buffer.data()),
                     buffer.size());
}

class FaultMatrixTest : public FakeChildTest,
                        public ::testing::WithParamInterface<Cell> {
protected:
  // Runs one request with the large payload; the last error holds kEarlier
  // before, so an untouched text shows.
  bool run(PyController &controller, Request request, ValueBuffer &buffer) {
    ControllerTestAccess::setLastError(controller, kEarlier);
    return request == Request::Exec ? controller.exec(kPayload)
                                    : controller.getVariable(kPayload, buffer);
  }
};

TEST_P(FaultMatrixTest, ReportsTheFaultAndLeavesNothingBehind) {
  const Cell &c = GetParam();
  const Step &step = *c.step;
  const bool isExec = c.request == Request::Exec;

#ifndef _WIN32
  // A SIGPIPE raised by the controller's writes would end this program.
  struct sigaction pipeAction;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipeAction), 0);
  ASSERT_EQ(pipeAction.sa_handler, SIG_DFL);
#endif

  const std::string &reply = isExec ? step.execReply : step.getVarReply;
  // The pid is recorded last, right before the ending: it is there only
  // when the child got through every step before it.
  std::string script = "alarm 2\n" + step.lines;
  if (!reply.empty())
    script += "send " + scriptBytes(reply) + "\n";
  script += "record-pid pid\n" + c.ending->line + "\n";
  writeScript(script);

  std::set<int> before = openDescriptors();
  auto controller = makeController();
  ValueBuffer buffer;
  ASSERT_TRUE(buffer.prepare(4));
  std::memcpy(buffer.data(), "kept", 4);

  EXPECT_FALSE(run(*controller, c.request, buffer));
  EXPECT_EQ(controller->lastError(),
            isExec ? step.execError : step.getVarError);
  EXPECT_EQ(controller->lastFailure().kind,
            isExec ? step.execKind : step.getVarKind);
  if (!isExec) {
    EXPECT_EQ(bufferBytes(buffer), step.getVarBuffer.value_or("kept\0"s));
  }

  std::vector<pid_t> pids = readPids();
  ASSERT_EQ(pids.size(), 1u) << "the child did not reach its ending";
  const pid_t pid = pids[0];
  std::string header =
      (isExec ? "1," : "2,") + std::to_string(kPayloadSize) + "\n";
  EXPECT_EQ(recorded(), step.readSummary ? header + *step.readSummary : "");

  if (step.greeted) {
    EXPECT_EQ(processIdOf(controller->processHandle()), pid)
        << "the ended child is kept";
  } else {
    // A failed greeting ends the child and closes everything at once.
    EXPECT_EQ(controller->processHandle(), platform::kNullHandle);
    EXPECT_FALSE(controller->anyPipeEndOpen());
    EXPECT_TRUE(isReaped(pid)) << "child still running or a zombie";
    EXPECT_EQ(openDescriptors(), before);
  }

  // Later requests of both kinds fail the same way each time, and nothing
  // is started again.
  const std::string later = step.greeted ? kReadError : text::kAlreadyTried;
  const FailureKind laterKind =
      step.greeted ? kEnded : FailureKind::StartFailedBefore;
  for (int round = 0; round < 2; ++round) {
    for (Request request : {Request::Exec, Request::GetVar}) {
      SCOPED_TRACE(std::string("later ") +
                   (request == Request::Exec ? "exec" : "getVariable") +
                   ", round " + std::to_string(round));
      std::string held = bufferBytes(buffer);
      EXPECT_FALSE(run(*controller, request, buffer));
      EXPECT_EQ(controller->lastError(), later);
      EXPECT_EQ(controller->lastFailure().kind, laterKind);
      EXPECT_EQ(bufferBytes(buffer), held);
    }
  }
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"))
      << "one start-up line, no second start";
  EXPECT_EQ(readPids(), pids) << "no second child";
  EXPECT_EQ(recorded(), step.readSummary ? header + *step.readSummary : "")
      << "nothing read the later commands";

  controller.reset();
  EXPECT_TRUE(isReaped(pid)) << "child still running or a zombie";
  EXPECT_EQ(openDescriptors(), before);
#ifndef _WIN32
  // The one signal sent in the whole cell ends the child it was meant for.
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pid, SIGKILL}}));

  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
#endif
}

INSTANTIATE_TEST_SUITE_P(ChildEnds, FaultMatrixTest,
                         ::testing::ValuesIn(allCells()),
                         [](const ::testing::TestParamInfo<Cell> &info) {
                           return cellName(info.param);
                         });

} // namespace
