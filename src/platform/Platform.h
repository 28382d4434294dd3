// Process-and-pipe layer: the few operating-system services a controller
// needs to start an interpreter child and talk to it over pipes.
//
// One header for every platform; each platform has one implementation file
// (PlatformPosix.cpp; PlatformWindows.cpp follows the same shape). Nothing
// in this layer knows about R.
//
// Resources have owners: a UniqueHandle closes its handle, a ChildProcess
// ends and reaps its child, a ChannelWaiter releases what it waits with.
// Operations report success with a bool and never throw; a failure that the
// operating system explains leaves its reason in an OsError, which callers
// keep next to their own fixed texts.
#ifndef TARNVEL_PLATFORM_PLATFORM_H
#define TARNVEL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvel {
namespace platform {

// A pointer-sized operating-system handle: a descriptor or a process id on
// POSIX, a HANDLE on Windows. kNullHandle means "not open".
using OsHandle = std::intptr_t;
constexpr OsHandle kNullHandle = -1;

// Why an operation failed: the system call that failed and the code the
// operating system gave (errno on POSIX, GetLastError() on Windows).
struct OsError {
  const char *call = nullptr; // null: no reason recorded
  int code = 0;

  bool isSet() const { return call != nullptr; }
  void clear() { *this = OsError(); }
  // "<call>: <the system's text for code>", or "" when no reason is set.
  std::string describe() const;
};

// Owns one handle and closes it when destroyed or reset. Move-only.
class UniqueHandle {
public:
  UniqueHandle() = default;
  explicit UniqueHandle(OsHandle handle) : m_handle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle &&other) noexcept : m_handle(other.release()) {}
  UniqueHandle &operator=(UniqueHandle &&other) noexcept;
  UniqueHandle(const UniqueHandle &) = delete;
  UniqueHandle &operator=(const UniqueHandle &) = delete;

  OsHandle get() const { return m_handle; }
  bool isOpen() const { return m_handle != kNullHandle; }
  // Closes the held handle, if any (the result is not reported), and holds
  // `handle` instead.
  void reset(OsHandle handle = kNullHandle);
  // Gives the handle up without closing it.
  OsHandle release();

private:
  OsHandle m_handle = kNullHandle;
};

// The two ends of an anonymous one-way pipe.
struct Pipe {
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
};

// The end of a pipe this process keeps for itself; the other one is for a
// child (or for this process too, in tests).
enum class PipeEnd { Read, Write };

// Creates a pipe whose ends are both close-on-exec, so no child receives
// them unless startProcess hands an end to that one child explicitly.
// `bufferBytes` asks for a kernel buffer of that size (0: the platform's
// default); a refusal is silent, since the pipe works with its default size
// too. False when the pipe cannot be created; `out` stays empty then.
// On Windows the `kept` end is opened for overlapped I/O, so that a
// ChannelWaiter can wait on it without a thread (PlatformWindows.cpp), and
// the other end is an ordinary synchronous one, as a child's C runtime
// expects; POSIX makes no difference between them.
bool createPipe(Pipe &out, std::size_t bufferBytes, OsError &error,
                PipeEnd kept = PipeEnd::Read);

// Makes sure `handle` is not inherited by any child started later.
bool setNotInheritable(OsHandle handle, OsError &error);

// Renders a handle value as the child finds it on its command line: "0x"
// followed by exactly 16 upper-case hexadecimal digits.
std::string formatHandle(OsHandle handle);

// The standard descriptors a child starts with. kNullHandle for output or
// error: the host's own descriptor 1 or 2.
struct ChildStdio {
  OsHandle input = kNullHandle;
  OsHandle output = kNullHandle;
  OsHandle error = kNullHandle;
};

