// Process-and-pipe layer: the few operating-system services a controller
// needs to start an interpreter child and talk to it over two pipes.
//
// One header for every platform; each platform has one implementation file
// (PlatformPosix.cpp here). Nothing in this layer knows about R, so native
// tests link it without libR.
//
// Every operation reports success with a bool and never throws; callers turn
// a false into their own fixed error text. No system error code leaves the
// layer.
#ifndef TARNVEL_PLATFORM_PLATFORM_H
#define TARNVEL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvel {
namespace platform {

// A pointer-sized operating-system handle: a descriptor or a process id on
// POSIX. kNullHandle means "not open".
using OsHandle = std::intptr_t;
constexpr OsHandle kNullHandle = -1;

// Creates an anonymous one-way pipe. Both ends are created close-on-exec, so
// no child receives them unless startProcess hands an end to that one child
// explicitly. False when the pipe cannot be created; then both outputs stay
// kNullHandle.
bool createPipe(OsHandle &readEnd, OsHandle &writeEnd);

// Makes sure `handle` is not inherited by any child started later.
bool setNotInheritable(OsHandle handle);

// Asks for a larger kernel buffer on a pipe end; a refusal is silent, since
// the pipe works with its default size too.
void tryGrowPipeBuffer(OsHandle handle, std::size_t bytes);

// Renders a handle value as the child finds it on its command line: "0x"
// followed by exactly 16 upper-case hexadecimal digits.
std::string formatHandle(OsHandle handle);

// What startProcess gives back. `thread` is the child's primary thread where
// the platform has such a handle; on POSIX it stays kNullHandle.
struct ProcessHandles {
  OsHandle process = kNullHandle;
  OsHandle thread = kNullHandle;
};

// Starts `argv[0]` (found by the platform's program search when it has no
// directory part) with the arguments `argv`, no shell involved. The child's
// standard input is `stdinHandle`; `inheritedHandle` reaches the child under
// its own value; standard output and error are the host's descriptors 1 and
// 2; environment and current directory are the host's. The child runs in a
// process group of its own, with default signal dispositions and an empty
// signal mask, so a terminal's Ctrl-C reaches the host alone.
// False when the program cannot be started (not found, not executable, exec
// failed): the failure is seen here, before any child code runs.
bool startProcess(const std::vector<std::string> &argv, OsHandle stdinHandle,
                  OsHandle inheritedHandle, ProcessHandles &out);

// Closes a handle; kNullHandle is ignored. The result is not reported.
void closeHandle(OsHandle handle);

// Ends the child at once and reaps it, so no zombie is left behind.
void terminateProcess(OsHandle process);

// Sends the child an interrupt (SIGINT on POSIX).
void interruptProcess(OsHandle process);

// Reads at most `size` bytes once, retrying when a signal interrupts the
// call. `got` is the count delivered; 0 with a true result never happens: a
// read of 0 bytes is end of data and reported as false.
bool readSome(OsHandle handle, void *buffer, std::size_t size,
              std::size_t &got);

// Reads until `size` bytes have arrived or the channel ends or fails.
// `got` is the count delivered; true only when it equals `size`.
bool readFully(OsHandle handle, void *buffer, std::size_t size,
               std::size_t &got);

// Writes every byte, retrying on interrupted and partial writes. A peer that
// has gone away makes it return false quietly: SIGPIPE is held back during
// the write and any SIGPIPE it raised is discarded, so the host's own
// SIGPIPE handler never runs.
bool writeAll(OsHandle handle, const void *data, std::size_t size);

// writeAll of `first`, then, if that succeeded, writeAll of `second`, with
// SIGPIPE held back once for both. Nothing runs between the two writes, so
// a reader woken by the first usually finds the second already there.
bool writeAllThenAll(OsHandle handle, const void *first,
                     std::size_t firstSize, const void *second,
                     std::size_t secondSize);

// Sets up a waiter for `handle`: an operating-system object through which
// waitReadable waits on that handle again and again at less cost per wait
// than on the handle alone (an epoll instance on Linux, where a poll() costs
// a few microseconds more per reply). It is close-on-exec and is released
// with closeHandle. kNullHandle where the platform has none or it cannot be
// made; waits then go to the handle directly, which works the same.
OsHandle openReadWaiter(OsHandle handle);

// Waits until `handle` has data to read, end of data included, or
// `timeoutMs` milliseconds have passed. `waiter` is kNullHandle or what
// openReadWaiter gave for this handle. Returns true when readable, and also
// when the handle cannot be waited on, so that the read which follows
// reports the fault instead of the caller waiting forever.
bool waitReadable(OsHandle handle, OsHandle waiter, int timeoutMs);

} // namespace platform
} // namespace tarnvel

#endif
