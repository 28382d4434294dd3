#include "TestHelpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarnvel {
namespace test {

#ifdef _WIN32
// No mkdtemp: a name from the process id and a counter, made with
// CreateDirectory, which fails when it exists.
std::string makeScratchDirectory(const std::string &stem) {
  static int counter = 0;
  std::error_code error;
  std::string base = std::filesystem::temp_directory_path(error).string();
  if (error)
    return "";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = base + "\\" + stem + "-" +
                            std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(++counter);
    if (CreateDirectoryA(candidate.c_str(), nullptr))
      return candidate;
  }
  return "";
}

// A process object lives while it runs or a handle to it is open: once it
// has ended and nobody holds it, its id opens nothing.
bool isReaped(pid_t pid) {
  for (int waited = 0; waited < 2000; waited += 10) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
      return true;
    CloseHandle(process);
    Sleep(10);
  }
  return false;
}
#else
std::string makeScratchDirectory(const std::string &stem) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem +
      "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    return "";
  return buffer.data();
}

bool isReaped(pid_t pid) {
  errno = 0;
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
#endif

std::string readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

std::string startupLine(const std::string &command, const std::string &shown) {
  return "Starting python process: " + command + ", identifier: " + shown +
         "\n";
}

} // namespace test
} // namespace tarnvel
