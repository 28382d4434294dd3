// The two requests and their framing: a command is a header line and a
// payload; a reply is a result line and a payload.
#include "PyController.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

#include "ErrorTexts.h"
#include "Protocol.h"
#include "ResultLine.h"
#include "ValueFormat.h"
#include "ValueWriter.h"

namespace tarnvel {

void PyController::writeCommand(int command, const char *payload,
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
  // payload go out back to back, so the child mostly wakes once for both.
  if (length > 0)
    platform::writeAllThenAll(m_inputWrite.get(), header, headerSize, payload,
                              static_cast<std::size_t>(length));
  else
    platform::writeAll(m_inputWrite.get(), header, headerSize);
}

bool PyController::badResultLine(const std::string &line) {
  return fail(text::kBadResultLine, {}, line);
}

bool PyController::readResultLine(std::int32_t &resultCode,
                                  std::int32_t &length) {
  std::string line;
  if (!readLine(line))
    return false;
  return parseResultLine(line, resultCode, length) || badResultLine(line);
}

bool PyController::readResultLine(std::int32_t &resultCode,
                                  std::uint64_t &length) {
  std::string line;
  if (!readLine(line))
    return false;
  return parseResultLine(line, resultCode, length) || badResultLine(line);
}

void PyController::readExecErrorPayload(std::uint64_t length) {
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
      bool complete =
          platform::readFully(m_resultRead.get(), chunk, want, got, reason);
      text.append(chunk, got);
      remaining -= got;
      if (!complete)
        break;
    }
  } catch (const std::bad_alloc &) {
    fail(text::kNoReplyBuffer);
    return;
  }
  failWithChildError(text);
  // A payload cut short by a failing read keeps what arrived; the reason
  // tells that it is incomplete.
  m_failure.reason = reason.describe();
}

bool PyController::readPayload(ValueBuffer &buffer, std::size_t size) {
  if (!buffer.prepare(size))
    return fail(text::kNoReplyBuffer);
  if (size != 0) {
    std::size_t got = 0;
    platform::OsError reason;
    if (!platform::readFully(m_resultRead.get(), buffer.data(), size, got,
                             reason)) {
      buffer.zeroFrom(got);
      return fail(text::kShortRead, reason);
    }
  }
  return true;
}

bool PyController::sendCommand(int command, const std::string &payload,
                               const FixedText &tooLongText,
                               std::int32_t &resultCode, std::int32_t &length) {
  m_sentRegion.reset(); // kept only from one large message to the next
  if (payload.size() > MAX_PAYLOAD)
    return fail(tooLongText);
  if (!prepareRequest())
    return false;
  writeCommand(command, payload.data(),
               static_cast<std::int32_t>(payload.size()));
  return readResultLine(resultCode, length);
}

bool PyController::prepareRequest() {
  return checkRunning() && followWorkingDirectory();
}

bool PyController::followWorkingDirectory() {
  std::string &now = m_directoryScratch; // its storage is reused
  if (!platform::currentDirectory(now) || now == m_childDirectory ||
      now.size() > MAX_PAYLOAD)
    return true;
  m_childDirectory = now;
  writeCommand(CMD_CHDIR, now.data(), static_cast<std::int32_t>(now.size()));
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!readResultLine(resultCode, length))
    return false;
  // A child that cannot go there (or does not know the command) says why;
  // its text is read and passed over, so the protocol stays in step, and
  // the request goes on in the directory the child has.
  if (length > 0) {
    Failure kept = m_failure;
    readExecErrorPayload(static_cast<std::uint64_t>(length));
    m_failure = std::move(kept);
  }
  return true;
}

bool PyController::exec(const std::string &code) {
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!sendCommand(CMD_EXEC, code, text::kCodeTooLong, resultCode, length))
    return false;

  if (resultCode < 0)
    return fail(text::kBadResultCode);
  if (resultCode == 0) {
    if (length == 0)
      return true;
    // A success carries no payload; what was sent stays unread.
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
  // code, with the buffer untouched and nothing more read.
  if (resultCode < 0 || length < 0)
    return fail(text::kBadResultCode);
  std::size_t size = static_cast<std::size_t>(length);
  if (!readPayload(buffer, size))
    return false;
  if (resultCode == 0)
    return true;
  failWithChildError(
      std::string(reinterpret_cast<const char *>(buffer.data()), size));
  return false;
}

void PyController::writeValueCommand(int command, const std::string &prefix,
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
  platform::writeAllGathered(m_inputWrite.get(), pieces.data(), pieces.size());
}

