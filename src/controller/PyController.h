// PyController: one interpreter instance, that is one Python child process
// running the wrapper script, and the two pipes the module talks to it over.
//
// Life of a controller:
//   not started --checkRunning, good greeting--> running
//   not started --checkRunning, any failure----> failed
//   running and failed are final: a controller makes one start attempt in its
//   whole life and never replaces a child that has ended. Only destroying the
//   controller (py_close) makes way for a new child.
//
// Every operation that can fail returns false and leaves a fixed English text
// (or a text the child sent) in m_lastError; a success never clears it. No
// operation throws for a channel or protocol fault.
#ifndef TARNVEL_CONTROLLER_PYCONTROLLER_H
#define TARNVEL_CONTROLLER_PYCONTROLLER_H

#include <cstdint>
#include <string>

#include "../platform/Platform.h"
#include "ValueBuffer.h"

namespace tarnvel {

class PyController {
public:
  // Asked while a request waits for its reply: true when the user wants the
  // request interrupted. Null (the default) means nobody can interrupt and
  // replies are awaited with plain blocking reads.
  using InterruptCheck = bool (*)();

  // Interpreter command copied by every controller created afterwards.
  // Initially "python".
  static std::string s_defaultPythonExecutable;

  // Polled every kInterruptSliceMs while a request waits. Set by the module.
  static InterruptCheck s_interruptCheck;
  static constexpr int kInterruptSliceMs = 100;

  // State "not started": copies the default command, takes the default
  // script path "pythonwrapperscript.py", opens nothing, prints nothing.
  explicit PyController(const std::string &identifier);
  // cleanup(): ends the child, if any, and closes every open handle.
  ~PyController();
  PyController(const PyController &) = delete;
  PyController &operator=(const PyController &) = delete;

  // Closes every open handle (input read, input write, result read, result
  // write, in that order), then kills and reaps the child, then closes the
  // thread handle. All handle fields become null; a second call does
  // nothing. m_startAttempted and m_lastError stay as they are.
  void cleanup();

  // True when a child is held, started now or earlier (whether it still
  // lives is not tested). On the first call it makes the one start attempt:
  // creates both pipes, prints the start-up line, starts
  //   m_pythonExecutable -u m_scriptPath 0x<16 hex digits of the result fd>
  // (an argument vector, no shell) and requires the greeting line.
  // False texts: "Already tried to start the python process and failed",
  // "Couldn't create input channel", "Couldn't create result channel",
  // "Couldn't set input channel inheritance flag", "Couldn't set result
  // channel inheritance flag", "Couldn't start process" (start-up line
  // already printed), "Received bad identifier from python process" (child
  // killed, every handle closed).
  bool checkRunning();

  // Reads one line from the result channel, one byte per read so that no
  // byte after the line feed is consumed. True: `line` holds it without the
  // line feed (a carriage return stays). False: "Read error" (channel failed
  // or ended first) and `line` is untouched, or the interrupt text when the
  // user interrupted twice and the child was terminated.
  bool readLine(std::string &line);

  // Prints "Starting python process: <command>, identifier: <id>\n" on the
  // R console, <id> being "(default)" for the empty identifier.
  void startupMessage();

  // Writes the header "<command>,<length>\n" and then the payload. Failed
  // writes are not reported: a child that has gone shows at the next read.
  void writeCommand(int command, const char *payload, std::int32_t length);

  // Runs `code` in the child. True when the child reports success. False
  // texts: those of checkRunning and readLine; "Internal error: bad result
  // line: <line>"; "Internal error: bad result code" (negative code, or
  // code 0 with a payload); "Error code <n>" (positive code, no payload);
  // the child's error payload up to its first zero byte; "Code too long..."
  // for 2^31 bytes or more (nothing sent); "Out of memory..." when the
  // error payload cannot be buffered.
  bool exec(const std::string &code);

  // Fetches the bytes of variable `name` into `buffer`. True: the buffer
  // holds the value and one zero byte, its size being the length + 1.
  // False texts: those of checkRunning and readLine (buffer untouched);
  // "Internal error: bad result line: <line>" and "Internal error: bad
  // result code" (negative code, or a negative length; buffer untouched);
  // "Short read" (the payload ended early); the child's error text up to
  // its first zero byte (empty for an empty payload; the buffer holds it);
  // "Variable name too long..." (nothing sent); "Out of memory..." when the
  // buffer cannot grow.
  bool getVariable(const std::string &name, ValueBuffer &buffer);

  // Read-only views of the handles, for tests and diagnostics.
  bool startAttempted() const { return m_startAttempted; }
  platform::OsHandle processHandle() const { return m_process; }
  platform::OsHandle inputWriteHandle() const { return m_inputWrite; }
  platform::OsHandle resultReadHandle() const { return m_resultRead; }
  bool anyPipeEndOpen() const;

  // Public because the registry and the configuration entry points set
  // them directly.
  std::string m_lastError;
  std::string m_identifier;
  std::string m_pythonExecutable;
  std::string m_scriptPath;

private:
  // Reads the error payload of a failed exec into m_lastError.
  void readExecErrorPayload(std::int32_t length);
  // Reads the result line and parses it; false with m_lastError set.
  bool readResultLine(std::int32_t &resultCode, std::int32_t &length);
  // The common start of both requests: refuses a payload that cannot be
  // framed (`tooLongText`, nothing started or sent), makes sure the child
  // runs, writes the command and reads the result line. False with
  // m_lastError set by whichever step failed.
  bool sendCommand(int command, const std::string &payload,
                   const char *tooLongText, std::int32_t &resultCode,
                   std::int32_t &length);
  // Waits for the first byte of a line while watching for interrupts; false
  // when the child had to be terminated.
  bool awaitReply();

  bool m_startAttempted = false;
  platform::OsHandle m_inputRead = platform::kNullHandle;
  platform::OsHandle m_inputWrite = platform::kNullHandle;
  platform::OsHandle m_resultRead = platform::kNullHandle;
  platform::OsHandle m_resultWrite = platform::kNullHandle;
  platform::OsHandle m_process = platform::kNullHandle;
  platform::OsHandle m_thread = platform::kNullHandle;
  // Waits on m_resultRead for replies (platform::openReadWaiter); set up
  // once the child runs, released by cleanup.
  platform::OsHandle m_replyWaiter = platform::kNullHandle;
  // Set when an interrupt had to kill the child: it has been reaped, so
  // cleanup must not signal its (possibly reused) process id again.
  bool m_childReaped = false;
};

} // namespace tarnvel

#endif
