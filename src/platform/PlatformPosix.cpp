// POSIX implementation of the process-and-pipe layer (Linux and macOS).
#include "Platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <spawn.h>
#include <string>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/file.h>
#endif
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tarnvel {
namespace platform {

namespace {

bool setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0)
    return false;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Holds SIGPIPE back for the lifetime of the guard. On release, a SIGPIPE
// raised meanwhile is taken off the pending set before the old mask comes
// back, so a write to a closed pipe surfaces only as EPIPE. Costs two
// mask changes when SIGPIPE was not blocked already, which is the usual
// case; only a signal that was blocked before can have been pending.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&m_pipeSet);
    sigaddset(&m_pipeSet, SIGPIPE);
    m_active = pthread_sigmask(SIG_BLOCK, &m_pipeSet, &m_oldMask) == 0;
    if (!m_active)
      return;
    m_wasBlocked = sigismember(&m_oldMask, SIGPIPE) == 1;
    if (m_wasBlocked) {
      // One that was already pending belongs to someone else: leave it.
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeGuard() {
    if (!m_active)
      return;
    if (m_sawEpipe && !m_wasPending)
      discardPending();
    if (!m_wasBlocked)
      pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
  }
  void noteEpipe() { m_sawEpipe = true; }

private:
  void discardPending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1)
      return;
#if defined(__APPLE__)
    int sig = 0;
    sigwait(&m_pipeSet, &sig);
#else
    struct timespec zero = {0, 0};
    while (sigtimedwait(&m_pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }

  sigset_t m_pipeSet;
  sigset_t m_oldMask;
  bool m_wasBlocked = false;
  bool m_wasPending = false;
  bool m_active = false;
  bool m_sawEpipe = false;
};

} // namespace

std::string OsError::describe() const {
  if (call == nullptr)
    return std::string();
  return std::string(call) + ": " + std::strerror(code);
}

void UniqueHandle::reset(OsHandle handle) {
  if (m_handle != kNullHandle) {
    // Retrying close after EINTR may close a descriptor reused meanwhile,
    // so it is called once.
    close(static_cast<int>(m_handle));
  }
  m_handle = handle;
}

bool createPipe(Pipe &out, std::size_t bufferBytes, OsError &error, PipeEnd) {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = {"pipe2", errno};
    return false;
  }
#else
  if (pipe(fds) != 0) {
    error = {"pipe", errno};
    return false;
  }
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
#endif
  out.readEnd.reset(fds[0]);
  out.writeEnd.reset(fds[1]);
#if defined(F_SETPIPE_SZ)
  if (bufferBytes > 0)
    fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(bufferBytes));
#else
  (void)bufferBytes;
#endif
  return true;
}

bool setNotInheritable(OsHandle handle, OsError &error) {
  if (setCloseOnExec(static_cast<int>(handle)))
    return true;
  error = {"fcntl", errno};
  return false;
}

namespace {

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char *name = strsignal(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return std::string();
}

} // namespace

void ChildProcess::interrupt() {
  if (m_process != kNullHandle && !m_ended)
    kill(static_cast<pid_t>(m_process), SIGINT);
}

void ChildProcess::terminate() {
  if (m_process == kNullHandle || m_ended)
    return;
  pid_t pid = static_cast<pid_t>(m_process);
  kill(pid, SIGKILL);
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  m_ended = true;
  m_endDescription = done == pid ? describeWaitStatus(status) : std::string();
}

void ChildProcess::abandon() {
  m_process = kNullHandle;
  m_thread = kNullHandle;
  m_ended = false;
  m_endDescription.clear();
}

bool ChildProcess::hasExited() {
  if (m_process == kNullHandle || m_ended)
    return m_ended;
  pid_t pid = static_cast<pid_t>(m_process);
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // Reaped now (or reaped by someone else): its id is not ours any more,
  // so it is never signalled again.
  if (done == pid) {
    m_ended = true;
    m_endDescription = describeWaitStatus(status);
  } else if (done < 0 && errno == ECHILD) {
    m_ended = true;
  }
  return m_ended;
}

