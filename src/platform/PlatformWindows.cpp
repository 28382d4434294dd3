// Windows implementation of the process-and-pipe layer (Rtools' mingw-w64;
// any compiler with the Windows SDK headers, at the Vista API level or
// later: _WIN32_WINNT 0x0600, which src/Makevars.win sets).
//
// Handles are HANDLE values. Text crosses this layer in UTF-8, as R and
// the worker speak it, and reaches the system through the "W" functions in
// UTF-16, so paths and the command line do not depend on the process's
// code page.
//
// Pipes are named pipes with one instance each: the end this process keeps
// is the server end, opened for overlapped I/O, and the child's end is the
// client end, an ordinary synchronous handle as a C runtime expects. A
// ChannelWaiter waits on the kept ends without a thread and without the
// lock Windows holds around synchronous I/O on one file object (see the
// ChannelWaiter section). Every read and write here passes an OVERLAPPED,
// which both kinds of handle take.
//
// Children start in a job object with kill-on-close, which this process
// never closes, so they end with it however it ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// RtlGenRandom, exported by advapi32 as SystemFunction036.
#include <ntsecapi.h>

#include "Platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace tarnvel {
namespace platform {

namespace {

HANDLE asHandle(OsHandle handle) { return reinterpret_cast<HANDLE>(handle); }
OsHandle asOsHandle(HANDLE handle) {
  return reinterpret_cast<OsHandle>(handle);
}

// The longest command line CreateProcess takes, in UTF-16 units, its
// terminating zero included.
constexpr std::size_t kMaxCommandLine = 32767;

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool toWide(const std::string &text, std::wstring &out) {
  out.clear();
  if (text.empty())
    return true;
  if (text.size() > 0x7fffffff)
    return false;
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                              nullptr, 0);
  if (n <= 0)
    return false;
  out.resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                             &out[0], n) == n;
}

std::string toUtf8(const wchar_t *text, std::size_t size) {
  if (size == 0 || size > 0x7fffffff)
    return std::string();
  int length = static_cast<int>(size);
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0)
    return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
  return out;
}

// Eight lower-case hexadecimal digits, for names no other object has.
std::string hex8(std::uint32_t bits) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(bits));
  return text;
}

std::wstring widenAscii(const std::string &ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Numbers the pipes and events this process names.
std::atomic<unsigned> g_nameCounter{0};

std::string uniqueSuffix() {
  return std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++g_nameCounter) + "-" + hex8(randomBits());
}

} // namespace

// ---- checked mode ---------------------------------------------------------
//
// The test build counts, per handle, the reads that are in progress, and
// stops the program when a handle is peeked or read while one is: Windows
// serialises synchronous I/O on one file object, so such a peek or read
// waits for the other to end, which wine does not show.
#ifdef TARNVEL_CHECK_PENDING_READS
namespace {
SRWLOCK g_pendingLock = SRWLOCK_INIT;
// A wait over many children has a read in progress on each of their
// channels (ManyChannelWait).
constexpr int kPendingSlots = 1024;
HANDLE g_pendingHandles[kPendingSlots];
int g_pendingCounts[kPendingSlots];

int &pendingCount(HANDLE handle) {
  for (int i = 0; i < kPendingSlots; ++i)
    if (g_pendingCounts[i] > 0 && g_pendingHandles[i] == handle)
      return g_pendingCounts[i];
  for (int i = 0; i < kPendingSlots; ++i)
    if (g_pendingCounts[i] == 0) {
      g_pendingHandles[i] = handle;
      return g_pendingCounts[i];
    }
  std::fprintf(stderr, "checked mode: too many reads in progress\n");
  std::abort();
}

void checkNoPendingRead(HANDLE handle, const char *call) {
  AcquireSRWLockExclusive(&g_pendingLock);
  int count = pendingCount(handle);
  ReleaseSRWLockExclusive(&g_pendingLock);
  if (count > 0) {
    std::fprintf(stderr,
                 "checked mode: %s on handle %p while a read on it is "
                 "pending\n",
                 call, static_cast<void *>(handle));
    std::fflush(stderr);
    std::abort();
  }
}
void readBegins(HANDLE handle) {
  AcquireSRWLockExclusive(&g_pendingLock);
  ++pendingCount(handle);
  ReleaseSRWLockExclusive(&g_pendingLock);
}
void readEnds(HANDLE handle) {
  AcquireSRWLockExclusive(&g_pendingLock);
  --pendingCount(handle);
  ReleaseSRWLockExclusive(&g_pendingLock);
}
} // namespace
#else
namespace {
inline void checkNoPendingRead(HANDLE, const char *) {}
inline void readBegins(HANDLE) {}
inline void readEnds(HANDLE) {}
} // namespace
#endif

