#include "ResultLine.h"

#include <cstddef>

namespace tarnvel {

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// One "%d" conversion starting at `at`; advances `at` past it.
bool readNumber(const std::string &line, std::size_t &at, std::int32_t &out) {
  while (at < line.size() && isSpace(static_cast<unsigned char>(line[at])))
    ++at;
  bool negative = false;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    negative = line[at] == '-';
    ++at;
  }
  if (at >= line.size() || !isDigit(static_cast<unsigned char>(line[at])))
    return false;
  // Accumulate the magnitude; one past INT32_MAX is allowed for INT32_MIN.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  while (at < line.size() && isDigit(static_cast<unsigned char>(line[at]))) {
    value = value * 10 + (line[at] - '0');
    if (value > limit)
      return false;
    ++at;
  }
  out = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

} // namespace

bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::int32_t &payloadLength) {
  std::size_t at = 0;
  std::int32_t code = 0;
  std::int32_t length = 0;
  if (!readNumber(line, at, code))
    return false;
  if (at >= line.size() || line[at] != ',')
    return false;
  ++at;
  if (!readNumber(line, at, length))
    return false;
  resultCode = code;
  payloadLength = length;
  return true;
}

} // namespace tarnvel
