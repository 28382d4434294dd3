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
// Every operation that can fail returns false and records the failure
// (lastFailure(), Failure.h): its kind, a fixed English text from
// ErrorTexts.h or the text the child sent, and what else is known, such as
// the operating system's reason; a success clears nothing. No operation
// throws for a channel or protocol fault.
//
// The controller knows nothing of R: its console and the user's interrupts
// reach it through the Host it is given.
#ifndef TARNVEL_CONTROLLER_PYCONTROLLER_H
#define TARNVEL_CONTROLLER_PYCONTROLLER_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../platform/Platform.h"
#include "Failure.h"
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
  // How long, in microseconds, each side polls for the other's next
  // message before it blocks in the system (the module after sending a
  // request, the child after replying); 0: never, negative: kDefaultSpinUs.
  // Nothing spins on a machine with one processor.
  int spinMicros = -1;
};

class PyController {
public:
  // Interpreter command for instances created from now on; initially
  // "python". Read by the module when it creates a controller (see
  // ModuleState::launchSettings in module/ModuleState.h), never by a
  // controller.
  static std::string s_defaultPythonExecutable;

  // While a request waits and the host can interrupt, it is asked this
  // often.
  static constexpr int kInterruptSliceMs = 100;
  // The polling budget when the settings ask for none in particular: a
  // reply that takes longer than this is waited for in the system.
  static constexpr int kDefaultSpinUs = 100;
  // The budget a controller uses when its settings ask for `asked`: none on
  // one processor, where a side that polls only keeps the other from
  // running, and none on Windows, whose output channels are watched by
  // threads that a poll can overtake (output written before a reply would
  // then be shown after it).
  static int spinBudget(int asked);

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
  //   pythonExecutable -u scriptPath --spin-us=N 0x<16 hex digits of the
  //   result end>  (N: the polling budget, LaunchSettings::spinMicros)
  // (an argument vector, no shell) and requires the greeting line.
  // False texts: kAlreadyTried; kNoInputChannel, kNoResultChannel,
  // kInputInheritance, kResultInheritance, kNoOutputChannel (with the
  // reason); kNoProcess
  // (start-up line already written; with the reason); kBadGreeting (child
  // killed, every handle closed).
  bool checkRunning();

  // Reads one line from the result channel, leaving every byte after the
  // line feed to the reads that follow (a small buffer of the controller's
  // keeps what one read brought past it), at most kMaxResultLineBytes
  // (ResultLine.h) of them. Every wait for a byte relays output and takes
  // interrupts as awaitReply does. True: `line` holds it without the line
  // feed (a carriage return stays). False: kReadError (channel failed, with
  // the reason, or ended first) and `line` is untouched; kBadResultLine
  // followed by the bytes read when no line feed came within the limit
  // (the child is then ended, as for every bad result line: see exec);
  // or kInterruptedTerminated when the user interrupted twice and the child
  // was terminated.
  bool readLine(std::string &line);

  // Writes "Starting python process: <command>, identifier: <id>\n" to the
  // host's console output and flushes it, <id> being "(default)" for the
  // empty identifier.
  void startupMessage();
  // Appends the platform's hint for a failed start of the command, if it
  // has one (platform::startHint), to the reason; returns false.
  bool addStartHint();

  // Writes the header "<command>,<length>\n" and then the payload, waiting
  // for room as a reply is waited for (output relayed, interrupts taken).
  // Failed writes are not reported: a child that has gone shows at the next
  // read. False only for kInterruptedTerminated.
  bool writeCommand(int command, const char *payload, std::int32_t length);

  // Before each request the child is given the host's working directory
  // when that has changed since the child last saw it.
  //
  // Runs `code` in the child. True when the child reports success. False
  // texts: those of checkRunning and readLine; kBadResultLine followed by
  // the line, after which the child is ended (the length of what follows
  // is unknown, so nothing more from it is read: later requests fail with
  // kReadError); kBadResultCode (negative code, or code 0 with a payload);
  // kErrorCodePrefix and the code (positive code, no payload); the child's
  // error payload up to its first zero byte; kCodeTooLong for more than
  // MAX_PAYLOAD bytes (nothing started or sent); kNoReplyBuffer when the
  // error payload cannot be buffered. Whatever the reply, its whole payload
  // is read (a payload that is refused or cannot be kept is dropped), so
  // the next request reads its own reply; the same holds for getVariable
  // and valueRequest.
  bool exec(const std::string &code);

