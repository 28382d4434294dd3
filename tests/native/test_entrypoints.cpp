// The .C entry points, called as R calls them: arrays of one element,
// results written back into them; and the failure each failing request
// records in the module state, which R reads with py_last_failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"
#include "module/EntryPoints.h"
#include "module/ModuleState.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

// Stands in for what R passes in the status and text arrays, so a test can
// see whether an entry point wrote them.
constexpr int kStatusUntouched = 4711;
char kTextUntouched[] = "as passed";

struct Outcome {
  int status;
  char *text;
};

class EntryPointTest : public FakeChildTest {
protected:
  void SetUp() override {
    FakeChildTest::SetUp();
    py_close();
    char *command[] = {const_cast<char *>(kFakeChild)};
    py_set_default_exec(command);
    // Children are killed at close, as the signal checks below expect;
    // the grace period has tests of its own.
    moduleState().settings.closeGraceMs = 0;
  }
  void TearDown() override {
    py_close();
    moduleState().settings.closeGraceMs = kDefaultCloseGraceMs;
    PyController::s_defaultPythonExecutable = "python";
    moduleState().settings.scriptPath.clear();
    FakeChildTest::TearDown();
  }

  // Writes a script and makes it the one for controllers created from now.
  void useScript(const std::string &body, const std::string &name = "script") {
    std::string script = writeScript(body, name);
    char *path[] = {&script[0]};
    py_init(path);
  }

  // A script that answers `count` requests with "0,0".
  static std::string succeeding(int count) {
    std::string body = "record-pid pid\ngreet\n";
    for (int i = 0; i < count; ++i)
      body += "expect\nsend 0,0\\n\n";
    return body + "wait-eof\n";
  }

  // `id` null: no identifier array at all, as R passes character(0).
  static Outcome exec(const char *code, const char *id) {
    char *codeArray[] = {const_cast<char *>(code)};
    char *idArray[] = {const_cast<char *>(id)};
    Outcome out{kStatusUntouched, kTextUntouched};
    py_exec_code(codeArray, id == nullptr ? nullptr : idArray, &out.status,
                 &out.text);
    return out;
  }
  static Outcome getVar(const char *name, const char *id) {
    char *nameArray[] = {const_cast<char *>(name)};
    char *idArray[] = {const_cast<char *>(id)};
    Outcome out{kStatusUntouched, kTextUntouched};
    py_get_var(nameArray, id == nullptr ? nullptr : idArray, &out.status,
               &out.text);
    return out;
  }
  static void setExec(const char *command, const char *id) {
    char *commandArray[] = {const_cast<char *>(command)};
    char *idArray[] = {const_cast<char *>(id)};
    py_set_exec(commandArray, id == nullptr ? nullptr : idArray);
  }
  static void setDefaultExec(const char *command) {
    char *commandArray[] = {const_cast<char *>(command)};
    py_set_default_exec(commandArray);
  }

  // A second name for the fake child, so start-up lines show which command
  // a controller used.
  std::string otherCommand() {
    std::string link = path("renamed-child");
    if (!std::filesystem::exists(link))
#ifdef _WIN32
      // No symbolic links without privileges: a copy of the program.
      std::filesystem::copy_file(kFakeChild, link);
#else
      std::filesystem::create_symlink(kFakeChild, link);
#endif
    return link;
  }

  static std::vector<std::string> identifiers() {
    std::vector<std::string> ids;
    for (const auto &entry : moduleState().registry.controllers())
      ids.push_back(entry.first);
    return ids;
  }
};

TEST_F(EntryPointTest, NullCodeOrNameElementDoesNothing) {
  useScript(succeeding(1));
  Outcome e = exec(nullptr, "x");
  Outcome g = getVar(nullptr, nullptr);
  EXPECT_EQ(e.status, kStatusUntouched);
  EXPECT_EQ(e.text, kTextUntouched);
  EXPECT_EQ(g.status, kStatusUntouched);
  EXPECT_EQ(g.text, kTextUntouched);
  EXPECT_TRUE(moduleState().registry.empty());
  EXPECT_EQ(consoleOutput(), "");

  // With the instance running, nothing reaches its child either.
  ASSERT_EQ(exec("first", "x").status, 0);
  exec(nullptr, "x");
  getVar(nullptr, "x");
  EXPECT_EQ(identifiers(), std::vector<std::string>{"x"});
  EXPECT_EQ(recorded(), "1,5\nfirst");
}

