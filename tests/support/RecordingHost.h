// The host of the test process: it keeps what controllers write to the
// console, so tests compare it byte for byte, and plays the user's wish to
// interrupt through a callback.
#ifndef TARNVEL_TESTS_RECORDINGHOST_H
#define TARNVEL_TESTS_RECORDINGHOST_H

#include <set>
#include <string>

#include "controller/Host.h"

namespace tarnvel {
namespace test {

class RecordingHost final : public Host {
public:
  // Asked while a request waits; null: nobody interrupts, replies are
  // awaited with plain blocking reads.
  using InterruptCheck = bool (*)();

  void writeConsole(ConsoleStream stream, const char *text,
                    std::size_t size) override;
  void flushConsole() override { ++m_flushes; }
  bool canInterrupt() const override { return m_check != nullptr; }
  bool interruptRequested() override { return m_check(); }
  void watchOutput(PyController &, platform::OsHandle channel) override {
    m_watched.insert(channel);
  }
  void unwatchOutput(PyController &, platform::OsHandle channel) override {
    m_watched.erase(channel);
  }

  const std::string &output() const { return m_output; }
  const std::string &errorOutput() const { return m_error; }
  int flushes() const { return m_flushes; }
  // The output channels watched now.
  const std::set<platform::OsHandle> &watched() const { return m_watched; }
  void setInterruptCheck(InterruptCheck check) { m_check = check; }
  void clear();

private:
  std::string m_output;
  std::string m_error;
  int m_flushes = 0;
  InterruptCheck m_check = nullptr;
  std::set<platform::OsHandle> m_watched;
};

// The one recording host of the test program; FakeChildTest makes it the
// module's host (ModuleState::host) for each test and gives it to the controllers it
// makes.
RecordingHost &recordingHost();

// Shorthands: everything written to the console output since the last
// clear, the number of flushes, and the clear itself (interrupt check
// included).
const std::string &consoleOutput();
const std::string &consoleErrors();
int consoleFlushes();
void clearConsole();

} // namespace test
} // namespace tarnvel

#endif