  // Fetches the bytes of variable `name` into `buffer`. True: the buffer
  // holds the value and one zero byte, its size being the length + 1.
  // False texts: those of checkRunning and readLine (buffer untouched);
  // kBadResultLine (the child ended, as for exec) and kBadResultCode
  // (negative code, or a negative length; buffer untouched); kShortRead (the
  // payload ended early; the missing part is zeroed); the child's error text up
  // to its first zero byte (empty for an empty payload; the buffer holds it);
  // kNameTooLong (nothing started or sent); kNoReplyBuffer when the buffer
  // cannot grow.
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
  // line (the child ended, as for exec); kBadResultCode (negative code);
  // for a positive code, the child's error payload as exec reads it
  // (lastErrorDetail included), or kErrorCodePrefix and the code when it
  // has none; for success,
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
  // message goes through the pipe. The message of a region the child's
  // reply names is copied into the reply's buffer in one read, never
  // mapped (the name is the child's to remove; cleanup removes the last
  // one seen, in case the child could not); a region that holds less than
  // its message, even one shrunk while it is read, is kBadRegion, and no
  // buffer for its message kNoReplyBuffer, the stream in step either way.
  bool valueRequest(int command, const std::string &prefix,
                    ValueWriter *message, ValueReply &reply);

  // ---- A request sent now, its reply read later ----
  //
  // exec and valueRequest are each a send and a read of the reply. The
  // same two halves serve a request whose reply is read later, while the
  // host goes on: sendExec / sendValueRequest write the command (after the
  // upkeep commands every request sends first) and return once it is
  // written; the reply is then pending, and readExecReply /
  // readValueRequestReply read it through the very functions exec and
  // valueRequest use, with the same outcomes. One reply is pending at a
  // time: a send while one is pending is the caller's error (the module
  // reads it first).
  enum class Pending { None, Exec, Value };
  // False with the failure recorded as exec's or valueRequest's would be
  // (nothing is pending then).
  bool sendExec(const std::string &code);
  bool sendValueRequest(int command, const std::string &prefix,
                        ValueWriter *message);
  bool readExecReply();
  bool readValueRequestReply(ValueReply &reply);
  Pending pending() const { return m_pending; }
  // True when reading the pending reply would not wait for its first byte:
  // bytes of it have arrived, or its channel has ended, or the child is
  // gone. Never blocks.
  bool replyArrived();
  // The result channel and the output channels (kNullHandle when closed),
  // for a wait over many children at once (ReplyWait.h).
  platform::OsHandle outputReadHandle() const { return m_outputRead.get(); }
  platform::OsHandle errorReadHandle() const { return m_errorRead.get(); }
  // An interrupt of the user's for the pending reply's request, taken by
  // a wait over many children: the first sends the child an interrupt,
  // the second ends it (the pending reply then fails with
  // kInterruptedTerminated when read). Counted with the interrupts the
  // reading of the reply takes.
  void interruptPending();

  // The start attempt in two halves, so many children start at once:
  // spawn makes the attempt up to the greeting, which awaitGreeting then
  // reads (checkRunning is both). True from spawn while the greeting is
  // still unread; checkRunning reads it first.
  bool spawn();
  bool awaitGreeting();
  // The polling budget this controller resolved (spinBudget), for a wait
  // over many that polls as a single request's does.
  int spinMicros() const { return m_spinMicros; }
  bool greetingPending() const { return m_greetingPending; }

  // The last failure, as fail() or the child's error reply recorded it:
  // every field but `exit` (see childEnd), `command` and `stderrTail` as
  // they were then.
  const Failure &lastFailure() const { return m_failure; }
  // Its text, its reason and what the child sent after the first zero
  // byte of its error text (the worker puts the exception's type and
  // message there; "" for a failure without one).
  const std::string &lastError() const { return m_failure.text; }
  const std::string &lastErrorDetail() const { return m_failure.detail; }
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
  const std::string &lastReason() const { return m_failure.reason; }

  const std::string &identifier() const { return m_identifier; }

