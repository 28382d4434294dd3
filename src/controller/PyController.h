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
// A child belongs to the process that started it. In a forked copy of that
// process (parallel::mclapply) the inherited controller never talks to,
// signals or kills the parent's child: its first request there forgets it
// (the copy's pipe ends are closed) and makes a start attempt of its own,
// and destroying it there ends only a child the copy started.
//
// Every operation that can fail returns false and leaves a fixed English text
// from ErrorTexts.h (or a text the child sent) in m_lastError, and next to it
// the operating system's reason when there is one (lastReason); a success
// clears neither. No operation throws for a channel or protocol fault.
//
// The controller knows nothing of R: its console and the user's interrupts
// reach it through the Host it is given.
#ifndef TARNVEL_CONTROLLER_PYCONTROLLER_H
#define TARNVEL_CONTROLLER_PYCONTROLLER_H

#include <cstdint>
#include <string>
#include <vector>

#include "../platform/Platform.h"
#include "Host.h"
#include "RegionTransport.h"
#include "ValueBuffer.h"

namespace tarnvel {

class ValueWriter;

// Where a child's standard output and error go. Relay: pipes of their own,
// which the controller drains while a request waits and writes to the
// host's console (so R's sink() and capture.output() see them). PassThrough:
// the host's own descriptors 1 and 2.
enum class OutputMode { Relay, PassThrough };

// What a controller starts: `pythonExecutable -u scriptPath <handle>`.
struct LaunchSettings {
  std::string pythonExecutable;
  std::string scriptPath;
  OutputMode output = OutputMode::Relay;
  // How long cleanup lets the child leave by itself after its command
  // channel has ended (flushing its files, running its exit handlers)
  // before it is killed; 0: killed at once.
  int closeGraceMs = 0;
};

class PyController {
public:
  // Interpreter command for instances created from now on; initially
  // "python". Read by the registry when it creates a controller (see
  // newInstanceSettings in module/Registry.h), never by a controller.
  static std::string s_defaultPythonExecutable;

  // While a request waits and the host can interrupt, it is asked this
  // often.
  static constexpr int kInterruptSliceMs = 100;

  // State "not started": opens nothing, prints nothing. `host` must outlive
  // the controller.
  PyController(std::string identifier, LaunchSettings settings, Host &host);
  // cleanup(): ends the child, if any, and closes every open handle.
  ~PyController();
  PyController(const PyController &) = delete;
  PyController &operator=(const PyController &) = delete;

  // Relays the output the child has left unread, then closes every open
  // handle (input read, input write, result read, result write, in that
  // order, then the output channels), then kills and reaps the child, unless
  // an interrupt has done so already, then releases its thread handle and
  // the reply waiter. With a close grace, the child is given that long to
  // leave by itself once its command channel has ended, its output still
  // relayed, before the rest is closed and it is killed. In a forked copy of
  // the process that started the child, nothing is relayed and the child is
  // left alone. A second call does nothing. startAttempted() and the last
  // error stay as they are.
  void cleanup();

  // Ends the command channel now, so the child starts to leave while other
  // work goes on (py_close ends every instance's first, then cleans up
  // each, so their grace periods run at the same time).
  void closeCommandChannel();

  // True when a child is held, started now or earlier (whether it still
  // lives is not tested). On the first call it makes the one start attempt:
  // creates both pipes (and, unless the output passes through, one for the
  // child's output and one for its errors), writes the start-up line, starts
  //   pythonExecutable -u scriptPath 0x<16 hex digits of the result end>
  // (an argument vector, no shell) and requires the greeting line.
  // False texts: kAlreadyTried; kNoInputChannel, kNoResultChannel,
  // kInputInheritance, kResultInheritance, kNoOutputChannel (with the
  // reason); kNoProcess
  // (start-up line already written; with the reason); kBadGreeting (child
  // killed, every handle closed).
  bool checkRunning();

  // Reads one line from the result channel, one byte per read so that no
  // byte after the line feed is consumed. True: `line` holds it without the
  // line feed (a carriage return stays). False: kReadError (channel failed,
  // with the reason, or ended first) and `line` is untouched, or
  // kInterruptedTerminated when the user interrupted twice and the child
  // was terminated.
  bool readLine(std::string &line);

  // Writes "Starting python process: <command>, identifier: <id>\n" to the
  // host's console output and flushes it, <id> being "(default)" for the
  // empty identifier.
  void startupMessage();
  // Appends the platform's hint for a failed start of the command, if it
  // has one (platform::startHint), to the reason; returns false.
  bool addStartHint();

  // Writes the header "<command>,<length>\n" and then the payload. Failed
  // writes are not reported: a child that has gone shows at the next read.
  void writeCommand(int command, const char *payload, std::int32_t length);

