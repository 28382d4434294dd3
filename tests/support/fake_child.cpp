// A scripted stand-in for the interpreter child.
//
// The controller starts it as it would start the interpreter:
//   fake_child -u <script file> 0x<16 hex digits: result channel descriptor>
// It reads the script file, one command per line, and carries the commands
// out in order. Blank lines and lines starting with '#' are skipped. A file
// argument that does not start with '/' names a file in the script's
// directory. When the script ends, the child exits with status 0. Whatever
// happens, it ends itself after 10 seconds (see `alarm`), so a test that
// goes wrong cannot leave it waiting forever.
//
// Commands (<bytes> is the rest of the line after the one blank that
// follows the command word, with the escapes \n \r \t \0 \\ \xNN):
//   greet              write "TARNVEL\n" on the result channel
//   send <bytes>       write the bytes on the result channel in one write
//   send-fill <n> <c>  write n copies of the byte c (escapes allowed)
//   send-pattern <n>   write n bytes, byte i being i % 251
//   print <bytes>      write the bytes on standard output
//   eprint <bytes>     write the bytes on standard error
//   print-fill <n> <c> write n copies of the byte c on standard output, in
//                      pieces of 64 KiB
//   record <file>      file that `expect` appends to (default: "record")
//   expect             read one command (header line "%d,%d\n" and the
//                      payload it announces, up to 2^63 - 1 bytes) from
//                      standard input and append it, byte for byte, to the
//                      record file; at end of input it appends what arrived
//                      and exits with status 0
//   echo               read and record one command as expect does, then
//                      answer "0,<payload length>\n" and the payload: a
//                      value command's success reply carrying back what it
//                      was sent
//   expect-skim        like expect, but appends only the header line and
//                      "[<count> bytes <first byte>..<last byte>]" for the
//                      payload, for payloads too large to keep
//   expect-part <n>    like expect-skim, but reads at most n bytes of the
//                      payload (0: the header line alone) and leaves the
//                      rest unread, for a child that stops part-way
//   echo-region <n>    read and record one command whose payload is n
//                      bytes of prefix and a shared-region reference
//                      (doc/value-format.md): records the header, the
//                      prefix, "[region]" and the message it finds in the
//                      region, appends the region's name and a line feed to
//                      the file "regions", and answers with the same message
//                      in a region of its own (which it keeps until it has
//                      read the next region command, or its exit); a
//                      reference it cannot use is recorded as
//                      "[bad region <reason>]" and
//                      answered with "1,3\nbad"
//   send-region <n>    make a region of n bytes, byte i being i % 251, keep
//                      it as echo-region does and answer with its reference
//                      ("0,<length>\n" and the reference)
//   send-region-bytes <bytes>
//                      answer with the bytes in a region, kept as
//                      send-region's
// Forged regions (a child whose own code spoils its reply after sending
// it): each acts on the region of the last region reply, which stays kept.
//   region-claim <n>   answer with a reference to that region that claims
//                      a message of n bytes
//   region-write <offset> <bytes>
//                      write the bytes into it from byte offset on
//   region-shrink <n>  cut it to n bytes (POSIX; ftruncate)
//   region-unlink      remove its name
//   close-result       close the result channel
//   sleep <ms>         sleep
//   exit <code>        exit with that status
//   kill <signal>      raise the signal on itself (INT, TERM, KILL, SEGV,
//                      ABRT, PIPE, STOP or a number); `kill STOP` after a
//                      partial reply leaves the controller a child that
//                      neither finishes its reply nor reads its next command
//   catch-sigint       count SIGINTs from now on instead of dying of them
//   wait-sigint        wait for a counted SIGINT (catching them if not yet)
//                      and use it up
//   ignore-sigint      ignore SIGINT
//   alarm <seconds>    replace the 10-second limit
//   dump-fds <file>    write the open descriptor numbers, one per line
//   record-argv <file> write every argument followed by a zero byte
//   record-pid <file>  append the process id and a line feed
//   wait-eof           read standard input until it ends
//   spawn <how> <script>  (Windows) start another fake child running
//                      <script>, with no handles and "0x0" as its result
//                      channel, and go on at once; <how> is "inside" (a
//                      plain start), "breakaway" (CREATE_BREAKAWAY_FROM_JOB)
//                      or "platform" (platform::startProcess, as the module
//                      starts its children: in this process's job)
//   record-console <file>
//                      (Windows) write "ctrl-c <i> console <c> window <w>\n":
//                      i 1 when Ctrl-C is ignored from the start (what
//                      CREATE_NEW_PROCESS_GROUP sets in the process
//                      parameters), c 1 when a console is attached, w 1
//                      when it has a window
//   set-event <handle> (Windows) SetEvent on the handle value (0x and hex
//                      digits) as this process's table has it; a value that
//                      names no event here does nothing
//
// On Windows the result channel argument is a HANDLE value; a file name is
// absolute when it starts with '/' or a drive letter; `kill KILL` ends the
// process with exit code 137 and the other signals are raised through the
// C runtime; the SIGINT commands stand for the wrapper's interrupt watcher
// and wait on the event named by the environment variable
// TARNVEL_INTERRUPT_EVENT (see ChildProcess::interrupt); `dump-fds` lists
// the open handle values. Arguments and file names are taken in UTF-8 and
// reach the system in UTF-16, as the worker's do.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "controller/Bytes.h"
#include "controller/ValueFormat.h"
#include "platform/Platform.h"
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>
// The process parameters, for record-console
#include <winternl.h>
#else
#include <dirent.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