bool ChildProcess::waitForExit(int ms) {
  // Short sleeps: a child leaving after its input ended takes a few
  // milliseconds, and nothing here can wait on a process and a timeout at
  // once portably.
  for (int waited = 0;; waited += 2) {
    if (hasExited())
      return true;
    if (waited >= ms)
      return false;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void ChildProcess::reset() {
  terminate();
  m_process = kNullHandle;
  // POSIX has no thread handle to release.
  m_thread = kNullHandle;
  m_ended = false;
}

namespace {

// The child's environment: the host's, on glibc with allocator settings
// added to GLIBC_TUNABLES (each unless the user gave that tunable a value of
// their own), so that the worker's large blocks (a NumPy array or a bytes
// object made from a value of R's) do not cost fresh pages each time:
//  - glibc.malloc.hugetlb=1: blocks backed by transparent huge pages, which
//    fault in several times faster than 4 KiB pages (a fresh 100 MB bytes
//    object: about 15 ms instead of 85 here);
//  - glibc.malloc.mmap_max=0 and glibc.malloc.trim_threshold (128 MiB):
//    large blocks come from the heap instead of a mapping each, which glibc
//    unmaps when the block is freed, and up to 128 MiB free at the heap's
//    top stays, so the next large block reuses pages already there (about
//    10 ms for 100 MB, where a fresh mapping took 60-80 ms, and 250-300 ms
//    on a virtual machine whose host had taken freed pages back). The worker
//    gives back what the heap keeps beyond that (tarnvel/heap.py).
// kAddedTunableVariable tells the worker what was added, so that user code
// and its own children see the environment as it was
// (lifecycle.restore_environment).
constexpr const char *kTunables = "GLIBC_TUNABLES=";
constexpr const char *kAddedTunables[] = {
    "glibc.malloc.hugetlb=1", "glibc.malloc.mmap_max=0",
    "glibc.malloc.trim_threshold=134217728"};
constexpr const char *kAddedTunableVariable = "TARNVEL_ADDED_TUNABLE=";

// The settings of kAddedTunables that `value` (GLIBC_TUNABLES' value, or
// empty) does not name, joined by ':'.
std::string missingTunables(const std::string &value) {
  std::string added;
  for (const char *tunable : kAddedTunables) {
    std::string name(tunable, std::strchr(tunable, '=') + 1);
    std::size_t at = value.find(name);
    // A name counts where it starts the value or follows a ':'.
    while (at != std::string::npos && at != 0 && value[at - 1] != ':')
      at = value.find(name, at + 1);
    if (at != std::string::npos)
      continue;
    if (!added.empty())
      added += ':';
    added += tunable;
  }
  return added;
}

std::vector<char *> childEnvironment(std::vector<std::string> &store) {
  std::vector<char *> env;
#ifdef __GLIBC__
  std::size_t prefix = std::strlen(kTunables);
  bool found = false;
  std::string added;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kTunables, prefix) != 0) {
      if (std::strncmp(*entry, kAddedTunableVariable,
                       std::strlen(kAddedTunableVariable)) != 0)
        env.push_back(*entry);
      continue;
    }
    found = true;
    std::string value = *entry + prefix;
    added = missingTunables(value);
    if (!added.empty() && !value.empty())
      value += ':';
    store.push_back(kTunables + value + added);
  }
  if (!found) {
    added = missingTunables("");
    store.push_back(kTunables + added);
  }
  if (!added.empty())
    store.push_back(kAddedTunableVariable + added);
  for (std::string &entry : store)
    env.push_back(&entry[0]);
#else
  (void)store;
  for (char **entry = environ; *entry != nullptr; ++entry)
    env.push_back(*entry);
#endif
  env.push_back(nullptr);
  return env;
}