std::string OsError::describe() const {
  if (call == nullptr)
    return std::string();
  wchar_t *text = nullptr;
  DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                  FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, static_cast<DWORD>(code),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                              reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string message;
  if (size > 0 && text != nullptr)
    message = toUtf8(text, size);
  // The system's texts end in a line break.
  while (!message.empty() && (message.back() == '\n' ||
                              message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  if (text != nullptr)
    LocalFree(text);
  if (message.empty())
    message = "error " + std::to_string(code);
  return std::string(call) + ": " + message;
}

void UniqueHandle::reset(OsHandle handle) {
  if (m_handle != kNullHandle)
    CloseHandle(asHandle(m_handle));
  m_handle = handle;
}

bool createPipe(Pipe &out, std::size_t bufferBytes, OsError &error,
                PipeEnd kept) {
  // The size is a hint the system rounds as it likes, never a refusal. A
  // named pipe asked for no buffer has none, and every write then waits
  // for the reader, so the default is the 4 KiB an anonymous pipe has.
  DWORD size = bufferBytes == 0           ? 4096
               : bufferBytes > 0x7fffffff ? 0x7fffffff
                                          : static_cast<DWORD>(bufferBytes);
  const bool keepRead = kept == PipeEnd::Read;
  for (int attempt = 0;; ++attempt) {
    std::wstring name = widenAscii("\\\\.\\pipe\\tarnvel-" + uniqueSuffix());
    // One instance, refused when the name exists already: the client end
    // opened below is the only one there can be. No security attributes:
    // neither end is inheritable.
    HANDLE server = CreateNamedPipeW(
        name.c_str(),
        (keepRead ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
            FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
            PIPE_REJECT_REMOTE_CLIENTS,
        1, keepRead ? 0 : size, keepRead ? size : 0, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // Someone else holds the name: another one.
      if ((code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) &&
          attempt < 8)
        continue;
      error = {"CreateNamedPipeW", static_cast<int>(code)};
      return false;
    }
    // The rights the ends of an anonymous pipe have: a reader may also set
    // the pipe's state, a writer may also ask about it.
    HANDLE client = CreateFileW(name.c_str(),
                                keepRead ? GENERIC_WRITE | FILE_READ_ATTRIBUTES
                                         : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      error = {"CreateFileW", static_cast<int>(GetLastError())};
      CloseHandle(server);
      return false;
    }
    out.readEnd.reset(asOsHandle(keepRead ? server : client));
    out.writeEnd.reset(asOsHandle(keepRead ? client : server));
    return true;
  }
}

bool setNotInheritable(OsHandle handle, OsError &error) {
  if (SetHandleInformation(asHandle(handle), HANDLE_FLAG_INHERIT, 0))
    return true;
  error = {"SetHandleInformation", static_cast<int>(GetLastError())};
  return false;
}

namespace {

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it
// back: quoted when it is empty or holds a blank or a quote; inside the
// quotes, a run of backslashes is doubled where a quote or the closing
// quote follows it, and a quote is escaped. UTF-8 passes through: its
// bytes beyond ASCII are never a blank, a quote or a backslash.
void appendArgument(std::string &line, const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

// The program's own name is read by other rules: up to the next quote when
// it starts with one, else up to the next blank; backslashes are plain.
// Quoted whole, it reads back unchanged, since a Windows path cannot hold
// a quote.
void appendProgram(std::string &line, const std::string &program) {
  line += '"';
  line += program;
  line += '"';
}

bool hasDirectoryPart(const std::wstring &name) {
  return name.find_first_of(L"/\\:") != std::wstring::npos;
}

bool fileExists(const std::wstring &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The program CreateProcess would run for `name`: with a directory part,
// that file; without, the first match in the system's search order (the
// host's directory, the current directory, the system directories, PATH),
// ".exe" added when the name has no extension.
bool findProgram(const std::wstring &name, std::wstring &path, OsError &error) {
  if (hasDirectoryPart(name)) {
    path = name;
    if (!fileExists(path) && fileExists(path + L".exe"))
      path += L".exe";
    return true;
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = SearchPathW(nullptr, name.c_str(), L".exe",
                          static_cast<DWORD>(found.size()), &found[0], nullptr);
    if (n == 0) {
      error = {"CreateProcess", static_cast<int>(GetLastError())};
      return false;
    }
    if (n < found.size()) {
      found.resize(n);
      path = found;
      return true;
    }
    found.resize(n + 1);
  }
}

// True when `path` lies in a folder named WindowsApps: where the Microsoft
// Store puts its app execution aliases (%LOCALAPPDATA%\Microsoft\WindowsApps).
bool isStoreAlias(const std::wstring &path) {
  std::wstring folded = path;
  for (wchar_t &c : folded) {
    if (c == L'/')
      c = L'\\';
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return folded.find(L"\\windowsapps\\") != std::wstring::npos;
}

std::string describeExitCode(DWORD code) {
  // An exception that ended the process shows as its NTSTATUS.
  if (code >= 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX",
                  static_cast<unsigned long>(code));
    return text;
  }
  return "exit status " + std::to_string(code);
}

// The variable of the child's environment that names its interrupt event.
constexpr const wchar_t *kInterruptVariable = L"TARNVEL_INTERRUPT_EVENT";

// A new auto-reset event named "Local\tarnvel-interrupt-<host's process
// id>-<counter>-<random>", created before the child so that its name does
// not depend on the child's process id (a venv's python.exe is a launcher
// that runs the interpreter as a process of its own). A name that exists
// already is not used: another one is made.
HANDLE createInterruptEvent(std::wstring &name, OsError &error) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = widenAscii("Local\\tarnvel-interrupt-" + uniqueSuffix());
    // No security attributes: not inheritable; the child opens it by name.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (event == nullptr) {
      error = {"CreateEventW", static_cast<int>(GetLastError())};
      return nullptr;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return event;
    CloseHandle(event);
  }
  error = {"CreateEventW", ERROR_ALREADY_EXISTS};
  return nullptr;
}

// The host's environment with `name`=`value` in place of any variable of
// that name (names compare without case, as Windows compares them), as the
// sorted block of zero-terminated entries CreateProcessW takes.
std::wstring environmentWith(const wchar_t *name, const std::wstring &value) {
  const std::wstring entry = std::wstring(name) + L"=" + value;
  const int nameLength = static_cast<int>(std::wcslen(name)) + 1;
  std::wstring block;
  bool placed = false;
  wchar_t *host = GetEnvironmentStringsW();
  for (const wchar_t *at = host; at != nullptr && *at != L'\0';
       at += std::wcslen(at) + 1) {
    int length = static_cast<int>(std::wcslen(at));
    if (length >= nameLength &&
        CompareStringOrdinal(at, nameLength, entry.c_str(), nameLength, TRUE) ==
            CSTR_EQUAL)
      continue;
    // Entries for drives ("=C:=C:\...") come first and stay there.
    if (!placed && at[0] != L'=' &&
        CompareStringOrdinal(at, length, entry.c_str(), nameLength - 1, TRUE) ==
            CSTR_GREATER_THAN) {
      block += entry;
      block += L'\0';
      placed = true;
    }
    block.append(at, static_cast<std::size_t>(length));
    block += L'\0';
  }
  if (host != nullptr)
    FreeEnvironmentStringsW(host);
  if (!placed) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The job every child starts in. Closing its last handle ends every
// process in it, and this process never closes it: when this process ends,
// however it ends, the system closes the handle and the children end too.
// A child may start processes outside the job with CREATE_BREAKAWAY_FROM_JOB;
// the ones it starts without that flag are in the job as well. Null when
// the system refuses one: children then start without.
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr)
      return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
      CloseHandle(made);
      return static_cast<HANDLE>(nullptr);
    }
    return made;
  }();
  return job;
}

// A handle of a console: a child given one must share that console, so it
// is not started with a console of its own.
bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetConsoleMode(handle, &mode) != 0;
}