// Measured on Linux: from 1 MiB on a kept region is faster than the pipe
// (a fresh one only from 64 MiB, since the kernel zeroes its pages first).
std::size_t PyController::s_regionThreshold = std::size_t(1) << 20;

namespace {

void appendU64(std::string &out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t u64At(const unsigned char *at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | at[i];
  return value;
}

} // namespace

bool PyController::messageToRegion(const std::string &prefix,
                                   ValueWriter &message,
                                   std::string &reference) {
  std::uint64_t size = message.size();
  if (size > SIZE_MAX)
    return false;
  // The region of the last request, if it holds the message: its pages are
  // there already, where a new region's would be zeroed by the kernel
  // first, which costs about as much as the copy itself.
  if (!m_sentRegion.isOpen() || m_sentRegion.size() < size) {
    m_sentRegion.reset();
    platform::OsError ignored;
    if (!m_sentRegion.create(platform::newRegionName(),
                             static_cast<std::size_t>(size), ignored))
      return false;
  }
  // The one copy of the message: from where its pieces lie (R's vectors,
  // mostly) into the region.
  unsigned char *at = m_sentRegion.data();
  for (const ValueWriter::Piece &piece : message.pieces()) {
    std::memcpy(at, piece.data, piece.size);
    at += piece.size;
  }
  const std::string &name = m_sentRegion.name();
  reference = prefix;
  reference += static_cast<char>(value::kRegionMarker);
  appendU64(reference, name.size());
  reference += name;
  appendU64(reference, size);
  return true;
}

bool PyController::valueRequest(int command, const std::string &prefix,
                                ValueWriter *message, ValueBuffer &reply) {
  m_replyRegion.reset();
  if (!prepareRequest())
    return false;
  std::string reference;
  bool inRegion = message != nullptr && s_regionThreshold != 0 &&
                  message->size() >= s_regionThreshold &&
                  messageToRegion(prefix, *message, reference);
  // A region is kept only from one large message to the next.
  if (!inRegion)
    m_sentRegion.reset();
  writeValueCommand(command, inRegion ? reference : prefix,
                    inRegion ? nullptr : message);
  bool done = readValueReply(reply);
  // After a failure the child may be gone, or out of step: the region goes.
  if (!done)
    m_sentRegion.reset();
  return done;
}

bool PyController::readValueReply(ValueBuffer &reply) {
  std::int32_t resultCode = 0;
  std::uint64_t length = 0;
  if (!readResultLine(resultCode, length))
    return false;
  if (resultCode < 0)
    return fail(text::kBadResultCode);
  if (resultCode > 0) {
    if (length == 0)
      return fail(text::kErrorCodePrefix, {}, std::to_string(resultCode));
    readExecErrorPayload(length);
    return false;
  }
  if (length > SIZE_MAX)
    return fail(text::kNoReplyBuffer);
  return readPayload(reply, static_cast<std::size_t>(length));
}

bool PyController::replyMessage(const ValueBuffer &reply,
                                const unsigned char *&data, std::size_t &size) {
  m_replyRegion.reset();
  // The buffer holds the payload and a zero byte.
  const unsigned char *bytes = reply.data();
  std::size_t length = reply.size() == 0 ? 0 : reply.size() - 1;
  if (length == 0 || bytes[0] != value::kRegionMarker) {
    data = bytes;
    size = length;
    return true;
  }
  auto bad = [this](const std::string &what) {
    return fail(text::kBadRegion, {}, what);
  };
  if (length < value::kRegionReferenceBytes)
    return bad("the reference is too short");
  std::uint64_t nameSize = u64At(bytes + 1);
  if (nameSize > platform::kMaxRegionName ||
      length != value::kRegionReferenceBytes + nameSize)
    return bad("the reference is malformed");
  std::string name(reinterpret_cast<const char *>(bytes + 9),
                   static_cast<std::size_t>(nameSize));
  if (!platform::isRegionName(name))
    return bad("the region's name is not one of ours");
  std::uint64_t messageSize = u64At(bytes + 9 + nameSize);
  if (messageSize == 0 || messageSize > SIZE_MAX)
    return bad("the message's size is out of range");
  platform::OsError reason;
  if (!m_replyRegion.open(name, static_cast<std::size_t>(messageSize),
                          reason)) {
    return fail(text::kBadRegion, reason, name);
  }
  m_childRegion = name;
  data = m_replyRegion.data();
  size = m_replyRegion.size();
  return true;
}

} // namespace tarnvel