  // The serial of the child this controller started in this process,
  // unique among the children the process has started; 0 before the start
  // attempt. References (src/module/References.h) hold it, so a reference
  // to an object of an earlier child is told apart.
  std::uint64_t childSerial() const { return m_childSerial; }
  // Notes that R no longer holds the object `id` of this child's table of
  // references. The ids noted go to the child (CMD_RELEASE, one command
  // for all) at the start of the next request, never from here: this runs
  // inside R's finalizers. May throw std::bad_alloc.
  void noteRelease(std::uint64_t id) { m_pendingReleases.push_back(id); }
  std::size_t pendingReleases() const { return m_pendingReleases.size(); }
  // The command last set; one set after the start attempt is stored
  // without being used (see setPythonExecutable).
  const std::string &pythonExecutable() const { return m_pythonExecutable; }
  // The command the start attempt used, the running or ended child's; the
  // one set while no attempt has been made.
  const std::string &startedCommand() const {
    return m_startAttempted ? m_startedCommand : m_pythonExecutable;
  }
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

  // While several children write to one console (a wait over many), each
  // one's output is relayed in whole lines: a line the child has begun is
  // held until its line feed comes, so that the lines of two children
  // never mix within a line. At most kHeldLineBytes are held per channel
  // (beyond, what is held goes out as it is); the end of the channel and
  // turning holding off write what is held.
  void holdPartialLines(bool hold);
  static constexpr std::size_t kHeldLineBytes = 65536;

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