// Before Windows 8, console handles are pseudo-handles with the two low
// bits set: they cannot be made inheritable or listed, and reach a child
// that shares the console without either.
bool isConsolePseudoHandle(HANDLE handle) {
  return (reinterpret_cast<std::uintptr_t>(handle) & 3) == 3;
}

} // namespace

void ChildProcess::interrupt() {
  // Windows has no signal to send: the worker waits on the event named in
  // its environment and raises KeyboardInterrupt in its main thread when
  // it is set; a child that does not wait on it is not disturbed.
  if (m_process == kNullHandle || m_ended)
    return;
  if (m_interrupt != kNullHandle)
    SetEvent(asHandle(m_interrupt));
  // A worker that does not read its environment makes an event of its own,
  // named after its process id.
  DWORD pid = GetProcessId(asHandle(m_process));
  if (pid == 0)
    return;
  std::wstring legacy =
      widenAscii("Local\\tarnvel-interrupt-" + std::to_string(pid));
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, legacy.c_str());
  if (event == nullptr)
    return;
  SetEvent(event);
  CloseHandle(event);
}

namespace {

// How a child that has ended did: its exit code. Its handles stay open
// until reset, so its id names it alone for as long as it is held.
std::string endOf(OsHandle process) {
  DWORD code = 0;
  if (GetExitCodeProcess(asHandle(process), &code) && code != STILL_ACTIVE)
    return describeExitCode(code);
  return std::string();
}

} // namespace

void ChildProcess::terminate() {
  if (m_process == kNullHandle || m_ended)
    return;
  HANDLE process = asHandle(m_process);
  // The exit code it is given, 137, is what a shell shows for SIGKILL.
  TerminateProcess(process, 137);
  WaitForSingleObject(process, INFINITE);
  m_endDescription = endOf(m_process);
  m_ended = true;
}

void ChildProcess::abandon() {
  // Windows has no fork, so nobody else owns the child; the handles go
  // without the child being touched. It stays in the job, so it still ends
  // with this process.
  for (OsHandle handle : {m_thread, m_process, m_interrupt})
    if (handle != kNullHandle)
      CloseHandle(asHandle(handle));
  m_process = kNullHandle;
  m_thread = kNullHandle;
  m_interrupt = kNullHandle;
  m_ended = false;
  m_endDescription.clear();
}

bool ChildProcess::hasExited() {
  if (m_process == kNullHandle || m_ended)
    return m_ended;
  if (WaitForSingleObject(asHandle(m_process), 0) != WAIT_OBJECT_0)
    return false;
  m_endDescription = endOf(m_process);
  m_ended = true;
  return true;
}

