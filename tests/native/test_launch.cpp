// The one start attempt: start-up line, the child's arguments, and the ways
// a start fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

using LaunchTest = FakeChildTest;

TEST_F(LaunchTest, StartupLineNamesCommandAndDefaultIdentifier) {
  writeScript("greet\nwait-eof\n");
  auto controller = makeController("");
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
  EXPECT_GE(consoleFlushes(), 1);

  // Running: later calls start nothing and print nothing.
  platform::OsHandle process = controller->processHandle();
  EXPECT_TRUE(controller->checkRunning());
  EXPECT_EQ(controller->processHandle(), process);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
}

TEST_F(LaunchTest, StartupLineShowsIdentifierUnchanged) {
  writeScript("greet\nwait-eof\n");
  for (std::string id : {"worker", "(default)", "Two words, 100%s", " "}) {
    SCOPED_TRACE(id);
    clearConsole();
    auto controller = makeController(id);
    ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
    EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, id));
  }
}

TEST_F(LaunchTest, ChildGetsScriptPathAndResultDescriptorAsArguments) {
  writeScript("record-argv argv\ndump-fds fds\ngreet\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();

  std::vector<std::string> argv = readArgv();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], kFakeChild);
  EXPECT_EQ(argv[1], "-u");
  EXPECT_EQ(argv[2], m_script);
  // The polling budget the child takes over: the default, or none on a
  // machine with one processor.
  EXPECT_EQ(argv[3],
            "--spin-us=" + std::to_string(PyController::spinBudget(-1)));
  ASSERT_TRUE(std::regex_match(argv[4], std::regex("0x[0-9A-F]{16}")))
      << argv[4];
  long fd = std::stol(argv[4].substr(2), nullptr, 16);
  EXPECT_GT(fd, 2);
  EXPECT_EQ(readFds("fds").count(static_cast<int>(fd)), 1u)
      << "the announced descriptor is open in the child";
}

// The polling budget asked for reaches the child as its own: none, some,
// the default (negative); one processor means none whatever was asked.
TEST_F(LaunchTest, ChildGetsThePollingBudgetOfItsSettings) {
  // Windows never polls (PyController::spinBudget).
#ifdef _WIN32
  const bool none = true;
#else
  const bool none = std::thread::hardware_concurrency() == 1;
#endif
  const struct {
    int asked;
    int expected;
  } cases[] = {{0, 0}, {250, 250}, {-1, PyController::kDefaultSpinUs}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    writeScript("record-argv argv\ngreet\nwait-eof\n");
    LaunchSettings settings{kFakeChild, m_script};
    settings.spinMicros = c.asked;
    PyController controller("", settings, recordingHost());
    ASSERT_TRUE(controller.checkRunning()) << controller.lastError();
    std::vector<std::string> argv = readArgv();
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[3], "--spin-us=" + std::to_string(none ? 0 : c.expected));
  }
}

// Every command that cannot be started fails with the same text after the
// start-up line, and the controller never tries again.
TEST_F(LaunchTest, CommandThatCannotStartFailsOnceForGood) {
  writeScript("greet\n");
  std::string notExecutable = path("not-executable");
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
  std::string directory = path("a-directory");
  std::filesystem::create_directory(directory);

  // With the system's reason, which the controller keeps next to the text.
  const struct {
    std::string command;
    int reason;
  } commands[] = {
      {"/nonexistent/tarnvel/python", ENOENT},
      {"tarnvel-no-such-program-on-path", ENOENT},
      // Options are not split off: this names a program "<path> -S".
      {std::string(kFakeChild) + " -S", ENOENT},
      {notExecutable, EACCES},
      {directory, EACCES},
      {"", ENOENT},
  };
  for (const auto &entry : commands) {
    const std::string &command = entry.command;
    SCOPED_TRACE("command: '" + command + "'");
    clearConsole();
    auto controller = makeController();
    controller->setPythonExecutable(command);

    EXPECT_FALSE(controller->checkRunning());
    EXPECT_EQ(controller->lastError(), text::kNoProcess);
    EXPECT_TRUE(isStartFailureReason(controller->lastReason(), entry.reason));
    EXPECT_EQ(consoleOutput(), startupLine(command, "(default)"));
    EXPECT_TRUE(controller->startAttempted());
    EXPECT_EQ(controller->processHandle(), platform::kNullHandle);

    // The next call, a request, and a changed command: no second attempt.
    controller->setPythonExecutable(kFakeChild);
    EXPECT_FALSE(controller->checkRunning());
    EXPECT_EQ(controller->lastError(), text::kAlreadyTried);
    EXPECT_EQ(controller->lastReason(), "") << "no system reason this time";
    EXPECT_FALSE(controller->exec("x = 1"));
    EXPECT_EQ(controller->lastError(), text::kAlreadyTried);
    EXPECT_EQ(consoleOutput(), startupLine(command, "(default)"));
    EXPECT_EQ(controller->processHandle(), platform::kNullHandle);
  }
}

