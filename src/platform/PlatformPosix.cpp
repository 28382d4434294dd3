// POSIX implementation of the process-and-pipe layer (Linux and macOS).
#include "Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif
#include <sys/types.h>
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

bool createPipe(OsHandle &readEnd, OsHandle &writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
#else
  if (pipe(fds) != 0)
    return false;
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
#endif
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

bool setNotInheritable(OsHandle handle) {
  return setCloseOnExec(static_cast<int>(handle));
}

void tryGrowPipeBuffer(OsHandle handle, std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  fcntl(static_cast<int>(handle), F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)handle;
  (void)bytes;
#endif
}

std::string formatHandle(OsHandle handle) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llX",
                static_cast<unsigned long long>(handle));
  return text;
}

bool startProcess(const std::vector<std::string> &argv, OsHandle stdinHandle,
                  OsHandle inheritedHandle, ProcessHandles &out) {
  if (argv.empty())
    return false;
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }

  int inFd = static_cast<int>(stdinHandle);
  int keepFd = static_cast<int>(inheritedHandle);
  bool ok = posix_spawn_file_actions_adddup2(&actions, inFd, 0) == 0;
  // Duplicating a descriptor onto itself clears its close-on-exec flag in
  // the child only, so the result channel reaches this one child under its
  // own number while every other child keeps from seeing it.
  ok = ok && posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd) == 0;

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ok = ok && posix_spawnattr_setsigdefault(&attr, &all) == 0;
  ok = ok && posix_spawnattr_setsigmask(&attr, &none) == 0;
  ok = ok && posix_spawnattr_setpgroup(&attr, 0) == 0;
  ok = ok && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETPGROUP) == 0;

  pid_t pid = -1;
  // posix_spawnp reports a failed exec as its result, so a missing or
  // non-executable program is seen here; it also avoids copying the page
  // tables of a large host process.
  if (ok)
    ok =
        posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0;

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!ok)
    return false;
  out.process = pid;
  out.thread = kNullHandle;
  return true;
}

void closeHandle(OsHandle handle) {
  if (handle == kNullHandle)
    return;
  // Retrying close after EINTR may close a descriptor reused meanwhile, so
  // it is called once.
  close(static_cast<int>(handle));
}

void terminateProcess(OsHandle process) {
  if (process == kNullHandle)
    return;
  pid_t pid = static_cast<pid_t>(process);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void interruptProcess(OsHandle process) {
  if (process != kNullHandle)
    kill(static_cast<pid_t>(process), SIGINT);
}

bool readSome(OsHandle handle, void *buffer, std::size_t size,
              std::size_t &got) {
  got = 0;
  for (;;) {
    ssize_t n = read(static_cast<int>(handle), buffer, size);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

bool readFully(OsHandle handle, void *buffer, std::size_t size,
               std::size_t &got) {
  got = 0;
  char *at = static_cast<char *>(buffer);
  while (got < size) {
    std::size_t n = 0;
    if (!readSome(handle, at + got, size - got, n))
      return false;
    got += n;
  }
  return true;
}

namespace {

// writeAll's loop, for a caller that holds a SigpipeGuard.
bool writeUnderGuard(int fd, const void *data, std::size_t size,
                     SigpipeGuard &guard) {
  const char *at = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EPIPE)
        guard.noteEpipe();
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

bool writeAll(OsHandle handle, const void *data, std::size_t size) {
  SigpipeGuard guard;
  return writeUnderGuard(static_cast<int>(handle), data, size, guard);
}

bool writeAllThenAll(OsHandle handle, const void *first, std::size_t firstSize,
                     const void *second, std::size_t secondSize) {
  SigpipeGuard guard;
  int fd = static_cast<int>(handle);
  return writeUnderGuard(fd, first, firstSize, guard) &&
         writeUnderGuard(fd, second, secondSize, guard);
}

OsHandle openReadWaiter(OsHandle handle) {
#ifdef __linux__
  int waiter = epoll_create1(EPOLL_CLOEXEC);
  if (waiter < 0)
    return kNullHandle;
  struct epoll_event event;
  std::memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.fd = static_cast<int>(handle);
  if (epoll_ctl(waiter, EPOLL_CTL_ADD, static_cast<int>(handle), &event) != 0) {
    close(waiter);
    return kNullHandle;
  }
  return waiter;
#else
  (void)handle;
  return kNullHandle;
#endif
}

bool waitReadable(OsHandle handle, OsHandle waiter, int timeoutMs) {
  int n;
#ifdef __linux__
  if (waiter != kNullHandle) {
    // Level-triggered: reports the handle for as long as data (or the end
    // of data) is there to read, like poll().
    struct epoll_event event;
    n = epoll_wait(static_cast<int>(waiter), &event, 1, timeoutMs);
    if (n < 0 && errno != EINTR)
      return true; // let the read that follows meet and report the fault
    return n > 0;
  }
#else
  (void)waiter;
#endif
  struct pollfd p;
  p.fd = static_cast<int>(handle);
  p.events = POLLIN;
  p.revents = 0;
  n = poll(&p, 1, timeoutMs);
  if (n < 0 && errno != EINTR)
    return true; // let the read that follows meet and report the fault
  return n > 0;
}

} // namespace platform
} // namespace tarnvel