  // Records a failure of `text`'s kind: its text followed by `more`, the
  // reason `reason`'s description, the command and the error tail as they
  // are now; returns false for the caller to pass on.
  bool fail(const FixedText &text, const platform::OsError &reason = {},
            const std::string &more = std::string());
  // Records the child's error payload (`payload`) as a PythonException.
  void failWithChildError(const std::string &payload);
  // Reads the error payload of a failed exec and records it; false only
  // when the child was terminated by a second interrupt meanwhile.
  bool readExecErrorPayload(std::uint64_t length);
  // Reads the result line and parses it (the old commands' lengths are
  // signed 32-bit numbers, the value commands' unsigned 64-bit ones); false
  // with the failure recorded.
  bool readResultLine(std::int32_t &resultCode, std::int32_t &length);
  bool readResultLine(std::int32_t &resultCode, std::uint64_t &length);
  // Reads the result line of a reply as readLine does, serving each request
  // of R (RESULT_R_REQUEST) that comes first: its payload is read, the host
  // answers it (Host::serveRRequest), the answer goes to the child as
  // CMD_R_REPLY, and the next line is read. False with the failure
  // recorded when a read fails; a request that cannot be served (no memory
  // for it, nested too deep) is answered with an error and the stream
  // stays in step.
  bool readReplyLine(std::string &line);
  // Serves one request of R whose payload of `length` bytes is next on
  // the result channel; false when the channel failed or the child was
  // terminated meanwhile.
  bool serveRRequest(std::uint64_t length);
  // Writes CMD_R_REPLY with `answer` as its payload.
  bool writeRAnswer(const std::string &answer);
  // Requests of R this controller serves now, one inside another.
  int m_rDepth = 0;
  // Reads a reply's payload of `size` bytes into `buffer` (prepared for
  // it); false: kNoReplyBuffer, or kShortRead with the missing part
  // zeroed.
  bool readPayload(ValueBuffer &buffer, std::size_t size);
  // Reads `length` bytes of a reply's payload and drops them: a payload
  // that cannot be kept or is refused is still read, so the next request
  // reads its own reply; a stream that ends first has ended for later
  // reads too. False only for kInterruptedTerminated (the wait takes
  // interrupts as readResult's do).
  bool dropPayload(std::uint64_t length);
  // Sets kBadResultLine followed by `line`, ends the child (terminated and
  // reaped) and drops what is left in the result channel; returns false.
  bool badResultLine(const std::string &line);
  // Reads and drops what the result channel holds now, without waiting.
  void discardResultChannel();
  // What every request does before it writes its command: makes sure the
  // child runs and has the host's working directory.
  bool prepareRequest();
  // The header and payload of a value command, in one gathered write;
  // outcomes are not reported, as in writeCommand (false only for
  // kInterruptedTerminated).
  bool writeValueCommand(int command, const std::string &prefix,
                         ValueWriter *message);
  // The common start of exec and getVariable: refuses a payload that cannot be
  // framed (`tooLongText`, nothing started or sent), makes sure the child
  // runs, writes the command and reads the result line. False with the
  // failure of whichever step failed recorded.
  bool sendCommand(int command, const std::string &payload,
                   const FixedText &tooLongText, std::int32_t &resultCode,
                   std::int32_t &length);
  // The child follows the host's working directory: when it has changed
  // since the child last saw it, the child is told (CMD_CHDIR) before the
  // next command. False with the failure recorded when the child has gone.
  bool followWorkingDirectory();
  // Sends a command of the module's own upkeep (CMD_CHDIR, CMD_RELEASE)
  // before a request and reads its reply; an error text in it is passed
  // over. False with the failure recorded when the child has gone.
  bool sendHousekeeping(int command, const std::string &payload);
  // Sends the ids noteRelease collected (CMD_RELEASE) and reads the
  // child's answer; false with the failure recorded when the child has
  // gone. An error the child reports is read and passed over.
  bool sendReleases();
  // Waits until the result channel has a byte to read (or has ended),
  // relaying the child's output and watching for interrupts meanwhile;
  // false when the child had to be terminated. `midReply`: part of the
  // reply has arrived, so the host is asked once a slice even while the
  // rest streams in.
  bool awaitReply(bool midReply = false);
  // Every wait of a request takes interrupts through these: the first
  // interrupt of a request sends the child SIGINT, the second ends it.
  // Reads up to `size` bytes of the result channel, awaitReply before each
  // read; Short: the channel ended or failed first (`reason`), `got` bytes
  // having arrived.
  enum class ReadOutcome { Complete, Short, Interrupted };
  ReadOutcome readResult(void *buffer, std::size_t size, std::size_t &got,
                         platform::OsError &reason);
  // Writes the pieces to the command channel, waiting for room with
  // output relayed and interrupts taken; false only for
  // kInterruptedTerminated.
  bool writeToChild(const platform::WritePiece *pieces, std::size_t count);
  // Asks the host for an interrupt when a wait timed out (`woke` false) or
  // a slice has passed since it last asked; false when the child had to be
  // terminated.
  bool takeInterrupt(bool woke);
  // One interrupt of the current request, however it was noticed: the
  // first sends the child SIGINT, the second ends it (false, with
  // kInterruptedTerminated recorded).
  bool countInterrupt();
  // A second interrupt ended the child while its reply was pending.
  bool m_pendingTerminated = false;
  // Interrupts taken during the current request, and when the host was last
  // asked; prepareRequest starts them afresh.
  int m_interrupts = 0;
  std::chrono::steady_clock::time_point m_lastInterruptCheck;
  // Bytes known to wait in the result channel (readLine learns it), read
  // without waiting first; prepareRequest forgets it.
  std::size_t m_resultReady = 0;
  // What the last read of the result channel brought beyond the line (the
  // start of the payload, rarely the next reply): the channel's own bytes,
  // taken before the channel itself by readLine and readResult, forgotten
  // only when the channel is discarded.
  unsigned char m_resultBuffer[4096];
  std::size_t m_bufferedFrom = 0;
  std::size_t m_bufferedTo = 0;
  // Copies up to `size` buffered bytes to `out`; the count taken.
  std::size_t takeBuffered(unsigned char *out, std::size_t size);
  // The polling budget this controller resolved at construction (0: none),
  // and the argument that tells the child its own.
  int m_spinMicros = 0;
  // Polls the waiter without blocking for up to m_spinMicros; the ready
  // mask, 0 when nothing came within the budget.
  unsigned spinForReply();
  // The reply pending after a send (see sendExec), the value command's
  // code and whether its success reply carries a message.
  Pending m_pending = Pending::None;
  int m_pendingCommand = 0;
  bool m_pendingCarries = false;
  bool m_greetingPending = false;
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
  // Writes `size` bytes of output channel `index` to the console, holding
  // back a line begun when holdPartialLines asks for that.
  void writeRelayed(int index, const char *text, std::size_t size);
  // Writes what is held of channel `index`.
  void releaseHeldLine(int index);
  bool m_holdLines = false;
  std::string m_heldLine[3];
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
  std::string m_startedCommand; // the start attempt's
  std::string m_scriptPath;
  OutputMode m_outputMode;
  int m_closeGraceMs;
  Host &m_host;
  // The process that made the start attempt (0: none yet).
  std::intptr_t m_owner = 0;
  // See childSerial and noteRelease.
  std::uint64_t m_childSerial = 0;
  std::vector<std::uint64_t> m_pendingReleases;
  std::vector<std::uint64_t> m_releasing;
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

  Failure m_failure;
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
