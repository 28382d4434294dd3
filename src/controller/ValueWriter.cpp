#include "ValueWriter.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"

namespace tarnvel {

namespace {

// Runs shorter than this are copied: a piece of their own would cost the
// pipe write more than copying them does.
constexpr std::size_t kReferenceBytes = 4096;

} // namespace

void ValueWriter::u8(std::uint8_t value) { ownBytes(&value, 1); }

void ValueWriter::u32(std::uint32_t value) {
  unsigned char field[4];
  bytes::storeU32(field, value);
  ownBytes(field, sizeof field);
}

void ValueWriter::u64(std::uint64_t value) {
  unsigned char field[8];
  bytes::storeU64(field, value);
  ownBytes(field, sizeof field);
}

void ValueWriter::f64(double value) { u64(bytes::bitsOf(value)); }

void ValueWriter::copy(const void *data, std::size_t size) {
  ownBytes(data, size);
}

void ValueWriter::reference(const void *data, std::size_t size) {
  if (size < kReferenceBytes) {
    ownBytes(data, size);
    return;
  }
  m_runs.push_back(Run{data, 0, size});
  m_size += size;
}

void ValueWriter::text(const char *data, std::size_t size) {
  u64(size);
  reference(data, size);
}

void ValueWriter::listedRun(const void *data, std::size_t width,
                            std::size_t count, ListScan scan) {
  std::size_t size = width * count;
  if (size < kReferenceBytes) {
    // Small: copied, its list made now.
    ownBytes(data, size);
    m_positions.clear();
    scan(data, 0, count, nullptr, m_positions);
    u64(m_positions.size());
    if (!m_positions.empty())
      ownBytes(m_positions.data(), m_positions.size() * sizeof(std::uint64_t));
    return;
  }
  m_lists.push_back(List{width, count, scan, false});
  m_runs.push_back(Run{data, 0, size, static_cast<int>(m_lists.size() - 1)});
  m_size += size;
  // The list's run, empty until the list is made.
  Run list{nullptr, 0, 0};
  list.isList = true;
  m_runs.push_back(list);
  ++m_listsToMake;
}

void ValueWriter::ownBytes(const void *data, std::size_t size) {
  if (size == 0)
    return;
  // A run of m_own that ends where m_own ends grows; after a reference or
  // a list a new run starts. Whatever throws leaves the message as it was
  // (at most an empty run more).
  if (m_runs.empty() || m_runs.back().data != nullptr || m_runs.back().isList ||
      m_runs.back().offset + m_runs.back().size != m_own.size())
    m_runs.push_back(Run{nullptr, m_own.size(), 0});
  m_own.append(static_cast<const char *>(data), size);
  m_runs.back().size += size;
  m_size += size;
}

void ValueWriter::makeList(std::size_t listRun,
                           std::vector<std::uint64_t> &positions) {
  Run &data = m_runs[listRun - 1];
  m_lists[static_cast<std::size_t>(data.list)].made = true;
  --m_listsToMake;
  // The list's bytes go at the end of m_own, wherever its run lies.
  std::size_t at = m_own.size();
  unsigned char field[8];
  bytes::storeU64(field, positions.size());
  m_own.append(reinterpret_cast<const char *>(field), sizeof field);
  for (std::uint64_t position : positions) {
    bytes::storeU64(field, position);
    m_own.append(reinterpret_cast<const char *>(field), sizeof field);
  }
  Run &list = m_runs[listRun];
  list.offset = at;
  list.size = m_own.size() - at;
  m_size += list.size;
}

void ValueWriter::makeLists() {
  if (m_listsToMake == 0)
    return;
  for (std::size_t r = 0; r < m_runs.size(); ++r) {
    const Run &run = m_runs[r];
    if (run.list < 0 || m_lists[static_cast<std::size_t>(run.list)].made)
      continue;
    const List &list = m_lists[static_cast<std::size_t>(run.list)];
    m_positions.clear();
    list.scan(run.data, 0, list.count, nullptr, m_positions);
    makeList(r + 1, m_positions);
  }
}

std::uint64_t ValueWriter::size() {
  makeLists();
  return m_size;
}

std::uint64_t ValueWriter::largestRunAt() const {
  std::uint64_t at = 0;
  std::uint64_t largestAt = 0;
  std::size_t largest = 0;
  for (std::size_t r = 0; r < m_runs.size(); ++r) {
    const Run &run = m_runs[r];
    if (run.size > largest) {
      largest = run.size;
      largestAt = at;
    }
    bool unmade = run.isList &&
                  !m_lists[static_cast<std::size_t>(m_runs[r - 1].list)].made;
    at += unmade ? 8 : run.size;
  }
  return largestAt;
}

bool ValueWriter::copyInto(unsigned char *into, std::size_t capacity) {
  std::size_t at = 0;
  bool fits = true;
  auto put = [&](const void *from, std::size_t size) {
    if (fits && size <= capacity - at) {
      std::memcpy(into + at, from, size);
      at += size;
    } else {
      fits = false;
    }
  };
  for (std::size_t r = 0; r < m_runs.size(); ++r) {
    const Run &run = m_runs[r];
    if (run.list >= 0 && !m_lists[static_cast<std::size_t>(run.list)].made) {
      const List &list = m_lists[static_cast<std::size_t>(run.list)];
      // The data is copied as the list is made, when there is room.
      unsigned char *to = nullptr;
      if (fits && run.size <= capacity - at) {
        to = into + at;
        at += run.size;
      } else {
        fits = false;
      }
      m_positions.clear();
      list.scan(run.data, 0, list.count, to, m_positions);
      // The list's run is the next one, copied as made.
      makeList(r + 1, m_positions);
      continue;
    }
    put(run.data != nullptr ? run.data : m_own.data() + run.offset, run.size);
  }
  return fits;
}

const std::vector<ValueWriter::Piece> &ValueWriter::pieces() {
  makeLists();
  m_pieces.clear();
  m_pieces.reserve(m_runs.size());
  for (const Run &run : m_runs)
    m_pieces.push_back(Piece{
        run.data != nullptr ? run.data : m_own.data() + run.offset, run.size});
  return m_pieces;
}

void ValueWriter::clear() {
  m_own.clear();
  m_runs.clear();
  m_lists.clear();
  m_listsToMake = 0;
  m_pieces.clear();
  m_size = 0;
}

} // namespace tarnvel