bool ChildProcess::waitForExit(int ms) {
  if (m_process == kNullHandle || m_ended)
    return m_ended;
  WaitForSingleObject(asHandle(m_process),
                      ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  return hasExited();
}

void ChildProcess::reset() {
  terminate();
  for (OsHandle handle : {m_thread, m_process, m_interrupt})
    if (handle != kNullHandle)
      CloseHandle(asHandle(handle));
  m_process = kNullHandle;
  m_thread = kNullHandle;
  m_interrupt = kNullHandle;
  m_ended = false;
}

std::string startHint(const std::string &program) {
  std::wstring name;
  std::wstring path;
  OsError ignored;
  if (!toWide(program, name) || name.empty() ||
      !findProgram(name, path, ignored) || !isStoreAlias(path))
    return std::string();
  return "the command resolves to " + toUtf8(path.data(), path.size()) +
         ", an app execution alias of the Microsoft Store, which opens the "
         "Store instead of running Python when no Python from the Store is "
         "installed: install Python, or give the full path of its "
         "python.exe with py_set_exec() or py_set_default_exec()";
}

bool startProcess(const std::vector<std::string> &argv, const ChildStdio &stdio,
                  OsHandle inheritedHandle, ChildProcess &out, OsError &error) {
  if (argv.empty() || out.isHeld()) {
    error = {"CreateProcess", ERROR_INVALID_PARAMETER};
    return false;
  }
  // A program name with a quote cannot name a file, and would change how
  // the child reads its own command line.
  if (argv[0].empty() || argv[0].find('"') != std::string::npos) {
    error = {"CreateProcess", ERROR_INVALID_NAME};
    return false;
  }
  std::wstring name;
  if (!toWide(argv[0], name)) {
    error = {"CreateProcess", ERROR_NO_UNICODE_TRANSLATION};
    return false;
  }
  std::wstring program;
  if (!findProgram(name, program, error))
    return false;

  std::string line;
  appendProgram(line, argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    appendArgument(line, argv[i]);
  }
  std::wstring wideLine;
  if (!toWide(line, wideLine)) {
    error = {"CreateProcess", ERROR_NO_UNICODE_TRANSLATION};
    return false;
  }
  // Refused whole rather than cut: a shortened line would run something
  // else.
  if (wideLine.size() + 1 > kMaxCommandLine) {
    error = {"CreateProcess", ERROR_FILENAME_EXCED_RANGE};
    return false;
  }

  std::wstring eventName;
  HANDLE interruptEvent = createInterruptEvent(eventName, error);
  if (interruptEvent == nullptr)
    return false;
  std::wstring environment = environmentWith(kInterruptVariable, eventName);

  HANDLE in = asHandle(stdio.input);
  HANDLE outH = stdio.output != kNullHandle ? asHandle(stdio.output)
                                            : GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE errH = stdio.error != kNullHandle ? asHandle(stdio.error)
                                           : GetStdHandle(STD_ERROR_HANDLE);
  // The child's ends become inheritable only for this start, and only they
  // are in its handle list: a child another thread starts meanwhile with
  // bInheritHandles gets none of them unless it lists them too.
  HANDLE wanted[4] = {in, outH, errH, asHandle(inheritedHandle)};
  HANDLE list[4];
  DWORD listed = 0;
  for (HANDLE h : wanted) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE || isConsolePseudoHandle(h))
      continue;
    bool seen = false;
    for (DWORD i = 0; i < listed; ++i)
      seen = seen || list[i] == h;
    if (!seen)
      list[listed++] = h;
  }
  DWORD oldFlags[4] = {};
  DWORD marked = 0;
  const char *call = nullptr;
  DWORD code = 0;
  for (; marked < listed; ++marked) {
    if (!GetHandleInformation(list[marked], &oldFlags[marked])) {
      call = "GetHandleInformation";
      break;
    }
    if (!SetHandleInformation(list[marked], HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
      call = "SetHandleInformation";
      break;
    }
  }
  bool ok = call == nullptr;
  if (!ok)
    code = GetLastError();

  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::string attributeBuffer(attributeSize, '\0');
  auto attributes =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&attributeBuffer[0]);
  bool attributesMade = false;
  if (ok) {
    call = "InitializeProcThreadAttributeList";
    ok = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize);
    attributesMade = ok;
  }
  if (ok) {
    call = "UpdateProcThreadAttribute";
    ok = UpdateProcThreadAttribute(attributes, 0,
                                   PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                   listed * sizeof(HANDLE), nullptr, nullptr);
  }
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  HANDLE job = childJob();
  if (ok) {
    STARTUPINFOEXW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = outH;
    startup.StartupInfo.hStdError = errH;
    startup.lpAttributeList = attributes;
    // A process group of its own: a console's Ctrl-C or Ctrl-Break reaches
    // the host alone. No window when the child gets no console handle: a
    // host without a console (Rgui) must not flash one up for every child;
    // a child writing to the host's console (inherit mode under Rterm)
    // shares it instead. Suspended until it is in the job, so nothing it
    // starts can escape it.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                  CREATE_UNICODE_ENVIRONMENT;
    if (!isConsole(in) && !isConsole(outH) && !isConsole(errH))
      flags |= CREATE_NO_WINDOW;
    if (job != nullptr)
      flags |= CREATE_SUSPENDED;
    call = "CreateProcess";
    ok = CreateProcessW(program.c_str(), &wideLine[0], nullptr, nullptr, TRUE,
                        flags, &environment[0], nullptr, &startup.StartupInfo,
                        &info);
  }
  if (!ok && code == 0)
    code = GetLastError();
  if (attributesMade)
    DeleteProcThreadAttributeList(attributes);
  for (DWORD i = 0; i < marked; ++i)
    SetHandleInformation(list[i], HANDLE_FLAG_INHERIT,
                         oldFlags[i] & HANDLE_FLAG_INHERIT);
  if (ok && job != nullptr) {
    // A host in a job that takes no nested job (before Windows 8) cannot
    // put its child in another one: the child then runs outside it.
    AssignProcessToJobObject(job, info.hProcess);
    if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
      call = "ResumeThread";
      code = GetLastError();
      ok = false;
      TerminateProcess(info.hProcess, 137);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }
  if (!ok) {
    CloseHandle(interruptEvent);
    error = {call, static_cast<int>(code)};
    return false;
  }
  out.m_process = asOsHandle(info.hProcess);
  out.m_thread = asOsHandle(info.hThread);
  out.m_interrupt = asOsHandle(interruptEvent);
  out.m_ended = false;
  out.m_endDescription.clear();
  return true;
}

std::intptr_t currentProcessId() {
  return static_cast<std::intptr_t>(GetCurrentProcessId());
}

bool currentDirectory(std::string &out) {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  for (int attempt = 0; size > 0 && attempt < 4; ++attempt) {
    std::wstring buffer(size, L'\0');
    DWORD n = GetCurrentDirectoryW(size, &buffer[0]);
    if (n == 0)
      return false;
    if (n < size) {
      out = toUtf8(buffer.data(), n);
      return !out.empty();
    }
    size = n; // it grew meanwhile
  }
  return false;
}

