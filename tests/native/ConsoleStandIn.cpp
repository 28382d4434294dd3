// The two R console functions the controller calls, for a test binary that
// does not link libR: the text is kept so tests can compare it byte for byte.
#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "ConsoleStandIn.h"

namespace {

std::string g_output;
int g_flushes = 0;

} // namespace

extern "C" void Rprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed > 0) {
    std::vector<char> text(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    g_output.append(text.data(), static_cast<std::size_t>(needed));
  }
  va_end(again);
}

extern "C" void R_FlushConsole(void) { ++g_flushes; }

namespace tarnvel {
namespace test {

const std::string &consoleOutput() { return g_output; }
int consoleFlushes() { return g_flushes; }
void clearConsole() {
  g_output.clear();
  g_flushes = 0;
}

} // namespace test
} // namespace tarnvel
