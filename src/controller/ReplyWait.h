// The one wait over many children whose replies are pending (requests sent
// now and read later, PyController::sendExec, or start attempts whose
// greetings are unread, PyController::spawn): every result channel and
// every output channel in one ManyChannelWait, so waiting on 64 children
// costs one wait, as waiting on one does.
#ifndef TARNVEL_CONTROLLER_REPLYWAIT_H
#define TARNVEL_CONTROLLER_REPLYWAIT_H

#include <cstdint>
#include <vector>

#include "../platform/Platform.h"
#include "Host.h"
#include "PyController.h"

namespace tarnvel {

class ReplyWait {
public:
  // Waits at most `timeoutMs` (negative: no limit) until the pending reply
  // (or greeting) of at least one controller of `awaited` can be read
  // without waiting for its first byte (PyController::replyArrived).
  // Meanwhile the output of every controller in `awaited` and in
  // `relayed` (other busy children) reaches the host's console as it
  // comes, in order per child. When the host can interrupt it is asked
  // every PyController::kInterruptSliceMs, and each interrupt goes to
  // every controller of `awaited` whose reply is still to come
  // (interruptPending: the first interrupts, the second ends the child).
  // `arrived` gets one entry per controller of `awaited`, non-zero for
  // those whose reply can now be read. Returns the count arrived; 0 only
  // after the timeout. May throw std::bad_alloc.
  std::size_t wait(const std::vector<PyController *> &awaited,
                   const std::vector<PyController *> &relayed, Host &host,
                   int timeoutMs, std::vector<unsigned char> &arrived);

private:
  platform::ManyChannelWait m_wait;
  std::vector<unsigned char> m_ready;
  // Per channel of the wait: its controller, and whether it is a result
  // channel (the index into `awaited`) or an output channel (-1).
  std::vector<PyController *> m_owner;
  std::vector<std::int64_t> m_awaitedIndex;
  std::vector<platform::OsHandle> m_handle;
};

} // namespace tarnvel

#endif
