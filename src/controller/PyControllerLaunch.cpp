// Construction, the one start attempt, and the end of a child.
#include "PyController.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "ErrorTexts.h"
#include "Protocol.h"

namespace tarnvel {

namespace {

// Larger channel buffers let big values and long code stream with fewer
// context switches; the default size still works when the kernel refuses.
constexpr std::size_t kPipeBytes = 1 << 20;

} // namespace

PyController::PyController(std::string identifier, LaunchSettings settings,
                           Host &host)
    : m_identifier(std::move(identifier)),
      m_pythonExecutable(std::move(settings.pythonExecutable)),
      m_scriptPath(std::move(settings.scriptPath)),
      m_outputMode(settings.output), m_closeGraceMs(settings.closeGraceMs),
      m_host(host) {
  m_spinMicros = spinBudget(settings.spinMicros);
}

int PyController::spinBudget(int asked) {
#ifdef _WIN32
  (void)asked;
  return 0;
#else
  if (std::thread::hardware_concurrency() == 1)
    return 0;
  return asked < 0 ? kDefaultSpinUs : asked;
#endif
}

PyController::~PyController() { cleanup(); }

bool PyController::anyPipeEndOpen() const {
  return m_inputRead.isOpen() || m_inputWrite.isOpen() ||
         m_resultRead.isOpen() || m_resultWrite.isOpen();
}

bool PyController::fail(const FixedText &text, const platform::OsError &reason,
                        const std::string &more) {
  Failure &f = m_failure;
  f.kind = text.kind;
  f.text = text.text;
  f.text += more;
  f.reason = reason.describe();
  f.type.clear();
  f.message.clear();
  f.traceback.clear();
  f.detail.clear();
  f.exit.clear();
  f.command = startedCommand();
  f.stderrTail = m_errorTail;
  f.instance = m_identifier;
  return false;
}

void PyController::failWithChildError(const std::string &payload) {
  setPythonException(m_failure, payload);
  m_failure.command = startedCommand();
  m_failure.stderrTail = m_errorTail;
  m_failure.instance = m_identifier;
}

bool PyController::inheritedByFork() const {
  return m_owner != 0 && m_owner != platform::currentProcessId();
}

void PyController::closeOutputChannels() {
  for (platform::UniqueHandle *end : {&m_outputRead, &m_errorRead}) {
    if (end->isOpen())
      m_host.unwatchOutput(*this, end->get());
    end->reset();
  }
}

void PyController::cleanup() {
  bool inherited = inheritedByFork();
  // What the child wrote before its end is shown, not dropped.
  if (!inherited)
    drainOutput();
  // The input channel's write end goes before the child is killed, so a
  // child that is still reading sees end of data first.
  m_inputRead.reset();
  m_inputWrite.reset();
  if (!inherited && m_closeGraceMs > 0 && m_child.isHeld() &&
      !m_child.hasEnded())
    awaitExit(m_closeGraceMs);
  m_resultRead.reset();
  m_bufferedFrom = m_bufferedTo = 0;
  m_resultWrite.reset();
  if (!inherited)
    holdPartialLines(false);
  closeOutputChannels();
  m_regions.dropSent();
  if (inherited) {
    m_child.abandon();
    m_regions.forget();
  } else {
    bool held = m_child.isHeld();
    platform::OsHandle child = m_child.id();
    m_child.reset();
    // A child that was killed leaves its region behind: the last one it
    // named, and on Linux any other, found by its process id.
    m_regions.removeLeftovers(held, child);
  }
  m_replyWaiter.reset();
  m_pending = Pending::None;
  m_pendingTerminated = false;
  m_greetingPending = false;
}

void PyController::closeCommandChannel() {
  if (inheritedByFork())
    return; // the copy's end is closed by cleanup, which the child never sees
  m_inputRead.reset();
  m_inputWrite.reset();
}

void PyController::awaitExit(int ms) {
  // The child holds the only write end of the result channel: its end of
  // data there is the child leaving.
  const unsigned resultBit = 1u << kResultChannel;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_resultRead.isOpen()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      return;
    unsigned ready = m_replyWaiter.wait(static_cast<int>(left));
    if (ready & ~resultBit)
      relayOutput(ready);
    if (ready & resultBit) {
      char scratch[4096];
      std::size_t got = 0;
      platform::OsError ignored;
      if (!platform::readSome(m_resultRead.get(), scratch, sizeof scratch, got,
                              ignored))
        break; // end of data: the child is on its way out
    }
  }
  drainOutput();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  m_child.waitForExit(left > 0 ? static_cast<int>(left) : 0);
}

std::string PyController::childEnd(int waitMs) {
  if (m_child.isHeld() && !m_child.hasEnded() && !inheritedByFork())
    m_child.waitForExit(waitMs);
  return m_child.endDescription();
}

void PyController::forgetInherited() {
  // Only this process's copies are closed; the parent's child and its
  // channels are not touched.
  m_inputRead.reset();
  m_inputWrite.reset();
  m_resultRead.reset();
  m_bufferedFrom = m_bufferedTo = 0;
  m_resultWrite.reset();
  closeOutputChannels();
  m_child.abandon();
  m_replyWaiter.reset();
  // The parent's regions too: unmapped here, their names left to it.
  m_regions.forget();
  // The parent's objects are the parent's to release.
  m_pendingReleases.clear();
  m_childSerial = 0;
  m_owner = 0;
  m_startAttempted = false;
  // A reply the parent waits for is the parent's.
  m_pending = Pending::None;
  m_pendingTerminated = false;
  m_greetingPending = false;
}

