#include "RHost.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../controller/PyController.h"
#include "RRequests.h"

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>
#include <Rinternals.h>
#ifndef _WIN32
#include <sys/select.h>

#include <R_ext/eventloop.h>
#endif

namespace tarnvel {
namespace {

void checkInterrupt(void *) { R_CheckUserInterrupt(); }

// Error output kept for R above this many bytes goes to the console at
// once instead, so a child that floods its error stream during one request
// cannot fill R's memory.
constexpr std::size_t kMaxPendingErrorBytes = 1u << 20;

class RHost final : public Host {
public:
  void writeConsole(ConsoleStream stream, const char *text,
                    std::size_t size) override {
    // The child's error output during a request is kept for the R function
    // that made the request, which signals it as messages once the module's
    // routine has returned (R conditions cannot be signalled from here
    // without unwinding through the wait). Between requests, at R's prompt,
    // nothing of R's would signal them: there it goes to the console.
    if (stream == ConsoleStream::Error && !m_atPrompt) {
      if (m_pendingErrors.size() + size <= kMaxPendingErrorBytes) {
        for (const char *at = text; at < text + size; ++at)
          if (*at != '\0') // R's strings cannot hold it
            m_pendingErrors.push_back(*at);
        return;
      }
      std::string earlier;
      earlier.swap(m_pendingErrors);
      writeToConsole(stream, earlier.data(), earlier.size());
    }
    writeToConsole(stream, text, size);
  }

  bool errorOutputPending() const { return !m_pendingErrors.empty(); }

  // The error output kept since the last call, as R's character vector of
  // its lines (without their line feeds, a carriage return before one cut
  // off too), or R_NilValue when there is none.
  SEXP takeErrorOutput() {
    if (m_pendingErrors.empty())
      return R_NilValue;
    // Moved to m_taking first: R may raise an error (out of memory) in the
    // calls below, and no C++ object of this frame may be left undestroyed.
    m_taking.swap(m_pendingErrors);
    m_pendingErrors.clear();
    const char *begin = m_taking.data();
    const char *end = begin + m_taking.size();
    R_xlen_t lines = 0;
    for (const char *at = begin; at < end; ++at)
      if (*at == '\n' || at + 1 == end)
        ++lines;
    SEXP result = PROTECT(Rf_allocVector(STRSXP, lines));
    R_xlen_t index = 0;
    const char *start = begin;
    for (const char *at = begin; at < end; ++at) {
      if (*at != '\n' && at + 1 != end)
        continue;
      const char *stop = *at == '\n' ? at : end;
      if (stop > start && stop[-1] == '\r' && *at == '\n')
        --stop;
      std::size_t length = static_cast<std::size_t>(stop - start);
      if (length > static_cast<std::size_t>(INT_MAX))
        length = INT_MAX;
      SET_STRING_ELT(
          result, index++,
          Rf_mkCharLenCE(start, static_cast<int>(length), CE_NATIVE));
      start = at + 1;
    }
    UNPROTECT(1);
    m_taking.clear();
    return result;
  }

  void writeToConsole(ConsoleStream stream, const char *text,
                      std::size_t size) {
    // Through Rprintf and REprintf, so sink() and capture.output() see it.
    // They take C strings (R's console, its sinks and its strings cannot
    // hold a zero byte): the text goes in pieces between zero bytes, each
    // zero byte itself is left out and nothing after it is lost.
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

  // Python code asking R (r.x, r.f(...)) while its request runs.
  void serveRRequest(PyController &controller, const unsigned char *request,
                     std::size_t size, std::string &answer) override {
    serveRRequestInR(controller, request, size, answer);
  }

  // Taking R's pending interrupt inside R_ToplevelExec ends R's longjmp
  // there, and clears R's flag.
  bool interruptRequested() override {
    return R_ToplevelExec(checkInterrupt, nullptr) == FALSE;
  }

  // The option tarnvel.spin: a number of microseconds; anything else (unset,
  // NA, not a number) leaves the default.
  // Read inside R_ToplevelExec, so no R error can unwind through C++.
  int spinMicros() const override {
    int micros = -1;
    if (R_ToplevelExec(readSpinOption, &micros) == FALSE)
      return -1;
    return micros;
  }

  static void readSpinOption(void *out) {
    SEXP value = Rf_GetOption1(Rf_install("tarnvel.spin"));
    if (value == R_NilValue)
      return;
    double micros = 0;
    if (TYPEOF(value) == REALSXP && LENGTH(value) == 1)
      micros = REAL(value)[0];
    else if (TYPEOF(value) == INTSXP && LENGTH(value) == 1 &&
             INTEGER(value)[0] != R_NaInt)
      micros = INTEGER(value)[0];
    else
      return;
    if (micros != micros) // NA or NaN
      return;
    *static_cast<int *>(out) = micros <= 0    ? 0
                               : micros > 1e6 ? 1000000
                                              : static_cast<int>(micros);
  }

#ifndef _WIN32
  // Between requests, an input handler per output channel: R's event loop
  // (at the prompt, in Sys.sleep) selects on the descriptor and calls back
  // when output waits, so it shows without waiting for the next request.
  void watchOutput(PyController &controller,
                   platform::OsHandle channel) override {
    // select() takes descriptors below FD_SETSIZE only; output on others
    // waits for the next request.
    if (channel < 0 || channel >= FD_SETSIZE)
      return;
    Watch *watch = new Watch{&controller, channel, nullptr};
    watch->handler = addInputHandler(R_InputHandlers, static_cast<int>(channel),
                                     &onReadable, kActivity);
    if (watch->handler == nullptr) {
      delete watch;
      return;
    }
    watch->handler->userData = watch;
    m_watches.push_back(watch);
  }

  void unwatchOutput(PyController &controller,
                     platform::OsHandle channel) override {
    auto found = std::find_if(
        m_watches.begin(), m_watches.end(), [&](const Watch *watch) {
          return watch->controller == &controller && watch->channel == channel;
        });
    if (found == m_watches.end())
      return;
    Watch *watch = *found;
    m_watches.erase(found);
    // Safe from inside this handler's own call: R has taken the next
    // handler before calling it and touches this one no more.
    removeInputHandler(&R_InputHandlers, watch->handler);
    delete watch;
  }

private:
  static constexpr int kActivity = 0x7A4E; // any value: R only stores it

  struct Watch {
    PyController *controller;
    platform::OsHandle channel;
    InputHandler *handler;
  };

  static void onReadable(void *data) {
    // The watch may be gone when this returns (the channel ended).
    Watch *watch = static_cast<Watch *>(data);
    RHost &host = static_cast<RHost &>(rHost());
    host.m_atPrompt = true;
    watch->controller->relayPendingOutput(watch->channel);
    host.m_atPrompt = false;
  }

  std::vector<Watch *> m_watches;
#endif

  bool m_atPrompt = false;
  std::string m_pendingErrors;
  std::string m_taking;
};

} // namespace

Host &rHost() {
  static RHost host;
  return host;
}

bool errorOutputPending() {
  return static_cast<RHost &>(rHost()).errorOutputPending();
}

} // namespace tarnvel

extern "C" SEXP py_take_error_output(void) {
  return static_cast<tarnvel::RHost &>(tarnvel::rHost()).takeErrorOutput();
}
