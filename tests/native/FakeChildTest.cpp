/*
 * Runs a controller against a scripted fake child and observes what it leaves behind. SetUp makes
 * a private temporary directory and installs the recording host, and TearDown removes the
 * directory and puts the silent host back. A test writes a script, which the short makeController
 * then picks up through m_script, so writeScript has to come first. The read helpers parse files
 * from that directory, while the free functions inspect this process's descriptors and its
 * children through /proc, fcntl and waitpid.
 */
#include "FakeChildTest.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RecordingHost.h"
#include "SignalLog.h"
#include "module/Holders.h"

namespace tarnvel {
namespace test {

const char *const kFakeChild = TARNVEL_FAKE_CHILD;

std::string startupLine(const std::string &command, const std::string &shown) {
  return "Starting python process: " + command + ", identifier: " + shown +
         "\n";
}

// Escapes bytes for a script line: a line feed becomes \n, a backslash is doubled, and the byte
// 0xFF becomes \xFF. Looping over unsigned char keeps high bytes from turning negative and being
// taken for control characters.
std::string scriptBytes(const std::string &bytes) {
  std::string out;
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

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return fds;
  while (struct dirent *entry = readdir(dir)) {
    // The "." and ".." entries would read as 0 through atoi and make descriptor 0 look open.
    if (entry->d_name[0] == '.')
      continue;
    int fd = std::atoi(entry->d_name);
    // The listing's own descriptor is gone after closedir, so counting it would spoil
    // before-and-after comparisons.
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

// True only once nothing is left to wait for. A running child gives 0, and a zombie gives its pid
// and is collected by this very call, so a second call on it would return true.
bool isReaped(pid_t pid) {
  errno = 0;
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool waitUntilZombie(pid_t pid, int ms) {
  std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  for (int waited = 0; waited < ms; waited += 5) {
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    // The state letter follows the command name, which may itself contain parentheses, so the last
    // one counts: in "12 (a) b) Z" it is two places after the final ')'. Only /proc is read, so
    // the zombie stays for the controller to reap.
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() &&
        stat[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void FakeChildTest::SetUp() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/tarnvel-native-XXXXXX";
  // mkdtemp overwrites the X's in place and needs a writable, zero-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr);
  m_dir = buffer.data();
  clearConsole();
  clearSentSignals();
  s_host = &recordingHost();
}

void FakeChildTest::TearDown() {
  clearConsole();
  s_host = &silentHost();
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

std::string FakeChildTest::path(const std::string &name) const {
  return m_dir + "/" + name;
}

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

// A missing file reads as empty, so the helpers built on this return empty collections.
std::string FakeChildTest::readFile(const std::string &name) const {
  std::ifstream in(name.size() > 0 && name[0] == '/' ? name : path(name),
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

std::vector<pid_t> FakeChildTest::readPids(const std::string &name) const {
  std::vector<pid_t> pids;
  std::istringstream in(readFile(name));
  long pid = 0;
  while (in >> pid)
    pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Each argument ends with a zero byte, so "a\0\0" gives "a" and an empty argument; an unterminated
// tail is dropped.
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
