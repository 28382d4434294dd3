// A host that shows nothing and never interrupts, but is asked for
// interrupts as the module's is, so each request takes the same waiting path
// as under R: the benchmark programs' host, where a test program's console
// (RecordingHost) would only cost and SilentHost would take the plain
// blocking reads instead.
#ifndef TARNVEL_TESTS_POLLINGHOST_H
#define TARNVEL_TESTS_POLLINGHOST_H

#include "controller/Host.h"

namespace tarnvel {
namespace test {

class PollingHost final : public Host {
public:
  void writeConsole(ConsoleStream, const char *, std::size_t) override {}
  void flushConsole() override {}
  bool canInterrupt() const override { return true; }
  bool interruptRequested() override { return false; }
};

} // namespace test
} // namespace tarnvel

#endif