// Owns a started child from its start until reset: ending the owner ends
// the child. Move-only.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { reset(); }
  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // True from a successful start until reset, also after terminate.
  bool isHeld() const { return m_process != kNullHandle; }
  // The process id (POSIX) or process handle (Windows); kNullHandle when
  // none is held.
  OsHandle id() const { return m_process; }
  // True once terminate has ended and reaped the child.
  bool hasEnded() const { return m_ended; }

  // Sends the child an interrupt (SIGINT on POSIX; on Windows it sets the
  // event named in the child's environment); nothing once it ended.
  void interrupt();
  // Ends the child at once and reaps it, so no zombie is left behind. Only
  // the first call signals: after it, the id may name another process.
  void terminate();
  // terminate, then releases the process and thread handles: the owner
  // holds no child any more.
  void reset();
  // Forgets the child without signalling or waiting for it: for a forked
  // copy of the host, whose inherited child belongs to the parent.
  void abandon();
  // True when the child has ended, by itself or by terminate; reaps it
  // without waiting when it has ended by itself, so no zombie is left.
  bool hasExited();
  // Waits at most `ms` milliseconds for the child to end by itself; true
  // when it has (it is reaped then).
  bool waitForExit(int ms);
  // How the last child held ended: "exit status 3", "killed by signal 9
  // (Killed)"; "" while it runs and when nobody knows. Kept through reset,
  // so it can be reported after the child is gone.
  const std::string &endDescription() const { return m_endDescription; }

private:
  friend bool startProcess(const std::vector<std::string> &, const ChildStdio &,
                           OsHandle, ChildProcess &, OsError &);
  OsHandle m_process = kNullHandle;
  // The child's primary thread where the platform has such a handle; on
  // POSIX it stays kNullHandle.
  OsHandle m_thread = kNullHandle;
  // Windows: the event interrupt() sets, made for this child before its
  // start (its name is in the child's environment); kNullHandle on POSIX.
  OsHandle m_interrupt = kNullHandle;
  bool m_ended = false;
  std::string m_endDescription;
};

// Starts `argv[0]` (found by the platform's program search when it has no
// directory part) with the arguments `argv`, no shell involved. The child's
// standard descriptors are `stdio`'s; `inheritedHandle` reaches the child
// under its own value; nothing else the host has open reaches it, whether
// marked inheritable or not (R opens its files and pipe() connections
// without close-on-exec); environment and current directory are the
// host's (on Windows with TARNVEL_INTERRUPT_EVENT naming the child's
// interrupt event, see ChildProcess::interrupt).
// The child runs in a session of its own (a process group of its own where
// the platform has no such spawn flag), without a controlling terminal,
// with default signal dispositions and an empty signal mask, so a
// terminal's Ctrl-C reaches the host alone.
// False when the program cannot be started (not found, not executable, exec
// failed): the failure is seen here, before any child code runs. `out` must
// hold no child.
bool startProcess(const std::vector<std::string> &argv, const ChildStdio &stdio,
                  OsHandle inheritedHandle, ChildProcess &out, OsError &error);

// The id of the calling process: a forked copy of the host has another.
// Cheap enough to ask at every request (no system call on POSIX, where the
// id is refreshed in each child fork() makes).
std::intptr_t currentProcessId();

// The calling process's working directory; false when it cannot be read.
bool currentDirectory(std::string &out);

// Reads at most `size` bytes once, retrying when a signal interrupts the
// call. `got` is the count delivered. False at end of data (a read of 0
// bytes; `error` is left unset) and when the read fails (`error` says why).
bool readSome(OsHandle handle, void *buffer, std::size_t size, std::size_t &got,
              OsError &error);

// Reads at most `size` bytes once, and never past the first `delimiter`:
// what follows it stays in the channel for the next read. `got` counts the
// bytes delivered, the delimiter included when it came. On Windows the
// pipe's contents are looked at first, so a long line costs a few calls;
// POSIX cannot look into a pipe, so there it is one byte per call. False
// as for readSome.
bool readUntil(OsHandle handle, void *buffer, std::size_t size, char delimiter,
               std::size_t &got, OsError &error);

// A hint for a failed start of `program` that the system's reason does not
// give, or "": on Windows, when the name resolves to the Microsoft Store's
// app execution alias in a WindowsApps folder (which opens the Store where
// no Python from the Store is installed). Always "" on POSIX.
std::string startHint(const std::string &program);

// How many bytes the read end `handle` holds now, without consuming any
// (FIONREAD; PeekNamedPipe on Windows); 0 when it holds none, has ended or
// cannot say.
std::size_t bytesReady(OsHandle handle);

// Reads until `size` bytes have arrived or the channel ends or fails.
// `got` is the count delivered; true only when it equals `size`.
bool readFully(OsHandle handle, void *buffer, std::size_t size,
               std::size_t &got, OsError &error);

// Writes every byte, retrying on interrupted and partial writes. A peer that
// has gone away makes it return false quietly: SIGPIPE is held back during
// the write and any SIGPIPE it raised is discarded, so the host's own
// SIGPIPE handler never runs.
bool writeAll(OsHandle handle, const void *data, std::size_t size);

