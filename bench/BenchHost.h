// The host of the benchmark programs: no console, and an interrupt check
// that never fires but is asked as the module's is, so each request takes
// the same waiting path as under R.
#ifndef TARNVEL_BENCH_BENCHHOST_H
#define TARNVEL_BENCH_BENCHHOST_H

#include "controller/Host.h"

namespace tarnvel {
namespace bench {

class BenchHost final : public Host {
public:
  void writeConsole(ConsoleStream, const char *, std::size_t) override {}
  void flushConsole() override {}
  bool canInterrupt() const override { return true; }
  bool interruptRequested() override { return false; }
};

} // namespace bench
} // namespace tarnvel

#endif
