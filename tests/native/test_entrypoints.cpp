// The six .C entry points, called as R calls them: arrays of one element,
// results written back into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "SignalLog.h"
#include "controller/ErrorTexts.h"
#include "module/EntryPoints.h"
#include "module/Holders.h"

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
    s_closeGraceMs = 0;
  }
  void TearDown() override {
    py_close();
    s_closeGraceMs = kDefaultCloseGraceMs;
    PyController::s_defaultPythonExecutable = "python";
    s_scriptPath.clear();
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
    for (const auto &entry : s_instances)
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
  EXPECT_TRUE(s_instances.empty());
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
  EXPECT_EQ(s_errorText, "boom");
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
  std::string errorBefore = s_errorText;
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
  EXPECT_TRUE(s_instances.empty());
  EXPECT_EQ(s_errorText, errorBefore);
  EXPECT_EQ(PyController::s_defaultPythonExecutable, kFakeChild);
  EXPECT_EQ(s_scriptPath, m_script);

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
  EXPECT_EQ(s_scriptPath, path("second"));
  char empty[] = "";
  char *emptyPath[] = {empty};
  py_init(emptyPath);
  setExec(kFakeChild, "default-path");
  EXPECT_EQ(s_instances.at("default-path")->scriptPath(),
            "pythonwrapperscript.py");
}

TEST_F(EntryPointTest, PySetExecWithNullCommandCreatesNothing) {
  setExec(nullptr, "x");
  setExec(nullptr, nullptr);
  EXPECT_TRUE(s_instances.empty());
}

TEST_F(EntryPointTest, PySetExecBeforeFirstRequestChoosesTheCommand) {
  useScript(succeeding(1));
  std::string other = otherCommand();
  setExec(other.c_str(), "x");
  ASSERT_EQ(identifiers(), std::vector<std::string>{"x"});
  EXPECT_FALSE(s_instances.at("x")->startAttempted());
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
  EXPECT_STREQ(first.text, text::kNoProcess);

  setExec(kFakeChild, "x");
  Outcome second = exec("code", "x");
  EXPECT_EQ(second.status, -1);
  EXPECT_STREQ(second.text, text::kAlreadyTried);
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
  EXPECT_STREQ(later.text, text::kNoProcess);
  EXPECT_EQ(consoleOutput(),
            startupLine(other, "own") +
                startupLine("/nonexistent/tarnvel/later", "later"));
}

// With a grace period, a child that leaves when its commands end is not
// killed, and what it writes on the way out is shown; one that stays is
// killed when the period is over.
TEST_F(EntryPointTest, PyCloseGivesChildrenTimeToLeaveByThemselves) {
  s_closeGraceMs = 3000;
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\nwait-eof\n"
            "print flushed at exit\\n\nexit 0\n",
            "leaves");
  ASSERT_EQ(exec("x", "leaves").status, 0);
  s_closeGraceMs = 100;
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

TEST_F(EntryPointTest, LastFailureKeepsReasonErrorTailAndChildEnd) {
  useScript("greet\nexpect\neprint Traceback: it went wrong\\n\nexit 3\n");
  Outcome dead = exec("x", "dies");
  ASSERT_EQ(dead.status, -1);
  EXPECT_STREQ(dead.text, text::kReadError);
  char *reason = nullptr, *tail = nullptr, *end = nullptr, *detail = nullptr;
  py_last_failure(&reason, &tail, &end, &detail);
  EXPECT_STREQ(reason, "");
  EXPECT_STREQ(tail, "Traceback: it went wrong\n");
  EXPECT_STREQ(end, "exit status 3");

  setExec("/nonexistent/tarnvel/python", "missing");
  ASSERT_EQ(exec("x", "missing").status, -1);
  py_last_failure(&reason, &tail, &end, &detail);
  EXPECT_TRUE(isStartFailureReason(reason, ENOENT));
  EXPECT_STREQ(tail, "");
  EXPECT_STREQ(end, "");

  // A Python-level failure of a running child: no reason, no end, and the
  // part after the text's zero byte as the detail.
  useScript("greet\nexpect\nsend 1,21\\nboom\\0ValueError\\nbad x\n"
            "expect\nsend 1,2\\nno\nwait-eof\n");
  Outcome failed = exec("x", "lives");
  ASSERT_EQ(failed.status, -1);
  EXPECT_STREQ(failed.text, "boom");
  py_last_failure(&reason, &tail, &end, &detail);
  EXPECT_STREQ(reason, "");
  EXPECT_STREQ(end, "");
  EXPECT_STREQ(detail, "ValueError\nbad x");
  ASSERT_EQ(exec("y", "lives").status, -1);
  py_last_failure(&reason, &tail, &end, &detail);
  EXPECT_STREQ(detail, "") << "a text without detail clears it";
}

} // namespace