int g_resultFd = -1;
std::string g_scriptDir;
std::string g_recordFile = "record";
volatile sig_atomic_t g_sigints = 0;
bool g_catching = false;

#ifdef _WIN32
HANDLE g_interruptEvent = nullptr;

int read(int fd, void *buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}
int write(int fd, const void *data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
int close(int fd) { return _close(fd); }

std::wstring widen(const std::string &text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        &out[0], n);
  return out;
}

std::string narrow(const wchar_t *text) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.pop_back();
  return out;
}
#define O_CLOEXEC _O_BINARY
using ssize_t = long long;
#endif

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "fake_child: %s\n", what.c_str());
  std::exit(99);
}

std::string resolve(const std::string &name) {
  if (!name.empty() && name[0] == '/')
    return name;
#ifdef _WIN32
  if (name.size() > 1 && name[1] == ':')
    return name;
#endif
  return g_scriptDir + "/" + name;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case '0':
      out += '\0';
      break;
    case '\\':
      out += '\\';
      break;
    case 'x': {
      int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        fail("bad \\x escape in: " + text);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      break;
    }
    default:
      fail("unknown escape in: " + text);
    }
  }
  return out;
}

void writeAllTo(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fail("write failed: " + std::string(std::strerror(errno)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sendBytes(const std::string &bytes) {
  writeAllTo(g_resultFd, bytes.data(), bytes.size());
}

void writeFile(const std::string &name, const std::string &bytes, bool append) {
#ifdef _WIN32
  HANDLE file = CreateFileW(
      widen(resolve(name)).c_str(), FILE_APPEND_DATA | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail("cannot open " + resolve(name) + ": error " +
         std::to_string(GetLastError()));
  if (append)
    SetFilePointer(file, 0, nullptr, FILE_END);
  DWORD written = 0;
  if (!bytes.empty() &&
      (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                  &written, nullptr) ||
       written != bytes.size()))
    fail("cannot write " + resolve(name));
  CloseHandle(file);
  return;
#endif
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(resolve(name).c_str(), flags, 0644);
  if (fd < 0)
    fail("cannot open " + resolve(name));
  writeAllTo(fd, bytes.data(), bytes.size());
  close(fd);
}

// One byte from standard input; false at its end.
bool readByte(char &c) {
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n == 1)
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// Reads one command, of its payload no more than `limit` bytes (negative:
// all of it); `payload` gets at most `keep` bytes of it, `count` the number
// that arrived. False when input ended first.
bool readCommand(std::string &header, std::string &payload, long long &count,
                 std::size_t keep, unsigned char &first, unsigned char &last,
                 long long limit) {
  char c = 0;
  while (readByte(c)) {
    header += c;
    if (c == '\n')
      break;
  }
  if (header.empty() || header.back() != '\n')
    return false;
  int code = 0;
  long long length = 0;
  if (std::sscanf(header.c_str(), "%d,%lld", &code, &length) != 2 || length < 0)
    return true;
  count = 0;
  std::vector<char> chunk(1 << 16);
  if (limit >= 0 && limit < length)
    length = limit;
  while (count < length) {
    std::size_t want = static_cast<std::size_t>(length - count);
    if (want > chunk.size())
      want = chunk.size();
    ssize_t n = read(0, chunk.data(), want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (count == 0)
      first = static_cast<unsigned char>(chunk[0]);
    last = static_cast<unsigned char>(chunk[n - 1]);
    if (payload.size() < keep)
      payload.append(chunk.data(),
                     std::min<std::size_t>(keep - payload.size(), n));
    count += n;
  }
  return true;
}

void expectCommand(bool skim, long long limit = -1, bool echo = false) {
  std::string header;
  std::string payload;
  long long count = 0;
  unsigned char first = 0;
  unsigned char last = 0;
  bool complete =
      readCommand(header, payload, count,
                  skim ? 0 : static_cast<std::size_t>(-1), first, last, limit);
  std::string entry = header;
  if (skim) {
    char summary[96];
    std::snprintf(summary, sizeof summary, "[%lld bytes %d..%d]", count, first,
                  last);
    entry += summary;
  } else {
    entry += payload;
  }
  writeFile(g_recordFile, entry, true);
  if (!complete)
    std::exit(0);
  if (echo)
    sendBytes("0," + std::to_string(payload.size()) + "\n" + payload);
}

// The region of the child's last region reply, kept until the next one or
// the child's exit (when its destructor removes the name; a child that is
// killed leaves it behind).
tarnvel::platform::SharedRegion g_replyRegion;

std::string u64Bytes(std::uint64_t value) {
  std::string out;
  tarnvel::bytes::appendU64(out, value);
  return out;
}

std::uint64_t u64From(const std::string &bytes, std::size_t at) {
  return tarnvel::bytes::loadU64(
      reinterpret_cast<const unsigned char *>(bytes.data() + at));
}

// Answers with `message` placed in a fresh region of the child's.
void sendInRegion(const std::string &message) {
  tarnvel::platform::OsError error;
  if (!g_replyRegion.create(tarnvel::platform::newRegionName(), message.size(),
                            error))
    fail("cannot make a region: " + error.describe());
  std::memcpy(g_replyRegion.data(), message.data(), message.size());
  const std::string &name = g_replyRegion.name();
  std::string reference =
      "\xFF" + u64Bytes(name.size()) + name + u64Bytes(message.size());
  sendBytes("0," + std::to_string(reference.size()) + "\n" + reference);
}

// Answers with a reference to the kept region that claims `size` bytes.
void sendReference(std::uint64_t size) {
  const std::string &name = g_replyRegion.name();
  std::string reference =
      "\xFF" + u64Bytes(name.size()) + name + u64Bytes(size);
  sendBytes("0," + std::to_string(reference.size()) + "\n" + reference);
}

void keptRegionRequired(const char *command) {
  if (!g_replyRegion.isOpen())
    fail(std::string(command) + " without a kept region");
}

void echoRegion(std::size_t prefixSize) {
  std::string header;
  std::string payload;
  long long count = 0;
  unsigned char first = 0;
  unsigned char last = 0;
  if (!readCommand(header, payload, count, static_cast<std::size_t>(-1), first,
                   last, -1))
    std::exit(0);
  g_replyRegion.reset(); // the next command has come: the last reply is read
  std::string entry = header + payload.substr(0, prefixSize);
  std::string reference =
      payload.size() >= prefixSize ? payload.substr(prefixSize) : "";
  std::string why;
  tarnvel::platform::SharedRegion region;
  std::size_t messageAt = 0;
  std::size_t messageSize = 0;
  namespace value = tarnvel::value;
  if (reference.size() < value::kRegionReferenceBytes ||
      static_cast<unsigned char>(reference[0]) != value::kRegionMarker) {
    why = "no reference";
  } else {
    std::uint64_t nameSize = u64From(reference, 1);
    if (reference.size() != value::kRegionReferenceBytes + nameSize) {
      why = "malformed reference";
    } else {
      std::string name = reference.substr(value::kRegionNameAt, nameSize);
      writeFile("regions", name + "\n", true);
      tarnvel::platform::OsError error;
      std::uint64_t size = u64From(reference, value::kRegionNameAt + nameSize);
      if (!region.openWhole(name, 8, error)) {
        why = error.describe();
      } else {
        // The module's regions hold the message at the offset they start
        // with.
        std::uint64_t offset = tarnvel::bytes::loadU64(region.data());
        if (offset < 8 || offset > region.size() ||
            size > region.size() - offset)
          why = "message outside the region";
        else
          messageAt = offset;
        messageSize = static_cast<std::size_t>(size);
      }
    }
  }
  if (!why.empty()) {
    writeFile(g_recordFile, entry + "[bad region " + why + "]", true);
    sendBytes("1,3\nbad");
    return;
  }
  std::string message(reinterpret_cast<const char *>(region.data() + messageAt),
                      messageSize);
  writeFile(g_recordFile, entry + "[region]" + message, true);
  region.reset();
  sendInRegion(message);
}

#ifdef _WIN32
void catchSigint() {
  wchar_t name[512];
  DWORD n = GetEnvironmentVariableW(L"TARNVEL_INTERRUPT_EVENT", name, 512);
  if (n == 0 || n >= 512)
    fail("no interrupt event in the environment");
  if (g_interruptEvent == nullptr)
    g_interruptEvent = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (g_interruptEvent == nullptr)
    fail("cannot open the interrupt event: error " +
         std::to_string(GetLastError()));
  g_catching = true;
}

void spawn(const std::string &arg) {
  std::size_t blank = arg.find(' ');
  std::string how = arg.substr(0, blank);
  std::string script = blank == std::string::npos ? "" : arg.substr(blank + 1);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (how == "platform") {
    // Kept until this process ends; ending it by itself ends the child.
    static tarnvel::platform::ChildProcess child;
    tarnvel::platform::OsError error;
    if (!tarnvel::platform::startProcess(
            {narrow(self), "-u", resolve(script), "0x0"}, {},
            tarnvel::platform::kNullHandle, child, error))
      fail("cannot spawn: " + error.describe());
    return;
  }
  std::wstring line = L"\"" + std::wstring(self) + L"\" -u \"" +
                      widen(resolve(script)) + L"\" 0x0";
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  DWORD flags = CREATE_NO_WINDOW;
  if (how == "breakaway")
    flags |= CREATE_BREAKAWAY_FROM_JOB;
  else if (how != "inside")
    fail("spawn wants inside or breakaway");
  if (!CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &startup, &info))
    fail("cannot spawn: error " + std::to_string(GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void waitSigint() {
  if (!g_catching)
    catchSigint();
  WaitForSingleObject(g_interruptEvent, INFINITE);
}

int signalNumber(const std::string &name) {
  struct {
    const char *name;
    int number;
  } const known[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"KILL", 9},
                     {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"PIPE", 13}};
  for (const auto &k : known)
    if (name == k.name)
      return k.number;
  return std::atoi(name.c_str());
}

void dumpFds(const std::string &file) {
  std::string out;
  for (std::uintptr_t value = 4; value < 16384; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
      out += std::to_string(value) + "\n";
  }
  writeFile(file, out, false);
}

// Ends the child after `seconds`, like alarm(): a test that goes wrong
// cannot leave it waiting forever.
DWORD WINAPI alarmThread(void *seconds) {
  Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(seconds)) * 1000);
  ExitProcess(14);
}
HANDLE g_alarm = nullptr;
void alarm(unsigned seconds) {
  if (g_alarm != nullptr)
    TerminateThread(g_alarm, 0);
  g_alarm = seconds == 0
                ? nullptr
                : CreateThread(nullptr, 0, alarmThread,
                               reinterpret_cast<void *>(
                                   static_cast<std::uintptr_t>(seconds)),
                               0, nullptr);
}
#else
void onSigint(int) { g_sigints = g_sigints + 1; }

void catchSigint() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  g_catching = true;
}

void waitSigint() {
  if (!g_catching)
    catchSigint();
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  sigset_t waitMask = old;
  sigdelset(&waitMask, SIGINT);
  while (g_sigints == 0)
    sigsuspend(&waitMask);
  g_sigints = g_sigints - 1;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

int signalNumber(const std::string &name) {
  struct {
    const char *name;
    int number;
  } const known[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"KILL", SIGKILL},
                     {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"PIPE", SIGPIPE},
                     {"STOP", SIGSTOP}};
  for (const auto &k : known)
    if (name == k.name)
      return k.number;
  return std::atoi(name.c_str());
}

void dumpFds(const std::string &file) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    fail("cannot list /proc/self/fd");
  std::string out;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir))
      continue;
    out += std::to_string(fd) + "\n";
  }
  closedir(dir);
  writeFile(file, out, false);
}
#endif