// writeAll of `first`, then, if that succeeded, writeAll of `second`, with
// SIGPIPE held back once for both. Nothing runs between the two writes, so
// a reader woken by the first usually finds the second already there.
bool writeAllThenAll(OsHandle handle, const void *first, std::size_t firstSize,
                     const void *second, std::size_t secondSize);

// One run of bytes of a gathered write.
struct WritePiece {
  const void *data;
  std::size_t size;
};

// writeAll of each of the `count` pieces in order, with SIGPIPE held back
// once for all of them. On POSIX they go out with writev, IOV_MAX pieces at
// a time, so a message of many pieces costs few system calls; on Windows
// one after another.
bool writeAllGathered(OsHandle handle, const WritePiece *pieces,
                      std::size_t count);

// Makes writes through the write end `handle` take what the channel has
// room for and return, instead of waiting for room, so that a writer can
// wait for room and for other things at once (POSIX: O_NONBLOCK, on this
// end only; the reader's end is another open file). False where the
// platform has no such mode for anonymous pipes (Windows): writes there go
// on waiting for room. The write functions above work on such an end too.
bool setWritesNonBlocking(OsHandle handle, OsError &error);

// How far a writeSome has come through its pieces.
struct WriteCursor {
  std::size_t piece = 0;  // the first piece not yet written in full
  std::size_t offset = 0; // how much of it has been written
};

enum class WriteProgress { Done, Blocked, Failed };

// writeAllGathered from `cursor` on, advancing it, for an end set with
// setWritesNonBlocking: Done when every byte has gone, Blocked when the
// channel has no room now (wait with ChannelWaiter::waitOrWritable and call
// again), Failed when the peer has gone or the write fails. SIGPIPE is held
// back as in writeAll. On a blocking end it never returns Blocked.
WriteProgress writeSome(OsHandle handle, const WritePiece *pieces,
                        std::size_t count, WriteCursor &cursor);

// What a ChannelWaiter keeps per channel where the platform needs more than
// the handle (Windows: the event and the OVERLAPPED of a zero-byte read).
struct ChannelWatcher;

// Waits on a set of read ends of one child at once: the result channel
// today, the child's output and error pipes next to it later. Channels are
// numbered in the order they were added; a wait reports the ready ones as
// bits of a mask (bit i: channel i).
//
// On Linux it is an epoll instance made once per child (close-on-exec), at
// a cost per wait no higher than a blocking read; elsewhere on POSIX a
// poll() over the set. On Windows a wait looks at each channel with
// PeekNamedPipe, then issues an overlapped zero-byte read on each and waits
// for the first to complete, and cancels the rest before it returns: no
// read is pending on a channel outside a wait (PlatformWindows.cpp). A
// channel that is not open for overlapped I/O, and every channel of the
// portable form, is looked at every two milliseconds instead.
class ChannelWaiter {
public:
  static constexpr int kMaxChannels = 8;
  // Portable: force the poll() form, so both forms can be tested.
  enum class Method { Best, Portable };

  explicit ChannelWaiter(Method method = Method::Best) : m_method(method) {}
  ~ChannelWaiter() { reset(); }
  ChannelWaiter(const ChannelWaiter &) = delete;
  ChannelWaiter &operator=(const ChannelWaiter &) = delete;

  // Adds a read end (not owned) as the next channel. False when the set is
  // full. A channel the faster form cannot take still works through the
  // portable form.
  bool add(OsHandle readEnd);
  int size() const { return m_count; }
  // Stops waiting on channel `index` (its number stays taken), before its
  // handle is closed.
  void remove(int index);

  // Waits until at least one channel has data or has reached the end of
  // data, or `timeoutMs` milliseconds have passed (negative: no limit).
  // Returns the mask of ready channels; 0 after the timeout or a signal.
  // A wait the system refuses reports every channel ready, so that the
  // read which follows meets and reports the fault instead of the caller
  // waiting forever. A wait consumes nothing.
  unsigned wait(int timeoutMs);

  // As wait, over the channels in `channels` (a mask) only, and also until
  // the write end `writeEnd` has room for a write or its reader has gone:
  // `writable` tells. POSIX: one poll() over them. Windows, where an
  // anonymous pipe has no room to wait for: `writable` is true at once
  // and the channels are looked at without waiting.
  unsigned waitOrWritable(unsigned channels, OsHandle writeEnd, int timeoutMs,
                          bool &writable);

