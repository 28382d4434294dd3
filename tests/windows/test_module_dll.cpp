// The module DLL loaded and called as R on Windows does it: LoadLibrary,
// R_init_Tarnvel with the package's DllInfo, and the routines it registered
// called with .C's arguments (arrays of one element, results written back
// into them), and py_last_failure, the .Call routine R reads a failure with,
// whose list the stand-in holds. R itself is the stand-in R.dll (RStandIn.cpp):
// its console is recorded, and it plays the user's interrupt with R's longjmp.
// The child is the fake child (tests/support/fake_child.cpp) as the
// interpreter, its script as the wrapper script.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RStandIn.h"
#include "TestHelpers.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using tarnvel::test::isReaped;
using tarnvel::test::startupLine;

namespace {

const char *const kModule = TARNVEL_MODULE_DLL;
const char *const kFakeChild = TARNVEL_FAKE_CHILD;

// The .C routines with the number of arguments R/ passes to each.
const std::map<std::string, int> kDotC = {{"py_exec_code", 4},
                                          {"py_get_var", 4},
                                          {"py_init", 1},
                                          {"py_set_default_exec", 1},
                                          {"py_set_exec", 2},
                                          {"py_close", 0},
                                          {"py_close_instance", 1},
                                          {"py_set_output", 2},
                                          {"py_set_default_output", 1},
                                          {"py_instance_count", 1},
                                          {"py_instance_info", 5}};
// The .Call routines. The value routines build R objects the stand-in
// cannot hold, so only their registration is checked here.
const std::map<std::string, int> kDotCall = {
    {"py_assign_value", 3}, {"py_get_value", 2},
    {"py_eval_value", 3},   {"py_call_value", 3},
    {"py_last_failure", 0}, {"py_take_error_output", 0}};

using Request = void (*)(char **, char **, int *, char **);
using OneText = void (*)(char **);
using NoArgs = void (*)();
using LastFailure = SEXP (*)();
using Count = void (*)(int *);

// What R reads back from a request's status and text arguments; a test
// sees whether the routine wrote them.
constexpr int kUntouched = 4711;
char kTextUntouched[] = "as passed";
struct Outcome {
  int status;
  std::string text;
};

// py_last_failure's list, field by field.
struct Reported {
  std::string kind, text, type, message, command, reason, errorTail, childEnd,
      instance;
};

class ModuleDllTest : public ::testing::Test {
protected:
  // Loaded once per test program, as R loads a package once per session;
  // ctest runs each test in a program of its own.
  static HMODULE s_module;

  void SetUp() override {
    if (s_module == nullptr) {
      s_module = LoadLibraryA(kModule);
      ASSERT_NE(s_module, nullptr)
          << kModule << ": LoadLibrary error " << GetLastError();
      using Init = void (*)(DllInfo *);
      auto init =
          reinterpret_cast<Init>(GetProcAddress(s_module, "R_init_Tarnvel"));
      ASSERT_NE(init, nullptr) << "R_init_Tarnvel is not exported";
      init(standInDllInfo());
    }
    for (const auto &routine : kDotC) {
      int numArgs = -1;
      DL_FUNC fun =
          standInRoutine(kStandInDotC, routine.first.c_str(), &numArgs);
      ASSERT_NE(fun, nullptr) << routine.first << " is not registered";
      ASSERT_EQ(numArgs, routine.second) << routine.first;
      m_routines[routine.first] = fun;
    }

    m_dir = tarnvel::test::makeScratchDirectory("tarnvel-dll");
    ASSERT_FALSE(m_dir.empty());
    setDefaultExec(kFakeChild);
    standInClearConsole();
    standInInterruptFrom(0);
    // Error output an earlier test of this program left unread.
    errorOutput();
  }

