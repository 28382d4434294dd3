/*
 * Appends console text to one of two strings in memory and gives the whole test program a single
 * host to write to and read from.
 */
#include "RecordingHost.h"

namespace tarnvel {
namespace test {

void RecordingHost::writeConsole(ConsoleStream stream, const char *text,
                                 std::size_t size) {
  (stream == ConsoleStream::Output ? m_output : m_error).append(text, size);
}

void RecordingHost::clear() {
  m_output.clear();
  m_error.clear();
  m_flushes = 0;
  // From here canInterrupt is false, and interruptRequested must not be called until a check is
  // set.
  m_check = nullptr;
  m_watched.clear();
}

RecordingHost &recordingHost() {
  static RecordingHost host;
  return host;
}

const std::string &consoleOutput() { return recordingHost().output(); }
const std::string &consoleErrors() { return recordingHost().errorOutput(); }
int consoleFlushes() { return recordingHost().flushes(); }
void clearConsole() { recordingHost().clear(); }

} // namespace test
} // namespace tarnvel