namespace {

// One ReadFile or WriteFile with an OVERLAPPED, which both kinds of handle
// take: on a synchronous handle the call returns once it is done, on an
// overlapped one it may be pending and is waited for. The OVERLAPPED has
// no event, so the wait is on the handle itself, which the system signals
// when the operation completes: sound because at most one operation is in
// progress on a handle here (a ChannelWaiter finishes its reads before it
// returns), and it spares making an event for every call. `done` is the
// count moved; on failure `code` says why.
bool transfer(bool reading, HANDLE handle, void *buffer, DWORD want,
              DWORD &done, DWORD &code) {
  done = 0;
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  BOOL ok = reading ? ReadFile(handle, buffer, want, nullptr, &overlapped)
                    : WriteFile(handle, buffer, want, nullptr, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = TRUE;
  else if (!ok)
    code = GetLastError();
  if (ok) {
    ok = GetOverlappedResult(handle, &overlapped, &done, TRUE);
    if (!ok)
      code = GetLastError();
  }
  return ok != FALSE;
}

} // namespace

bool readSome(OsHandle handle, void *buffer, std::size_t size, std::size_t &got,
              OsError &error) {
  got = 0;
  HANDLE h = asHandle(handle);
  DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  for (;;) {
    checkNoPendingRead(h, "ReadFile");
    readBegins(h);
    DWORD n = 0;
    DWORD code = 0;
    bool ok = transfer(true, h, buffer, want, n, code);
    readEnds(h);
    if (ok) {
      if (n > 0 || want == 0) {
        got = n;
        return true;
      }
      // A zero-byte message on a pipe: read again.
      continue;
    }
    // The writer has gone: the end of data, as on POSIX.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF ||
        code == ERROR_PIPE_NOT_CONNECTED)
      return false;
    if (code == ERROR_OPERATION_ABORTED)
      continue;
    error = {"ReadFile", static_cast<int>(code)};
    return false;
  }
}

bool readUntil(OsHandle handle, void *buffer, std::size_t size, char delimiter,
               std::size_t &got, OsError &error) {
  got = 0;
  if (size == 0)
    return readSome(handle, buffer, 0, got, error);
  HANDLE h = asHandle(handle);
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD seen = 0;
  checkNoPendingRead(h, "PeekNamedPipe");
  if (PeekNamedPipe(h, buffer, want, &seen, nullptr, nullptr) && seen > 0) {
    // Those bytes are in the pipe, and this process is its only reader:
    // reading them takes them all and nothing after them.
    const char *at = static_cast<const char *>(buffer);
    const void *found = std::memchr(at, delimiter, seen);
    std::size_t take =
        found != nullptr
            ? static_cast<std::size_t>(static_cast<const char *>(found) - at) +
                  1
            : seen;
    return readFully(handle, buffer, take, got, error) || got > 0;
  }
  // Nothing there yet, or no pipe: one byte, which waits for the data.
  return readSome(handle, buffer, 1, got, error);
}

bool writeAll(OsHandle handle, const void *data, std::size_t size) {
  const char *at = static_cast<const char *>(data);
  while (size > 0) {
    DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    DWORD code = 0;
    // A reader that has gone makes it fail with ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE: no signal exists to hold back.
    if (!transfer(false, asHandle(handle), const_cast<char *>(at), want, n,
                  code) ||
        n == 0)
      return false;
    at += n;
    size -= n;
  }
  return true;
}

bool writeAllThenAll(OsHandle handle, const void *first, std::size_t firstSize,
                     const void *second, std::size_t secondSize) {
  return writeAll(handle, first, firstSize) &&
         writeAll(handle, second, secondSize);
}

namespace {

// The gathered write of the `count` pieces from `skip` bytes into the
// first. WriteFile has no gathering form for pipes, and every call is
// costly: pieces smaller than the staging buffer are copied together and go
// out in one write, larger ones by themselves, in order.
bool writeGathered(OsHandle handle, const WritePiece *pieces, std::size_t count,
                   std::size_t skip) {
  constexpr std::size_t kStaging = 64 * 1024;
  char staging[kStaging];
  std::size_t staged = 0;
  for (std::size_t i = 0; i < count; ++i, skip = 0) {
    const char *data = static_cast<const char *>(pieces[i].data) + skip;
    std::size_t size = pieces[i].size - skip;
    if (staged + size > kStaging) {
      if (staged > 0 && !writeAll(handle, staging, staged))
        return false;
      staged = 0;
    }
    if (size >= kStaging) {
      if (!writeAll(handle, data, size))
        return false;
      continue;
    }
    if (size > 0)
      std::memcpy(staging + staged, data, size);
    staged += size;
  }
  return staged == 0 || writeAll(handle, staging, staged);
}

} // namespace

bool writeAllGathered(OsHandle handle, const WritePiece *pieces,
                      std::size_t count) {
  return writeGathered(handle, pieces, count, 0);
}

// Anonymous pipes have no non-blocking mode worth the name (PIPE_NOWAIT is
// kept for LAN Manager only), so writes go on waiting for room.
bool setWritesNonBlocking(OsHandle, OsError &error) {
  error = {"SetNamedPipeHandleState", ERROR_NOT_SUPPORTED};
  return false;
}

WriteProgress writeSome(OsHandle handle, const WritePiece *pieces,
                        std::size_t count, WriteCursor &cursor) {
  // Every end blocks here (setWritesNonBlocking), so it is the gathered
  // write of what is left, which waits for room.
  if (cursor.piece < count &&
      !writeGathered(handle, pieces + cursor.piece, count - cursor.piece,
                     cursor.offset))
    return WriteProgress::Failed;
  cursor.piece = count;
  cursor.offset = 0;
  return WriteProgress::Done;
}

std::size_t bytesReady(OsHandle handle) {
  // Nothing is pending on a channel outside a ChannelWaiter's wait, so the
  // look returns at once.
  HANDLE h = asHandle(handle);
  DWORD available = 0;
  checkNoPendingRead(h, "PeekNamedPipe");
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr))
    return 0;
  return available;
}