  // Forgets every channel and releases the system object, if any.
  void reset();
  // The system object behind the waiter (kNullHandle in the poll() form),
  // for tests of descriptor hygiene.
  OsHandle systemHandle() const { return m_waiter.get(); }

private:
  Method m_method;
  // The mask of channels added and not removed.
  unsigned openChannels() const;

  OsHandle m_channels[kMaxChannels] = {};
  // Windows only; null elsewhere.
  ChannelWatcher *m_watchers[kMaxChannels] = {};
  int m_count = 0;
  UniqueHandle m_waiter;
  bool m_waiterFailed = false;
};

// Waits on any number of read ends at once, of any number of children: the
// wait behind requests that run while the host goes on, where every busy
// child's result channel and output channels are waited on together, so
// waiting on many costs one wait, not one per channel. Unlike a
// ChannelWaiter it keeps nothing between waits and has no limit on the
// number of channels.
//
// POSIX: one poll() over all of them (poll, unlike select, takes
// descriptors of any number). Windows, whose WaitForMultipleObjects takes
// at most 64 handles: each channel is looked at with PeekNamedPipe, then a
// zero-byte overlapped read is issued on each (an event each, made for
// the wait), and the calling thread waits on the first 63 events and a
// helper thread on each further group of 63, every group wait also ending
// at one shared event that the first group to finish sets; the reads not
// completed are cancelled before the wait returns (PlatformWindows.cpp).
// A channel not open for overlapped I/O is looked at every two
// milliseconds instead.
class ManyChannelWait {
public:
  ManyChannelWait() = default;
  ManyChannelWait(const ManyChannelWait &) = delete;
  ManyChannelWait &operator=(const ManyChannelWait &) = delete;
  ~ManyChannelWait();

  // Forgets the channels of the last wait; storage is kept.
  void clear() { m_channels.clear(); }
  // Adds a read end (not owned) for the next wait; its index is the count
  // added before it. May throw std::bad_alloc.
  void add(OsHandle readEnd) { m_channels.push_back(readEnd); }
  std::size_t size() const { return m_channels.size(); }

  // Waits until at least one channel has data or has reached the end of
  // data, or `timeoutMs` has passed (negative: no limit). `ready` gets one
  // entry per channel, non-zero for those that are ready. Returns the
  // count ready: 0 after the timeout or a signal. A wait the system
  // refuses reports every channel ready, so the reads that follow meet the
  // fault. Consumes nothing.
  std::size_t wait(int timeoutMs, std::vector<unsigned char> &ready);

private:
  std::vector<OsHandle> m_channels;
};

// ---- shared memory --------------------------------------------------------

// Names of shared regions: kRegionPrefix, then lower-case hexadecimal
// digits and '-' only, at most kMaxRegionName characters in all. On POSIX a
// region is "/<name>" (Linux: /dev/shm/<name>), on Windows a paging-file
// mapping "Local\\<name>".
constexpr const char *kRegionPrefix = "tarnvel-";
constexpr std::size_t kMaxRegionName = 64;

// True when `name` has that form: a name received from the other side is
// checked before anything opens it.
bool isRegionName(const std::string &name);

// A name no other region has had: kRegionPrefix, the process id in decimal,
// a counter and 32 random bits in hexadecimal ("tarnvel-4242-1f-09ab7c3e"),
// short enough for macOS's 31-byte limit.
std::string newRegionName();

// 32 bits from the system's source of random numbers (getentropy, or
// /dev/urandom; RtlGenRandom on Windows).
std::uint32_t randomBits();

// The prefix every region name of process `pid` starts with
// ("tarnvel-4242-").
std::string regionPrefixOf(std::intptr_t pid);

// Removes every region whose name starts with `prefix` (the regions a child
// that was killed left behind). Linux lists them in /dev/shm; elsewhere it
// does nothing (Windows frees a mapping with its last handle).
void removeRegions(const std::string &prefix);

