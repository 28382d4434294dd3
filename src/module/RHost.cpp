#include "RHost.h"

#include <climits>
#include <cstring>

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>
#include <Rinternals.h>

namespace tarnvel {
namespace {

void checkInterrupt(void *) { R_CheckUserInterrupt(); }

class RHost final : public Host {
public:
  void writeConsole(ConsoleStream stream, const char *text,
                    std::size_t size) override {
    // Through Rprintf and REprintf, so sink() and capture.output() see it.
    // They take C strings: the text goes in pieces between zero bytes,
    // which a console cannot show anyway.
    const char *end = text + size;
    while (text < end) {
      const void *zero = std::memchr(text, '\0', end - text);
      const char *stop =
          zero != nullptr ? static_cast<const char *>(zero) : end;
      while (text < stop) {
        std::size_t piece = static_cast<std::size_t>(stop - text);
        if (piece > static_cast<std::size_t>(INT_MAX))
          piece = INT_MAX;
        if (stream == ConsoleStream::Output)
          Rprintf("%.*s", static_cast<int>(piece), text);
        else
          REprintf("%.*s", static_cast<int>(piece), text);
        text += piece;
      }
      if (zero != nullptr)
        ++text; // the zero byte itself
    }
  }

  void flushConsole() override { R_FlushConsole(); }

  bool canInterrupt() const override { return true; }

  // Taking R's pending interrupt inside R_ToplevelExec ends R's longjmp
  // there, and clears R's flag.
  bool interruptRequested() override {
    return R_ToplevelExec(checkInterrupt, nullptr) == FALSE;
  }
};

} // namespace

Host &rHost() {
  static RHost host;
  return host;
}

} // namespace tarnvel