// posix_spawn has no step of its own between fork and exec, so descriptors
// are closed through file actions, which run after the dup2s onto 0, 1 and
// 2. The result channel keeps its number (it is on the child's command
// line), so the descriptors below it are closed one by one (few: pipe ends
// take the lowest free numbers) and those above it at once.
//
// macOS would set POSIX_SPAWN_CLOEXEC_DEFAULT instead, with
// posix_spawn_file_actions_addinherit_np for the result channel: the
// targets of dup2 actions are inherited, every other descriptor is closed.
int addCloseOthers(posix_spawn_file_actions_t &actions, int keepFd) {
  const int firstClosed = 3;
  for (int fd = firstClosed; fd < keepFd; ++fd) {
    // A descriptor that is not open makes the close action fail quietly.
    int status = posix_spawn_file_actions_addclose(&actions, fd);
    if (status != 0)
      return status;
  }
  const int above = keepFd < firstClosed ? firstClosed : keepFd + 1;
#if defined(__GLIBC__) &&                                                      \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // close_range(2) in the child where the kernel has it, a walk of
  // /proc/self/fd otherwise.
  return posix_spawn_file_actions_addclosefrom_np(&actions, above);
#else
  // No closefrom action: the descriptors open now are closed one by one.
  // One opened by another thread between this listing and the spawn is
  // missed, as it would be missed by a close-on-exec flag set too late.
#if defined(__linux__)
  const char *listing = "/proc/self/fd";
#else
  const char *listing = "/dev/fd";
#endif
  DIR *dir = opendir(listing);
  if (dir == nullptr)
    return errno;
  std::vector<int> open;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    int fd = std::atoi(entry->d_name);
    if (fd >= above && fd != dirfd(dir))
      open.push_back(fd);
  }
  closedir(dir);
  for (int fd : open) {
    int status = posix_spawn_file_actions_addclose(&actions, fd);
    if (status != 0)
      return status;
  }
  return 0;
#endif
}

} // namespace

bool startProcess(const std::vector<std::string> &argv, const ChildStdio &stdio,
                  OsHandle inheritedHandle, ChildProcess &out, OsError &error) {
  if (argv.empty() || out.isHeld()) {
    error = {"posix_spawnp", EINVAL};
    return false;
  }
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int status = posix_spawn_file_actions_init(&actions);
  if (status != 0) {
    error = {"posix_spawn_file_actions_init", status};
    return false;
  }
  status = posix_spawnattr_init(&attr);
  if (status != 0) {
    posix_spawn_file_actions_destroy(&actions);
    error = {"posix_spawnattr_init", status};
    return false;
  }

  int keepFd = static_cast<int>(inheritedHandle);
  const char *call = "posix_spawn_file_actions_adddup2";
  status = posix_spawn_file_actions_adddup2(&actions,
                                            static_cast<int>(stdio.input), 0);
  if (status == 0 && stdio.output != kNullHandle)
    status = posix_spawn_file_actions_adddup2(
        &actions, static_cast<int>(stdio.output), 1);
  if (status == 0 && stdio.error != kNullHandle)
    status = posix_spawn_file_actions_adddup2(&actions,
                                              static_cast<int>(stdio.error), 2);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in
  // the child only, so the result channel reaches this one child under its
  // own number while every other child keeps from seeing it.
  if (status == 0)
    status = posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
  // Then everything else above the standard descriptors is closed in the
  // child: the host's own descriptors are not all close-on-exec (R opens
  // file() and pipe() connections, sockets and the script it runs without
  // the flag), and a child that held them would keep a pipe() connection's
  // reader from ever seeing its end, a socket open and a file held.
  if (status == 0)
    status = addCloseOthers(actions, keepFd);

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (status == 0) {
    call = "posix_spawnattr_set";
    status = posix_spawnattr_setsigdefault(&attr, &all);
  }
  if (status == 0)
    status = posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own where the platform can (a process group of its
    // own otherwise): no terminal's Ctrl-C reaches the child, and code that
    // opens the terminal (getpass, /dev/tty) fails at once instead of being
    // stopped by job control as a background process.
#ifdef POSIX_SPAWN_SETSID
  const short groupFlag = POSIX_SPAWN_SETSID;
#else
  const short groupFlag = POSIX_SPAWN_SETPGROUP;
  if (status == 0)
    status = posix_spawnattr_setpgroup(&attr, 0);
#endif
  if (status == 0)
    status = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | groupFlag);

  pid_t pid = -1;
  // posix_spawnp reports a failed exec as its result, so a missing or
  // non-executable program is seen here; it also avoids copying the page
  // tables of a large host process.
  if (status == 0) {
    call = "posix_spawnp";
    std::vector<std::string> store;
    std::vector<char *> env = childEnvironment(store);
    status =
        posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  }

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    error = {call, status};
    return false;
  }
  out.m_process = pid;
  out.m_thread = kNullHandle;
  out.m_ended = false;
  return true;
}

