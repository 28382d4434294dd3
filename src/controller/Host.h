// What a controller needs of the program it runs in: a console to write to
// and a way to learn that the user wants a waiting request interrupted.
//
// The controller never calls the host program (R) itself. The module passes
// in a Host built on R's console and interrupt functions; native tests, the
// fuzzers and the benchmark pass in their own.
#ifndef TARNVEL_CONTROLLER_HOST_H
#define TARNVEL_CONTROLLER_HOST_H

#include <cstddef>
#include <string>

#include "../platform/Platform.h"
#include "Protocol.h"

namespace tarnvel {

class PyController;

enum class ConsoleStream { Output, Error };

// The answer a host that cannot run R code gives a child's request of R.
constexpr const char *kNoRHere = "R cannot be reached here";

class Host {
public:
  virtual ~Host() = default;

  // Writes `size` bytes of text to the host's console: its output or its
  // error stream.
  virtual void writeConsole(ConsoleStream stream, const char *text,
                            std::size_t size) = 0;
  // Makes what was written so far visible.
  virtual void flushConsole() = 0;

  // False: nobody can interrupt, and a request waits for its reply with
  // plain blocking reads. True: interruptRequested is asked every
  // PyController::kInterruptSliceMs while a request waits.
  virtual bool canInterrupt() const { return false; }
  // True when the user wants the waiting request interrupted; asking takes
  // the wish, so the next call answers for a new one.
  virtual bool interruptRequested() { return false; }
  // The polling budget (LaunchSettings::spinMicros) the host's user asks
  // for, read when an instance is made; negative: the default.
  virtual int spinMicros() const { return -1; }

  // A request of R the child made while one of the controller's requests
  // waits for its reply (RESULT_R_REQUEST, doc/protocol.md): its payload,
  // `size` bytes at `request`, as the child sent it (untrusted). Sets
  // `answer` to the payload of the CMD_R_REPLY the controller writes: an
  // R_ANSWER_* byte, then a value message or a UTF-8 text. The host may
  // make requests of any controller meanwhile, this one included. By
  // default R cannot be reached: the answer is an error saying so.
  virtual void serveRRequest(PyController &controller,
                             const unsigned char *request, std::size_t size,
                             std::string &answer) {
    (void)controller;
    (void)request;
    (void)size;
    answer.assign(1, static_cast<char>(R_ANSWER_ERROR));
    answer += kNoRHere;
  }

  // A running child's output or error channel, for a host whose event loop
  // can relay what arrives between requests (R's input handlers at the
  // prompt): when `channel` is readable, the host calls
  // controller.relayPendingOutput(channel). unwatchOutput comes before the
  // channel is closed, possibly from inside that very call, never for
  // another channel from inside it. By default nothing is watched: output
  // written between requests is relayed at the next request.
  virtual void watchOutput(PyController &controller,
                           platform::OsHandle channel) {
    (void)controller;
    (void)channel;
  }
  virtual void unwatchOutput(PyController &controller,
                             platform::OsHandle channel) {
    (void)controller;
    (void)channel;
  }
};

// A host that shows nothing and never interrupts: what controllers get
// where no host program is there to show anything.
class SilentHost final : public Host {
public:
  void writeConsole(ConsoleStream, const char *, std::size_t) override {}
  void flushConsole() override {}
};

inline Host &silentHost() {
  static SilentHost host;
  return host;
}

} // namespace tarnvel

#endif
