// The parts of the process-and-pipe layer that are the same on every
// platform: moving owners, reading a whole payload, and the handle's form on
// the child's command line. Each platform file adds what the operating
// system does.
#include "Platform.h"

#include <atomic>
#include <utility>

namespace tarnvel {
namespace platform {

// release() empties the source before reset() closes the handle held here, so two owners never
// hold the same handle.
UniqueHandle &UniqueHandle::operator=(UniqueHandle &&other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

// Nothing is closed here: from now on the caller must close the handle.
OsHandle UniqueHandle::release() {
  OsHandle handle = m_handle;
  m_handle = kNullHandle;
  return handle;
}

std::string formatHandle(OsHandle handle) {
  // By hand: the C runtimes differ in what %p and %ll print.
  static const char digits[] = "0123456789ABCDEF";
  unsigned long long value = static_cast<unsigned long long>(handle);
  std::string text = "0x";
  // Highest four bits first and zeros kept, so the text always has 16 digits: 0x1A gives
  // 0x000000000000001A.
  for (int shift = 60; shift >= 0; shift -= 4)
    text += digits[(value >> shift) & 0xF];
  return text;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : m_process(other.m_process), m_thread(other.m_thread),
      m_interrupt(other.m_interrupt), m_ended(other.m_ended),
      m_endDescription(std::move(other.m_endDescription)) {
  // The source must let go of the child: reset() on an object that still holds one kills it.
  other.m_process = kNullHandle;
  other.m_thread = kNullHandle;
  other.m_interrupt = kNullHandle;
  other.m_ended = false;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    // Ends the child held so far before its handles are overwritten; on POSIX that means SIGKILL
    // and a wait for it.
    reset();
    m_process = other.m_process;
    m_thread = other.m_thread;
    m_interrupt = other.m_interrupt;
    m_ended = other.m_ended;
    m_endDescription = std::move(other.m_endDescription);
    other.m_process = kNullHandle;
    other.m_thread = kNullHandle;
    other.m_interrupt = kNullHandle;
    other.m_ended = false;
  }
  return *this;
}

// False with `error` untouched means the data ended early, since readSome reports no error for
// that; `got` then tells how much arrived. A size of 0 succeeds without reading.
bool readFully(OsHandle handle, void *buffer, std::size_t size,
               std::size_t &got, OsError &error) {
  got = 0;
  char *at = static_cast<char *>(buffer);
  while (got < size) {
    std::size_t n = 0;
    if (!readSome(handle, at + got, size - got, n, error))
      return false;
    got += n;
  }
  return true;
}

// The bare prefix is refused, and so are capitals and slashes after it. Creating, opening and
// removing a region all depend on this check.
bool isRegionName(const std::string &name) {
  std::size_t prefix = std::char_traits<char>::length(kRegionPrefix);
  if (name.size() <= prefix || name.size() > kMaxRegionName ||
      name.compare(0, prefix, kRegionPrefix) != 0)
    return false;
  for (std::size_t i = prefix; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
      return false;
  }
  return true;
}

namespace {

void appendHex(std::string &out, unsigned long long value) {
  char digits[16];
  int n = 0;
  // Digits come out lowest first and are appended in reverse: 0x2f is stored as 'f', '2'. The loop
  // body runs once even for 0, which gives "0".
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0)
    out += digits[--n];
}

} // namespace

// The closing '-' keeps removeRegions for process 12 from matching the regions of process 123.
std::string regionPrefixOf(std::intptr_t pid) {
  return kRegionPrefix + std::to_string(static_cast<long long>(pid)) + "-";
}

std::string newRegionName() {
  static std::atomic<unsigned long long> counter{0};
  std::string name = regionPrefixOf(currentProcessId());
  // The counter separates names within a process, across threads too. Process 4242's first name
  // with bits 0x1f ends in 4242-1-0000001f.
  appendHex(name, ++counter);
  name += '-';
  std::uint32_t bits = randomBits();
  // Always eight digits, so names of one process differ only where they
  // should.
  for (int shift = 28; shift >= 0; shift -= 4)
    name += "0123456789abcdef"[(bits >> shift) & 0xF];
  return name;
}

SharedRegion::SharedRegion(SharedRegion &&other) noexcept
    : m_data(other.m_data), m_size(other.m_size),
      m_name(std::move(other.m_name)), m_created(other.m_created),
      m_creator(other.m_creator), m_mapping(other.m_mapping) {
  other.m_data = nullptr;
  other.m_size = 0;
  // With this flag cleared, the source's reset() no longer unlinks the name that now belongs here.
  other.m_created = false;
  other.m_mapping = kNullHandle;
}

SharedRegion &SharedRegion::operator=(SharedRegion &&other) noexcept {
  if (this != &other) {
    reset();
    m_data = other.m_data;
    m_size = other.m_size;
    m_name = std::move(other.m_name);
    m_created = other.m_created;
    m_creator = other.m_creator;
    m_mapping = other.m_mapping;
    other.m_data = nullptr;
    other.m_size = 0;
    other.m_created = false;
    other.m_mapping = kNullHandle;
  }
  return *this;
}

// Bit i stands for channel i. remove() empties a slot without shifting the others, so three
// channels with the middle one removed give 5.
unsigned ChannelWaiter::openChannels() const {
  unsigned open = 0;
  for (int i = 0; i < m_count; ++i)
    if (m_channels[i] != kNullHandle)
      open |= 1u << i;
  return open;
}

} // namespace platform
} // namespace tarnvel
