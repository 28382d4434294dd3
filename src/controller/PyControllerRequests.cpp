// The requests and their framing: a command is a header line and a payload;
// a reply is a result line and a payload. How value messages travel in
// shared regions is RegionTransport's.
#include "PyController.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <new>

#include "Bytes.h"
#include "ErrorTexts.h"
#include "Protocol.h"
#include "ResultLine.h"
#include "ValueWriter.h"

namespace tarnvel {

bool PyController::writeCommand(int command, const char *payload,
                                std::int32_t length) {
  // "<command>,<length>\n", formatted by hand: snprintf alone would cost
  // more than the rest of the framing. Two 32-bit numbers take at most 11
  // characters each.
  char header[32];
  char *end = std::to_chars(header, header + 11, command).ptr;
  *end++ = ',';
  end = std::to_chars(end, end + 11, length).ptr;
  *end++ = '\n';
  std::size_t headerSize = static_cast<std::size_t>(end - header);
  // Outcomes are not looked at: a child that has gone makes the read of the
  // result line fail, which is where the request reports it. Header and
  // payload go out in one gathered write, so the child mostly wakes once
  // for both.
  const platform::WritePiece pieces[] = {
      {header, headerSize},
      {payload, length > 0 ? static_cast<std::size_t>(length) : 0}};
  return writeToChild(pieces, length > 0 ? 2 : 1);
}

bool PyController::readResultLine(std::int32_t &resultCode,
                                  std::int32_t &length) {
  std::string line;
  if (!readReplyLine(line))
    return false;
  return parseResultLine(line, resultCode, length) || badResultLine(line);
}

bool PyController::readResultLine(std::int32_t &resultCode,
                                  std::uint64_t &length) {
  std::string line;
  if (!readReplyLine(line))
    return false;
  return parseResultLine(line, resultCode, length) || badResultLine(line);
}

bool PyController::readExecErrorPayload(std::uint64_t length) {
  // The text grows with what actually arrives, in chunks, so a child that
  // announces a huge payload and sends little costs little memory. It ends
  // at the announced length, at the end of the stream, or at a zero byte.
  std::uint64_t remaining = length;
  std::string text;
  platform::OsError reason;
  try {
    char chunk[65536];
    while (remaining > 0) {
      std::size_t want = remaining < sizeof chunk
                             ? static_cast<std::size_t>(remaining)
                             : sizeof chunk;
      std::size_t got = 0;
      ReadOutcome outcome = readResult(chunk, want, got, reason);
      if (outcome == ReadOutcome::Interrupted)
        return false;
      text.append(chunk, got);
      remaining -= got;
      if (outcome != ReadOutcome::Complete)
        break;
    }
  } catch (const std::bad_alloc &) {
    text = std::string();
    if (!dropPayload(remaining)) // what has not been read yet
      return false;
    fail(text::kNoReplyBuffer);
    return true;
  }
  failWithChildError(text);
  // A payload cut short by a failing read keeps what arrived; the reason
  // tells that it is incomplete.
  m_failure.reason = reason.describe();
  return true;
}

bool PyController::dropPayload(std::uint64_t length) {
  char chunk[65536];
  platform::OsError ignored;
  while (length > 0) {
    std::size_t want =
        length < sizeof chunk ? static_cast<std::size_t>(length) : sizeof chunk;
    std::size_t got = 0;
    ReadOutcome outcome = readResult(chunk, want, got, ignored);
    if (outcome == ReadOutcome::Interrupted)
      return false;
    length -= got;
    if (outcome != ReadOutcome::Complete)
      break; // the stream has ended: later reads see that too
  }
  return true;
}

bool PyController::readPayload(ValueBuffer &buffer, std::size_t size) {
  if (!buffer.prepare(size)) {
    // Read and dropped, so that the next request reads its own reply.
    return dropPayload(size) && fail(text::kNoReplyBuffer);
  }
  if (size != 0) {
    std::size_t got = 0;
    platform::OsError reason;
    ReadOutcome outcome = readResult(buffer.data(), size, got, reason);
    if (outcome != ReadOutcome::Complete) {
      buffer.zeroFrom(got);
      return outcome == ReadOutcome::Interrupted
                 ? false
                 : fail(text::kShortRead, reason);
    }
  }
  return true;
}

bool PyController::sendCommand(int command, const std::string &payload,
                               const FixedText &tooLongText,
                               std::int32_t &resultCode, std::int32_t &length) {
  m_regions.expire();
  if (payload.size() > MAX_PAYLOAD)
    return fail(tooLongText);
  if (!prepareRequest())
    return false;
  return writeCommand(command, payload.data(),
                      static_cast<std::int32_t>(payload.size())) &&
         readResultLine(resultCode, length);
}

bool PyController::prepareRequest() {
  // Each request counts its own interrupts, over all its waits.
  m_interrupts = 0;
  m_lastInterruptCheck = std::chrono::steady_clock::now();
  m_resultReady = 0;
  return checkRunning() && followWorkingDirectory() && sendReleases();
}

bool PyController::sendReleases() {
  if (m_pendingReleases.empty())
    return true;
  // Taken out first: a finalizer that runs meanwhile notes its id for the
  // request after this one.
  m_releasing.clear();
  m_releasing.swap(m_pendingReleases);
  constexpr std::size_t kMaxIds = MAX_PAYLOAD / 8;
  std::size_t sent = 0;
  std::string payload;
  while (sent < m_releasing.size()) {
    std::size_t count = m_releasing.size() - sent;
    if (count > kMaxIds)
      count = kMaxIds;
    payload.clear();
    for (std::size_t i = 0; i < count; ++i)
      bytes::appendU64(payload, m_releasing[sent + i]);
    sent += count;
    if (!sendHousekeeping(CMD_RELEASE, payload))
      return false;
  }
  m_releasing.clear();
  return true;
}

bool PyController::sendHousekeeping(int command, const std::string &payload) {
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!writeCommand(command, payload.data(),
                    static_cast<std::int32_t>(payload.size())) ||
      !readResultLine(resultCode, length))
    return false;
  // An error text is read and passed over, so the protocol stays in step;
  // the failure recorded before it stays the last one.
  if (length > 0) {
    Failure kept = m_failure;
    if (!readExecErrorPayload(static_cast<std::uint64_t>(length)))
      return false;
    m_failure = std::move(kept);
  }
  return true;
}