TEST_F(EntryPointTest, NullIdentifierArrayNamesTheDefaultInstance) {
  useScript(succeeding(3));
  EXPECT_EQ(exec("a", nullptr).status, 0);
  EXPECT_EQ(exec("b", "").status, 0);
  EXPECT_EQ(getVar("c", nullptr).status, 1);
  EXPECT_EQ(identifiers(), std::vector<std::string>{""});
  EXPECT_EQ(readPids().size(), 1u);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
  EXPECT_EQ(recorded(), "1,1\na1,1\nb2,1\nc");
}

TEST_F(EntryPointTest, IdentifiersAreExactByteStrings) {
  useScript(succeeding(2));
  for (const char *id : {"", "(default)", "abc", "ABC", "abc", "abc "})
    EXPECT_EQ(exec("x", id).status, 0) << "identifier '" << id << "'";
  EXPECT_EQ(identifiers(),
            (std::vector<std::string>{"", "(default)", "ABC", "abc", "abc "}));
  EXPECT_EQ(readPids().size(), 5u);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)") +
                                 startupLine(kFakeChild, "(default)") +
                                 startupLine(kFakeChild, "abc") +
                                 startupLine(kFakeChild, "ABC") +
                                 startupLine(kFakeChild, "abc "));
}

TEST_F(EntryPointTest, StatusAndTextFollowEachEntryPointsConvention) {
  useScript("greet\n"
            "expect\nsend 0,0\\n\n"
            "expect\nsend 1,4\\nboom\n"
            "expect\nsend 0,5\\nhello\n"
            "expect\nsend 0,0\\n\n"
            "expect\nsend 2,4\\nnope\n"
            "expect\nsend 0,0\\n\n"
            "expect\nsend 0,3\\na\\0b\n"
            "wait-eof\n");
  Outcome ok = exec("good", "");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.text, kTextUntouched);

  Outcome failed = exec("bad", "");
  EXPECT_EQ(failed.status, -1);
  EXPECT_STREQ(failed.text, "boom");

  Outcome value = getVar("v", "");
  EXPECT_EQ(value.status, 1);
  EXPECT_STREQ(value.text, "hello");
  // A fetch leaves the error text handed out before it readable.
  EXPECT_STREQ(failed.text, "boom");

  // An exec leaves the fetched value readable; the next fetch, failed or
  // not, replaces it.
  EXPECT_EQ(exec("good", "").status, 0);
  EXPECT_STREQ(value.text, "hello");

  Outcome missing = getVar("w", "");
  EXPECT_EQ(missing.status, 0);
  EXPECT_STREQ(missing.text, "nope");

  Outcome empty = getVar("e", "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_STREQ(empty.text, "");

  // R reads the value up to its first zero byte.
  Outcome zero = getVar("z", "");
  EXPECT_EQ(zero.status, 1);
  EXPECT_STREQ(zero.text, "a");
}

TEST_F(EntryPointTest, ErrorTextOutlivesSuccessesOnOtherInstances) {
  useScript("record-pid pid\ngreet\nexpect\nsend 1,4\\nboom\n"
            "expect\nsend 2,5\\nagain\nwait-eof\n",
            "failing");
  Outcome failed = exec("x", "a");
  ASSERT_EQ(failed.status, -1);
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\n"
            "expect\nsend 0,2\\nhi\nwait-eof\n",
            "succeeding");
  EXPECT_EQ(exec("y", "b").status, 0);
  EXPECT_EQ(getVar("v", "b").status, 1);
  EXPECT_EQ(moduleState().lastFailure.text, "boom");
  EXPECT_STREQ(failed.text, "boom");

  // The failed instance stays registered and keeps its child.
  Outcome again = exec("x", "a");
  EXPECT_EQ(again.status, -1);
  EXPECT_STREQ(again.text, "again");
  EXPECT_EQ(readPids().size(), 2u);
}

