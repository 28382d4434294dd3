// Every signal the code under test sends with kill(), in order. The test
// binary defines kill() itself (SignalLog.cpp), logs the call and passes it
// on to the kernel, so a test can see which process got which signal, and
// that no signal goes to a process that was already reaped.
#ifndef TARNVEL_TESTS_SIGNALLOG_H
#define TARNVEL_TESTS_SIGNALLOG_H

#include <ostream>
#include <sys/types.h>
#include <vector>

namespace tarnvel {
namespace test {

struct SentSignal {
  pid_t pid;
  int signal;
  bool operator==(const SentSignal &o) const {
    return pid == o.pid && signal == o.signal;
  }
};

inline std::ostream &operator<<(std::ostream &out, const SentSignal &s) {
  return out << "{pid " << s.pid << ", signal " << s.signal << "}";
}

std::vector<SentSignal> sentSignals();
void clearSentSignals();

} // namespace test
} // namespace tarnvel

#endif