// ---------------------------------------------------------------------------
// ChannelWaiter
//
// Windows serialises synchronous I/O on one file object: a PeekNamedPipe,
// or any other call, on a synchronous pipe handle waits while another
// thread's ReadFile on it is blocked. So no read is left pending on a
// channel that anything else may touch. The channels are the overlapped
// server ends createPipe makes; a wait first looks at each with
// PeekNamedPipe, and when none has data or has ended, issues an overlapped
// zero-byte ReadFile on each (which completes when data arrives or the
// writer goes, and takes nothing out of the pipe) and waits for the first
// completion with WaitForMultipleObjects. Before the wait returns, every
// read that has not completed is cancelled (CancelIoEx) and its
// cancellation waited for: outside a wait, nothing is pending on any
// channel, so readSome stays a plain read and a peek never waits. No
// thread is involved.
//
// A channel whose handle is synchronous (the wait cannot tell data from
// nothing without blocking in it), and every channel of the portable form,
// is looked at with PeekNamedPipe every two milliseconds instead.
struct ChannelWatcher {
  HANDLE pipe = nullptr;  // the channel, not owned
  HANDLE event = nullptr; // manual-reset, set when the read completes
  OVERLAPPED overlapped;
  bool pending = false;
};

namespace {

// True when `pipe` has data to read or has ended (or fails: the read that
// follows reports it).
bool peekReady(HANDLE pipe) {
  DWORD available = 0;
  checkNoPendingRead(pipe, "PeekNamedPipe");
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
    return true;
  return available > 0;
}

// True when `handle` was opened for overlapped I/O: its file object is not
// in one of the two synchronous modes (FileModeInformation, which only
// ntdll answers).
bool isOverlapped(HANDLE handle) {
  struct IoStatus {
    void *status;
    ULONG_PTR information;
  };
  using Query = LONG(WINAPI *)(HANDLE, IoStatus *, void *, ULONG, int);
  static const Query query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll != nullptr
                        ? GetProcAddress(ntdll, "NtQueryInformationFile")
                        : nullptr;
    return reinterpret_cast<Query>(reinterpret_cast<void (*)()>(found));
  }();
  constexpr int kFileModeInformation = 16;
  constexpr ULONG kSynchronousModes = 0x10 | 0x20; // FILE_SYNCHRONOUS_IO_*
  if (query == nullptr)
    return false;
  IoStatus status = {};
  ULONG mode = 0;
  if (query(handle, &status, &mode, sizeof mode, kFileModeInformation) != 0)
    return false;
  return (mode & kSynchronousModes) == 0;
}

ChannelWatcher *startWatcher(OsHandle readEnd) {
  HANDLE pipe = asHandle(readEnd);
  if (!isOverlapped(pipe))
    return nullptr;
  auto *watcher = new (std::nothrow) ChannelWatcher;
  if (watcher == nullptr)
    return nullptr;
  watcher->pipe = pipe;
  watcher->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (watcher->event == nullptr) {
    delete watcher;
    return nullptr;
  }
  return watcher;
}

// Starts the zero-byte read. True when it is pending; false when it has
// completed at once (data came, the writer went, or the read failed: a
// look tells which).
bool armWatcher(ChannelWatcher *watcher) {
  std::memset(&watcher->overlapped, 0, sizeof watcher->overlapped);
  watcher->overlapped.hEvent = watcher->event;
  ResetEvent(watcher->event);
  static char none[1];
  checkNoPendingRead(watcher->pipe, "ReadFile");
  readBegins(watcher->pipe);
  if (!ReadFile(watcher->pipe, none, 0, nullptr, &watcher->overlapped) &&
      GetLastError() == ERROR_IO_PENDING) {
    watcher->pending = true;
    return true;
  }
  readEnds(watcher->pipe);
  return false;
}

// Ends the zero-byte read, if one is pending: collects it when it has
// completed, else cancels it and waits until the cancellation is done, so
// nothing is pending on the channel afterwards.
void finishWatcher(ChannelWatcher *watcher) {
  if (!watcher->pending)
    return;
  DWORD n = 0;
  if (!GetOverlappedResult(watcher->pipe, &watcher->overlapped, &n, FALSE) &&
      GetLastError() == ERROR_IO_INCOMPLETE) {
    CancelIoEx(watcher->pipe, &watcher->overlapped);
    GetOverlappedResult(watcher->pipe, &watcher->overlapped, &n, TRUE);
  }
  watcher->pending = false;
  readEnds(watcher->pipe);
}

void stopWatcher(ChannelWatcher *watcher) {
  if (watcher == nullptr)
    return;
  finishWatcher(watcher);
  CloseHandle(watcher->event);
  delete watcher;
}

} // namespace

bool ChannelWaiter::add(OsHandle readEnd) {
  if (m_count >= kMaxChannels)
    return false;
  // Without a watcher (a synchronous handle, or no event could be made)
  // the channel is looked at every few milliseconds instead.
  m_watchers[m_count] =
      m_method == Method::Best ? startWatcher(readEnd) : nullptr;
  m_channels[m_count++] = readEnd;
  return true;
}

unsigned ChannelWaiter::wait(int timeoutMs) {
  const unsigned all = openChannels();
  if (all == 0)
    return 0;
  ULONGLONG deadline =
      timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  // Reads that complete as soon as they are issued while the look before
  // found nothing: once is a race with the writer, twice in a row a system
  // whose zero-byte reads do not wait, whose channels are then looked at
  // every two milliseconds.
  int completedAtOnce = 0;
  for (;;) {
    // Nothing is pending on any channel here, so no look waits.
    unsigned ready = 0;
    for (int i = 0; i < m_count; ++i)
      if ((all & (1u << i)) && peekReady(asHandle(m_channels[i])))
        ready |= 1u << i;
    if (ready != 0 || timeoutMs == 0)
      return ready;
    DWORD slice = INFINITE;
    if (timeoutMs > 0) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline)
        return 0;
      slice = static_cast<DWORD>(deadline - now);
    }
    HANDLE events[kMaxChannels];
    ChannelWatcher *armed[kMaxChannels];
    DWORD count = 0;
    bool polled = false;
    bool completed = false;
    for (int i = 0; i < m_count && !completed; ++i) {
      if (!(all & (1u << i)))
        continue;
      ChannelWatcher *watcher = m_watchers[i];
      if (watcher == nullptr) {
        polled = true;
      } else if (armWatcher(watcher)) {
        events[count] = watcher->event;
        armed[count++] = watcher;
      } else {
        completed = true;
      }
    }
    DWORD result = WAIT_TIMEOUT;
    if (completed && ++completedAtOnce < 2) {
      result = WAIT_OBJECT_0; // look again at once
    } else {
      if ((polled || completed) && slice > 2)
        slice = 2;
      if (count > 0)
        result = WaitForMultipleObjects(count, events, FALSE, slice);
      else
        Sleep(slice);
      if (!completed)
        completedAtOnce = 0;
    }
    for (DWORD k = 0; k < count; ++k)
      finishWatcher(armed[k]);
    if (result == WAIT_FAILED)
      return all;
  }
}

