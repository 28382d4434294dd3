#include "ValueBuffer.h"

#include <cstring>
#include <new>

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
    m_data = std::move(grown);
    m_capacity = needed;
  }
  m_size = needed;
  m_data[length] = 0;
  return true;
}

void ValueBuffer::zeroFrom(std::size_t from) {
  if (m_size == 0 || from >= m_size - 1)
    return;
  std::memset(m_data.get() + from, 0, m_size - 1 - from);
}

} // namespace tarnvel
