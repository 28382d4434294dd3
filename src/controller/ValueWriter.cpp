#include "ValueWriter.h"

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

void ValueWriter::ownBytes(const void *data, std::size_t size) {
  if (size == 0)
    return;
  // A run of m_own that ends where m_own ends grows; after a reference a
  // new run starts. Whatever throws leaves the message as it was (at most
  // an empty run more).
  if (m_runs.empty() || m_runs.back().data != nullptr ||
      m_runs.back().offset + m_runs.back().size != m_own.size())
    m_runs.push_back(Run{nullptr, m_own.size(), 0});
  m_own.append(static_cast<const char *>(data), size);
  m_runs.back().size += size;
  m_size += size;
}

const std::vector<ValueWriter::Piece> &ValueWriter::pieces() {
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
  m_pieces.clear();
  m_size = 0;
}

} // namespace tarnvel
