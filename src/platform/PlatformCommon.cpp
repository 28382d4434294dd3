// The parts of the process-and-pipe layer that are the same on every
// platform: moving owners, reading a whole payload, and the handle's form on
// the child's command line. Each platform file adds what the operating
// system does.
#include "Platform.h"

#include <utility>

namespace tarnvel {
namespace platform {

UniqueHandle &UniqueHandle::operator=(UniqueHandle &&other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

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
  for (int shift = 60; shift >= 0; shift -= 4)
    text += digits[(value >> shift) & 0xF];
  return text;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : m_process(other.m_process), m_thread(other.m_thread),
      m_ended(other.m_ended),
      m_endDescription(std::move(other.m_endDescription)) {
  other.m_process = kNullHandle;
  other.m_thread = kNullHandle;
  other.m_ended = false;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    reset();
    m_process = other.m_process;
    m_thread = other.m_thread;
    m_ended = other.m_ended;
    m_endDescription = std::move(other.m_endDescription);
    other.m_process = kNullHandle;
    other.m_thread = kNullHandle;
    other.m_ended = false;
  }
  return *this;
}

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

unsigned ChannelWaiter::openChannels() const {
  unsigned open = 0;
  for (int i = 0; i < m_count; ++i)
    if (m_channels[i] != kNullHandle)
      open |= 1u << i;
  return open;
}

} // namespace platform
} // namespace tarnvel