PyController::State PyController::state() {
  if (!m_startAttempted || inheritedByFork())
    return State::NotStarted;
  if (!m_child.isHeld())
    return State::FailedToStart;
  return m_child.hasExited() ? State::Ended : State::Running;
}

bool PyController::checkRunning() {
  return spawn() && (!m_greetingPending || awaitGreeting());
}

bool PyController::spawn() {
  if (inheritedByFork())
    forgetInherited();
  if (m_child.isHeld())
    return true;
  if (m_startAttempted)
    return fail(text::kAlreadyTried);
  // Counted before anything is created: every outcome from here on is the
  // one attempt.
  m_startAttempted = true;
  m_startedCommand = m_pythonExecutable;
  m_owner = platform::currentProcessId();
  static std::uint64_t s_childSerials = 0;
  m_childSerial = ++s_childSerials;
  m_pendingReleases.clear();
  m_errorTail.clear();

  // A start that fails lets go at once of the pipe ends it made (a start
  // refused for want of descriptors would otherwise keep four until
  // py_close).
  struct ReleaseOnFailure {
    PyController &controller;
    bool started = false;
    ~ReleaseOnFailure() {
      if (started)
        return;
      for (platform::UniqueHandle *end :
           {&controller.m_inputRead, &controller.m_inputWrite,
            &controller.m_resultRead, &controller.m_resultWrite})
        end->reset();
    }
  } release{*this};

  platform::OsError reason;
  platform::Pipe input;
  if (!platform::createPipe(input, kPipeBytes, reason,
                            platform::PipeEnd::Write))
    return fail(text::kNoInputChannel, reason);
  m_inputRead = std::move(input.readEnd);
  m_inputWrite = std::move(input.writeEnd);
  platform::Pipe result;
  if (!platform::createPipe(result, kPipeBytes, reason))
    return fail(text::kNoResultChannel, reason);
  m_resultRead = std::move(result.readEnd);
  m_resultWrite = std::move(result.writeEnd);
  if (!platform::setNotInheritable(m_inputWrite.get(), reason))
    return fail(text::kInputInheritance, reason);
  if (!platform::setNotInheritable(m_resultRead.get(), reason))
    return fail(text::kResultInheritance, reason);
  // Commands are written with a wait for room that takes interrupts
  // (writeToChild); where the end cannot be made non-blocking, writes wait
  // in the system as before.
  platform::OsError ignored;
  platform::setWritesNonBlocking(m_inputWrite.get(), ignored);
  platform::Pipe output;
  platform::Pipe errors;
  if (m_outputMode == OutputMode::Relay &&
      (!platform::createPipe(output, kPipeBytes, reason) ||
       !platform::createPipe(errors, kPipeBytes, reason)))
    return fail(text::kNoOutputChannel, reason);

  // An argument vector, not a command line: quotes, blanks or length in the
  // command or the script path cannot change what is run.
  // The child polls for commands as long as this side polls for replies.
  std::vector<std::string> argv = {m_pythonExecutable, "-u", m_scriptPath,
                                   "--spin-us=" + std::to_string(m_spinMicros),
                                   platform::formatHandle(m_resultWrite.get())};

  startupMessage();

  // The child starts in this directory; an unreadable one is never equal
  // to a later reading, so the child is told at the first chance.
  if (!platform::currentDirectory(m_childDirectory))
    m_childDirectory.clear();
  platform::ChildStdio stdio;
  stdio.input = m_inputRead.get();
  stdio.output = output.writeEnd.get();
  stdio.error = errors.writeEnd.get();
  if (!platform::startProcess(argv, stdio, m_resultWrite.get(), m_child,
                              reason)) {
    fail(text::kNoProcess, reason);
    return addStartHint();
  }
  // From here on the child holds the only write ends of its channels, so a
  // read meets end of data once the child has ended.
  m_inputRead.reset();
  m_resultWrite.reset();
  output.writeEnd.reset();
  errors.writeEnd.reset();
  m_outputRead = std::move(output.readEnd);
  m_errorRead = std::move(errors.readEnd);
  m_replyWaiter.add(m_resultRead.get());
  if (m_outputRead.isOpen()) {
    m_replyWaiter.add(m_outputRead.get());
    m_replyWaiter.add(m_errorRead.get());
  }

  release.started = true;
  m_greetingPending = true;
  return true;
}

bool PyController::awaitGreeting() {
  m_greetingPending = false;
  std::string greeting;
  readLine(greeting);
  if (greeting != GREETING_WORD) {
    cleanup();
    fail(text::kBadGreeting);
    return addStartHint();
  }
  for (const platform::UniqueHandle *end : {&m_outputRead, &m_errorRead})
    if (end->isOpen())
      m_host.watchOutput(*this, end->get());
  return true;
}

bool PyController::addStartHint() {
  std::string hint = platform::startHint(m_pythonExecutable);
  if (!hint.empty())
    m_failure.reason += (m_failure.reason.empty() ? "" : "; ") + hint;
  return false;
}

void PyController::startupMessage() {
  std::string line = "Starting python process: ";
  line += m_pythonExecutable;
  line += ", identifier: ";
  line += m_identifier.empty() ? std::string("(default)") : m_identifier;
  line += '\n';
  m_host.writeConsole(ConsoleStream::Output, line.data(), line.size());
  m_host.flushConsole();
}

} // namespace tarnvel
