// Parsing of a reply's result line: "<result code>,<payload length>".
#ifndef TARNVEL_CONTROLLER_RESULTLINE_H
#define TARNVEL_CONTROLLER_RESULTLINE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvel {

// The longest result line read: a code, a comma and an unsigned 64-bit
// length take at most 32 bytes, blanks and a carriage return included, so
// a line without its line feed by then is a fault of the child's.
constexpr std::size_t kMaxResultLineBytes = 64;

// Reads two signed decimal numbers as the C library's "%d,%d" would:
// optional white space, an optional sign and at least one digit, a comma
// right after the last digit, optional white space, an optional sign and at
// least one digit; anything after that is ignored. Unlike the C library it
// refuses a number outside the signed 32-bit range instead of leaving its
// value undefined. True when both numbers were read; the outputs are written
// only then.
bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::int32_t &payloadLength);

// The same for the replies of the value commands, whose payload length is
// an unsigned 64-bit number: the code as above, the length without a minus
// sign and at most 2^64 - 1.
bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::uint64_t &payloadLength);

} // namespace tarnvel

#endif
