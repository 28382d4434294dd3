/*
 * Turns a reply's result line into numbers without the C library's scanning. A cursor, `at`,
 * starts at zero in parseResultLine and moves through readCode and then the length's reader, each
 * starting where the last one stopped. Both overloads share readNumber, which takes its range from
 * the caller, so they differ only in the length's limits and sign. Numbers are gathered in locals,
 * and a failed step abandons the line.
 */
#include "ResultLine.h"

#include <cstddef>

namespace tarnvel {

namespace {

// The set is fixed here, so the process's locale cannot change what is skipped.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// One "%d"-style conversion starting at `at`, advancing `at` past it: white
// space, a sign, digits. The magnitude may be at most `positiveLimit`, or
// `negativeLimit` after a minus sign; `allowMinus` false refuses the sign.
bool readNumber(const std::string &line, std::size_t &at, bool allowMinus,
                std::uint64_t positiveLimit, std::uint64_t negativeLimit,
                bool &negative, std::uint64_t &magnitude) {
  while (at < line.size() && isSpace(static_cast<unsigned char>(line[at])))
    ++at;
  negative = false;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    negative = line[at] == '-';
    if (negative && !allowMinus)
      return false;
    ++at;
  }
  if (at >= line.size() || !isDigit(static_cast<unsigned char>(line[at])))
    return false;
  const std::uint64_t limit = negative ? negativeLimit : positiveLimit;
  std::uint64_t value = 0;
  while (at < line.size() && isDigit(static_cast<unsigned char>(line[at]))) {
    unsigned digit = static_cast<unsigned>(line[at] - '0');
    // Tests before multiplying, so `value` never wraps, even at UINT64_MAX. With limit 2147483647,
    // value 214748364 and digit 8, (limit - 8) / 10 is 214748363 and the number is refused; with
    // the negative limit 2147483648 it passes.
    if (value > (limit - digit) / 10)
      return false;
    value = value * 10 + digit;
    ++at;
  }
  magnitude = value;
  return true;
}

bool readInt32(const std::string &line, std::size_t &at, std::int32_t &out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  // One past INT32_MAX is allowed for INT32_MIN.
  if (!readNumber(line, at, true, 2147483647u, 2147483648u, negative,
                  magnitude))
    return false;
  // Negated in 64 bits, since 2147483648 does not fit in an int32_t before the minus is applied.
  std::int64_t value = static_cast<std::int64_t>(magnitude);
  out = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

// The code and the comma after it.
bool readCode(const std::string &line, std::size_t &at, std::int32_t &code) {
  if (!readInt32(line, at, code))
    return false;
  // No blanks are skipped here: "0 ,5" fails while "0, 5" is read.
  if (at >= line.size() || line[at] != ',')
    return false;
  ++at;
  return true;
}

} // namespace

bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::int32_t &payloadLength) {
  std::size_t at = 0;
  std::int32_t code = 0;
  std::int32_t length = 0;
  if (!readCode(line, at, code) || !readInt32(line, at, length))
    return false;
  resultCode = code;
  payloadLength = length;
  return true;
}

bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::uint64_t &payloadLength) {
  std::size_t at = 0;
  std::int32_t code = 0;
  bool negative = false;
  std::uint64_t length = 0;
  // The negative limit of 0 is never used: any minus sign is refused first, even in "-0".
  if (!readCode(line, at, code) ||
      !readNumber(line, at, false, UINT64_MAX, 0, negative, length))
    return false;
  resultCode = code;
  payloadLength = length;
  return true;
}

} // namespace tarnvel