unsigned ChannelWaiter::waitOrWritable(unsigned channels, OsHandle, int,
                                       bool &writable) {
  // Writes wait for room themselves here (setWritesNonBlocking).
  writable = true;
  return wait(0) & channels;
}

void ChannelWaiter::remove(int index) {
  if (index < 0 || index >= m_count || m_channels[index] == kNullHandle)
    return;
  stopWatcher(m_watchers[index]);
  m_watchers[index] = nullptr;
  m_channels[index] = kNullHandle;
}

void ChannelWaiter::reset() {
  for (int i = 0; i < m_count; ++i) {
    stopWatcher(m_watchers[i]);
    m_watchers[i] = nullptr;
  }
  m_waiter.reset();
  m_waiterFailed = false;
  m_count = 0;
}

// ---------------------------------------------------------------------------
// ManyChannelWait
//
// The same looks and zero-byte reads as ChannelWaiter, over any number of
// channels. WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64)
// handles, so the events go in groups: the calling thread waits on the
// first 63 and a shared "done" event, and each further group of 63 is
// waited on by a helper thread with the same "done" event, which the
// first wait to end sets; the helpers are joined before anything is
// cancelled. Watchers (an event each) are made for each wait and released
// at its end, so a handle value closed and reused between waits is never
// taken for the channel it was.

namespace {

constexpr DWORD kGroup = MAXIMUM_WAIT_OBJECTS - 1;

struct GroupWait {
  const HANDLE *events = nullptr;
  DWORD count = 0;
  HANDLE done = nullptr;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
};

DWORD waitGroup(GroupWait &group, DWORD ms) {
  std::memcpy(group.handles, group.events, group.count * sizeof(HANDLE));
  group.handles[group.count] = group.done;
  return WaitForMultipleObjects(group.count + 1, group.handles, FALSE, ms);
}

DWORD WINAPI groupThread(void *data) {
  GroupWait &group = *static_cast<GroupWait *>(data);
  waitGroup(group, INFINITE);
  SetEvent(group.done);
  return 0;
}

// Waits until one of `events` is set or `ms` has passed; WAIT_FAILED when
// the system refuses.
DWORD waitForAnyEvent(const std::vector<HANDLE> &events, DWORD ms) {
  if (events.size() <= MAXIMUM_WAIT_OBJECTS)
    return WaitForMultipleObjects(static_cast<DWORD>(events.size()),
                                  events.data(), FALSE, ms);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr)
    return WAIT_FAILED;
  std::size_t groups = (events.size() + kGroup - 1) / kGroup;
  std::vector<GroupWait> waits(groups);
  std::vector<HANDLE> threads;
  DWORD result = WAIT_OBJECT_0;
  for (std::size_t g = 0; g < groups; ++g) {
    waits[g].events = events.data() + g * kGroup;
    waits[g].count = static_cast<DWORD>(
        std::min<std::size_t>(kGroup, events.size() - g * kGroup));
    waits[g].done = done;
  }
  for (std::size_t g = 1; g < groups; ++g) {
    HANDLE thread = CreateThread(nullptr, 64 * 1024, groupThread, &waits[g],
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      result = WAIT_FAILED;
      break;
    }
    threads.push_back(thread);
  }
  if (result != WAIT_FAILED)
    result = waitGroup(waits[0], ms);
  SetEvent(done);
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(done);
  return result == WAIT_FAILED ? WAIT_FAILED : WAIT_OBJECT_0;
}

} // namespace

ManyChannelWait::~ManyChannelWait() = default;

std::size_t ManyChannelWait::wait(int timeoutMs,
                                  std::vector<unsigned char> &ready) {
  const std::size_t count = m_channels.size();
  ready.assign(count, 0);
  if (count == 0)
    return 0;
  struct Watchers {
    std::vector<ChannelWatcher *> list;
    ~Watchers() {
      for (ChannelWatcher *watcher : list)
        stopWatcher(watcher);
    }
  } watchers;
  watchers.list.assign(count, nullptr);
  std::vector<unsigned char> made(count, 0);
  ULONGLONG deadline =
      timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  int completedAtOnce = 0;
  std::vector<HANDLE> events;
  std::vector<ChannelWatcher *> armed;
  for (;;) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (peekReady(asHandle(m_channels[i]))) {
        ready[i] = 1;
        ++found;
      }
    if (found != 0 || timeoutMs == 0)
      return found;
    DWORD slice = INFINITE;
    if (timeoutMs > 0) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline)
        return 0;
      slice = static_cast<DWORD>(deadline - now);
    }
    events.clear();
    armed.clear();
    bool polled = false;
    bool completed = false;
    for (std::size_t i = 0; i < count && !completed; ++i) {
      if (!made[i]) {
        watchers.list[i] = startWatcher(m_channels[i]);
        made[i] = 1;
      }
      ChannelWatcher *watcher = watchers.list[i];
      if (watcher == nullptr) {
        polled = true;
      } else if (armWatcher(watcher)) {
        events.push_back(watcher->event);
        armed.push_back(watcher);
      } else {
        completed = true;
      }
    }
    DWORD result = WAIT_TIMEOUT;
    if (completed && ++completedAtOnce < 2) {
      result = WAIT_OBJECT_0; // look again at once
    } else {
      if ((polled || completed) && slice > 2)
        slice = 2;
      if (!events.empty())
        result = waitForAnyEvent(events, slice);
      else
        Sleep(slice);
      if (!completed)
        completedAtOnce = 0;
    }
    for (ChannelWatcher *watcher : armed)
      finishWatcher(watcher);
    if (result == WAIT_FAILED) {
      ready.assign(count, 1);
      return count;
    }
  }
}

} // namespace platform
} // namespace tarnvel

