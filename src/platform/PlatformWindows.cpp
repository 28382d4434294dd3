// Windows implementation of the process-and-pipe layer (Rtools' mingw-w64;
// any compiler with the Windows SDK headers).
//
// Handles are HANDLE values. Pipes are anonymous pipes, created not
// inheritable; a child receives exactly its own ends through an explicit
// handle list. Text passes through the "A" functions, so paths and the
// command line are in the process's code page (UTF-8 for R 4.2 and later,
// whose manifest selects it).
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarnvel {
namespace platform {

namespace {

HANDLE asHandle(OsHandle handle) { return reinterpret_cast<HANDLE>(handle); }
OsHandle asOsHandle(HANDLE handle) {
  return reinterpret_cast<OsHandle>(handle);
}

// The longest command line CreateProcess takes, its terminating zero
// included.
constexpr std::size_t kMaxCommandLine = 32767;

} // namespace

std::string OsError::describe() const {
  if (call == nullptr)
    return std::string();
  char *text = nullptr;
  DWORD size = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                  FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, static_cast<DWORD>(code),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                              reinterpret_cast<char *>(&text), 0, nullptr);
  std::string message;
  if (size > 0 && text != nullptr) {
    message.assign(text, size);
    // The system's texts end in a line break.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' ||
            message.back() == ' '))
      message.pop_back();
  }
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

bool createPipe(Pipe &out, std::size_t bufferBytes, OsError &error) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // No security attributes: neither end is inheritable. The size is a hint
  // the system rounds as it likes, never a refusal.
  DWORD size =
      bufferBytes > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(bufferBytes);
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, size)) {
    error = {"CreatePipe", static_cast<int>(GetLastError())};
    return false;
  }
  out.readEnd.reset(asOsHandle(readEnd));
  out.writeEnd.reset(asOsHandle(writeEnd));
  return true;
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
// quote follows it, and a quote is escaped.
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

bool hasDirectoryPart(const std::string &name) {
  return name.find_first_of("/\\:") != std::string::npos;
}

