// Fixture for tests that run a controller against the scripted fake child
// (fake_child.cpp documents the script language). Each test gets a fresh
// temporary directory holding the script and every file the child writes;
// relative file names in a script name files there.
#ifndef TARNVEL_TESTS_FAKECHILDTEST_H
#define TARNVEL_TESTS_FAKECHILDTEST_H

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestHelpers.h"
#include "controller/PyController.h"

namespace tarnvel {

// Lets tests preset a controller's last error, to see whether an operation
// wrote it.
struct ControllerTestAccess {
  static void setLastError(PyController &controller, const std::string &text) {
    controller.m_failure.text = text;
  }
};

namespace test {

// Path of the fake child program.
extern const char *const kFakeChild;

// Renders bytes as the argument of the script's `send` command.
std::string scriptBytes(const std::string &bytes);

// Descriptors open in this process, and those of them a child would inherit
// (no close-on-exec flag).
std::set<int> openDescriptors();
std::set<int> inheritableDescriptors();

// Whether `reason` is the system's reason for a start that failed with
// `posixErrno`: "posix_spawnp: <strerror>"; on Windows, whose codes and
// texts differ case by case, a reason from CreateProcess.
::testing::AssertionResult isStartFailureReason(const std::string &reason,
                                                int posixErrno);
// The process id of what a controller holds: on POSIX the handle is the id.
pid_t processIdOf(platform::OsHandle handle);
// Waits, at most `ms` milliseconds, until `pid` has ended and is a zombie.
bool waitUntilZombie(pid_t pid, int ms = 5000);

class FakeChildTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Path of `name` in the test's directory.
  std::string path(const std::string &name) const;
  // Writes `body` as the script file `name` and returns its path; the last
  // script written is the one makeController uses.
  std::string writeScript(const std::string &body,
                          const std::string &name = "script");
  // A controller not yet started, running the fake child with the last
  // script, with the recording host.
  std::unique_ptr<PyController> makeController(const std::string &id = "");
  // The same with the given command and script.
  static std::unique_ptr<PyController>
  makeController(const std::string &id, const std::string &command,
                 const std::string &script);

  // Contents of a file in the test's directory ("" when it does not exist).
  std::string readFile(const std::string &name) const;
  // What `expect` appended to the record file "record".
  std::string recorded() const { return readFile("record"); }
  // The process ids `record-pid` appended, in order.
  std::vector<pid_t> readPids(const std::string &name = "pid") const;
  // Arguments `record-argv` wrote.
  std::vector<std::string> readArgv(const std::string &name = "argv") const;
  // Descriptor numbers `dump-fds` wrote.
  std::set<int> readFds(const std::string &name) const;

  std::string m_dir;
  std::string m_script;
};

} // namespace test
} // namespace tarnvel

#endif