namespace tarnvel {
namespace platform {

std::uint32_t randomBits() {
  std::uint32_t bits = 0;
  if (RtlGenRandom(&bits, sizeof bits))
    return bits;
  // No random source: the name is only harder to guess with one, while a
  // name that exists already is refused.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<std::uint32_t>(now.QuadPart) ^
         (GetCurrentProcessId() << 16);
}

namespace {

// "Local\\<name>" in UTF-16; region names are ASCII.
std::wstring mappingName(const std::string &name) {
  std::wstring wide = L"Local\\";
  for (char c : name)
    wide += static_cast<wchar_t>(c);
  return wide;
}

} // namespace

bool SharedRegion::create(const std::string &name, std::size_t size,
                          OsError &error) {
  reset();
  if (size == 0 || !isRegionName(name)) {
    error = {"CreateFileMappingW", ERROR_INVALID_PARAMETER};
    return false;
  }
  unsigned long long wide = size;
  // No security attributes: the handle is not inheritable.
  HANDLE mapping = CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
      static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide & 0xFFFFFFFFu),
      mappingName(name).c_str());
  if (mapping == nullptr) {
    error = {"CreateFileMappingW", static_cast<int>(GetLastError())};
    return false;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    error = {"CreateFileMappingW", ERROR_ALREADY_EXISTS};
    return false;
  }
  void *at = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (at == nullptr) {
    error = {"MapViewOfFile", static_cast<int>(GetLastError())};
    CloseHandle(mapping);
    return false;
  }
  m_data = static_cast<unsigned char *>(at);
  m_size = size;
  m_name = name;
  m_created = true;
  m_mapping = asOsHandle(mapping);
  return true;
}

bool SharedRegion::open(const std::string &name, std::size_t size,
                        OsError &error) {
  return openMapping(name, size, false, error);
}

bool SharedRegion::openWhole(const std::string &name, std::size_t size,
                             OsError &error) {
  return openMapping(name, size, true, error);
}

bool SharedRegion::openMapping(const std::string &name, std::size_t size,
                               bool whole, OsError &error) {
  reset();
  if (size == 0 || !isRegionName(name)) {
    error = {"OpenFileMappingW", ERROR_INVALID_PARAMETER};
    return false;
  }
  HANDLE mapping =
      OpenFileMappingW(FILE_MAP_READ, FALSE, mappingName(name).c_str());
  if (mapping == nullptr) {
    error = {"OpenFileMappingW", static_cast<int>(GetLastError())};
    return false;
  }
  // A view larger than the mapping is refused here; a view of size 0 is
  // all of it, whose size VirtualQuery gives (in whole pages).
  void *at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, whole ? 0 : size);
  if (at == nullptr) {
    error = {"MapViewOfFile", static_cast<int>(GetLastError())};
    CloseHandle(mapping);
    return false;
  }
  if (whole) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(at, &info, sizeof info) == 0 || info.RegionSize < size) {
      error = {"MapViewOfFile", ERROR_INVALID_PARAMETER};
      UnmapViewOfFile(at);
      CloseHandle(mapping);
      return false;
    }
    size = info.RegionSize;
  }
  m_data = static_cast<unsigned char *>(at);
  m_size = size;
  m_name = name;
  m_created = false;
  m_mapping = asOsHandle(mapping);
  return true;
}

// A mapping of the paging file has no name to remove: it ends with its last
// handle.
void SharedRegion::unlink() {}

bool copyRegion(const std::string &name, unsigned char *into, std::size_t size,
                std::size_t &got, OsError &error) {
  got = 0;
  // A paging-file mapping keeps the size it was made with, so the view
  // cannot lose its pages while it is copied; the copy is what is read.
  SharedRegion view;
  if (!view.open(name, size, error))
    return false;
  std::memcpy(into, view.data(), size);
  got = size;
  return true;
}

// The worker makes no arrays over a region on Windows.
bool SharedRegion::lockedElsewhere() const { return false; }

bool SharedRegion::currentSize(std::size_t &size) const {
  if (m_data == nullptr)
    return false;
  size = m_size;
  return true;
}

// A paging-file mapping cannot lose its pages while a view of it is open.
bool copyFromMapping(unsigned char *into, const unsigned char *from,
                     std::size_t size) {
  std::memcpy(into, from, size);
  return true;
}

// Large pages on Windows need a privilege few accounts hold.
void adviseHugePages(void *, std::size_t) {}

void removeRegion(const std::string &) {}

void SharedRegion::reset() {
  if (m_data != nullptr)
    UnmapViewOfFile(m_data);
  if (m_mapping != kNullHandle)
    CloseHandle(asHandle(m_mapping));
  m_data = nullptr;
  m_size = 0;
  m_name.clear();
  m_created = false;
  m_mapping = kNullHandle;
}

void removeRegions(const std::string &) {}

} // namespace platform
} // namespace tarnvel
