#include "ValueBuffer.h"

#include <cstring>
#include <new>

#include "../platform/Platform.h"

namespace tarnvel {

bool ValueBuffer::prepare(std::size_t length) {
  if (length >= static_cast<std::size_t>(-1) - 1)
    return false;
  std::size_t needed = length + 1;
  if (needed > m_capacity) {
    // Default-initialised, not zeroed: the payload read fills it.
    std::unique_ptr<unsigned char[]> grown(
        new (std::nothrow) unsigned char[needed]);
    if (!grown)
      return false;
    // Its pages are new: they fault in faster as huge pages.
    if (needed >= (std::size_t(4) << 20))
      platform::adviseHugePages(grown.get(), needed);
    m_data = std::move(grown);
    m_capacity = needed;
  }
  m_size = needed;
  m_data[length] = 0;
  return true;
}

void ValueBuffer::shrink(std::size_t limit) {
  if (m_capacity <= limit)
    return;
  m_data.reset();
  m_size = 0;
  m_capacity = 0;
}

void ValueBuffer::zeroFrom(std::size_t from) {
  if (m_size == 0 || from >= m_size - 1)
    return;
  std::memset(m_data.get() + from, 0, m_size - 1 - from);
}

} // namespace tarnvel