void run(const std::string &word, const std::string &arg, int argc,
         char **argv) {
  if (word == "greet") {
    sendBytes("TARNVEL\n");
  } else if (word == "send") {
    sendBytes(unescape(arg));
  } else if (word == "send-fill") {
    std::size_t blank = arg.find(' ');
    long n = std::atol(arg.substr(0, blank).c_str());
    std::string c = unescape(arg.substr(blank + 1));
    if (c.size() != 1)
      fail("send-fill wants one byte");
    sendBytes(std::string(static_cast<std::size_t>(n), c[0]));
  } else if (word == "send-pattern") {
    long n = std::atol(arg.c_str());
    std::string bytes(static_cast<std::size_t>(n), '\0');
    for (long i = 0; i < n; ++i)
      bytes[i] = static_cast<char>(i % 251);
    sendBytes(bytes);
  } else if (word == "print" || word == "eprint") {
    std::string bytes = unescape(arg);
    writeAllTo(word == "print" ? 1 : 2, bytes.data(), bytes.size());
  } else if (word == "print-fill") {
    std::size_t blank = arg.find(' ');
    long n = std::atol(arg.substr(0, blank).c_str());
    std::string c = unescape(arg.substr(blank + 1));
    if (c.size() != 1)
      fail("print-fill wants one byte");
    std::string piece(65536, c[0]);
    for (long done = 0; done < n;) {
      long size = std::min<long>(n - done, static_cast<long>(piece.size()));
      writeAllTo(1, piece.data(), static_cast<std::size_t>(size));
      done += size;
    }
  } else if (word == "record") {
    g_recordFile = arg;
  } else if (word == "expect") {
    expectCommand(false);
  } else if (word == "echo") {
    expectCommand(false, -1, true);
  } else if (word == "expect-skim") {
    expectCommand(true);
  } else if (word == "expect-part") {
    expectCommand(true, std::atoll(arg.c_str()));
  } else if (word == "echo-region") {
    echoRegion(static_cast<std::size_t>(std::atol(arg.c_str())));
  } else if (word == "send-region") {
    std::string bytes(static_cast<std::size_t>(std::atol(arg.c_str())), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i % 251);
    g_replyRegion.reset();
    sendInRegion(bytes);
  } else if (word == "send-region-bytes") {
    g_replyRegion.reset();
    sendInRegion(unescape(arg));
  } else if (word == "region-claim") {
    keptRegionRequired("region-claim");
    sendReference(std::strtoull(arg.c_str(), nullptr, 10));
  } else if (word == "region-write") {
    keptRegionRequired("region-write");
    std::size_t blank = arg.find(' ');
    std::size_t offset =
        static_cast<std::size_t>(std::atol(arg.substr(0, blank).c_str()));
    std::string bytes =
        blank == std::string::npos ? "" : unescape(arg.substr(blank + 1));
    if (offset > g_replyRegion.size() ||
        bytes.size() > g_replyRegion.size() - offset)
      fail("region-write past the region's end");
    std::memcpy(g_replyRegion.data() + offset, bytes.data(), bytes.size());
  } else if (word == "region-shrink") {
    keptRegionRequired("region-shrink");
#ifdef _WIN32
    fail("region-shrink: a mapping of the paging file cannot shrink");
#else
    int fd = shm_open(("/" + g_replyRegion.name()).c_str(), O_RDWR, 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(std::atol(arg.c_str()))) < 0)
      fail("region-shrink: " + std::string(std::strerror(errno)));
    close(fd);
#endif
  } else if (word == "region-unlink") {
    keptRegionRequired("region-unlink");
    g_replyRegion.unlink();
  } else if (word == "close-result") {
    close(g_resultFd);
  } else if (word == "sleep") {
    long ms = std::atol(arg.c_str());
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
#endif
  } else if (word == "exit") {
    std::exit(std::atoi(arg.c_str()));
  } else if (word == "kill") {
#ifdef _WIN32
    if (signalNumber(arg) == 9)
      TerminateProcess(GetCurrentProcess(), 137);
#endif
    signal(signalNumber(arg), SIG_DFL);
    raise(signalNumber(arg));
  } else if (word == "catch-sigint") {
    catchSigint();
  } else if (word == "wait-sigint") {
    waitSigint();
  } else if (word == "ignore-sigint") {
#ifndef _WIN32
    signal(SIGINT, SIG_IGN);
#endif
  } else if (word == "alarm") {
    alarm(static_cast<unsigned>(std::atoi(arg.c_str())));
  } else if (word == "dump-fds") {
    dumpFds(arg);
  } else if (word == "record-argv") {
    std::string out;
    for (int i = 0; i < argc; ++i) {
      out += argv[i];
      out += '\0';
    }
    writeFile(arg, out, false);
  } else if (word == "record-pid") {
#ifdef _WIN32
    writeFile(arg, std::to_string(GetCurrentProcessId()) + "\n", true);
#else
    writeFile(arg, std::to_string(getpid()) + "\n", true);
#endif
#ifdef _WIN32
  } else if (word == "spawn") {
    spawn(arg);
  } else if (word == "record-console") {
    // ConsoleFlags, which winternl.h does not name: the low half of the
    // second pointer after the first 16 bytes of the process parameters,
    // after ConsoleHandle; bit 0 is "ignore Ctrl-C".
    const RTL_USER_PROCESS_PARAMETERS *params =
        NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
    const ULONG consoleFlags = static_cast<ULONG>(
        reinterpret_cast<std::uintptr_t>(params->Reserved2[1]));
    writeFile(arg,
              "ctrl-c " + std::to_string(consoleFlags & 1) + " console " +
                  std::to_string(GetConsoleCP() != 0 ? 1 : 0) + " window " +
                  std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) + "\n",
              false);
  } else if (word == "set-event") {
    SetEvent(reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::strtoull(arg.c_str(), nullptr, 16))));
