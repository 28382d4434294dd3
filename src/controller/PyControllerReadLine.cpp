// The line-reading rule of the result channel, and the wait for a reply
// during which the user may interrupt.
#include "PyController.h"

#include <chrono>
#include <cstring>

#include "ErrorTexts.h"
#include "ResultLine.h"

namespace tarnvel {

bool PyController::takeInterrupt(bool woke) {
  // Asked at every timeout, and at least once a slice while output or the
  // reply streams in, so a child that trickles bytes cannot hold the user.
  auto now = std::chrono::steady_clock::now();
  if (woke &&
      now - m_lastInterruptCheck < std::chrono::milliseconds(kInterruptSliceMs))
    return true;
  m_lastInterruptCheck = now;
  if (!m_host.interruptRequested())
    return true;
  return countInterrupt();
}

bool PyController::countInterrupt() {
  if (++m_interrupts == 1) {
    // The wrapper turns this into KeyboardInterrupt inside the user's
    // code and still answers the request, so the protocol stays in step.
    m_child.interrupt();
    return true;
  }
  // Asked twice: the child does not give up (or cannot: it is stopped, or
  // stuck in the middle of a reply or of reading a command), so it is
  // ended. What it left in the result channel is dropped, and the channel
  // reads end of data from now on, as for any child that has ended: nothing
  // half-read is taken for a reply by a later request.
  m_child.terminate();
  drainOutput();
  discardResultChannel();
  return fail(text::kInterruptedTerminated);
}

unsigned PyController::spinForReply() {
  // Polled, not waited for: a blocking wait lets the system put this
  // process to sleep, and waking it on another processor costs tens of
  // microseconds, more than a small request itself. The budget bounds what
  // one idle gap can cost (doc/performance.md); after it, the wait blocks.
  if (m_spinMicros <= 0)
    return 0;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(m_spinMicros);
  do {
    if (unsigned ready = m_replyWaiter.wait(0))
      return ready;
  } while (std::chrono::steady_clock::now() < until);
  return 0;
}

bool PyController::awaitReply(bool midReply) {
  const bool interruptible = m_host.canInterrupt();
  if (!m_child.isHeld() || m_child.hasEnded())
    return true;
  const unsigned resultBit = 1u << kResultChannel;
  // The first look of each wait polls; a spin finds what a blocking wait
  // would have (the same waiter, the same mask), only sooner.
  unsigned spun = spinForReply();
  bool first = true;
  // Without interrupts or output to relay, the read that follows blocks,
  // or finds the reply.
  if (!interruptible && !m_outputRead.isOpen() && !m_errorRead.isOpen())
    return true;
  for (;;) {
    unsigned ready =
        first && spun != 0
            ? spun
            : m_replyWaiter.wait(interruptible ? kInterruptSliceMs : -1);
    first = false;
    if (ready & ~resultBit)
      relayOutput(ready);
    // A reply that has begun to arrive is not interrupted at its first
    // byte (the R interrupt stays R's); the rest of it is waited for with
    // interrupts taken, even while it streams in.
    const bool reply = (ready & resultBit) != 0;
    if (interruptible && (!reply || midReply) && !takeInterrupt(ready != 0))
      return false;
    if (reply) {
      // What the child wrote before its reply is shown before the reply is
      // acted on.
      if (ready & ~resultBit)
        drainOutput();
      return true;
    }
  }
}

std::size_t PyController::takeBuffered(unsigned char *out, std::size_t size) {
  std::size_t have = m_bufferedTo - m_bufferedFrom;
  std::size_t n = size < have ? size : have;
  if (n != 0)
    std::memcpy(out, m_resultBuffer + m_bufferedFrom, n);
  m_bufferedFrom += n;
  if (m_bufferedFrom == m_bufferedTo)
    m_bufferedFrom = m_bufferedTo = 0;
  return n;
}

PyController::ReadOutcome PyController::readResult(void *buffer,
                                                   std::size_t size,
                                                   std::size_t &got,
                                                   platform::OsError &reason) {
  auto *at = static_cast<unsigned char *>(buffer);
  // What the read of the line brought along comes first.
  got = takeBuffered(at, size);
  while (got < size) {
    // Bytes known to be there, or a channel the waiter found ready, make
    // the read below return at once: this is the only reader.
    if (m_resultReady == 0 && !awaitReply(true))
      return ReadOutcome::Interrupted;
    std::size_t n = 0;
    if (!platform::readSome(m_resultRead.get(), at + got, size - got, n,
                            reason)) {
      m_resultReady = 0;
      return ReadOutcome::Short;
    }
    m_resultReady -= n < m_resultReady ? n : m_resultReady;
    got += n;
  }
  return ReadOutcome::Complete;
}

bool PyController::writeToChild(const platform::WritePiece *pieces,
                                std::size_t count) {
  // The command channel's end is non-blocking (checkRunning): a child that
  // does not read (stopped, or busy with something else) leaves room for
  // nothing, and the wait for room relays output and takes interrupts.
  const unsigned outputBits = (1u << kOutputChannel) | (1u << kErrorChannel);
  const bool interruptible = m_host.canInterrupt();
  platform::WriteCursor cursor;
  for (;;) {
    if (platform::writeSome(m_inputWrite.get(), pieces, count, cursor) !=
        platform::WriteProgress::Blocked)
      return true; // a failure shows at the read of the reply
    bool writable = false;
    unsigned ready = m_replyWaiter.waitOrWritable(
        outputBits, m_inputWrite.get(), interruptible ? kInterruptSliceMs : -1,
        writable);
    if (ready != 0)
      relayOutput(ready);
    if (interruptible && m_child.isHeld() && !m_child.hasEnded() &&
        !takeInterrupt(ready != 0 || writable))
      return false;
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
    writeRelayed(index, buffer, got);
    return true;
  }
  // The child has closed it, or ended.
  releaseHeldLine(index);
  m_host.unwatchOutput(*this, end.get());
  m_replyWaiter.remove(index);
  end.reset();
  return false;
}

void PyController::writeRelayed(int index, const char *text, std::size_t size) {
  const ConsoleStream stream =
      index == kOutputChannel ? ConsoleStream::Output : ConsoleStream::Error;
  if (!m_holdLines) {
    m_host.writeConsole(stream, text, size);
    return;
  }
  std::string &held = m_heldLine[index];
  const char *end = text + size;
  const char *lastFeed = nullptr;
  for (const char *at = end; at != text; --at)
    if (at[-1] == '\n') {
      lastFeed = at;
      break;
    }
  if (lastFeed == nullptr) {
    held.append(text, size);
    if (held.size() >= kHeldLineBytes)
      releaseHeldLine(index);
    return;
  }
  if (!held.empty()) {
    m_host.writeConsole(stream, held.data(), held.size());
    held.clear();
  }
  m_host.writeConsole(stream, text, static_cast<std::size_t>(lastFeed - text));
  held.assign(lastFeed, static_cast<std::size_t>(end - lastFeed));
}

void PyController::releaseHeldLine(int index) {
  std::string &held = m_heldLine[index];
  if (held.empty())
    return;
  m_host.writeConsole(index == kOutputChannel ? ConsoleStream::Output
                                              : ConsoleStream::Error,
                      held.data(), held.size());
  held.clear();
}

void PyController::holdPartialLines(bool hold) {
  if (!hold) {
    releaseHeldLine(kOutputChannel);
    releaseHeldLine(kErrorChannel);
    m_host.flushConsole();
  }
  m_holdLines = hold;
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

bool PyController::badResultLine(const std::string &line) {
  // Nothing tells where the bytes that follow such a line end, so none the
  // child sends from now on can be taken for a reply: it is ended as after
  // a second interrupt, and what it left in the result channel is dropped.
  // Later requests meet the end of data there ("Read error").
  m_child.terminate();
  drainOutput();
  discardResultChannel();
  return fail(text::kBadResultLine, {}, line);
}

void PyController::discardResultChannel() {
  // The child is gone, so the channel holds at most what fits in it; the
  // bound is for a process of the child's own that still holds its end.
  char scratch[65536];
  for (int round = 0; round < 64; ++round) {
    std::size_t ready = platform::bytesReady(m_resultRead.get());
    if (ready == 0)
      break;
    std::size_t got = 0;
    platform::OsError ignored;
    if (!platform::readSome(m_resultRead.get(), scratch,
                            ready < sizeof scratch ? ready : sizeof scratch,
                            got, ignored))
      break;
  }
  m_resultReady = 0;
  m_bufferedFrom = m_bufferedTo = 0;
}

bool PyController::readLine(std::string &line) {
  // The line ends at the first line feed, and every byte after it is the
  // payload's (or a later reply's), read by the request at its exact
  // length. One read takes up to a buffer's worth of what the channel
  // holds; the bytes past the line feed stay in m_resultBuffer, which
  // readResult and the next readLine take from before the channel. Since
  // nothing else reads the channel, each byte still reaches the reader it
  // would have reached with reads of one byte: only the number of reads
  // changes. The buffer goes only with the channel (discardResultChannel).
  std::string collected;
  platform::OsError reason;
  while (collected.size() < kMaxResultLineBytes) {
    if (m_bufferedFrom == m_bufferedTo) {
      if (m_resultReady == 0 && !awaitReply(!collected.empty()))
        return false;
      std::size_t got = 0;
      if (!platform::readSome(m_resultRead.get(), m_resultBuffer,
                              sizeof m_resultBuffer, got, reason)) {
        m_resultReady = 0;
        return fail(text::kReadError, reason);
      }
      m_resultReady -= got < m_resultReady ? got : m_resultReady;
      m_bufferedFrom = 0;
      m_bufferedTo = got;
    }
    const unsigned char *from = m_resultBuffer + m_bufferedFrom;
    std::size_t room = kMaxResultLineBytes - collected.size();
    std::size_t have = m_bufferedTo - m_bufferedFrom;
    std::size_t look = have < room ? have : room;
    const void *feed = std::memchr(from, '\n', look);
    std::size_t take =
        feed != nullptr ? static_cast<std::size_t>(
                              static_cast<const unsigned char *>(feed) - from)
                        : look;
    collected.append(reinterpret_cast<const char *>(from), take);
    m_bufferedFrom += take;
    if (feed != nullptr) {
      ++m_bufferedFrom; // the line feed itself
      if (m_bufferedFrom == m_bufferedTo)
        m_bufferedFrom = m_bufferedTo = 0;
      line.swap(collected);
      return true;
    }
    if (m_bufferedFrom == m_bufferedTo)
      m_bufferedFrom = m_bufferedTo = 0;
  }
  // No valid line is this long: the rest is not read, so a child that
  // sends digits without end cannot hold the request.
  return badResultLine(collected);
}

} // namespace tarnvel