// The command and the script path go to the child as arguments, byte for
// byte: blanks, quotes and shell syntax have no effect.
TEST_F(LaunchTest, BlanksQuotesAndShellSyntaxReachTheChildUnchanged) {
#ifdef _WIN32
  // A Windows file name cannot hold a double quote; cmd.exe's syntax takes
  // its place.
  std::string dir = path("dir with blanks 'single' $HOME %PATH% &");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::string program = dir + "/fake child & copy nul shell-ran; x.exe";
  std::filesystem::copy_file(kFakeChild, program);
  std::string script = dir + "/script & %TEMP% $(touch shell-ran).txt";
#else
  std::string dir = path("dir with blanks \"double\" 'single' $HOME");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::string program = dir + "/fake child; touch shell-ran";
  std::filesystem::create_symlink(kFakeChild, program);
  std::string script = dir + "/script \"quoted\" $(touch shell-ran).txt";
#endif
  // Binary: in text mode a Windows C runtime writes CR LF, and the child
  // would read the file name "argv\r", which no file system takes.
  std::ofstream(script, std::ios::binary)
      << "record-argv argv\ngreet\nwait-eof\n";

  auto controller = makeController("id", program, script);
  ASSERT_TRUE(controller->checkRunning())
      << controller->lastError() << ": " << controller->errorTail();

  std::vector<std::string> argv = readArgv(dir + "/argv");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], program);
  EXPECT_EQ(argv[2], script);
  EXPECT_EQ(consoleOutput(), startupLine(program, "id"));
  EXPECT_FALSE(std::filesystem::exists(path("shell-ran")));
  EXPECT_FALSE(std::filesystem::exists("shell-ran"));
}

TEST_F(LaunchTest, ChildThatEndsAfterGreetingIsKeptButRequestsFail) {
  writeScript("record-pid pid\ngreet\nexit 0\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  ASSERT_EQ(readPids().size(), 1u);
  ASSERT_TRUE(waitUntilZombie(readPids()[0]));

  EXPECT_TRUE(controller->checkRunning());
  EXPECT_FALSE(controller->exec("x = 1"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_FALSE(controller->exec("x = 1"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_EQ(consoleOutput(), startupLine(kFakeChild, "(default)"));
  EXPECT_EQ(readPids().size(), 1u) << "no second child";
}

// A failed child's report keeps the last 2000 bytes of its error stream,
// however many writes they came in; the console still gets all of it.
TEST_F(LaunchTest, ErrorTailKeepsTheLast2000BytesOfTheErrorStream) {
  const std::string limit(2000, 'e');
  const std::string early(1001, 'a'), late(1998, 'b');
  const struct {
    const char *name;
    std::vector<std::string> writes;
    std::string tail;
  } cases[] = {
      {"short output is kept whole", {"Fatal: gone\n"}, "Fatal: gone\n"},
      {"exactly the limit", {limit}, limit},
      {"older bytes go first", {early, late + "\n"}, "a" + late + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clearConsole();
    std::string script = "greet\nexpect\n", all;
    for (const std::string &w : c.writes) {
      script += "eprint " + scriptBytes(w) + "\n";
      all += w;
    }
    writeScript(script + "exit 3\n");
    auto controller = makeController();
    EXPECT_FALSE(controller->exec("x"));
    EXPECT_EQ(controller->lastError(), text::kReadError);
    controller->cleanup();
    EXPECT_EQ(controller->errorTail(), c.tail);
    EXPECT_EQ(consoleErrors(), all);
  }
}

} // namespace