namespace {

// The process id, read once and again in every child that fork() makes
// (R's parallel package forks through it), so asking costs no system call.
std::intptr_t g_processId = 0;

void refreshProcessId() { g_processId = static_cast<std::intptr_t>(getpid()); }

} // namespace

std::intptr_t currentProcessId() {
  static const bool registered = [] {
    refreshProcessId();
    pthread_atfork(nullptr, nullptr, &refreshProcessId);
    return true;
  }();
  (void)registered;
  return g_processId;
}

bool currentDirectory(std::string &out) {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) != nullptr) {
    // Assigned in place, so a caller that reuses `out` allocates nothing.
    out.assign(buffer);
    return true;
  }
  if (errno != ERANGE)
    return false;
  std::vector<char> longer(sizeof buffer * 2);
  for (;;) {
    if (getcwd(longer.data(), longer.size()) != nullptr) {
      out.assign(longer.data());
      return true;
    }
    if (errno != ERANGE || longer.size() > (1u << 20))
      return false;
    longer.resize(longer.size() * 2);
  }
}

bool readSome(OsHandle handle, void *buffer, std::size_t size, std::size_t &got,
              OsError &error) {
  got = 0;
  for (;;) {
    ssize_t n = read(static_cast<int>(handle), buffer, size);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0)
      return false; // end of data: no system error to report
    if (errno == EINTR)
      continue;
    error = {"read", errno};
    return false;
  }
}

bool readUntil(OsHandle handle, void *buffer, std::size_t size, char delimiter,
               std::size_t &got, OsError &error) {
  // A pipe's contents cannot be seen before they are read, so one byte at a
  // time is the only way not to read past the delimiter.
  (void)delimiter;
  return readSome(handle, buffer, size > 0 ? 1 : 0, got, error);
}

std::string startHint(const std::string &) { return std::string(); }