  void TearDown() override {
    standInInterruptFrom(0);
    if (!m_routines.empty())
      call<NoArgs>("py_close")();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  template <typename F> F call(const char *name) {
    return reinterpret_cast<F>(m_routines.at(name));
  }

  std::string path(const std::string &name) const {
    return m_dir + "\\" + name;
  }
  std::string readFile(const std::string &name) const {
    return tarnvel::test::readWholeFile(path(name));
  }
  std::vector<DWORD> readPids() const {
    std::vector<DWORD> pids;
    std::istringstream in(readFile("pid"));
    DWORD pid = 0;
    while (in >> pid)
      pids.push_back(pid);
    return pids;
  }

  // Writes the fake child's script and makes it the wrapper script of
  // instances created from now on, as py_init does at load time.
  void useScript(const std::string &body, const std::string &name = "script") {
    std::string script = path(name);
    std::ofstream(script, std::ios::binary) << body;
    char *arg[] = {&script[0]};
    call<OneText>("py_init")(arg);
  }
  void setDefaultExec(const char *command) {
    char *arg[] = {const_cast<char *>(command)};
    call<OneText>("py_set_default_exec")(arg);
  }

  Outcome request(const char *routine, const char *code, const char *id) {
    char *codeArg[] = {const_cast<char *>(code)};
    char *idArg[] = {const_cast<char *>(id)};
    int status = kUntouched;
    char *text[] = {kTextUntouched};
    call<Request>(routine)(codeArg, idArg, &status, text);
    return {status, text[0]};
  }
  Outcome exec(const char *code, const char *id = "") {
    return request("py_exec_code", code, id);
  }
  Outcome getVar(const char *name, const char *id = "") {
    return request("py_get_var", name, id);
  }
  Reported lastFailure() {
    DL_FUNC fun = standInRoutine(kStandInDotCall, "py_last_failure", nullptr);
    int protectedBefore = standInProtected();
    SEXP list = reinterpret_cast<LastFailure>(fun)();
    EXPECT_EQ(standInProtected(), protectedBefore) << "PROTECT balanced";
    auto field = [list](const char *name) {
      const char *value = standInListString(list, name);
      EXPECT_NE(value, nullptr) << name;
      return std::string(value != nullptr ? value : "");
    };
    EXPECT_EQ(field("traceback"), field("kind") == "python_exception"
                                      ? field("text")
                                      : std::string());
    EXPECT_NE(standInListString(list, "exit"), nullptr);
    return {field("kind"),    field("text"),    field("type"),
            field("message"), field("command"), field("reason"),
            field("stderr"),  field("exit"),    field("instance")};
  }
  // The child's error output the module kept during requests for the R
  // function that made them, line by line, as py_take_error_output hands
  // it over (and forgets it).
  std::vector<std::string> errorOutput() {
    DL_FUNC fun =
        standInRoutine(kStandInDotCall, "py_take_error_output", nullptr);
    int protectedBefore = standInProtected();
    SEXP lines = reinterpret_cast<LastFailure>(fun)();
    EXPECT_EQ(standInProtected(), protectedBefore) << "PROTECT balanced";
    int count = standInStringCount(lines);
    EXPECT_GE(count, 0) << "a character vector or NULL";
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(standInStringAt(lines, i));
    return out;
  }
  int instanceCount() {
    int count = -1;
    call<Count>("py_instance_count")(&count);
    return count;
  }

  static std::string console(int stream) {
    std::size_t size = 0;
    const char *text = standInConsole(stream, &size);
    return std::string(text, size);
  }
  std::map<std::string, DL_FUNC> m_routines;
  std::string m_dir;
};

HMODULE ModuleDllTest::s_module = nullptr;

TEST_F(ModuleDllTest, InitRegistersTheRoutinesAndTurnsOffSymbolLookup) {
  // SetUp found every routine R/ calls, with its number of arguments.
  EXPECT_EQ(standInRegistrations(), 1);
  EXPECT_EQ(standInDynamicSymbols(), 0);
  EXPECT_EQ(standInRoutine(kStandInDotC, "R_init_Tarnvel", nullptr), nullptr);
  for (const auto &routine : kDotCall) {
    int numArgs = -1;
    EXPECT_NE(standInRoutine(kStandInDotCall, routine.first.c_str(), &numArgs),
              nullptr)
        << routine.first << " is not registered for .Call";
    EXPECT_EQ(numArgs, routine.second) << routine.first;
  }
}

TEST_F(ModuleDllTest, RequestsRunInTheChildAndAnswerThroughTheirArguments) {
  useScript("record-pid pid\ngreet\n"
            "expect\nsend 0,0\\n\n"
            "expect\nsend 0,5\\nhello\n"
            "expect\nsend 1,21\\nboom\\0ValueError\\nbad x\n"
            "expect\nsend 2,4\\nnope\n"
            "wait-eof\n");
  Outcome ran = exec("x = 1");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.text, kTextUntouched);
  Outcome value = getVar("v");
  EXPECT_EQ(value.status, 1);
  EXPECT_EQ(value.text, "hello");
  Outcome failed = exec("raise");
  EXPECT_EQ(failed.status, -1);
  EXPECT_EQ(failed.text, "boom");
  Reported raised = lastFailure();
  EXPECT_EQ(raised.kind, "python_exception");
  EXPECT_EQ(raised.text, "boom");
  EXPECT_EQ(raised.type, "ValueError");
  EXPECT_EQ(raised.message, "bad x");
  EXPECT_EQ(raised.command, kFakeChild);
  EXPECT_EQ(raised.instance, "");
  Outcome missing = getVar("w");
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.text, "nope");

