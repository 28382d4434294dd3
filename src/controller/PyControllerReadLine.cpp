// The line-reading rule of the result channel, and the wait for a reply
// during which the user may interrupt.
#include "PyController.h"

#include <chrono>

#include "ErrorTexts.h"

namespace tarnvel {

bool PyController::awaitReply() {
  const bool interruptible = m_host.canInterrupt();
  if ((!interruptible && !m_outputRead.isOpen() && !m_errorRead.isOpen()) ||
      !m_child.isHeld() || m_child.hasEnded())
    return true;
  const unsigned resultBit = 1u << kResultChannel;
  const auto slice = std::chrono::milliseconds(kInterruptSliceMs);
  auto lastCheck = std::chrono::steady_clock::now();
  int interrupts = 0;
  for (;;) {
    unsigned ready = m_replyWaiter.wait(interruptible ? kInterruptSliceMs : -1);
    if (ready & ~resultBit)
      relayOutput(ready);
    if (ready & resultBit) {
      // What the child wrote before its reply is shown before the reply is
      // acted on.
      if (ready & ~resultBit)
        drainOutput();
      return true;
    }
    if (!interruptible)
      continue;
    // Asked at every timeout, and at least once a slice while output
    // streams in.
    auto now = std::chrono::steady_clock::now();
    if (ready != 0 && now - lastCheck < slice)
      continue;
    lastCheck = now;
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
    drainOutput();
    return fail(text::kInterruptedTerminated);
  }
}

bool PyController::relayChannel(int index) {
  platform::UniqueHandle &end =
      index == kOutputChannel ? m_outputRead : m_errorRead;
  if (!end.isOpen())
    return false;
  char buffer[65536];
  std::size_t got = 0;
  platform::OsError ignored;
  if (platform::readSome(end.get(), buffer, sizeof buffer, got, ignored)) {
    if (index == kErrorChannel) {
      m_errorTail.append(buffer, got);
      if (m_errorTail.size() > kErrorTailBytes)
        m_errorTail.erase(0, m_errorTail.size() - kErrorTailBytes);
    }
    m_host.writeConsole(index == kOutputChannel ? ConsoleStream::Output
                                                : ConsoleStream::Error,
                        buffer, got);
    return true;
  }
  // The child has closed it, or ended.
  m_host.unwatchOutput(*this, end.get());
  m_replyWaiter.remove(index);
  end.reset();
  return false;
}

void PyController::relayOutput(unsigned ready) {
  for (int index : {kOutputChannel, kErrorChannel})
    if (ready & (1u << index))
      relayChannel(index);
  m_host.flushConsole();
}

void PyController::drainOutput() {
  const unsigned outputBits = (1u << kOutputChannel) | (1u << kErrorChannel);
  if (!m_outputRead.isOpen() && !m_errorRead.isOpen())
    return;
  // Bounded, so a child that never stops writing cannot hold the caller:
  // what it writes after this goes out at the next request.
  for (int round = 0; round < 4096; ++round) {
    unsigned ready = m_replyWaiter.wait(0) & outputBits;
    if (ready == 0)
      break;
    relayOutput(ready);
  }
}

void PyController::relayPendingOutput(platform::OsHandle channel) {
  if (inheritedByFork())
    return;
  if (m_outputRead.isOpen() && channel == m_outputRead.get())
    relayChannel(kOutputChannel);
  else if (m_errorRead.isOpen() && channel == m_errorRead.get())
    relayChannel(kErrorChannel);
  m_host.flushConsole();
}

bool PyController::readLine(std::string &line) {
  if (!awaitReply())
    return false;
  std::string collected;
  platform::OsError reason;
  char chunk[65536];
  for (;;) {
    std::size_t got = 0;
    // Never past the line feed: the bytes after it are the payload, which
    // the request reads by its exact length.
    if (!platform::readUntil(m_resultRead.get(), chunk, sizeof chunk, '\n', got,
                             reason))
      return fail(text::kReadError, reason);
    if (got > 0 && chunk[got - 1] == '\n') {
      collected.append(chunk, got - 1);
      line.swap(collected);
      return true;
    }
    collected.append(chunk, got);
  }
}

} // namespace tarnvel
