// Builds an outgoing value message (doc/value-format.md) as a list of
// pieces to be written one after another: the small fields are copied
// into the writer's own storage, bulk data is referenced where it lies, so
// a large vector reaches the pipe without being copied first.
#ifndef TARNVEL_CONTROLLER_VALUEWRITER_H
#define TARNVEL_CONTROLLER_VALUEWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvel {

class ValueWriter {
public:
  // One contiguous run of bytes of the message.
  struct Piece {
    const void *data;
    std::size_t size;
  };

  ValueWriter() = default;
  ValueWriter(const ValueWriter &) = delete;
  ValueWriter &operator=(const ValueWriter &) = delete;

  // Fields, copied, little-endian.
  void u8(std::uint8_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void f64(double value);
  // `size` bytes copied from `data`.
  void copy(const void *data, std::size_t size);
  // `size` bytes left where they are: `data` must stay valid and unchanged
  // until the message has been written. Small runs are copied instead.
  void reference(const void *data, std::size_t size);
  // A TEXT field: the u64 byte count, then the bytes (referenced when
  // large, as reference() does).
  void text(const char *data, std::size_t size);

  // The message's length in bytes so far.
  std::uint64_t size() const { return m_size; }

  // The pieces in order. Valid until the next call of a writing function.
  const std::vector<Piece> &pieces();

  // Forgets everything written, keeping the storage for the next message.
  void clear();

private:
  // A piece is either a run of m_own (data == nullptr, then `offset` is
  // where it starts) or referenced memory; m_own may move while it grows,
  // so its runs become addresses only in pieces().
  struct Run {
    const void *data;
    std::size_t offset;
    std::size_t size;
  };
  void ownBytes(const void *data, std::size_t size);

  std::string m_own;
  std::vector<Run> m_runs;
  std::vector<Piece> m_pieces;
  std::uint64_t m_size = 0;
};

} // namespace tarnvel

#endif
