// Construction, the one start attempt, and the end of a child.
#include "PyController.h"

#include <vector>

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>

#include "ErrorTexts.h"
#include "Protocol.h"

namespace tarnvel {

using platform::kNullHandle;
using platform::OsHandle;

std::string PyController::s_defaultPythonExecutable = "python";
PyController::InterruptCheck PyController::s_interruptCheck = nullptr;

namespace {

// Larger channel buffers let big values and long code stream with fewer
// context switches; the default size still works when the kernel refuses.
constexpr std::size_t kPipeBytes = 1 << 20;

void closeAndClear(OsHandle &handle) {
  platform::closeHandle(handle);
  handle = kNullHandle;
}

} // namespace

PyController::PyController(const std::string &identifier)
    : m_identifier(identifier), m_pythonExecutable(s_defaultPythonExecutable),
      m_scriptPath("pythonwrapperscript.py") {}

PyController::~PyController() { cleanup(); }

bool PyController::anyPipeEndOpen() const {
  return m_inputRead != kNullHandle || m_inputWrite != kNullHandle ||
         m_resultRead != kNullHandle || m_resultWrite != kNullHandle;
}

void PyController::cleanup() {
  // The input channel's write end goes first, so a child that is still
  // reading sees end of data before it is killed.
  closeAndClear(m_inputRead);
  closeAndClear(m_inputWrite);
  closeAndClear(m_resultRead);
  closeAndClear(m_resultWrite);
  if (m_process != kNullHandle) {
    if (!m_childReaped)
      platform::terminateProcess(m_process);
    m_process = kNullHandle;
  }
  closeAndClear(m_thread);
  closeAndClear(m_replyWaiter);
}

bool PyController::checkRunning() {
  if (m_process != kNullHandle)
    return true;
  if (m_startAttempted) {
    m_lastError = text::kAlreadyTried;
    return false;
  }
  // Counted before anything is created: every outcome from here on is the
  // one attempt.
  m_startAttempted = true;

  if (!platform::createPipe(m_inputRead, m_inputWrite)) {
    m_lastError = text::kNoInputChannel;
    return false;
  }
  if (!platform::createPipe(m_resultRead, m_resultWrite)) {
    m_lastError = text::kNoResultChannel;
    return false;
  }
  if (!platform::setNotInheritable(m_inputWrite)) {
    m_lastError = text::kInputInheritance;
    return false;
  }
  if (!platform::setNotInheritable(m_resultRead)) {
    m_lastError = text::kResultInheritance;
    return false;
  }
  platform::tryGrowPipeBuffer(m_resultRead, kPipeBytes);
  platform::tryGrowPipeBuffer(m_inputWrite, kPipeBytes);

  // An argument vector, not a command line: quotes, blanks or length in the
  // command or the script path cannot change what is run.
  std::vector<std::string> argv = {m_pythonExecutable, "-u", m_scriptPath,
                                   platform::formatHandle(m_resultWrite)};

  startupMessage();

  platform::ProcessHandles child;
  if (!platform::startProcess(argv, m_inputRead, m_resultWrite, child)) {
    m_lastError = text::kNoProcess;
    return false;
  }
  m_process = child.process;
  m_thread = child.thread;
  // From here on the child holds the only write end of the result channel,
  // so a read meets end of data once the child has ended.
  closeAndClear(m_inputRead);
  closeAndClear(m_resultWrite);
  m_replyWaiter = platform::openReadWaiter(m_resultRead);

  std::string greeting;
  readLine(greeting);
  if (greeting != kGreetingWord) {
    cleanup();
    m_lastError = text::kBadGreeting;
    return false;
  }
  return true;
}

void PyController::startupMessage() {
  const std::string &shown =
      m_identifier.empty() ? std::string("(default)") : m_identifier;
  Rprintf("Starting python process: %s, identifier: %s\n",
          m_pythonExecutable.c_str(), shown.c_str());
  R_FlushConsole();
}

} // namespace tarnvel
