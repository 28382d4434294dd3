// What only Windows has: the command line built from the argument vector,
// its length limit, the owner of a process handle, and the interrupt event.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "controller/ErrorTexts.h"
#include "platform/Platform.h"

using namespace tarnvel;
using namespace tarnvel::platform;
using namespace tarnvel::test;

namespace {

using WindowsTest = FakeChildTest;

// Every argument reaches the child as it was given, whatever quotes,
// backslashes and blanks it holds: the child's C runtime parses back what
// the command line was built as.
TEST_F(WindowsTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> hard = {"plain",      "two words",
                                         "",           "\"",
                                         "a\"b",       "\\",
                                         "a\\",        "a\\\\",
                                         "a\\\"b",     "\\\\\"",
                                         "tab\there",  "trailing \\",
                                         "\"quoted\"", "x\\\\y\\\\\"z\"",
                                         "  ",         "%PATH%",
                                         "^&|<>",      "new\nline"};
  writeScript("record-argv argv\n");
  for (const std::string &arg : hard) {
    SCOPED_TRACE("argument [" + arg + "]");
    Pipe input;
    OsError error;
    ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write))
        << error.describe();
    ChildStdio stdio;
    stdio.input = input.readEnd.get();
    ChildProcess child;
    // The last argument is the result channel; the one under test comes
    // before it.
    std::vector<std::string> argv = {kFakeChild, "-u", m_script, arg,
                                     formatHandle(input.writeEnd.get())};
    ASSERT_TRUE(startProcess(argv, stdio, input.writeEnd.get(), child, error))
        << error.describe();
    ASSERT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(child.endDescription(), "exit status 0");
    std::vector<std::string> seen = readArgv();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2], m_script);
    EXPECT_EQ(seen[3], arg);
  }
}

// The argument vector the controller builds, with a script whose path has
// blanks and quotes-adjacent backslashes, round-trips through the child.
TEST_F(WindowsTest, ScriptPathWithBlanksAndBackslashes) {
  for (std::string dir : {"with blank", "trailing backslash\\",
                          "semi;colon & amp", "ends with blank "}) {
    SCOPED_TRACE(dir);
    std::string sub = path(dir);
    while (!sub.empty() && (sub.back() == '\\' || sub.back() == ' '))
      sub.pop_back();
    CreateDirectoryA(sub.c_str(), nullptr);
    std::string script = sub + "\\script file";
    {
      std::string body = "record-argv " + path("argv") + "\ngreet\nwait-eof\n";
      HANDLE f = CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(f, INVALID_HANDLE_VALUE);
      DWORD n = 0;
      WriteFile(f, body.data(), static_cast<DWORD>(body.size()), &n, nullptr);
      CloseHandle(f);
    }
    auto controller = makeController("", kFakeChild, script);
    ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
    std::vector<std::string> seen = readArgv();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1], "-u");
    EXPECT_EQ(seen[2], script);
    EXPECT_EQ(seen[3], "--spin-us=0"); // Windows never polls
    // "0x" and 16 upper-case hexadecimal digits.
    ASSERT_EQ(seen[4].size(), 18u);
    EXPECT_EQ(seen[4].substr(0, 2), "0x");
    EXPECT_EQ(seen[4].find_first_not_of("0123456789ABCDEF", 2),
              std::string::npos);
    controller.reset();
  }
}

TEST(WindowsPlatform, FormatHandleIsSixteenUpperCaseDigits) {
  EXPECT_EQ(formatHandle(0x1a4), "0x00000000000001A4");
  EXPECT_EQ(formatHandle(0), "0x0000000000000000");
  EXPECT_EQ(formatHandle(static_cast<OsHandle>(-1)), "0xFFFFFFFFFFFFFFFF");
}

