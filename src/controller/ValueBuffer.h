// The growable byte buffer a fetched value is read into.
#ifndef TARNVEL_CONTROLLER_VALUEBUFFER_H
#define TARNVEL_CONTROLLER_VALUEBUFFER_H

#include <cstddef>
#include <memory>

namespace tarnvel {

// Storage grows to the largest size asked for and is kept until shrink() or
// destruction, so repeated fetches reuse it. Growing does not zero or copy
// the old bytes: every caller overwrites the bytes it asks for (see
// prepare), which keeps a 256 MiB fetch from touching its memory twice.
class ValueBuffer {
public:
  ValueBuffer() = default;
  ValueBuffer(const ValueBuffer &) = delete;
  ValueBuffer &operator=(const ValueBuffer &) = delete;

  // Makes the buffer `length` + 1 bytes long with a zero byte at position
  // `length`; bytes before it are for the caller to fill. False when the
  // storage cannot be obtained; the buffer is unchanged then.
  bool prepare(std::size_t length);

  // Zeroes the bytes from `from` up to, not including, the final zero byte:
  // the part of a payload that never arrived.
  void zeroFrom(std::size_t from);

  // Gives the storage back when its capacity is above `limit`, leaving the
  // buffer empty; otherwise nothing changes.
  void shrink(std::size_t limit);

  unsigned char *data() { return m_data.get(); }
  const unsigned char *data() const { return m_data.get(); }
  std::size_t size() const { return m_size; }
  std::size_t capacity() const { return m_capacity; }

private:
  std::unique_ptr<unsigned char[]> m_data;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

} // namespace tarnvel

#endif