  EXPECT_EQ(readFile("record"), "1,5\nx = 12,1\nv1,5\nraise2,1\nw");
  EXPECT_EQ(readPids().size(), 1u) << "one child for every request";
  EXPECT_EQ(console(0), startupLine(kFakeChild, "(default)"));
  EXPECT_EQ(instanceCount(), 1);
}

// What the child writes to its output goes to R's console through Rprintf,
// in pieces between zero bytes, and is flushed.
TEST_F(ModuleDllTest, ChildOutputReachesRsConsole) {
  useScript("greet\nexpect\nprint out 100% \\0done\\n\n"
            "eprint err %s %d\\n\nsend 0,0\\n\nwait-eof\n");
  ASSERT_EQ(exec("x").status, 0);
  EXPECT_EQ(console(0),
            startupLine(kFakeChild, "(default)") + "out 100% done\n");
  // Error output during a request is kept for the R function that made it,
  // which signals it as messages afterwards (R/messages.R), and handed
  // over once (py_take_error_output): none of it reaches REprintf.
  EXPECT_EQ(console(1), "");
  EXPECT_EQ(errorOutput(), std::vector<std::string>{"err %s %d"});
  EXPECT_EQ(errorOutput(), std::vector<std::string>{}) << "taken once";
  EXPECT_GT(standInFlushes(), 0);
}

// A start that fails leaves its text and the reason; the next request on
// that instance does not try again.
TEST_F(ModuleDllTest, FailedStartsAreReportedOnce) {
  struct Case {
    const char *name;
    const char *command; // null: the fake child
    const char *script;
    std::string text;
    const char *kind;
    const char *reasonStart;
  } const cases[] = {
      {"no such program", "Z:\\nonexistent\\tarnvel\\python.exe", "greet\n",
       text::kNoProcess, "could_not_start", "CreateProcess: "},
      {"bad greeting", nullptr, "record-pid pid\nsend HELLO\\n\nwait-eof\n",
       text::kBadGreeting, "bad_greeting", ""},
      {"ends before greeting", nullptr,
       "record-pid pid\neprint no module named x\\n\nexit 1\n",
       text::kBadGreeting, "bad_greeting", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    call<NoArgs>("py_close")();
    DeleteFileA(path("pid").c_str());
    standInClearConsole();
    setDefaultExec(c.command != nullptr ? c.command : kFakeChild);
    useScript(c.script);

    Outcome first = exec("x", "id");
    EXPECT_EQ(first.status, -1);
    EXPECT_EQ(first.text, c.text);
    Reported failure = lastFailure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.text, c.text);
    EXPECT_EQ(failure.instance, "id");
    EXPECT_EQ(failure.reason.rfind(c.reasonStart, 0), 0u) << failure.reason;
    if (*c.reasonStart != '\0') {
      EXPECT_GT(failure.reason.size(), std::string(c.reasonStart).size());
    }
    for (DWORD pid : readPids())
      EXPECT_TRUE(isReaped(pid)) << "the child was ended and let go of";

    Outcome second = getVar("x", "id");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.text, text::kAlreadyTried);
    EXPECT_EQ(lastFailure().kind, "start_failed_before");
    EXPECT_EQ(console(0),
              startupLine(c.command != nullptr ? c.command : kFakeChild, "id"))
        << "one start attempt";
  }
}