// Too long a command line is refused whole by the module itself, before
// the system sees it (ERROR_FILENAME_EXCED_RANGE; wine would run longer
// lines); a line just inside the limit runs and reaches the child uncut.
// The limit counts UTF-16 units, the line's length as the system has it:
// not UTF-8 bytes, not code points (a character beyond the BMP is two).
TEST_F(WindowsTest, CommandLineLimit) {
  writeScript("record-argv argv\n");
  // The line is: "<fake child>" -u <script> <padding> <handle>, with single
  // blanks between; all of it ASCII but the padding.
  const std::size_t fixed = 2 + std::string(kFakeChild).size() + 1 + 2 + 1 +
                            m_script.size() + 1 + 1 + 18;
  struct Character {
    const char *utf8;
    std::size_t units; // in UTF-16
  } const characters[] = {
      {"p", 1}, {"\xC3\xA9", 1}, {"\xE2\x98\x83", 1}, {"\xF0\x9F\x98\x80", 2}};
  // Units of the whole line, without the terminating zero the limit of
  // 32,767 includes.
  struct Case {
    std::size_t lineUnits;
    bool starts;
  } const cases[] = {{32766, true}, {32767, false}, {100000, false}};
  for (const Character &ch : characters) {
    for (const Case &c : cases) {
      // As many of the character as fit, ASCII for the rest.
      const std::size_t units = c.lineUnits - fixed;
      std::string padding;
      for (std::size_t i = 0; i < units / ch.units; ++i)
        padding += ch.utf8;
      padding.append(units % ch.units, 'p');
      SCOPED_TRACE(std::string(ch.utf8) + " x " + std::to_string(c.lineUnits));
      DeleteFileA(path("argv").c_str());
      Pipe input;
      OsError error;
      ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
      ChildStdio stdio;
      stdio.input = input.readEnd.get();
      ChildProcess child;
      std::vector<std::string> argv = {kFakeChild, "-u", m_script, padding,
                                       formatHandle(input.writeEnd.get())};
      bool started =
          startProcess(argv, stdio, input.writeEnd.get(), child, error);
      EXPECT_EQ(started, c.starts) << error.describe();
      if (started) {
        ASSERT_TRUE(child.waitForExit(10000));
        std::vector<std::string> seen = readArgv();
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_TRUE(seen[3] == padding) << "the padding arrived whole";
      } else {
        EXPECT_STREQ(error.call, "CreateProcess");
        EXPECT_EQ(error.code, ERROR_FILENAME_EXCED_RANGE) << error.describe();
        EXPECT_FALSE(child.isHeld());
      }
    }
  }
}

// A program name with a quote is refused by the module before any search
// (ERROR_INVALID_NAME): the quote would end the name early in the child's
// command line. The system alone would tell some of these apart as not
// found, even where the name without its quotes is on PATH.
TEST_F(WindowsTest, ProgramNameWithAQuoteIsRefused) {
  std::string program = kFakeChild;
  std::size_t slash = program.find_last_of("/\\");
  const std::string dir = program.substr(0, slash);
  const std::string name = program.substr(slash + 1);
  const std::string bare = name.substr(0, name.size() - 4); // no ".exe"
  char oldPath[32768];
  DWORD had = GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
  ASSERT_LT(had, sizeof oldPath);
  std::string newPath = dir + ";" + (had > 0 ? std::string(oldPath) : "");
  SetEnvironmentVariableA("PATH", newPath.c_str());
  writeScript("exit 0\n");
  for (const std::string &quoted :
       {"\"" + program + "\"", program + "\"", dir + "\\a\"b.exe",
        "\"" + bare + "\"", bare + "\"", "\"" + name + "\""}) {
    SCOPED_TRACE(quoted);
    Pipe input;
    OsError error;
    ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
    ChildStdio stdio;
    stdio.input = input.readEnd.get();
    ChildProcess child;
    EXPECT_FALSE(startProcess({quoted, "-u", m_script, "0x0"}, stdio,
                              kNullHandle, child, error));
    EXPECT_STREQ(error.call, "CreateProcess");
    EXPECT_EQ(error.code, ERROR_INVALID_NAME) << error.describe();
    EXPECT_FALSE(child.isHeld());
  }
  // The same name without quotes is found and runs.
  Pipe input;
  OsError error;
  ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
  ChildStdio stdio;
  stdio.input = input.readEnd.get();
  ChildProcess child;
  EXPECT_TRUE(startProcess({bare, "-u", m_script, "0x0"}, stdio, kNullHandle,
                           child, error))
      << error.describe();
  EXPECT_TRUE(child.waitForExit(10000));
  SetEnvironmentVariableA("PATH", had > 0 ? oldPath : nullptr);
}

