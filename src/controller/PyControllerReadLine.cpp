// The line-reading rule of the result channel, and the wait for a reply
// during which the user may interrupt.
#include "PyController.h"

#include "ErrorTexts.h"

namespace tarnvel {

bool PyController::awaitReply() {
  if (s_interruptCheck == nullptr || m_process == platform::kNullHandle ||
      m_childReaped)
    return true;
  int interrupts = 0;
  while (
      !platform::waitReadable(m_resultRead, m_replyWaiter, kInterruptSliceMs)) {
    if (!s_interruptCheck())
      continue;
    if (++interrupts == 1) {
      // The wrapper turns this into KeyboardInterrupt inside the user's
      // code and still answers the request, so the protocol stays in step.
      platform::interruptProcess(m_process);
      continue;
    }
    // Asked twice: the child does not give up, so it is ended. Its result
    // channel stays open and reads end of data from now on, as for any
    // child that has ended.
    platform::terminateProcess(m_process);
    m_childReaped = true;
    m_lastError = text::kInterruptedTerminated;
    return false;
  }
  return true;
}

bool PyController::readLine(std::string &line) {
  if (!awaitReply())
    return false;
  std::string collected;
  for (;;) {
    unsigned char byte = 0;
    std::size_t got = 0;
    // One byte per read: the bytes after the line feed are the payload,
    // which the request reads by its exact length.
    if (!platform::readSome(m_resultRead, &byte, 1, got)) {
      m_lastError = text::kReadError;
      return false;
    }
    if (byte == '\n') {
      line.swap(collected);
      return true;
    }
    collected.push_back(static_cast<char>(byte));
  }
}

} // namespace tarnvel
