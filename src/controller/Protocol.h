// The wire protocol between the controller and the wrapper script. The
// worker (inst/python/tarnvel/constants.py) holds the same constants under the
// same names; the native test constants_agree_across_languages
// (tests/native/CheckConstants.cmake) compares the copies.
//
//   greeting: GREETING_WORD and a line feed, the first line the child writes
//   command:  "<command code>,<payload length>\n" and the payload
//   reply:    "<result code>,<payload length>\n" and the payload
#ifndef TARNVEL_CONTROLLER_PROTOCOL_H
#define TARNVEL_CONTROLLER_PROTOCOL_H

#include <cstddef>

namespace tarnvel {

// Seven upper-case ASCII letters.
constexpr const char *GREETING_WORD = "TARNVEL";

// Command codes: the first number of every command header.
constexpr int CMD_EXEC = 1;
constexpr int CMD_GETVAR = 2;
// Payload: a directory; the child makes it its working directory and
// answers "0,0" (or an error text, which the controller passes over).
constexpr int CMD_CHDIR = 3;
// The value commands (doc/value-format.md): their payloads and success
// replies carry value messages, and their lengths may exceed MAX_PAYLOAD.
constexpr int CMD_ASSIGN = 4;
constexpr int CMD_EVAL = 5;
constexpr int CMD_GETVALUE = 6;
constexpr int CMD_CALL = 7;
// Payload: u64 ids (little-endian) of objects in the worker's table of
// references that R no longer holds; the child forgets them and answers
// "0,0".
constexpr int CMD_RELEASE = 8;
// A value command: u8 operation (OP_*), u8 result form (EVAL_VALUE or
// EVAL_REFERENCE), then a message whose value is the LIST of operands.
constexpr int CMD_OBJECT = 9;
// R's answer to a request of R the child made (RESULT_R_REQUEST), sent
// while the child's own request waits: u8 R_ANSWER_* status, then for
// R_ANSWER_VALUE a value message, for R_ANSWER_FUNCTION nothing, for
// R_ANSWER_ERROR and R_ANSWER_INTERRUPTED R's message as UTF-8. Its length
// is an unsigned 64-bit number, as the value commands' are.
constexpr int CMD_R_REPLY = 10;
// The forms of CMD_EVAL's result: a value message, or the bytes CMD_GETVAR
// sends.
constexpr unsigned char EVAL_VALUE = 0;
constexpr unsigned char EVAL_TEXT = 1;
// The result as a REFERENCE, whatever its type (CMD_EVAL and CMD_OBJECT).
constexpr unsigned char EVAL_REFERENCE = 2;

// CMD_OBJECT's operations, by their operands: OP_CALL (callable, arguments
// as CMD_CALL takes them), OP_GETATTR and OP_GETITEM (object, name or key),
// OP_SETATTR and OP_SETITEM (object, name or key, value), OP_DIR, OP_LEN,
// OP_REPR and OP_STR (object), OP_IMPORT (module name), OP_VALUE (any
// value, returned as it is: converted, or held as a reference), OP_RUNFILE
// (a path, run as __main__ code in the namespace).
constexpr int OP_CALL = 0;
constexpr int OP_GETATTR = 1;
constexpr int OP_SETATTR = 2;
constexpr int OP_GETITEM = 3;
constexpr int OP_SETITEM = 4;
constexpr int OP_DIR = 5;
constexpr int OP_LEN = 6;
constexpr int OP_REPR = 7;
constexpr int OP_STR = 8;
constexpr int OP_IMPORT = 9;
constexpr int OP_VALUE = 10;
constexpr int OP_RUNFILE = 11;

// Result codes: the first number of every reply header. The worker
// answers STATUS_ERROR for a failed command; the controller takes any
// positive code as an error.
constexpr int STATUS_OK = 0;
constexpr int STATUS_ERROR = 1;
// Not a reply: the child's request of R while its own request runs. The
// payload (unsigned 64-bit length): u8 R_OP_*, a TEXT name, then a value
// message (NULL for R_OP_GET; the value for R_OP_SET; for R_OP_CALL the
// arguments, a LIST whose named elements are R's named arguments). The
// controller answers with CMD_R_REPLY and reads the next result line; the
// child serves the commands that come meanwhile (requests R makes of it
// while R works for it). Other negative codes stay refused.
constexpr int RESULT_R_REQUEST = -2;

// The operations of a request of R.
constexpr int R_OP_GET = 0;
constexpr int R_OP_SET = 1;
constexpr int R_OP_CALL = 2;

// The status byte of CMD_R_REPLY: a value; the name is an R function (the
// child then calls it by name, R_OP_CALL); R signalled an error; R's code
// was interrupted (Ctrl-C).
constexpr int R_ANSWER_VALUE = 0;
constexpr int R_ANSWER_FUNCTION = 1;
constexpr int R_ANSWER_ERROR = 2;
constexpr int R_ANSWER_INTERRUPTED = 3;

// How many requests of R may be open at once, one inside another (R code
// that makes a request of Python, which asks R again, and so on); one
// more is answered with an error, R not called.
constexpr int MAX_R_DEPTH = 16;

// Payload lengths of the first three commands travel as signed 32-bit numbers,
// so a payload of more bytes than this cannot be framed.
constexpr std::size_t MAX_PAYLOAD = 0x7FFFFFFFu;

} // namespace tarnvel

#endif