  // Before each request the child is given the host's working directory
  // when that has changed since the child last saw it.
  //
  // Runs `code` in the child. True when the child reports success. False
  // texts: those of checkRunning and readLine; kBadResultLine followed by
  // the line; kBadResultCode (negative code, or code 0 with a payload);
  // kErrorCodePrefix and the code (positive code, no payload); the child's
  // error payload up to its first zero byte; kCodeTooLong for more than
  // MAX_PAYLOAD bytes (nothing started or sent); kNoReplyBuffer when the
  // error payload cannot be buffered.
  bool exec(const std::string &code);

  // Fetches the bytes of variable `name` into `buffer`. True: the buffer
  // holds the value and one zero byte, its size being the length + 1.
  // False texts: those of checkRunning and readLine (buffer untouched);
  // kBadResultLine and kBadResultCode (negative code, or a negative length;
  // buffer untouched); kShortRead (the payload ended early; the missing
  // part is zeroed); the child's error text up to its first zero byte
  // (empty for an empty payload; the buffer holds it); kNameTooLong
  // (nothing started or sent); kNoReplyBuffer when the buffer cannot grow.
  bool getVariable(const std::string &name, ValueBuffer &buffer);

  // Sends value command `command` (CMD_ASSIGN .. CMD_CALL, see
  // doc/value-format.md): the header "<command>,<length>\n", `length`
  // being prefix.size() + message->size() in unsigned 64-bit decimal, then
  // the prefix, then the message's pieces in one gathered write (`message`
  // may be null: the prefix alone is the payload). Like exec it makes sure
  // the child runs and follows the working directory first, and it waits
  // for the reply, relaying output and taking interrupts, as readLine does.
  // True when the child reports success: reply.buffer() holds the payload
  // (as ValueBuffer::prepare leaves it: the length + 1 bytes, the last
  // zero), and reply.data() and size() the message it carries (for assign
  // and eval's text form, which carry none, the payload). False texts:
  // those of checkRunning and readLine; kBadResultLine followed by the
  // line; kBadResultCode (negative code); for a positive code, the child's
  // error payload as exec reads it (lastErrorDetail included), or
  // kErrorCodePrefix and the code when it has none; for success,
  // kNoReplyBuffer when the payload cannot be buffered, kShortRead (with
  // the reason) when it ends early, its missing part zeroed, and kBadRegion
  // followed by what is wrong (the reference's form, its name, or the
  // system's reason for not opening it) when the payload names a region
  // that cannot be used; the stream is in step then, since the reply was
  // read in full. The buffer is left alone unless the code is 0.
  //
  // A message of at least RegionTransport::s_threshold bytes goes in a
  // shared region (doc/value-format.md, "Shared regions"): the command
  // then carries the prefix and the region's reference. The region is
  // kept for the next request, which fills it again when its message is
  // large and fits, and otherwise drops it, removing its name; a failed
  // request and cleanup drop it too. When no region can be made the
  // message goes through the pipe. A region the child's reply names is
  // mapped read-only and held by `reply` (the name is the child's to
  // remove; cleanup removes the last one seen, in case the child could
  // not).
  bool valueRequest(int command, const std::string &prefix,
                    ValueWriter *message, ValueReply &reply);

  const std::string &lastError() const { return m_lastError; }
  // What the child sent after the first zero byte of its last error text
  // (the worker puts the exception's type and message there); "" for a
  // failure without one.
  const std::string &lastErrorDetail() const { return m_lastErrorDetail; }
  // The last bytes (at most kErrorTailBytes) the child wrote to its error
  // stream since its start, for reports of a start or a child that failed.
  const std::string &errorTail() const { return m_errorTail; }
  static constexpr std::size_t kErrorTailBytes = 2000;
  // How the child ended ("exit status 1", "killed by signal 9 (Killed)"),
  // waiting at most `waitMs` for it to end when it is about to; "" when it
  // runs or nobody knows.
  std::string childEnd(int waitMs);
  // The operating system's reason for the last failure ("posix_spawnp: No
  // such file or directory"), or "" when it had none.
  const std::string &lastReason() const { return m_lastReason; }

  const std::string &identifier() const { return m_identifier; }
  const std::string &pythonExecutable() const { return m_pythonExecutable; }
  const std::string &scriptPath() const { return m_scriptPath; }
  OutputMode outputMode() const { return m_outputMode; }
  // Only the start attempt reads the command and the output mode: once it
  // has been made, a new one is stored without being used.
  void setPythonExecutable(const std::string &command) {
    m_pythonExecutable = command;
  }
  void setOutputMode(OutputMode mode) { m_outputMode = mode; }

  // Relays what `channel`, one of this child's output channels that the
  // host watches, has to read: one read, written to the console; at the end
  // of data the channel is unwatched and closed. Does not block when the
  // channel is readable.
  void relayPendingOutput(platform::OsHandle channel);

  // As seen from the calling process: a forked copy sees an inherited
  // instance as not started. Ended: the child has exited (it is reaped).
  enum class State { NotStarted, Running, Ended, FailedToStart };
  State state();

