// Constants shared by the controller and the wrapper script: the greeting
// word, the command codes, and the limits of the framing.
#ifndef TARNVEL_CONTROLLER_PROTOCOL_H
#define TARNVEL_CONTROLLER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace tarnvel {

// The line the wrapper script writes first on the result channel, followed
// by one line feed. Seven upper-case ASCII letters; the script holds the
// same constant.
constexpr const char *kGreetingWord = "TARNVEL";

// Command codes: the first number of every command header.
constexpr int CMD_EXEC = 1;
constexpr int CMD_GETVAR = 2;

// Payload lengths travel as signed 32-bit numbers, so a string of this many
// bytes or more cannot be framed.
constexpr std::size_t kMaxPayload = 0x7FFFFFFFu;

// Size of the formatting buffers for the command header and for the
// "Error code %d" text.
constexpr std::size_t kTextBufferSize = 4096;

} // namespace tarnvel

#endif