// A controller whose command line would be too long fails to start with
// the usual text and the system's reason; nothing runs.
TEST_F(WindowsTest, ControllerRefusesAnOverlongScriptPath) {
  writeScript("greet\nwait-eof\n");
  auto controller =
      makeController("", kFakeChild, m_script + std::string(40000, 'x'));
  EXPECT_FALSE(controller->checkRunning());
  EXPECT_EQ(controller->lastError(), text::kNoProcess);
  EXPECT_NE(controller->lastReason().find("CreateProcess: "),
            std::string::npos);
  EXPECT_EQ(controller->processHandle(), kNullHandle);
}

// A program named without a directory is found on PATH, ".exe" added.
TEST_F(WindowsTest, ProgramSearchOnPath) {
  std::string program = kFakeChild;
  std::size_t slash = program.find_last_of("/\\");
  std::string dir = program.substr(0, slash);
  std::string name = program.substr(slash + 1);
  ASSERT_EQ(name.substr(name.size() - 4), ".exe");
  std::string bare = name.substr(0, name.size() - 4);
  char oldPath[32768];
  DWORD had = GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
  std::string newPath = dir + ";" + (had > 0 ? std::string(oldPath) : "");
  SetEnvironmentVariableA("PATH", newPath.c_str());
  writeScript("greet\nwait-eof\n");
  {
    auto controller = makeController("", bare, m_script);
    EXPECT_TRUE(controller->checkRunning()) << controller->lastReason();
  }
  {
    auto controller = makeController("", "tarnvel-no-such-program", m_script);
    EXPECT_FALSE(controller->checkRunning());
    EXPECT_EQ(controller->lastError(), text::kNoProcess);
    EXPECT_NE(controller->lastReason().find("CreateProcess: "),
              std::string::npos);
  }
  SetEnvironmentVariableA("PATH", had > 0 ? oldPath : nullptr);
}

