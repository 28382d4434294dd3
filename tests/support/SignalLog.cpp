#include "SignalLog.h"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Fixed storage: kill() may be called from anywhere, and logging must not
// allocate there.
constexpr int kMaxLogged = 256;
tarnvel::test::SentSignal g_log[kMaxLogged];
int g_count = 0;

} // namespace

// Takes the place of the C library's kill() for this program.
extern "C" int kill(pid_t pid, int sig) noexcept {
  if (g_count < kMaxLogged)
    g_log[g_count++] = {pid, sig};
  return static_cast<int>(syscall(SYS_kill, pid, sig));
}

namespace tarnvel {
namespace test {

std::vector<SentSignal> sentSignals() {
  return std::vector<SentSignal>(g_log, g_log + g_count);
}

void clearSentSignals() { g_count = 0; }

} // namespace test
} // namespace tarnvel