// Copies the first `size` (> 0) bytes of the existing region `name` into
// `into`, reading each byte once, without mapping the region: on POSIX with
// pread() from its descriptor, so a region the other side shrinks or
// removes meanwhile reads short, which is an error, never a signal; on
// Windows from a read-only view of the mapping, whose size cannot change.
// `got` is how many bytes arrived. False when the name has the wrong form,
// no such region exists, or a read fails (`error` set), or when the region
// holds fewer than `size` bytes (`error` unset).
bool copyRegion(const std::string &name, unsigned char *into, std::size_t size,
                std::size_t &got, OsError &error);

// Copies `size` bytes from `from`, inside a read-only mapping of a region
// the other side may shrink meanwhile, into `into`, reading each byte once.
// On POSIX a page the region has lost raises SIGBUS; during the copy a
// handler of ours catches it for addresses in [from, from + size) and the
// copy stops there (any other SIGBUS goes to the handler there was before).
// False when the copy was stopped so, or when the handler could not be set;
// on Windows, where a paging-file mapping keeps its size, a plain copy.
bool copyFromMapping(unsigned char *into, const unsigned char *from,
                     std::size_t size);

// Asks the system to back `size` bytes at `at` (memory of our own, or a
// mapping) with huge pages where it can (Linux: madvise(MADV_HUGEPAGE) of
// the whole 2 MiB pages inside; nothing elsewhere). Fewer, larger pages
// make fresh memory cheaper to fault in and to map. Failure is no error.
void adviseHugePages(void *at, std::size_t size);

// Removes region `name` (POSIX; nothing on Windows), ignoring one that is
// gone already.
void removeRegion(const std::string &name);

// Owns one mapping of a named shared-memory region. The creator maps it
// read-write and removes the name again when it lets go (a name removed
// already is no error), so it can fill the region again and again while it
// holds it; a reader maps it read-only and leaves the name to the creator.
// Move-only; no handle of it is inherited by children.
class SharedRegion {
public:
  SharedRegion() = default;
  ~SharedRegion() { reset(); }
  SharedRegion(SharedRegion &&other) noexcept;
  SharedRegion &operator=(SharedRegion &&other) noexcept;
  SharedRegion(const SharedRegion &) = delete;
  SharedRegion &operator=(const SharedRegion &) = delete;

  // Creates region `name` of `size` (> 0) bytes, which must not exist yet,
  // and maps it read-write (on Linux with its pages populated). False,
  // holding nothing, when the name is taken or has the wrong form or the
  // system refuses.
  bool create(const std::string &name, std::size_t size, OsError &error);
  // Opens the existing region `name` and maps its first `size` (> 0) bytes
  // read-only. False, holding nothing, when the name has the wrong form, no
  // such region exists or it is smaller than `size`.
  bool open(const std::string &name, std::size_t size, OsError &error);
  // As open(), mapping all of the region as it is now (at least `size`
  // bytes), so that later, larger messages in it need no new mapping.
  bool openWhole(const std::string &name, std::size_t size, OsError &error);
  // True when another process holds a lock on the region this owner
  // created (POSIX: a shared flock, which the worker takes while arrays of
  // its own lie in the region; Windows: never). The creator then does not
  // fill it again.
  bool lockedElsewhere() const;
  // The region's size as it is now, for a region opened with openWhole
  // (POSIX: fstat of the descriptor kept for that; Windows: the mapping's,
  // which cannot change). False when it cannot be told, and on POSIX when
  // the region has lost its name (its name may now lead to another).
  bool currentSize(std::size_t &size) const;

  bool isOpen() const { return m_data != nullptr; }
  unsigned char *data() { return m_data; }
  const unsigned char *data() const { return m_data; }
  std::size_t size() const { return m_size; }
  const std::string &name() const { return m_name; }

  // Removes the name, if it is still there (POSIX; nothing on Windows); the
  // mapping stays.
  void unlink();
  // Unmaps and closes; a region this owner created loses its name too,
  // unless this is a forked copy of the process that created it (whose
  // name is still the creator's).
  void reset();

private:
  bool openMapping(const std::string &name, std::size_t size, bool whole,
                   OsError &error);

  unsigned char *m_data = nullptr;
  std::size_t m_size = 0;
  std::string m_name;
  bool m_created = false;
  // The process that created it (currentProcessId()).
  std::intptr_t m_creator = 0;
  // Windows: the mapping object; POSIX: the descriptor of a region created
  // or opened with openWhole (kNullHandle otherwise).
  OsHandle m_mapping = kNullHandle;
};

} // namespace platform
} // namespace tarnvel

#endif