TEST_F(EntryPointTest, PyCloseEndsChildrenInByteOrderOfIdentifiers) {
  useScript(succeeding(1));
  const std::vector<std::string> created = {"b", "",          "\xff", "B",
                                            "a", "(default)", "ab"};
  for (const std::string &id : created)
    ASSERT_EQ(exec("x", id.c_str()).status, 0) << id;
  std::vector<pid_t> pids = readPids();
  ASSERT_EQ(pids.size(), created.size());
  const std::vector<std::string> order = {"",   "(default)", "B",   "a",
                                          "ab", "b",         "\xff"};
  std::vector<SentSignal> expected;
  for (const std::string &id : order) {
#ifndef _WIN32
    auto at = std::find(created.begin(), created.end(), id) - created.begin();
    expected.push_back({pids[at], SIGKILL});
#endif
  }
  // An instance without a child, and an error text that must survive.
  setExec("/nonexistent/tarnvel/python", "zz-fails");
  ASSERT_EQ(exec("x", "zz-fails").status, -1);
  std::string errorBefore = moduleState().lastFailure.text;
  ASSERT_FALSE(errorBefore.empty());
#ifndef _WIN32
  clearSentSignals();
#endif

  py_close();
#ifndef _WIN32
  EXPECT_EQ(sentSignals(), expected);
#endif
  for (pid_t pid : pids)
    EXPECT_TRUE(isReaped(pid)) << pid;
  EXPECT_TRUE(moduleState().registry.empty());
  EXPECT_EQ(moduleState().lastFailure.text, errorBefore);
  EXPECT_EQ(PyController::s_defaultPythonExecutable, kFakeChild);
  EXPECT_EQ(moduleState().settings.scriptPath, m_script);

#ifndef _WIN32
  clearSentSignals();
#endif
  py_close();
#ifndef _WIN32
  EXPECT_TRUE(sentSignals().empty());
#endif

  // A request after the close starts a fresh child.
  clearConsole();
  EXPECT_EQ(exec("x", "b").status, 0);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "b"));
  EXPECT_EQ(readPids().size(), created.size() + 1);
}

TEST_F(EntryPointTest, PyInitReachesOnlyControllersCreatedAfterIt) {
  useScript("greet\nexpect\nsend 0,0\\n\nwait-eof\n", "first");
  setExec(kFakeChild, "early");
  EXPECT_EQ(consoleOutput(), "") << "creating a controller starts nothing";
  useScript("greet\nexpect\nsend 1,6\\nsecond\nwait-eof\n", "second");

  EXPECT_EQ(exec("x", "early").status, 0);
  Outcome late = exec("x", "late");
  EXPECT_EQ(late.status, -1);
  EXPECT_STREQ(late.text, "second");

  char *none[] = {nullptr};
  py_init(none);
  EXPECT_EQ(moduleState().settings.scriptPath, path("second"));
  char empty[] = "";
  char *emptyPath[] = {empty};
  py_init(emptyPath);
  setExec(kFakeChild, "default-path");
  EXPECT_EQ(moduleState().registry.find("default-path")->scriptPath(),
            "pythonwrapperscript.py");
}

TEST_F(EntryPointTest, PySetExecWithNullCommandCreatesNothing) {
  setExec(nullptr, "x");
  setExec(nullptr, nullptr);
  EXPECT_TRUE(moduleState().registry.empty());
}

TEST_F(EntryPointTest, PySetExecBeforeFirstRequestChoosesTheCommand) {
  useScript(succeeding(1));
  std::string other = otherCommand();
  setExec(other.c_str(), "x");
  ASSERT_EQ(identifiers(), std::vector<std::string>{"x"});
  EXPECT_FALSE(moduleState().registry.find("x")->startAttempted());
  EXPECT_EQ(consoleOutput(), "");

  EXPECT_EQ(exec("code", "x").status, 0);
  EXPECT_EQ(consoleOutput(), startupLine(other, "x"));

  // No identifier array: the default instance.
  setExec(other.c_str(), nullptr);
  clearConsole();
  EXPECT_EQ(exec("code", "").status, 0);
  EXPECT_EQ(consoleOutput(), startupLine(other, "(default)"));
}

TEST_F(EntryPointTest, PySetExecAfterFailedLaunchChangesNothingUntilClose) {
  useScript(succeeding(1));
  setDefaultExec("/nonexistent/tarnvel/python");
  Outcome first = exec("code", "x");
  EXPECT_EQ(first.status, -1);
  EXPECT_STREQ(first.text, text::kNoProcess.text);

  setExec(kFakeChild, "x");
  Outcome second = exec("code", "x");
  EXPECT_EQ(second.status, -1);
  EXPECT_STREQ(second.text, text::kAlreadyTried.text);
  EXPECT_EQ(consoleOutput(), startupLine("/nonexistent/tarnvel/python", "x"));

  // Only a close makes way for a new attempt, and it forgets the command
  // set before it.
  py_close();
  clearConsole();
  EXPECT_EQ(exec("code", "x").status, -1);
  EXPECT_EQ(consoleOutput(), startupLine("/nonexistent/tarnvel/python", "x"));
  py_close();
  clearConsole();
  setExec(kFakeChild, "x");
  EXPECT_EQ(exec("code", "x").status, 0);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "x"));
}

