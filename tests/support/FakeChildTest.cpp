/*
 * Lets a test run a controller against a scripted child program and then see what the child and
 * the operating system made of it. SetUp makes a scratch directory, empties the recorded console
 * and installs the recording host. A test then calls writeScript before the short makeController,
 * which takes the path stored there. What the child leaves in files of that directory, the read
 * functions turn back into ids, arguments and descriptor numbers. The free functions look at this
 * process's descriptors and at a child's state, through handles on Windows and through /proc
 * elsewhere.
 */
#include "FakeChildTest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>

#include "SignalLog.h"
#endif

#include "RecordingHost.h"
#include "module/ModuleState.h"

namespace tarnvel {
namespace test {

const char *const kFakeChild = TARNVEL_FAKE_CHILD;

std::string scriptBytes(const std::string &bytes) {
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 in a signed char would be negative, pass for a
  // control character and print as FFFFFFC3 instead of C3.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

#ifdef _WIN32
// Handle values are multiples of four; the test program holds far fewer
// than this range covers. Thread handles are left out: wine starts a thread
// of its own on the first child that ends by itself and keeps a handle to
// it; the watcher threads of a ChannelWaiter are counted by the waiter's
// own tests (test_channel_waiter.cpp).
std::set<int> openDescriptors() {
  std::set<int> handles;
  for (std::uintptr_t value = 4; value < 16384; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    // GetThreadId gives 0 for a handle that is not a thread's, so this condition keeps the other
    // kinds and drops threads.
    if (GetHandleInformation(handle, &flags) && GetThreadId(handle) == 0)
      handles.insert(static_cast<int>(value));
  }
  return handles;
}

std::set<int> inheritableDescriptors() {
  std::set<int> out;
  for (int value : openDescriptors()) {
    DWORD flags = 0;
    if (GetHandleInformation(
            reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
            &flags) &&
        (flags & HANDLE_FLAG_INHERIT) != 0)
      out.insert(value);
  }
  return out;
}

pid_t processIdOf(platform::OsHandle handle) {
  if (handle == platform::kNullHandle)
    return 0;
  return static_cast<pid_t>(GetProcessId(reinterpret_cast<HANDLE>(handle)));
}

// An id that opens nothing gives false at once, even if the process has ended, so somebody must
// still hold a handle to it.
bool waitUntilZombie(pid_t pid, int ms) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr)
    return false;
  bool ended =
      WaitForSingleObject(process, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}
#else
pid_t processIdOf(platform::OsHandle handle) {
  return static_cast<pid_t>(handle);
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return fds;
  while (struct dirent *entry = readdir(dir)) {
    // Skips "." and "..", which atoi would turn into descriptor 0.
    if (entry->d_name[0] == '.')
      continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir))
      fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::set<int> inheritableDescriptors() {
  std::set<int> out;
  for (int fd : openDescriptors()) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      out.insert(fd);
  }
  return out;
}

// Only the sleeps are counted, so the real wait can be a little longer than `ms`. A process
// already reaped has no stat file: the text stays empty and the answer is false after the full
// wait.
bool waitUntilZombie(pid_t pid, int ms) {
  std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  for (int waited = 0; waited < ms; waited += 5) {
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    // The state letter follows the program name, which stands in parentheses and may hold some
    // itself, hence the search from the end. In "42 (a) b) Z 1" the last ')' is at 8 and the
    // letter at 10.
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() &&
        stat[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
#endif

::testing::AssertionResult isStartFailureReason(const std::string &reason,
                                                int posixErrno) {
#ifdef _WIN32
  (void)posixErrno;
  // The prefix is 15 characters long, so a longer reason has some text after it.
  if (reason.rfind("CreateProcess: ", 0) == 0 && reason.size() > 15)
    return ::testing::AssertionSuccess();
#else
  if (reason == std::string("posix_spawnp: ") + std::strerror(posixErrno))
    return ::testing::AssertionSuccess();
#endif
  return ::testing::AssertionFailure()
         << "reason \"" << reason << "\" for errno " << posixErrno;
}

void FakeChildTest::SetUp() {
  m_dir = makeScratchDirectory("tarnvel-native");
  ASSERT_FALSE(m_dir.empty());
  clearConsole();
#ifdef _WIN32
  // What a process makes at its first start of a child and keeps for its
  // lifetime: the job its children run in, and the folder of named objects
  // its first named event opens (with an event the system keeps beside
  // it). Made once here, before any test counts handles.
  static bool startedOnce = false;
  if (!startedOnce) {
    // Set before the attempt, so a failed first start is not tried again by later tests.
    startedOnce = true;
    std::string script = path("first-start");
    std::ofstream(script, std::ios::binary) << "exit 0\n";
    platform::Pipe input;
    platform::OsError error;
    platform::ChildProcess child;
    platform::ChildStdio stdio;
    if (platform::createPipe(input, 0, error, platform::PipeEnd::Write)) {
      stdio.input = input.readEnd.get();
      if (platform::startProcess({kFakeChild, "-u", script, "0x0"}, stdio,
                                 platform::kNullHandle, child, error))
        child.waitForExit(10000);
    }
  }
#else
  // The log is shared by the whole program; emptied here, it holds just the signals of the test
  // that follows.
  clearSentSignals();
#endif
  moduleState().host = &recordingHost();
}

// Runs even when SetUp failed, hence the check for an empty directory name. The error code keeps a
// file that can't be removed from throwing.
void FakeChildTest::TearDown() {
  clearConsole();
  moduleState().host = &silentHost();
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

std::string FakeChildTest::path(const std::string &name) const {
  return m_dir + "/" + name;
}

// Binary mode keeps "\n" a single byte on Windows. The stream closes on return, so the script is
// complete on disk before a child can be started with it.
std::string FakeChildTest::writeScript(const std::string &body,
                                       const std::string &name) {
  m_script = path(name);
  std::ofstream out(m_script, std::ios::binary);
  out << body;
  return m_script;
}

std::unique_ptr<PyController>
FakeChildTest::makeController(const std::string &id) {
  return makeController(id, kFakeChild, m_script);
}

std::unique_ptr<PyController>
FakeChildTest::makeController(const std::string &id, const std::string &command,
                              const std::string &script) {
  return std::make_unique<PyController>(id, LaunchSettings{command, script},
                                        recordingHost());
}

std::string FakeChildTest::readFile(const std::string &name) const {
  // An absolute name as it is ("C:\\..." on Windows), else one in the
  // test's directory.
  return readWholeFile(std::filesystem::path(name).is_absolute() ? name
                                                                 : path(name));
}

// Reading stops at the first text that is not a number; a missing file gives an empty list.
std::vector<pid_t> FakeChildTest::readPids(const std::string &name) const {
  std::vector<pid_t> pids;
  std::istringstream in(readFile(name));
  long pid = 0;
  while (in >> pid)
    pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Each argument ends with a zero byte, and a tail without one is dropped. The bytes "a", 0, 0, "b"
// give "a" and an empty argument, but no "b".
std::vector<std::string>
FakeChildTest::readArgv(const std::string &name) const {
  std::vector<std::string> args;
  std::string all = readFile(name);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t zero = all.find('\0', at);
    if (zero == std::string::npos)
      break;
    args.push_back(all.substr(at, zero - at));
    at = zero + 1;
  }
  return args;
}

std::set<int> FakeChildTest::readFds(const std::string &name) const {
  std::set<int> fds;
  std::istringstream in(readFile(name));
  int fd = 0;
  while (in >> fd)
    fds.insert(fd);
  return fds;
}

} // namespace test
} // namespace tarnvel
