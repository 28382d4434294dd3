// Parsing of a reply's result line: "<result code>,<payload length>".
#ifndef TARNVEL_CONTROLLER_RESULTLINE_H
#define TARNVEL_CONTROLLER_RESULTLINE_H

#include <cstdint>
#include <string>

namespace tarnvel {

// Reads two signed decimal numbers as the C library's "%d,%d" would:
// optional white space, an optional sign and at least one digit, a comma
// right after the last digit, optional white space, an optional sign and at
// least one digit; anything after that is ignored. Unlike the C library it
// refuses a number outside the signed 32-bit range instead of leaving its
// value undefined. True when both numbers were read; the outputs are written
// only then.
bool parseResultLine(const std::string &line, std::int32_t &resultCode,
                     std::int32_t &payloadLength);

} // namespace tarnvel

#endif