bool PyController::followWorkingDirectory() {
  std::string &now = m_directoryScratch; // its storage is reused
  if (!platform::currentDirectory(now) || now == m_childDirectory ||
      now.size() > MAX_PAYLOAD)
    return true;
  m_childDirectory = now;
  // A child that cannot go there (or does not know the command) says why;
  // the request goes on in the directory the child has.
  return sendHousekeeping(CMD_CHDIR, now);
}

bool PyController::exec(const std::string &code) {
  return sendExec(code) && readExecReply();
}

bool PyController::sendExec(const std::string &code) {
  m_regions.expire();
  if (code.size() > MAX_PAYLOAD)
    return fail(text::kCodeTooLong);
  if (!prepareRequest() ||
      !writeCommand(CMD_EXEC, code.data(),
                    static_cast<std::int32_t>(code.size())))
    return false;
  m_pending = Pending::Exec;
  return true;
}

bool PyController::readExecReply() {
  m_pending = Pending::None;
  if (m_pendingTerminated) {
    m_pendingTerminated = false;
    return fail(text::kInterruptedTerminated);
  }
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!readResultLine(resultCode, length))
    return false;

  // A success carries no payload, and a negative code is no reply at all:
  // what they announce is read and dropped, so the stream stays in step.
  if (resultCode <= 0) {
    if (length == 0 && resultCode == 0)
      return true;
    if (length > 0 && !dropPayload(static_cast<std::uint64_t>(length)))
      return false;
    return fail(text::kBadResultCode);
  }
  if (length <= 0)
    return fail(text::kErrorCodePrefix, {}, std::to_string(resultCode));
  readExecErrorPayload(static_cast<std::uint64_t>(length));
  return false;
}

bool PyController::getVariable(const std::string &name, ValueBuffer &buffer) {
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!sendCommand(CMD_GETVAR, name, text::kNameTooLong, resultCode, length))
    return false;

  // A negative length cannot size a buffer; it is refused like a negative
  // code, with the buffer untouched and nothing more read. What a negative
  // code announces is read and dropped.
  if (resultCode < 0 || length < 0) {
    if (length > 0 && !dropPayload(static_cast<std::uint64_t>(length)))
      return false;
    return fail(text::kBadResultCode);
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (!readPayload(buffer, size))
    return false;
  if (resultCode == 0)
    return true;
  failWithChildError(
      std::string(reinterpret_cast<const char *>(buffer.data()), size));
  return false;
}