TEST_F(EntryPointTest, PySetDefaultExecReachesOnlyLaterControllers) {
  useScript(succeeding(2));
  std::string other = otherCommand();
  EXPECT_EQ(exec("code", "running").status, 0);
  setExec(other.c_str(), "own");

  setDefaultExec("/nonexistent/tarnvel/later");
  char *none[] = {nullptr};
  py_set_default_exec(none);
  EXPECT_EQ(PyController::s_defaultPythonExecutable,
            "/nonexistent/tarnvel/later");
  // A running instance ignores a new command of its own, too.
  setExec("/nonexistent/tarnvel/ignored", "running");

  clearConsole();
  EXPECT_EQ(exec("code", "running").status, 0);
  EXPECT_EQ(exec("code", "own").status, 0);
  Outcome later = exec("code", "later");
  EXPECT_EQ(later.status, -1);
  EXPECT_STREQ(later.text, text::kNoProcess.text);
  EXPECT_EQ(consoleOutput(),
            startupLine(other, "own") +
                startupLine("/nonexistent/tarnvel/later", "later"));
}

// With a grace period, a child that leaves when its commands end is not
// killed, and what it writes on the way out is shown; one that stays is
// killed when the period is over.
TEST_F(EntryPointTest, PyCloseGivesChildrenTimeToLeaveByThemselves) {
  moduleState().settings.closeGraceMs = 3000;
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\nwait-eof\n"
            "print flushed at exit\\n\nexit 0\n",
            "leaves");
  ASSERT_EQ(exec("x", "leaves").status, 0);
  moduleState().settings.closeGraceMs = 100;
  useScript("record-pid pid\nignore-sigint\ngreet\nexpect\nsend 0,0\\n\n"
            "sleep 5000\n",
            "stays");
  ASSERT_EQ(exec("x", "stays").status, 0);
  std::vector<pid_t> pids = readPids();
  ASSERT_EQ(pids.size(), 2u);
#ifndef _WIN32
  clearSentSignals();
#endif

  py_close();
#ifndef _WIN32
  EXPECT_EQ(sentSignals(), (std::vector<SentSignal>{{pids[1], SIGKILL}}));
#endif
  for (pid_t pid : pids)
    EXPECT_TRUE(isReaped(pid)) << pid;
  EXPECT_NE(consoleOutput().find("flushed at exit\n"), std::string::npos);
}

// Every kind of failure a request through the .C entry points can meet,
// with every field the module state then holds for R. Each case runs on an
// instance of its own, named after it.
struct FailureCase {
  const char *name;
  // The command for the instance (null: the fake child) and its script.
  const char *command;
  std::string script;
  bool getVar;
  FailureKind kind;
  std::string text;
  std::string type;
  std::string message;
  bool tracebackIsText;
  // The system's reason: "" or, for a start that failed, one for ENOENT.
  bool startReason;
  // "" or how `exit` starts.
  std::string exit;
  std::string stderrTail;
};

const std::string kNoCommand = "/nonexistent/tarnvel/python";
// How a child the controller ended shows.
#ifdef _WIN32
const std::string kEndedByController = "exit status 137";
#else
const std::string kEndedByController = "killed by signal 9";
#endif