  // Read-only views of the state and the handles, for tests and
  // diagnostics.
  bool startAttempted() const { return m_startAttempted; }
  platform::OsHandle processHandle() const { return m_child.id(); }
  platform::OsHandle inputWriteHandle() const { return m_inputWrite.get(); }
  platform::OsHandle resultReadHandle() const { return m_resultRead.get(); }
  bool anyPipeEndOpen() const;

private:
  // Tests preset the last error to see whether an operation wrote it.
  friend struct ControllerTestAccess;

  // Sets m_lastError to `text` and the reason to `reason`'s description;
  // returns false for the caller to pass on.
  bool fail(const char *text, const platform::OsError &reason = {});
  // Reads the error payload of a failed exec into m_lastError.
  void readExecErrorPayload(std::uint64_t length);
  // Reads the result line and parses it (the old commands' lengths are
  // signed 32-bit numbers, the value commands' unsigned 64-bit ones); false
  // with m_lastError set.
  bool readResultLine(std::int32_t &resultCode, std::int32_t &length);
  bool readResultLine(std::int32_t &resultCode, std::uint64_t &length);
  // Reads a reply's payload of `size` bytes into `buffer` (prepared for
  // it); false: kNoReplyBuffer, or kShortRead with the missing part
  // zeroed.
  bool readPayload(ValueBuffer &buffer, std::size_t size);
  // Sets kBadResultLine followed by `line`; returns false.
  bool badResultLine(const std::string &line);
  // What every request does before it writes its command: makes sure the
  // child runs and has the host's working directory.
  bool prepareRequest();
  // The header and payload of a value command, in one gathered write;
  // outcomes are not reported, as in writeCommand.
  void writeValueCommand(int command, const std::string &prefix,
                         ValueWriter *message);
  // The common start of exec and getVariable: refuses a payload that cannot be
  // framed (`tooLongText`, nothing started or sent), makes sure the child
  // runs, writes the command and reads the result line. False with
  // m_lastError set by whichever step failed.
  bool sendCommand(int command, const std::string &payload,
                   const char *tooLongText, std::int32_t &resultCode,
                   std::int32_t &length);
  // The child follows the host's working directory: when it has changed
  // since the child last saw it, the child is told (CMD_CHDIR) before the
  // next command. False with m_lastError set when the child has gone.
  bool followWorkingDirectory();
  // Waits for the first byte of a line, relaying the child's output and
  // watching for interrupts meanwhile; false when the child had to be
  // terminated.
  bool awaitReply();
  // The output channels in the waiter's numbering.
  static constexpr int kResultChannel = 0;
  static constexpr int kOutputChannel = 1;
  static constexpr int kErrorChannel = 2;
  // One read from each output channel set in `ready` (a waiter mask),
  // written to the console.
  void relayOutput(unsigned ready);
  // One read from output channel `index`; at the end of data it is
  // unwatched and closed. False when nothing more can come from it.
  bool relayChannel(int index);
  // Relays everything the output channels hold now, without waiting.
  void drainOutput();
  // True in a forked copy of the process that made the start attempt.
  bool inheritedByFork() const;
  // Forgets an inherited child: closes this process's copies of its
  // channels and leaves the child to its parent; the next request makes a
  // start attempt of its own.
  void forgetInherited();
  // Closes the output channels, unwatched first.
  void closeOutputChannels();
  // Waits at most `ms` for the child to leave, relaying its output, after
  // its command channel has ended.
  void awaitExit(int ms);

  std::string m_identifier;
  std::string m_pythonExecutable;
  std::string m_scriptPath;
  OutputMode m_outputMode;
  int m_closeGraceMs;
  Host &m_host;
  // The process that made the start attempt (0: none yet).
  std::intptr_t m_owner = 0;
  // The working directory the child was last given (or started in).
  std::string m_childDirectory;
  // Where followWorkingDirectory reads the host's, kept between requests.
  std::string m_directoryScratch;
  // The pieces of the last value command, kept for their storage.
  std::vector<platform::WritePiece> m_writeScratch;
  // Our region for large messages, and the name of the child's last one.
  RegionTransport m_regions;
  // The result line and payload of a value command's reply, as
  // valueRequest describes them.
  bool readValueReply(ValueBuffer &reply);

  std::string m_lastError;
  std::string m_lastReason;
  std::string m_lastErrorDetail;
  std::string m_errorTail;
  bool m_startAttempted = false;

  platform::UniqueHandle m_inputRead;
  platform::UniqueHandle m_inputWrite;
  platform::UniqueHandle m_resultRead;
  platform::UniqueHandle m_resultWrite;
  // The child's standard output and error, read here (Relay only).
  platform::UniqueHandle m_outputRead;
  platform::UniqueHandle m_errorRead;
  platform::ChildProcess m_child;
  // Waits on the result channel and the output channels; set up once the
  // child runs.
  platform::ChannelWaiter m_replyWaiter;
};

} // namespace tarnvel

#endif