namespace {

// Waits for room in the non-blocking write end `fd`; false when the wait
// itself fails.
bool awaitRoom(int fd) {
  struct pollfd room = {fd, POLLOUT, 0};
  int n;
  while ((n = poll(&room, 1, -1)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// The loop of every gathered write, for a caller that holds a SigpipeGuard:
// writes from `cursor` on. `waitForRoom` false: a full channel of an end
// set non-blocking returns Blocked; true: it is waited for.
WriteProgress writeUnderGuard(int fd, const WritePiece *pieces,
                              std::size_t count, WriteCursor &cursor,
                              SigpipeGuard &guard, bool waitForRoom) {
#ifdef IOV_MAX
  constexpr int kBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
  constexpr int kBatch = 16;
#endif
  // One call takes less than SSIZE_MAX bytes in all; a larger piece goes
  // out over several calls.
  constexpr std::size_t kCallBytes = std::size_t{1} << 30;
  std::size_t &index = cursor.piece;
  std::size_t &done = cursor.offset;
  struct iovec batch[kBatch];
  while (index < count) {
    int used = 0;
    std::size_t bytes = 0;
    for (std::size_t i = index;
         i < count && used < kBatch && bytes < kCallBytes; ++i) {
      std::size_t skip = i == index ? done : 0;
      std::size_t size = pieces[i].size - skip;
      if (size == 0)
        continue;
      if (size > kCallBytes - bytes)
        size = kCallBytes - bytes;
      batch[used].iov_base =
          const_cast<char *>(static_cast<const char *>(pieces[i].data) + skip);
      batch[used].iov_len = size;
      ++used;
      bytes += size;
    }
    if (used == 0) {
      index = count;
      return WriteProgress::Done; // only empty pieces were left
    }
    ssize_t n = writev(fd, batch, used);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitForRoom)
          return WriteProgress::Blocked;
        if (awaitRoom(fd))
          continue;
      }
      if (errno == EPIPE)
        guard.noteEpipe();
      return WriteProgress::Failed;
    }
    // Past the pieces the call took in full, into the one it took in part.
    std::size_t written = static_cast<std::size_t>(n);
    while (index < count) {
      std::size_t left = pieces[index].size - done;
      if (written < left) {
        done += written;
        break;
      }
      written -= left;
      ++index;
      done = 0;
    }
  }
  return WriteProgress::Done;
}

bool writeAllUnderGuard(int fd, const WritePiece *pieces, std::size_t count,
                        SigpipeGuard &guard) {
  WriteCursor cursor;
  return writeUnderGuard(fd, pieces, count, cursor, guard, true) ==
         WriteProgress::Done;
}

// writeAll's loop: one piece.
bool writeAllUnderGuard(int fd, const void *data, std::size_t size,
                        SigpipeGuard &guard) {
  const WritePiece piece = {data, size};
  return writeAllUnderGuard(fd, &piece, 1, guard);
}

} // namespace

bool writeAll(OsHandle handle, const void *data, std::size_t size) {
  SigpipeGuard guard;
  return writeAllUnderGuard(static_cast<int>(handle), data, size, guard);
}

bool writeAllThenAll(OsHandle handle, const void *first, std::size_t firstSize,
                     const void *second, std::size_t secondSize) {
  SigpipeGuard guard;
  int fd = static_cast<int>(handle);
  return writeAllUnderGuard(fd, first, firstSize, guard) &&
         writeAllUnderGuard(fd, second, secondSize, guard);
}

bool writeAllGathered(OsHandle handle, const WritePiece *pieces,
                      std::size_t count) {
  SigpipeGuard guard;
  return writeAllUnderGuard(static_cast<int>(handle), pieces, count, guard);
}

bool setWritesNonBlocking(OsHandle handle, OsError &error) {
  int fd = static_cast<int>(handle);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = {"fcntl", errno};
    return false;
  }
  return true;
}

WriteProgress writeSome(OsHandle handle, const WritePiece *pieces,
                        std::size_t count, WriteCursor &cursor) {
  SigpipeGuard guard;
  return writeUnderGuard(static_cast<int>(handle), pieces, count, cursor, guard,
                         false);
}

std::size_t bytesReady(OsHandle handle) {
  int count = 0;
  if (ioctl(static_cast<int>(handle), FIONREAD, &count) != 0 || count < 0)
    return 0;
  return static_cast<std::size_t>(count);
}

bool ChannelWaiter::add(OsHandle readEnd) {
  if (m_count >= kMaxChannels)
    return false;
#ifdef __linux__
  if (m_method == Method::Best && !m_waiterFailed) {
    if (!m_waiter.isOpen()) {
      int fd = epoll_create1(EPOLL_CLOEXEC);
      if (fd >= 0)
        m_waiter.reset(fd);
    }
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(m_count);
    if (!m_waiter.isOpen() ||
        epoll_ctl(static_cast<int>(m_waiter.get()), EPOLL_CTL_ADD,
                  static_cast<int>(readEnd), &event) != 0) {
      // The set is waited on with poll() from now on, which works the same.
      m_waiterFailed = true;
      m_waiter.reset();
    }
  }
#endif
  m_channels[m_count++] = readEnd;
  return true;
}