// The program CreateProcess would run for `name`: with a directory part,
// that file; without, the first match in the system's search order (the
// host's directory, the current directory, the system directories, PATH),
// ".exe" added when the name has no extension.
bool findProgram(const std::string &name, std::string &path, OsError &error) {
  if (hasDirectoryPart(name)) {
    path = name;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::string withExe = path + ".exe";
      if (GetFileAttributesA(withExe.c_str()) != INVALID_FILE_ATTRIBUTES)
        path = withExe;
    }
    return true;
  }
  std::string found(MAX_PATH, '\0');
  for (;;) {
    DWORD n = SearchPathA(nullptr, name.c_str(), ".exe",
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

// The name of the event a child's interrupt watcher waits on.
std::string interruptEventName(DWORD pid) {
  return "Local\\tarnvel-interrupt-" + std::to_string(pid);
}

} // namespace

void ChildProcess::interrupt() {
  // Windows has no signal to send. The wrapper opens a named event for its
  // own process id and raises KeyboardInterrupt in the main thread when it
  // is set; a child without one is not disturbed.
  if (m_process == kNullHandle || m_ended)
    return;
  DWORD pid = GetProcessId(asHandle(m_process));
  if (pid == 0)
    return;
  HANDLE event =
      OpenEventA(EVENT_MODIFY_STATE, FALSE, interruptEventName(pid).c_str());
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
  // without the child being touched.
  if (m_thread != kNullHandle)
    CloseHandle(asHandle(m_thread));
  if (m_process != kNullHandle)
    CloseHandle(asHandle(m_process));
  m_process = kNullHandle;
  m_thread = kNullHandle;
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
  if (m_thread != kNullHandle)
    CloseHandle(asHandle(m_thread));
  if (m_process != kNullHandle)
    CloseHandle(asHandle(m_process));
  m_process = kNullHandle;
  m_thread = kNullHandle;
  m_ended = false;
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
  std::string program;
  if (!findProgram(argv[0], program, error))
    return false;

  std::string line;
  appendProgram(line, argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    appendArgument(line, argv[i]);
  }
  // Refused whole rather than cut: a shortened line would run something
  // else.
  if (line.size() + 1 > kMaxCommandLine) {
    error = {"CreateProcess", ERROR_FILENAME_EXCED_RANGE};
    return false;
  }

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
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
      continue;
    bool seen = false;
    for (DWORD i = 0; i < listed; ++i)
      seen = seen || list[i] == h;
    if (!seen)
      list[listed++] = h;
  }
  DWORD oldFlags[4] = {};
  for (DWORD i = 0; i < listed; ++i) {
    GetHandleInformation(list[i], &oldFlags[i]);
    SetHandleInformation(list[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::string attributeBuffer(attributeSize, '\0');
  auto attributes =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&attributeBuffer[0]);
  const char *call = "InitializeProcThreadAttributeList";
  bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize);
  if (ok) {
    call = "UpdateProcThreadAttribute";
    ok = UpdateProcThreadAttribute(attributes, 0,
                                   PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                   listed * sizeof(HANDLE), nullptr, nullptr);
    if (!ok)
      DeleteProcThreadAttributeList(attributes);
  }
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  if (ok) {
    STARTUPINFOEXA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = outH;
    startup.StartupInfo.hStdError = errH;
    startup.lpAttributeList = attributes;
    call = "CreateProcess";
    // A process group of its own: a console's Ctrl-C or Ctrl-Break reaches
    // the host alone. No window: a host without a console (Rgui) must not
    // flash one up for every child.
    ok = CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                            CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(attributes);
  }
  DWORD code = ok ? 0 : GetLastError();
  for (DWORD i = 0; i < listed; ++i)
    SetHandleInformation(list[i], HANDLE_FLAG_INHERIT,
                         oldFlags[i] & HANDLE_FLAG_INHERIT);
  if (!ok) {
    error = {call, static_cast<int>(code)};
    return false;
  }
  out.m_process = asOsHandle(info.hProcess);
  out.m_thread = asOsHandle(info.hThread);
  out.m_ended = false;
  out.m_endDescription.clear();
  return true;
}

std::intptr_t currentProcessId() {
  return static_cast<std::intptr_t>(GetCurrentProcessId());
}

bool currentDirectory(std::string &out) {
  DWORD size = GetCurrentDirectoryA(0, nullptr);
  for (int attempt = 0; size > 0 && attempt < 4; ++attempt) {
    std::string buffer(size, '\0');
    DWORD n = GetCurrentDirectoryA(size, &buffer[0]);
    if (n == 0)
      return false;
    if (n < size) {
      buffer.resize(n);
      out.swap(buffer);
      return true;
    }
    size = n; // it grew meanwhile
  }
  return false;
}

bool readSome(OsHandle handle, void *buffer, std::size_t size, std::size_t &got,
              OsError &error) {
  got = 0;
  DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  DWORD n = 0;
  for (;;) {
    if (ReadFile(asHandle(handle), buffer, want, &n, nullptr)) {
      if (n > 0 || want == 0) {
        got = n;
        return true;
      }
      // A zero-byte message on a pipe: read again.
      continue;
    }
    DWORD code = GetLastError();
    // The writer has gone: the end of data, as on POSIX.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
      return false;
    if (code == ERROR_OPERATION_ABORTED)
      continue;
    error = {"ReadFile", static_cast<int>(code)};
    return false;
  }
}

bool writeAll(OsHandle handle, const void *data, std::size_t size) {
  const char *at = static_cast<const char *>(data);
  while (size > 0) {
    DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    // A reader that has gone makes it fail with ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE: no signal exists to hold back.
    if (!WriteFile(asHandle(handle), at, want, &n, nullptr))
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

bool writeAllGathered(OsHandle handle, const WritePiece *pieces,
                      std::size_t count) {
  // WriteFile has no gathering form for pipes.
  for (std::size_t i = 0; i < count; ++i)
    if (!writeAll(handle, pieces[i].data, pieces[i].size))
      return false;
  return true;
}

// Anonymous pipes have no non-blocking mode worth the name (PIPE_NOWAIT is
// kept for LAN Manager only), so writes go on waiting for room.
bool setWritesNonBlocking(OsHandle, OsError &error) {
  error = {"SetNamedPipeHandleState", ERROR_NOT_SUPPORTED};
  return false;
}

WriteProgress writeSome(OsHandle handle, const WritePiece *pieces,
                        std::size_t count, WriteCursor &cursor) {
  for (; cursor.piece < count; ++cursor.piece, cursor.offset = 0) {
    const WritePiece &piece = pieces[cursor.piece];
    if (!writeAll(handle, static_cast<const char *>(piece.data) + cursor.offset,
                  piece.size - cursor.offset))
      return WriteProgress::Failed;
  }
  return WriteProgress::Done;
}

std::size_t bytesReady(OsHandle handle) {
  DWORD available = 0;
  if (!PeekNamedPipe(asHandle(handle), nullptr, 0, nullptr, &available,
                     nullptr))
    return 0;
  return available;
}

// ---------------------------------------------------------------------------
// ChannelWaiter
//
// An anonymous pipe has no readiness to wait on, so each channel gets a
// watcher thread. PeekNamedPipe tells, without consuming, whether a channel
// has data or has ended; when none has, each channel's thread is set to
// block in a zero-byte ReadFile, which returns once data arrives or the
// writer goes and takes nothing out of the pipe. The thread then signals an
// event that the wait collects, and the wait looks again with PeekNamedPipe.
// So a wait consumes nothing and readSome stays a plain ReadFile.
//
// A watcher reads through its own duplicate of the handle, so the caller
// may close its handle while a watcher still blocks; removing the channel
// or resetting the waiter cancels the watcher's read and ends the thread.
struct ChannelWatcher {
  HANDLE pipe = nullptr;   // the watcher's own duplicate
  HANDLE thread = nullptr; // blocks in a zero-byte read when armed
  HANDLE arm = nullptr;    // auto-reset: start one read
  HANDLE ready = nullptr;  // auto-reset: the read has returned
  std::atomic<bool> busy{false};
  std::atomic<bool> stop{false};
};

namespace {

// True when `pipe` has data to read or has ended (or fails: the read that
// follows reports it).
bool peekReady(HANDLE pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
    return true;
  return available > 0;
}

DWORD WINAPI watchChannel(void *argument) {
  auto *watcher = static_cast<ChannelWatcher *>(argument);
  for (;;) {
    WaitForSingleObject(watcher->arm, INFINITE);
    if (watcher->stop.load())
      break;
    char none = 0;
    DWORD n = 0;
    BOOL ok = ReadFile(watcher->pipe, &none, 0, &n, nullptr);
    if (ok && !peekReady(watcher->pipe)) {
      // A system whose zero-byte read returns at once: look every
      // millisecond instead, until something is there or the watcher is
      // stopped.
      while (!watcher->stop.load() && !peekReady(watcher->pipe))
        Sleep(1);
    }
    watcher->busy.store(false);
    SetEvent(watcher->ready);
  }
  return 0;
}

// Ends a watcher's thread and releases what it holds. A read that cannot be
// cancelled leaves the thread to end with the pipe; its resources are then
// left to it.
void stopWatcher(ChannelWatcher *watcher) {
  if (watcher == nullptr)
    return;
  watcher->stop.store(true);
  SetEvent(watcher->arm);
  bool ended = false;
  for (int attempt = 0; attempt < 200 && !ended; ++attempt) {
    CancelSynchronousIo(watcher->thread);
    ended = WaitForSingleObject(watcher->thread, 5) == WAIT_OBJECT_0;
  }
  if (!ended)
    return;
  CloseHandle(watcher->thread);
  CloseHandle(watcher->pipe);
  CloseHandle(watcher->arm);
  CloseHandle(watcher->ready);
  delete watcher;
}

ChannelWatcher *startWatcher(OsHandle readEnd) {
  auto *watcher = new ChannelWatcher;
  HANDLE self = GetCurrentProcess();
  bool ok = DuplicateHandle(self, asHandle(readEnd), self, &watcher->pipe, 0,
                            FALSE, DUPLICATE_SAME_ACCESS) != 0;
  if (ok) {
    watcher->arm = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    watcher->ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ok = watcher->arm != nullptr && watcher->ready != nullptr;
  }
  if (ok) {
    watcher->thread = CreateThread(nullptr, 64 * 1024, watchChannel, watcher,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ok = watcher->thread != nullptr;
  }
  if (!ok) {
    for (HANDLE h : {watcher->pipe, watcher->arm, watcher->ready})
      if (h != nullptr)
        CloseHandle(h);
    delete watcher;
    return nullptr;
  }
  return watcher;
}

} // namespace

bool ChannelWaiter::add(OsHandle readEnd) {
  if (m_count >= kMaxChannels)
    return false;
  // Without a watcher (no thread could be made) the channel is looked at
  // every few milliseconds instead.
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
  for (;;) {
    unsigned ready = 0;
    for (int i = 0; i < m_count; ++i)
      if ((all & (1u << i)) &&
          peekReady(m_watchers[i] != nullptr ? m_watchers[i]->pipe
                                             : asHandle(m_channels[i])))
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
    DWORD eventCount = 0;
    bool polled = false;
    for (int i = 0; i < m_count; ++i) {
      if (!(all & (1u << i)))
        continue;
      ChannelWatcher *watcher = m_watchers[i];
      if (watcher == nullptr) {
        polled = true;
        continue;
      }
      if (!watcher->busy.exchange(true))
        SetEvent(watcher->arm);
      events[eventCount++] = watcher->ready;
    }
    // Channels without a watcher are looked at every two milliseconds.
    if (polled && slice > 2)
      slice = 2;
    if (eventCount == 0) {
      Sleep(slice);
      continue;
    }
    if (WaitForMultipleObjects(eventCount, events, FALSE, slice) == WAIT_FAILED)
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
  // A view larger than the mapping is refused here.
  void *at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  if (at == nullptr) {
    error = {"MapViewOfFile", static_cast<int>(GetLastError())};
    CloseHandle(mapping);
    return false;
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
