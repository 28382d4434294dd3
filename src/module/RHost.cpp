#include "RHost.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "../controller/PyController.h"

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

class RHost final : public Host {
public:
  void writeConsole(ConsoleStream stream, const char *text,
                    std::size_t size) override {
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

  // Taking R's pending interrupt inside R_ToplevelExec ends R's longjmp
  // there, and clears R's flag.
  bool interruptRequested() override {
    return R_ToplevelExec(checkInterrupt, nullptr) == FALSE;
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
    watch->controller->relayPendingOutput(watch->channel);
  }

  std::vector<Watch *> m_watches;
#endif
};

} // namespace

Host &rHost() {
  static RHost host;
  return host;
}

} // namespace tarnvel