const FailureCase kFailureCases[] = {
    {"could_not_start", "/nonexistent/tarnvel/python", "greet\n", false,
     FailureKind::CouldNotStart, text::kNoProcess, "", "", false, true, "", ""},
    {"bad_greeting", nullptr, "eprint no python here\\n\nexit 1\n", true,
     FailureKind::BadGreeting, text::kBadGreeting, "", "", false, false,
     "exit status 1", "no python here\n"},
    {"read_error", nullptr,
     "greet\nexpect\neprint Traceback: it went wrong\\n\nexit 3\n", false,
     FailureKind::ChildEnded, text::kReadError, "", "", false, false,
     "exit status 3", "Traceback: it went wrong\n"},
    {"short_read", nullptr, "greet\nexpect\nsend 0,10\\nabc\nexit 4\n", true,
     FailureKind::ChildEnded, text::kShortRead, "", "", false, false,
     "exit status 4", ""},
    // Nothing after such a line can be trusted: the child is ended.
    {"bad_result_line", nullptr, "greet\nexpect\nsend hello\\n\nwait-eof\n",
     false, FailureKind::Protocol, text::kBadResultLine + "hello", "", "",
     false, false, kEndedByController, ""},
    {"bad_result_code", nullptr, "greet\nexpect\nsend -1,0\\n\nwait-eof\n",
     true, FailureKind::Protocol, text::kBadResultCode, "", "", false, false,
     "", ""},
    {"error_code", nullptr, "greet\nexpect\nsend 3,0\\n\nwait-eof\n", false,
     FailureKind::Protocol, text::kErrorCodePrefix + "3", "", "", false, false,
     "", ""},
    // The worker's type and message after the zero byte.
    {"exception", nullptr,
     "greet\nexpect\nsend 1,21\\nboom\\0ValueError\\nbad x\nwait-eof\n", false,
     FailureKind::PythonException, "boom", "ValueError", "bad x", true, false,
     "", ""},
    {"exception_lines", nullptr,
     "greet\nexpect\nsend 2,29\\nboom\\0ValueError\\nline 1\\nline 2\n"
     "wait-eof\n",
     true, FailureKind::PythonException, "boom", "ValueError", "line 1\nline 2",
     true, false, "", ""},
    // Without them, the traceback's last line that is not blank.
    {"bare_traceback", nullptr,
     "greet\nexpect\nsend 1,36\\nTraceback\\n  File x\\nmod.Err: gone\\r\\n "
     "\\n\nwait-eof\n",
     false, FailureKind::PythonException,
     "Traceback\n  File x\nmod.Err: gone\r\n \n", "mod.Err", "gone", true,
     false, "", ""},
    {"bare_type", nullptr,
     "greet\nexpect\nsend 2,17\\nKeyboardInterrupt\n"
     "wait-eof\n",
     true, FailureKind::PythonException, "KeyboardInterrupt",
     "KeyboardInterrupt", "", true, false, "", ""},
    {"no_type", nullptr,
     "greet\nexpect\nsend 1,13\\nno type here\\n\nwait-eof\n", false,
     FailureKind::PythonException, "no type here\n", "", "no type here", true,
     false, "", ""},
    {"empty", nullptr, "greet\nexpect\nsend 2,0\\n\nwait-eof\n", true,
     FailureKind::PythonException, "", "", "", true, false, "", ""},
};