#endif
  } else if (word == "wait-eof") {
    char c = 0;
    while (readByte(c)) {
    }
  } else {
    fail("unknown command: " + word);
  }
}

} // namespace

int main(int argc, char **argv) {
  alarm(10);
#ifdef _WIN32
  // The arguments in UTF-8, from the UTF-16 command line, whatever the
  // code page is.
  std::vector<std::string> utf8Args;
  std::vector<char *> utf8Argv;
  {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
      fail("cannot read the command line");
    for (int i = 0; i < count; ++i)
      utf8Args.push_back(narrow(wide[i]));
    LocalFree(wide);
    for (std::string &a : utf8Args)
      utf8Argv.push_back(&a[0]);
    utf8Argv.push_back(nullptr);
    argc = count;
    argv = utf8Argv.data();
  }
#endif
  // Arguments between the script and the last one are only recorded.
  if (argc < 4 || std::strcmp(argv[1], "-u") != 0)
    fail("usage: fake_child -u <script> 0x<result fd>");
#ifdef _WIN32
  // The handle on the command line, as the worker opens it; every channel
  // in binary mode, so no line feed becomes CR LF. "0x0": none (a child
  // that `spawn` started).
  unsigned long long result = std::strtoull(argv[argc - 1], nullptr, 16);
  if (result != 0) {
    g_resultFd =
        _open_osfhandle(static_cast<intptr_t>(result), _O_WRONLY | _O_BINARY);
    if (g_resultFd < 0)
      fail("bad result handle " + std::string(argv[argc - 1]));
  }
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::size_t slash = std::string(argv[2]).find_last_of("/\\");
#else
  g_resultFd = static_cast<int>(std::strtol(argv[argc - 1], nullptr, 16));
  std::size_t slash = std::string(argv[2]).rfind('/');
#endif
  std::string script = argv[2];
  g_scriptDir = slash == std::string::npos ? "." : script.substr(0, slash);

#ifdef _WIN32
  FILE *file = _wfopen(widen(script).c_str(), L"rb");
#else
  FILE *file = std::fopen(script.c_str(), "re");
#endif
  if (file == nullptr)
    fail("cannot read script " + script);
  std::vector<std::string> lines;
  std::string line;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty())
    lines.push_back(line);
  std::fclose(file);

  for (const std::string &l : lines) {
    if (l.empty() || l[0] == '#')
      continue;
    std::size_t blank = l.find(' ');
    std::string word = l.substr(0, blank);
    std::string arg = blank == std::string::npos ? "" : l.substr(blank + 1);
    run(word, arg, argc, argv);
  }
  return 0;
}
