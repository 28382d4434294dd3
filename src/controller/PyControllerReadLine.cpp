// The line-reading rule of the result channel, and the wait for a reply
// during which the user may interrupt.
#include "PyController.h"

#include "ErrorTexts.h"

namespace tarnvel {

bool PyController::awaitReply() {
  if (!m_host.canInterrupt() || !m_child.isHeld() || m_child.hasEnded())
    return true;
  int interrupts = 0;
  while (m_replyWaiter.wait(kInterruptSliceMs) == 0) {
    if (!m_host.interruptRequested())
      continue;
    if (++interrupts == 1) {
      // The wrapper turns this into KeyboardInterrupt inside the user's
      // code and still answers the request, so the protocol stays in step.
      m_child.interrupt();
      continue;
    }
    // Asked twice: the child does not give up, so it is ended. Its result
    // channel stays open and reads end of data from now on, as for any
    // child that has ended.
    m_child.terminate();
    return fail(text::kInterruptedTerminated);
  }
  return true;
}

bool PyController::readLine(std::string &line) {
  if (!awaitReply())
    return false;
  std::string collected;
  platform::OsError reason;
  for (;;) {
    unsigned char byte = 0;
    std::size_t got = 0;
    // One byte per read: the bytes after the line feed are the payload,
    // which the request reads by its exact length.
    if (!platform::readSome(m_resultRead.get(), &byte, 1, got, reason))
      return fail(text::kReadError, reason);
    if (byte == '\n') {
      line.swap(collected);
      return true;
    }
    collected.push_back(static_cast<char>(byte));
  }
}

} // namespace tarnvel