class FailureTest : public EntryPointTest,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, RecordsKindAndFields) {
  const FailureCase &c = GetParam();
  useScript(c.script);
  if (c.command != nullptr)
    setExec(c.command, c.name);
  ControllerTestAccess::setLastError(moduleState().controllerFor(c.name),
                                     "earlier");
  Outcome out = c.getVar ? getVar("x", c.name) : exec("x", c.name);
  ASSERT_EQ(out.status, c.getVar ? 0 : -1);
  const Failure &f = moduleState().lastFailure;
  EXPECT_EQ(out.text, f.text.c_str()) << "R reads the recorded text";
  EXPECT_EQ(f.kind, c.kind) << failureKindName(f.kind);
  EXPECT_EQ(f.text, c.text);
  EXPECT_EQ(f.type, c.type);
  EXPECT_EQ(f.message, c.message);
  EXPECT_EQ(f.traceback, c.tracebackIsText ? c.text : "");
  EXPECT_EQ(f.command, c.command != nullptr ? c.command : kFakeChild);
  EXPECT_EQ(f.instance, c.name);
  if (c.startReason) {
    EXPECT_TRUE(isStartFailureReason(f.reason, ENOENT));
  } else {
    EXPECT_EQ(f.reason, "");
  }
  if (c.exit.empty()) {
    EXPECT_EQ(f.exit, "");
  } else {
    EXPECT_EQ(f.exit.rfind(c.exit, 0), 0u) << f.exit;
  }
  EXPECT_EQ(f.stderrTail, c.stderrTail);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(EntryPointTest, LaterRequestsAfterAFailedStartFailedBefore) {
  setExec(kNoCommand.c_str(), "ghost");
  ASSERT_EQ(exec("x", "ghost").status, -1);
  ASSERT_EQ(moduleState().lastFailure.kind, FailureKind::CouldNotStart);
  Outcome again = getVar("x", "ghost");
  ASSERT_EQ(again.status, 0);
  const Failure &f = moduleState().lastFailure;
  EXPECT_EQ(f.kind, FailureKind::StartFailedBefore);
  EXPECT_EQ(f.text, text::kAlreadyTried);
  EXPECT_EQ(f.command, kNoCommand);
  EXPECT_EQ(f.instance, "ghost");
  EXPECT_EQ(f.reason, "") << "nothing was tried this time";
}

// A child that does not stop at the first interrupt is terminated at the
// second.
int s_interruptChecks = 0;
bool interruptFromSecondCheck() { return ++s_interruptChecks >= 2; }

TEST_F(EntryPointTest, SecondInterruptIsItsOwnKind) {
  useScript("ignore-sigint\ngreet\nexpect\nsend 0,0\\n\neprint waiting\\n\n"
            "expect\nwait-eof\n");
  ASSERT_EQ(exec("x", "stubborn").status, 0) << "first request";
  s_interruptChecks = 0;
  recordingHost().setInterruptCheck(&interruptFromSecondCheck);
  Outcome ended = exec("while True: pass", "stubborn");
  recordingHost().setInterruptCheck(nullptr);
  ASSERT_EQ(ended.status, -1);
  const Failure &f = moduleState().lastFailure;
  EXPECT_EQ(f.kind, FailureKind::Interrupted);
  EXPECT_EQ(f.text, text::kInterruptedTerminated);
  EXPECT_FALSE(f.exit.empty()) << "the terminated child's end is known";
  EXPECT_EQ(f.stderrTail, "waiting\n");
  EXPECT_EQ(f.instance, "stubborn");
}

// What the module records of its own failures: no more than kind, text
// and instance, whatever an earlier failure left.
TEST_F(EntryPointTest, ModuleFailuresReplaceEveryField) {
  useScript("greet\nexpect\nsend 1,21\\nboom\\0ValueError\\nbad x\n"
            "wait-eof\n");
  ASSERT_EQ(exec("x", "a").status, -1);
  ASSERT_EQ(moduleState().lastFailure.type, "ValueError");
  ModuleState &state = moduleState();
  char *text = state.recordFailure(text::kBadValue, "b", "unknown tag 0x55");
  const Failure &f = state.lastFailure;
  EXPECT_EQ(text, f.text.c_str());
  EXPECT_EQ(f.kind, FailureKind::BadValue);
  EXPECT_EQ(f.text, text::kBadValue + "unknown tag 0x55");
  EXPECT_EQ(f.instance, "b");
  for (const std::string *field :
       {&f.type, &f.message, &f.traceback, &f.command, &f.reason, &f.exit,
        &f.stderrTail, &f.detail})
    EXPECT_EQ(*field, "");

  EXPECT_STREQ(state.recordOutOfMemory(), text::kOutOfMemory.text);
  EXPECT_EQ(f.kind, FailureKind::OutOfMemory);
  EXPECT_EQ(f.text, text::kOutOfMemory);
  EXPECT_EQ(f.instance, "");
}

// R builds conditions from the kinds' names alone (the names themselves are
// compared with R/conditions.R's by constants_agree_across_languages), so
// it holds none of the module's fixed texts.
std::string readSource(const std::string &relative) {
  std::ifstream in(std::string(TARNVEL_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

TEST(FailureKinds, RHoldsNoneOfTheFixedTexts) {
  std::string header = readSource("src/controller/ErrorTexts.h");
  std::vector<std::string> texts;
  for (std::size_t q = header.find("\""); q != std::string::npos;
       q = header.find('"', q + 1)) {
    std::size_t end = header.find('"', q + 1);
    texts.push_back(header.substr(q + 1, end - q - 1));
    q = end;
  }
  ASSERT_GE(texts.size(), 20u) << "ErrorTexts.h read";
  // The code of every R file, without its comments (which may quote a
  // message as an example).
  std::string r;
  for (const auto &entry : std::filesystem::directory_iterator(
           std::string(TARNVEL_SOURCE_DIR) + "/R")) {
    std::istringstream lines(
        readSource("R/" + entry.path().filename().string()));
    for (std::string line; std::getline(lines, line);)
      r += line.substr(0, line.find('#')) + "\n";
  }
  ASSERT_NE(r.find("failure_kinds"), std::string::npos) << "R/ read";
  for (const std::string &t : texts) {
    if (t == "Failure.h")
      continue;
    EXPECT_EQ(r.find(t), std::string::npos) << "R/ holds \"" << t << "\"";
  }
}

} // namespace