// The child holds its own pipe ends and no handle of the host that is
// inheritable.
TEST_F(WindowsTest, ChildInheritsOnlyItsOwnEnds) {
  // An inheritable handle of the host that is in no child's list.
  HANDLE stray = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(stray, nullptr);
  ASSERT_TRUE(
      SetHandleInformation(stray, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  writeScript("dump-fds fds\nrecord-argv argv\ngreet\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  std::set<int> childHandles = readFds("fds");
  std::vector<std::string> argv = readArgv();
  ASSERT_EQ(argv.size(), 5u);
  int result = static_cast<int>(std::strtoull(argv[4].c_str(), nullptr, 16));
  EXPECT_EQ(childHandles.count(result), 1u) << "the result channel arrived";
  // Handle values are per process, so the stray one's value may be taken in
  // the child by something else; the child holds few handles, and the
  // host's pipe ends are not inheritable at all.
  for (int value : inheritableDescriptors()) {
    HANDLE handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    if (handle == GetStdHandle(STD_INPUT_HANDLE) ||
        handle == GetStdHandle(STD_OUTPUT_HANDLE) ||
        handle == GetStdHandle(STD_ERROR_HANDLE))
      continue; // the host's own standard handles
    EXPECT_EQ(handle, stray) << "only the stray handle is inheritable";
  }
  CloseHandle(stray);
}

// Only the handles given for the child reach it. The child sets whatever
// event the host's handle value names in its own table: the host's event
// is set when it was handed over, and stays unset when it is only marked
// inheritable, as R marks the files and connections it opens.
TEST_F(WindowsTest, InheritableHandleOfTheHostIsNotValidInTheChild) {
  for (bool handedOver : {true, false}) {
    SCOPED_TRACE(handedOver ? "handed over" : "only inheritable");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(
        SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    const OsHandle value = reinterpret_cast<OsHandle>(event);
    writeScript("set-event " + formatHandle(value) + "\n");
    Pipe input;
    OsError error;
    ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
    ChildStdio stdio;
    stdio.input = input.readEnd.get();
    // No result channel ("0x0"): the event is the handle given for it.
    ChildProcess child;
    ASSERT_TRUE(startProcess({kFakeChild, "-u", m_script, "0x0"}, stdio,
                             handedOver ? value : kNullHandle, child, error))
        << error.describe();
    ASSERT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(child.endDescription(), "exit status 0");
    EXPECT_EQ(WaitForSingleObject(event, 0),
              handedOver ? static_cast<DWORD>(WAIT_OBJECT_0)
                         : static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
  }
}

// The creation flags as the child sees them: Ctrl-C ignored from its start
// (a process group of its own: a Ctrl-C in a console it shares with R
// reaches R alone), and, since none of its standard handles is a console
// handle, a console of its own without a window (nothing flashes up under
// Rgui; under wine, without the flag it has no console at all).
TEST_F(WindowsTest, ChildStartsInItsOwnGroupWithAConsoleWithoutAWindow) {
  writeScript("record-console console\ngreet\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  EXPECT_EQ(readFile("console"), "ctrl-c 1 console 1 window 0\n");
}

// The owner of a process: terminate ends it once and keeps its handle until
// reset, an ending by itself is seen with its exit code, abandon leaves it
// running.
TEST_F(WindowsTest, ChildProcessOwner) {
  struct Case {
    const char *script;
    const char *action;
    const char *end;
  } const cases[] = {
      {"sleep 5000\n", "terminate", "exit status 137"},
      {"exit 3\n", "wait", "exit status 3"},
      {"kill KILL\n", "wait", "exit status 137"},
      {"sleep 5000\n", "abandon", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.script) + c.action);
    DeleteFileA(path("pid").c_str());
    writeScript(std::string("record-pid pid\n") + c.script);
    Pipe input;
    OsError error;
    ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
    ChildStdio stdio;
    stdio.input = input.readEnd.get();
    ChildProcess child;
    ASSERT_TRUE(startProcess(
        {kFakeChild, "-u", m_script, formatHandle(input.writeEnd.get())}, stdio,
        input.writeEnd.get(), child, error))
        << error.describe();
    pid_t pid = processIdOf(child.id());
    for (int i = 0; i < 500 && readPids().empty(); ++i)
      Sleep(10);
    ASSERT_EQ(readPids(), std::vector<pid_t>{pid});
    std::string action = c.action;
    if (action == "terminate") {
      child.terminate();
      EXPECT_TRUE(child.hasEnded());
      EXPECT_TRUE(child.isHeld());
      EXPECT_EQ(processIdOf(child.id()), pid) << "kept until reset";
      child.terminate();
      child.interrupt();
    } else if (action == "wait") {
      EXPECT_TRUE(child.waitForExit(10000));
      EXPECT_TRUE(child.hasExited());
    } else {
      // Opened before abandon lets go of the owner's handle, so the
      // process object cannot go away meanwhile.
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(pid));
      ASSERT_NE(process, nullptr);
      child.abandon();
      EXPECT_FALSE(child.isHeld());
      EXPECT_EQ(WaitForSingleObject(process, 200),
                static_cast<DWORD>(WAIT_TIMEOUT))
          << "an abandoned child runs on";
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
      continue;
    }
    EXPECT_EQ(child.endDescription(), c.end);
    child.reset();
    EXPECT_FALSE(child.isHeld());
    EXPECT_EQ(child.endDescription(), c.end) << "kept through reset";
    EXPECT_TRUE(isReaped(pid)) << "no handle keeps the process";
  }
}

// An interrupt sets the event the child's watcher waits on; the request
// then completes, and a second interrupt with the child not answering ends
// it.
int g_asked = 0;
TEST_F(WindowsTest, InterruptReachesTheChildsEvent) {
  writeScript("catch-sigint\ngreet\nexpect\nwait-sigint\nsend 0,0\\n\n"
              "expect\nwait-sigint\nsleep 5000\n");
  auto controller = makeController();
  // Started before interrupts are asked for: a greeting that a loaded
  // machine delays would otherwise meet them, and the start would end the
  // child.
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  recordingHost().setInterruptCheck([] { return ++g_asked >= 2; });
  g_asked = 0;
  ASSERT_TRUE(controller->exec("first")) << controller->lastError();
  EXPECT_GE(g_asked, 2);
  // The child takes the first interrupt and waits for another; the third
  // ask ends it.
  g_asked = 0;
  recordingHost().setInterruptCheck([] { return ++g_asked >= 2; });
  EXPECT_FALSE(controller->exec("second"));
  EXPECT_EQ(controller->lastError(), text::kInterruptedTerminated);
  EXPECT_EQ(controller->childEnd(0), "exit status 137");
  recordingHost().setInterruptCheck(nullptr);
}

} // namespace

namespace {

std::wstring wide(const std::string &utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      &out[0], n);
  return out;
}

bool writeWide(const std::string &path, const std::string &body) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return false;
  DWORD n = 0;
  bool ok =
      WriteFile(f, body.data(), static_cast<DWORD>(body.size()), &n, nullptr) &&
      n == body.size();
  CloseHandle(f);
  return ok;
}

// The interpreter's path, the script's path and the working directory with
// characters from beyond any code page reach the system in UTF-16 and come
// back in UTF-8: the child is found and started, sees its arguments
// unchanged, and the directory reads back as it was set.
TEST_F(WindowsTest, NonAsciiCommandScriptAndDirectory) {
  // The test's directory as the system spells it, one backslash apart.
  std::string base = m_dir;
  for (std::size_t at; (at = base.find("\\\\")) != std::string::npos;)
    base.erase(at, 1);
  const std::string dir = base + "\\Ünïcødé ß → 日本語 ☃";
  ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr));
  const std::string command = dir + "\\pythön ✓.exe";
  ASSERT_TRUE(
      CopyFileW(wide(kFakeChild).c_str(), wide(command).c_str(), FALSE));
  const std::string script = dir + "\\scrïpt €";
  ASSERT_TRUE(
      writeWide(script, "record-argv " + path("argv") + "\ngreet\nwait-eof\n"));

  wchar_t before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir).c_str()));
  std::string seenDir;
  bool dirRead = currentDirectory(seenDir);
  auto controller = makeController("", command, script);
  bool started = controller->checkRunning();
  SetCurrentDirectoryW(before);
  EXPECT_TRUE(dirRead);
  EXPECT_EQ(seenDir, dir);
  ASSERT_TRUE(started) << controller->lastError() << ": "
                       << controller->lastReason();
  std::vector<std::string> seen = readArgv();
  ASSERT_EQ(seen.size(), 5u); // with --spin-us=0 before the handle
  EXPECT_EQ(seen[0], command);
  EXPECT_EQ(seen[2], script);
  EXPECT_EQ(
      recordingHost().output().find("Starting python process: " + command), 0u);
}

