// Builds an outgoing value message (doc/value-format.md) as a list of
// pieces to be written one after another: the small fields are copied
// into the writer's own storage, bulk data is referenced where it lies, so
// a large vector reaches the pipe without being copied first.
//
// A vector's NA list (the positions after its data) may be left to be made
// when the message is wanted: copyInto() makes it in the same pass as the
// copy of the data, which reads each element once, instead of in a pass
// of its own over memory.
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

  // Appends to `positions` the index of each of the elements `begin` to
  // `end` (excluded) of the array at `data` that belongs in its list, and,
  // when `copyTo` is not null, copies those elements there as it reads them.
  using ListScan = void (*)(const void *data, std::size_t begin,
                            std::size_t end, unsigned char *copyTo,
                            std::vector<std::uint64_t> &positions);
  // `count` elements of `width` bytes left where they are (as reference()
  // leaves them), then a list of positions among them: its u64 length and
  // the positions as u64s, those `scan` finds. The list is made when the
  // message is first wanted: by copyInto() while it copies the data, else
  // by size() or pieces() in a pass of its own. The data must stay valid
  // and unchanged until the message has been written.
  void listedRun(const void *data, std::size_t width, std::size_t count,
                 ListScan scan);

  // The message's length in bytes: lists not made yet are made first.
  std::uint64_t size();
  // The message's length with each list not made yet counted empty: the
  // least it can be.
  std::uint64_t leastSize() const { return m_size + 8 * m_listsToMake; }
  // Where the message's largest run starts, lists not made yet counted
  // empty.
  std::uint64_t largestRunAt() const;

  // The pieces in order, lists not made yet made first. Valid until the
  // next call of a writing function.
  const std::vector<Piece> &pieces();

  // Copies the message into `into`, making the lists not made yet as their
  // data is copied. False when the message turns out longer than
  // `capacity`: what was written is then unusable, but every list has been
  // made, so size() and pieces() give the message.
  bool copyInto(unsigned char *into, std::size_t capacity);

  // Forgets everything written, keeping the storage for the next message.
  void clear();

private:
  // A piece is either a run of m_own (data == nullptr, then `offset` is
  // where it starts) or referenced memory; m_own may move while it grows,
  // so its runs become addresses only in pieces(). A run with `list` >= 0
  // is the referenced data of m_lists[list], and the run after it is that
  // list's, empty until it is made.
  struct Run {
    const void *data;
    std::size_t offset;
    std::size_t size;
    int list = -1;
    bool isList = false;
  };
  struct List {
    std::size_t width;
    std::size_t count;
    ListScan scan;
    bool made;
  };
  void ownBytes(const void *data, std::size_t size);
  // Makes the list of the data run before run `listRun` from the positions
  // found, as run `listRun`.
  void makeList(std::size_t listRun, std::vector<std::uint64_t> &positions);
  void makeLists();

  std::string m_own;
  std::vector<Run> m_runs;
  std::vector<List> m_lists;
  std::size_t m_listsToMake = 0;
  std::vector<std::uint64_t> m_positions;
  std::vector<Piece> m_pieces;
  // The length so far, lists not made yet not counted.
  std::uint64_t m_size = 0;
};

} // namespace tarnvel

#endif