TEST_F(ModuleDllTest, ChildThatDiesMidRequestIsAReadError) {
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\n"
            "expect\neprint Traceback: it went wrong\\n\nexit 3\n");
  ASSERT_EQ(exec("first").status, 0);
  Outcome dead = exec("second");
  EXPECT_EQ(dead.status, -1);
  EXPECT_EQ(dead.text, text::kReadError);
  Reported failure = lastFailure();
  EXPECT_EQ(failure.kind, "child_ended");
  EXPECT_EQ(failure.reason, "");
  EXPECT_EQ(failure.errorTail, "Traceback: it went wrong\n");
  EXPECT_EQ(failure.childEnd, "exit status 3");
  EXPECT_EQ(console(1), "") << "kept for R's messages, not written";
  EXPECT_EQ(errorOutput(),
            std::vector<std::string>{"Traceback: it went wrong"});

  Outcome again = getVar("v");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.text, text::kReadError);
  EXPECT_EQ(readPids().size(), 1u) << "no second child";
}

TEST_F(ModuleDllTest, PyCloseEndsEveryChildAndLaterRequestsStartAfresh) {
  // One child leaves when its commands end; the other stays and is killed
  // after the grace period.
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\nwait-eof\n"
            "print leaving\\n\n",
            "leaves");
  ASSERT_EQ(exec("x", "a").status, 0);
  useScript("record-pid pid\ngreet\nexpect\nsend 0,0\\n\nsleep 5000\n",
            "stays");
  ASSERT_EQ(exec("x", "b").status, 0);
  std::vector<DWORD> pids = readPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(instanceCount(), 2);

  call<NoArgs>("py_close")();
  EXPECT_EQ(instanceCount(), 0);
  for (DWORD pid : pids)
    EXPECT_TRUE(isReaped(pid)) << pid;
  EXPECT_NE(console(0).find("leaving\n"), std::string::npos);

  standInClearConsole();
  EXPECT_EQ(exec("x", "b").status, 0);
  EXPECT_EQ(console(0), startupLine(kFakeChild, "b"));
  EXPECT_EQ(readPids().size(), 3u);
}

// A child that writes nothing to its output while it works: each wait
// runs out its interrupt slice with no channel ready, in relay mode (three
// channels, two of them silent for good) and in inherit mode (the result
// channel alone). No wait may look at a channel another read is pending on
// (the checked build stops the program if one does), and every reply
// arrives.
TEST_F(ModuleDllTest, SilentChildrenAnswerInRelayAndInheritMode) {
  for (int passThrough : {0, 1}) {
    SCOPED_TRACE(passThrough != 0 ? "inherit" : "relay");
    call<NoArgs>("py_close")();
    int mode[] = {passThrough};
    call<Count>("py_set_default_output")(mode);
    useScript("greet\n"
              "expect\nsleep 250\nsend 0,0\\n\n"
              "expect\nsend 0,5\\nfirst\n"
              "expect\nsleep 250\nsend 0,6\\nsecond\n"
              "wait-eof\n");
    standInClearConsole();
    EXPECT_EQ(exec("x = 1").status, 0);
    Outcome first = getVar("x");
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.text, "first");
    Outcome second = getVar("y");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.text, "second");
    EXPECT_GE(standInInterruptChecks(), 2) << "the waits ran out their slices";
    EXPECT_EQ(console(0), startupLine(kFakeChild, "(default)"));
    EXPECT_EQ(console(1), "");
    call<NoArgs>("py_close")();
  }
  int relay[] = {0};
  call<Count>("py_set_default_output")(relay);
}

// R's pending interrupt is taken inside R_ToplevelExec, whose longjmp
// stays within the stand-in: the first one reaches the child's event and
// the request still completes; a child that does not answer is ended at
// the next.
TEST_F(ModuleDllTest, UserInterruptReachesTheChildThroughRsLongjmp) {
  useScript("catch-sigint\ngreet\nexpect\nwait-sigint\nsend 0,0\\n\n"
            "expect\nwait-sigint\nsleep 5000\n");
  standInInterruptFrom(2);
  Outcome answered = exec("first");
  EXPECT_EQ(answered.status, 0) << answered.text;
  EXPECT_GE(standInInterruptChecks(), 2);

  standInInterruptFrom(2);
  Outcome ended = exec("second");
  EXPECT_EQ(ended.status, -1);
  EXPECT_EQ(ended.text, text::kInterruptedTerminated);
  Reported interrupted = lastFailure();
  EXPECT_EQ(interrupted.kind, "interrupted");
  EXPECT_EQ(interrupted.childEnd, "exit status 137");

  standInInterruptFrom(0);
  Outcome after = exec("third");
  EXPECT_EQ(after.status, -1);
  EXPECT_EQ(after.text, text::kReadError);
}

} // namespace
