// The two requests and their framing: a command is a header line and a
// payload; a reply is a result line and a payload.
#include "PyController.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "ErrorTexts.h"
#include "Protocol.h"
#include "ResultLine.h"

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
    platform::writeAllThenAll(m_inputWrite, header, headerSize, payload,
                              static_cast<std::size_t>(length));
  else
    platform::writeAll(m_inputWrite, header, headerSize);
}

bool PyController::readResultLine(std::int32_t &resultCode,
                                  std::int32_t &length) {
  std::string line;
  if (!readLine(line))
    return false;
  if (!parseResultLine(line, resultCode, length)) {
    m_lastError = text::kBadResultLine;
    m_lastError += line;
    return false;
  }
  return true;
}

void PyController::readExecErrorPayload(std::int32_t length) {
  // The text grows with what actually arrives, in chunks, so a child that
  // announces a huge payload and sends little costs little memory. It ends
  // at the announced length, at the end of the stream, or at a zero byte.
  std::size_t remaining = static_cast<std::size_t>(length);
  std::string text;
  try {
    char chunk[65536];
    while (remaining > 0) {
      std::size_t want = remaining < sizeof chunk ? remaining : sizeof chunk;
      std::size_t got = 0;
      bool complete = platform::readFully(m_resultRead, chunk, want, got);
      text.append(chunk, got);
      remaining -= got;
      if (!complete)
        break;
    }
  } catch (const std::bad_alloc &) {
    m_lastError = text::kNoReplyBuffer;
    return;
  }
  std::size_t zero = text.find('\0');
  if (zero != std::string::npos)
    text.resize(zero);
  m_lastError.swap(text);
}

bool PyController::sendCommand(int command, const std::string &payload,
                               const char *tooLongText,
                               std::int32_t &resultCode, std::int32_t &length) {
  if (payload.size() > kMaxPayload) {
    m_lastError = tooLongText;
    return false;
  }
  if (!checkRunning())
    return false;
  writeCommand(command, payload.data(),
               static_cast<std::int32_t>(payload.size()));
  return readResultLine(resultCode, length);
}

bool PyController::exec(const std::string &code) {
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!sendCommand(CMD_EXEC, code, text::kCodeTooLong, resultCode, length))
    return false;

  if (resultCode < 0) {
    m_lastError = text::kBadResultCode;
    return false;
  }
  if (resultCode == 0) {
    if (length == 0)
      return true;
    // A success carries no payload; what was sent stays unread.
    m_lastError = text::kBadResultCode;
    return false;
  }
  if (length <= 0) {
    char message[kTextBufferSize];
    std::snprintf(message, sizeof message, text::kErrorCodeFormat, resultCode);
    message[kTextBufferSize - 1] = '\0';
    m_lastError = message;
    return false;
  }
  readExecErrorPayload(length);
  return false;
}

bool PyController::getVariable(const std::string &name, ValueBuffer &buffer) {
  std::int32_t resultCode = 0;
  std::int32_t length = 0;
  if (!sendCommand(CMD_GETVAR, name, text::kNameTooLong, resultCode, length))
    return false;

  // A negative length cannot size a buffer; it is refused like a negative
  // code, with the buffer untouched and nothing more read.
  if (resultCode < 0 || length < 0) {
    m_lastError = text::kBadResultCode;
    return false;
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (!buffer.prepare(size)) {
    m_lastError = text::kNoReplyBuffer;
    return false;
  }
  if (size != 0) {
    std::size_t got = 0;
    if (!platform::readFully(m_resultRead, buffer.data(), size, got)) {
      buffer.zeroFrom(got);
      m_lastError = text::kShortRead;
      return false;
    }
  }
  if (resultCode == 0)
    return true;
  m_lastError.assign(reinterpret_cast<const char *>(buffer.data()));
  return false;
}

} // namespace tarnvel