// A handle for the child that is not open fails the start with the call
// that refused it, and the child's handles made inheritable before it are
// made not inheritable again.
TEST_F(WindowsTest, HandleThatCannotBeInheritedFailsTheStart) {
  writeScript("exit 0\n");
  Pipe input;
  Pipe result;
  OsError error;
  ASSERT_TRUE(createPipe(input, 0, error, PipeEnd::Write));
  ASSERT_TRUE(createPipe(result, 0, error));
  // A value no handle of the test program has: far above the few it holds.
  HANDLE notOpen = reinterpret_cast<HANDLE>(std::uintptr_t{0x7ffff0});
  DWORD flags = 0;
  ASSERT_FALSE(GetHandleInformation(notOpen, &flags));
  ChildStdio stdio;
  stdio.input = input.readEnd.get(); // made inheritable first
  stdio.error = reinterpret_cast<OsHandle>(notOpen);
  ChildProcess child;
  EXPECT_FALSE(startProcess(
      {kFakeChild, "-u", m_script, formatHandle(result.writeEnd.get())}, stdio,
      result.writeEnd.get(), child, error));
  EXPECT_EQ(error.describe().rfind("GetHandleInformation: ", 0), 0u)
      << error.describe();
  EXPECT_FALSE(child.isHeld());
  for (OsHandle end : {input.readEnd.get(), result.writeEnd.get()}) {
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(end), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

// A start whose command resolves to the Microsoft Store's app execution
// alias (a WindowsApps folder) gets a hint after its reason, whether the
// alias ran and ended without greeting (no Python from the Store: it opens
// the Store and exits 9009) or is not there at all, named by its path or
// found on PATH; the fixed text stays as it is, and other commands get no
// hint.
TEST_F(WindowsTest, StoreAliasFailuresCarryAHint) {
  const std::string apps = m_dir + "\\Microsoft\\WindowsApps";
  ASSERT_TRUE(CreateDirectoryW(wide(m_dir + "\\Microsoft").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(apps).c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(wide(kFakeChild).c_str(),
                        wide(apps + "\\python.exe").c_str(), FALSE));
  writeScript("exit 9009\n");
  char oldPath[32768];
  DWORD had = GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
  ASSERT_LT(had, sizeof oldPath);
  std::string newPath = apps + ";" + (had > 0 ? std::string(oldPath) : "");
  SetEnvironmentVariableA("PATH", newPath.c_str());
  struct Case {
    const char *name;
    std::string command;
    FixedText text;
    const char *reasonStart;
    bool hinted;
  } const cases[] = {
      {"alias that runs", apps + "\\python.exe", text::kBadGreeting, "", true},
      {"alias found on PATH", "python", text::kBadGreeting, "", true},
      {"alias that is not there", apps + "\\python3.exe", text::kNoProcess,
       "CreateProcess: ", true},
      {"another program", kFakeChild, text::kBadGreeting, "", false},
      {"another missing program", m_dir + "\\python.exe", text::kNoProcess,
       "CreateProcess: ", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = makeController("", c.command, m_script);
    EXPECT_FALSE(controller->checkRunning());
    EXPECT_EQ(controller->lastError(), c.text);
    const std::string &reason = controller->lastReason();
    EXPECT_EQ(reason.rfind(c.reasonStart, 0), 0u) << reason;
    bool hinted =
        reason.find("an app execution alias of the Microsoft Store") !=
        std::string::npos;
    EXPECT_EQ(hinted, c.hinted) << reason;
    if (c.hinted) {
      EXPECT_NE(reason.find("WindowsApps\\python"), std::string::npos)
          << "the path it resolved to: " << reason;
    }
  }
  SetEnvironmentVariableA("PATH", had > 0 ? oldPath : nullptr);
}

// Children and the processes they start.
class JobTest : public WindowsTest {
protected:
  // The process whose id a fake child appended to `file`, opened as soon
  // as the id is there (at most 5 s); null when it never comes.
  HANDLE recorded(const std::string &file) {
    for (int i = 0; i < 500; ++i) {
      std::vector<pid_t> pids = readPids(file);
      if (!pids.empty())
        return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE |
                               PROCESS_QUERY_INFORMATION,
                           FALSE, static_cast<DWORD>(pids[0]));
      Sleep(10);
    }
    return nullptr;
  }
  static void end(HANDLE process) {
    if (process == nullptr)
      return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
};

// A host that is killed takes its children with it: a host (a fake child,
// itself in no job) starts a child through startProcess and is then ended
// with TerminateProcess, as a crashed or killed R would be; its job's last
// handle goes with it, and the child, which would otherwise sleep for a
// minute, ends.
TEST_F(JobTest, KilledHostTakesItsChildrenWithIt) {
  writeScript("alarm 90\nrecord-pid child\nsleep 60000\n", "child-script");
  writeScript("record-pid host\nspawn platform child-script\nsleep 60000\n",
              "host-script");
  std::wstring line = L"\"" + wide(kFakeChild) + L"\" -u \"" +
                      wide(path("host-script")) + L"\" 0x0";
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ASSERT_TRUE(CreateProcessW(wide(kFakeChild).c_str(), &line[0], nullptr,
                             nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  CloseHandle(info.hThread);
  HANDLE child = recorded("child");
  ASSERT_NE(child, nullptr) << "the host started its child";
  BOOL inJob = FALSE;
  EXPECT_TRUE(IsProcessInJob(child, nullptr, &inJob));
  EXPECT_TRUE(inJob);
  EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  TerminateProcess(info.hProcess, 137);
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  EXPECT_EQ(WaitForSingleObject(child, 30000), WAIT_OBJECT_0)
      << "the child ended with its host";
  end(child);
}

// A child may still start processes of its own: inside the job (they end
// with the host too) or, asking for it, outside.
TEST_F(JobTest, ChildrenStartProcessesInsideOrOutsideTheJob) {
  writeScript("record-pid inside\nsleep 8000\n", "inside-script");
  writeScript("record-pid outside\nsleep 8000\n", "outside-script");
  writeScript("spawn inside inside-script\nspawn breakaway outside-script\n"
              "greet\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastReason();
  HANDLE inside = recorded("inside");
  HANDLE outside = recorded("outside");
  ASSERT_NE(inside, nullptr);
  ASSERT_NE(outside, nullptr) << "the breakaway start succeeded";
  BOOL childInJob = FALSE, insideInJob = FALSE, outsideInJob = TRUE;
  EXPECT_TRUE(
      IsProcessInJob(reinterpret_cast<HANDLE>(controller->processHandle()),
                     nullptr, &childInJob));
  EXPECT_TRUE(IsProcessInJob(inside, nullptr, &insideInJob));
  EXPECT_TRUE(IsProcessInJob(outside, nullptr, &outsideInJob));
  EXPECT_TRUE(childInJob);
  EXPECT_TRUE(insideInJob);
  EXPECT_FALSE(outsideInJob);
  end(inside);
  end(outside);
}

// The interrupt event is named in the child's environment, not after its
// process id: a process the child starts (as a venv's python.exe starts
// the interpreter) inherits the name and receives the interrupt.
int g_interruptAsks = 0;
TEST_F(JobTest, InterruptReachesAProcessTheChildStarted) {
  writeScript("catch-sigint\nwait-sigint\nrecord-pid interrupted\n",
              "interpreter");
  writeScript("spawn inside interpreter\ngreet\nexpect\nsleep 300\n"
              "send 0,0\\n\nwait-eof\n");
  // A name the host itself has in its environment does not take the place
  // of the child's own.
  SetEnvironmentVariableW(L"TARNVEL_INTERRUPT_EVENT", L"Local\\elsewhere");
  auto controller = makeController();
  g_interruptAsks = 0;
  recordingHost().setInterruptCheck([] { return ++g_interruptAsks == 1; });
  EXPECT_TRUE(controller->exec("x")) << controller->lastError();
  SetEnvironmentVariableW(L"TARNVEL_INTERRUPT_EVENT", nullptr);
  recordingHost().setInterruptCheck(nullptr);
  EXPECT_GE(g_interruptAsks, 1);
  HANDLE interpreter = recorded("interrupted");
  EXPECT_NE(interpreter, nullptr) << "the interrupt reached the interpreter";
  if (interpreter != nullptr) {
    WaitForSingleObject(interpreter, 5000);
    CloseHandle(interpreter);
  }
}

} // namespace