unsigned ChannelWaiter::wait(int timeoutMs) {
  const unsigned all = openChannels();
  if (all == 0)
    return 0;
  int n;
#ifdef __linux__
  if (m_waiter.isOpen()) {
    // Level-triggered: a channel is reported for as long as data (or the
    // end of data) is there to read, like poll().
    struct epoll_event events[kMaxChannels];
    n = epoll_wait(static_cast<int>(m_waiter.get()), events, m_count,
                   timeoutMs);
    if (n < 0)
      return errno == EINTR ? 0u : all;
    unsigned ready = 0;
    for (int i = 0; i < n; ++i)
      ready |= 1u << events[i].data.u32;
    return ready;
  }
#endif
  struct pollfd fds[kMaxChannels];
  for (int i = 0; i < m_count; ++i) {
    // A removed channel has fd -1, which poll() passes over.
    fds[i].fd = static_cast<int>(m_channels[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  n = poll(fds, static_cast<nfds_t>(m_count), timeoutMs);
  if (n < 0)
    return errno == EINTR ? 0u : all;
  unsigned ready = 0;
  for (int i = 0; i < m_count; ++i)
    if (fds[i].revents != 0)
      ready |= 1u << i;
  return ready;
}

unsigned ChannelWaiter::waitOrWritable(unsigned channels, OsHandle writeEnd,
                                       int timeoutMs, bool &writable) {
  writable = false;
  const unsigned wanted = channels & openChannels();
  struct pollfd fds[kMaxChannels + 1];
  int used = 0;
  int indexOf[kMaxChannels];
  for (int i = 0; i < m_count; ++i) {
    if (!(wanted & (1u << i)))
      continue;
    fds[used].fd = static_cast<int>(m_channels[i]);
    fds[used].events = POLLIN;
    fds[used].revents = 0;
    indexOf[used++] = i;
  }
  fds[used].fd = static_cast<int>(writeEnd);
  fds[used].events = POLLOUT;
  fds[used].revents = 0;
  int n = poll(fds, static_cast<nfds_t>(used + 1), timeoutMs);
  if (n < 0) {
    if (errno == EINTR)
      return 0;
    // As in wait: the write that follows meets the fault.
    writable = true;
    return wanted;
  }
  // POLLERR (the reader has gone) counts too: the write reports it.
  writable = fds[used].revents != 0;
  unsigned ready = 0;
  for (int k = 0; k < used; ++k)
    if (fds[k].revents != 0)
      ready |= 1u << indexOf[k];
  return ready;
}

void ChannelWaiter::remove(int index) {
  if (index < 0 || index >= m_count || m_channels[index] == kNullHandle)
    return;
#ifdef __linux__
  if (m_waiter.isOpen())
    epoll_ctl(static_cast<int>(m_waiter.get()), EPOLL_CTL_DEL,
              static_cast<int>(m_channels[index]), nullptr);
#endif
  m_channels[index] = kNullHandle;
}

void ChannelWaiter::reset() {
  m_waiter.reset();
  m_waiterFailed = false;
  m_count = 0;
}

ManyChannelWait::~ManyChannelWait() = default;

std::size_t ManyChannelWait::wait(int timeoutMs,
                                  std::vector<unsigned char> &ready) {
  const std::size_t count = m_channels.size();
  ready.assign(count, 0);
  if (count == 0)
    return 0;
  // Reused between waits: a wait costs no allocation once the set has
  // been this large.
  static thread_local std::vector<struct pollfd> fds;
  fds.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = static_cast<int>(m_channels[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  int n = poll(fds.data(), static_cast<nfds_t>(count), timeoutMs);
  if (n < 0) {
    if (errno == EINTR)
      return 0;
    ready.assign(count, 1);
    return count;
  }
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (fds[i].revents != 0) {
      ready[i] = 1;
      ++found;
    }
  return found;
}

} // namespace platform
} // namespace tarnvel

namespace tarnvel {
namespace platform {

std::uint32_t randomBits() {
  std::uint32_t bits = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got;
    while ((got = read(fd, &bits, sizeof bits)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (got == static_cast<ssize_t>(sizeof bits))
      return bits;
  }
  // No random source: the name is only harder to guess with one, while
  // O_EXCL keeps anyone else's region from being taken for ours.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_nsec) ^
         static_cast<std::uint32_t>(getpid() << 16);
}

namespace {

std::string posixName(const std::string &name) { return "/" + name; }

// Maps `size` bytes of the shared-memory object open as `fd`.
unsigned char *mapRegion(int fd, std::size_t size, bool writable) {
  int flags = MAP_SHARED;
#ifdef MAP_POPULATE
  // The writer touches every page at once: the kernel fills the page table
  // in one pass instead of one fault per page. A reader's pages exist by
  // then and are mapped in the same pass.
  flags |= MAP_POPULATE;
#endif
  void *at = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                  flags, fd, 0);
  if (at == MAP_FAILED)
    return nullptr;
  adviseHugePages(at, size);
  return static_cast<unsigned char *>(at);
}

#ifdef __linux__
// posix_fallocate of the whole region: 0, or the error number.
int reserveSpace(int fd, std::size_t size) {
  int result;
  while ((result = posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
  }
  return result;
}
#endif

} // namespace

bool SharedRegion::create(const std::string &name, std::size_t size,
                          OsError &error) {
  reset();
  if (size == 0 || !isRegionName(name)) {
    error = {"shm_open", EINVAL};
    return false;
  }
  std::string path = posixName(name);
  int fd = shm_open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) {
    error = {"shm_open", errno};
    return false;
  }
  int result;
  while ((result = ftruncate(fd, static_cast<off_t>(size))) < 0 &&
         errno == EINTR) {
  }
  unsigned char *data = nullptr;
  if (result < 0)
    error = {"ftruncate", errno};
#ifdef __linux__
  // tmpfs gives pages only when they are touched: without the space taken
  // now, a /dev/shm too small for the message (64 MiB in a container, by
  // default) would end the process with SIGBUS in the middle of the copy.
  else if ((result = reserveSpace(fd, size)) != 0)
    error = {"posix_fallocate", result};
#endif
  else if ((data = mapRegion(fd, size, true)) == nullptr)
    error = {"mmap", errno};
  if (data == nullptr) {
    close(fd);
    shm_unlink(path.c_str());
    return false;
  }
  // Kept, so lockedElsewhere can ask.
  m_mapping = fd;
  m_data = data;
  m_size = size;
  m_name = name;
  m_created = true;
  m_creator = currentProcessId();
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
    error = {"shm_open", EINVAL};
    return false;
  }
  std::string path = posixName(name);
  int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    error = {"shm_open", errno};
    return false;
  }
  struct stat info;
  unsigned char *data = nullptr;
  if (fstat(fd, &info) < 0)
    error = {"fstat", errno};
  else if (info.st_size < 0 ||
           static_cast<unsigned long long>(info.st_size) < size)
    error = {"fstat", EINVAL}; // smaller than the message it should hold
  else {
    if (whole && static_cast<unsigned long long>(info.st_size) <= SIZE_MAX)
      size = static_cast<std::size_t>(info.st_size);
    if ((data = mapRegion(fd, size, false)) == nullptr)
      error = {"mmap", errno};
  }
  if (data == nullptr || !whole)
    close(fd);
  if (data == nullptr)
    return false;
  m_mapping = whole ? fd : kNullHandle;
  m_data = data;
  m_size = size;
  m_name = name;
  m_created = false;
  return true;
}

bool copyRegion(const std::string &name, unsigned char *into, std::size_t size,
                std::size_t &got, OsError &error) {
  got = 0;
  if (size == 0 || !isRegionName(name)) {
    error = {"shm_open", EINVAL};
    return false;
  }
  int fd = shm_open(posixName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) {
    error = {"shm_open", errno};
    return false;
  }
  bool ok = true;
  while (got < size) {
    // One call reads at most about 2 GiB on Linux.
    std::size_t want = std::min<std::size_t>(size - got, std::size_t(1) << 30);
    ssize_t n = pread(fd, into + got, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = {"pread", errno};
      ok = false;
      break;
    }
    if (n == 0) { // the region ends before the message
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

namespace {

// The copy copyFromMapping is making on this thread: where the jump goes
// and the source's bounds. Volatile: memcpy is known not to read them, so
// the compiler could otherwise drop the stores the handler relies on.
thread_local sigjmp_buf *volatile t_copyJump = nullptr;
thread_local const unsigned char *volatile t_copyFrom = nullptr;
thread_local const unsigned char *volatile t_copyEnd = nullptr;
// The SIGBUS disposition before ours; one copy at a time installs ours.
struct sigaction g_previousBus;
std::mutex g_copyLock;

void onBusDuringCopy(int, siginfo_t *info, void *) {
  const unsigned char *at = static_cast<const unsigned char *>(info->si_addr);
  if (t_copyJump != nullptr && at >= t_copyFrom && at < t_copyEnd)
    siglongjmp(*t_copyJump, 1);
  // Not the copy's: the disposition there was before takes it, as the
  // faulting instruction runs again on return.
  sigaction(SIGBUS, &g_previousBus, nullptr);
}

} // namespace

bool copyFromMapping(unsigned char *into, const unsigned char *from,
                     std::size_t size) {
  if (size == 0)
    return true;
  std::lock_guard<std::mutex> hold(g_copyLock);
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = onBusDuringCopy;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGBUS, &ours, &g_previousBus) != 0)
    return false;
  sigjmp_buf jump;
  volatile bool copied = false;
  t_copyFrom = from;
  t_copyEnd = from + size;
  // The signal mask is saved with the jump: SIGBUS, blocked while the
  // handler runs, is unblocked again when it jumps back here.
  if (sigsetjmp(jump, 1) == 0) {
    t_copyJump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(into, from, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copied = true;
  }
  t_copyJump = nullptr;
  sigaction(SIGBUS, &g_previousBus, nullptr);
  return copied;
}

void adviseHugePages(void *at, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at);
  std::uintptr_t end = start + size;
  std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t last = end & ~(kHuge - 1);
  if (first < last)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)at;
  (void)size;
#endif
}

void removeRegion(const std::string &name) {
  if (isRegionName(name))
    shm_unlink(posixName(name).c_str()); // ENOENT: removed already
}

void SharedRegion::unlink() { removeRegion(m_name); }

bool SharedRegion::lockedElsewhere() const {
  if (m_mapping == kNullHandle || !m_created)
    return false;
  int fd = static_cast<int>(m_mapping);
  int result;
  while ((result = flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
  }
  if (result == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool SharedRegion::currentSize(std::size_t &size) const {
  struct stat info;
  if (m_mapping == kNullHandle ||
      fstat(static_cast<int>(m_mapping), &info) < 0 || info.st_nlink == 0 ||
      info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > SIZE_MAX)
    return false;
  size = static_cast<std::size_t>(info.st_size);
  return true;
}

void SharedRegion::reset() {
  if (m_data != nullptr)
    munmap(m_data, m_size);
  if (m_mapping != kNullHandle)
    close(static_cast<int>(m_mapping));
  m_mapping = kNullHandle;
  if (m_created && m_creator == currentProcessId())
    unlink();
  m_data = nullptr;
  m_size = 0;
  m_name.clear();
  m_created = false;
}

void removeRegions(const std::string &prefix) {
#ifdef __linux__
  if (prefix.compare(0, std::char_traits<char>::length(kRegionPrefix),
                     kRegionPrefix) != 0)
    return;
  DIR *dir = opendir("/dev/shm");
  if (dir == nullptr)
    return;
  std::vector<std::string> found;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && isRegionName(name))
      found.push_back(name);
  }
  closedir(dir);
  for (const std::string &name : found)
    shm_unlink(posixName(name).c_str());
#else
  (void)prefix; // POSIX offers no way to list shared-memory objects
#endif
}

} // namespace platform
} // namespace tarnvel