bool PyController::writeValueCommand(int command, const std::string &prefix,
                                     ValueWriter *message) {
  std::uint64_t length = prefix.size() + (message ? message->size() : 0);
  // A command code and an unsigned 64-bit number take at most 11 and 20
  // characters.
  char header[40];
  char *end = std::to_chars(header, header + 11, command).ptr;
  *end++ = ',';
  end = std::to_chars(end, end + 20, length).ptr;
  *end++ = '\n';
  std::vector<platform::WritePiece> &pieces = m_writeScratch;
  pieces.clear();
  pieces.push_back({header, static_cast<std::size_t>(end - header)});
  pieces.push_back({prefix.data(), prefix.size()});
  if (message != nullptr)
    for (const ValueWriter::Piece &piece : message->pieces())
      pieces.push_back({piece.data, piece.size});
  return writeToChild(pieces.data(), pieces.size());
}

namespace {

// Whether the success reply of value command `command` with `prefix`
// carries a message (doc/value-format.md, "Commands that carry values"):
// assign's is empty, eval's text form sends the bytes get variable would.
bool replyCarriesMessage(int command, const std::string &prefix) {
  if (command == CMD_ASSIGN)
    return false;
  return command != CMD_EVAL || prefix.empty() ||
         static_cast<unsigned char>(prefix[0]) != EVAL_TEXT;
}

} // namespace

bool PyController::valueRequest(int command, const std::string &prefix,
                                ValueWriter *message, ValueReply &reply) {
  reply.release();
  return sendValueRequest(command, prefix, message) &&
         readValueRequestReply(reply);
}

bool PyController::sendValueRequest(int command, const std::string &prefix,
                                    ValueWriter *message) {
  if (!prepareRequest())
    return false;
  std::string reference;
  bool inRegion = m_regions.place(prefix, message, reference);
  if (!writeValueCommand(command, inRegion ? reference : prefix,
                         inRegion ? nullptr : message)) {
    m_regions.dropSent();
    return false;
  }
  m_pending = Pending::Value;
  m_pendingCommand = command;
  m_pendingCarries = replyCarriesMessage(command, prefix);
  return true;
}

bool PyController::readValueRequestReply(ValueReply &reply) {
  reply.release();
  m_pending = Pending::None;
  bool done;
  if (m_pendingTerminated) {
    m_pendingTerminated = false;
    done = fail(text::kInterruptedTerminated);
  } else {
    done = readValueReply(reply.buffer());
  }
  if (done) {
    std::string what;
    platform::OsError reason;
    switch (m_regions.receive(reply, m_pendingCarries, what, reason)) {
    case RegionTransport::Received::Message:
      break;
    case RegionTransport::Received::Unusable:
      done = fail(text::kBadRegion, reason, what);
      break;
    case RegionTransport::Received::NoMemory:
      done = fail(text::kNoReplyBuffer);
      break;
    }
  }
  // After a failure the child may be gone, or out of step: our region goes.
  if (!done)
    m_regions.dropSent();
  else
    m_regions.settle();
  return done;
}

bool PyController::replyArrived() {
  if ((m_pending == Pending::None && !m_greetingPending) ||
      m_pendingTerminated || m_bufferedFrom != m_bufferedTo ||
      m_resultReady != 0 || !m_resultRead.isOpen() || !m_child.isHeld() ||
      m_child.hasEnded() || inheritedByFork())
    return true;
  const unsigned resultBit = 1u << kResultChannel;
  unsigned ready = m_replyWaiter.wait(0);
  if (ready & ~resultBit)
    relayOutput(ready);
  return (ready & resultBit) != 0;
}

void PyController::interruptPending() {
  if ((m_pending == Pending::None && !m_greetingPending) ||
      m_pendingTerminated || !m_child.isHeld() || m_child.hasEnded() ||
      inheritedByFork())
    return;
  if (!countInterrupt())
    m_pendingTerminated = true;
}

bool PyController::readValueReply(ValueBuffer &reply) {
  std::int32_t resultCode = 0;
  std::uint64_t length = 0;
  if (!readResultLine(resultCode, length))
    return false;
  if (resultCode < 0)
    return dropPayload(length) && fail(text::kBadResultCode);
  if (resultCode > 0) {
    if (length == 0)
      return fail(text::kErrorCodePrefix, {}, std::to_string(resultCode));
    readExecErrorPayload(length);
    return false;
  }
  if (length > SIZE_MAX)
    return dropPayload(length) && fail(text::kNoReplyBuffer);
  return readPayload(reply, static_cast<std::size_t>(length));
}

} // namespace tarnvel
