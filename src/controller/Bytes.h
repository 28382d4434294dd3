// Little-endian numbers and TEXT fields (doc/value-format.md, "Message"),
// the one place that turns them into bytes and back. Written with shifts,
// so they hold on a host of either byte order and at any alignment; the
// compiler makes a load or a store of each.
#ifndef TARNVEL_CONTROLLER_BYTES_H
#define TARNVEL_CONTROLLER_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarnvel {
namespace bytes {

inline std::uint32_t loadU32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t loadU64(const unsigned char *p) {
  return static_cast<std::uint64_t>(loadU32(p)) |
         static_cast<std::uint64_t>(loadU32(p + 4)) << 32;
}

inline std::int32_t loadI32(const unsigned char *p) {
  std::uint32_t bits = loadU32(p);
  std::int32_t value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void storeU32(unsigned char *p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void storeU64(unsigned char *p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The bits of a double, as an f64 field carries them.
inline std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline void appendU32(std::string &out, std::uint32_t value) {
  unsigned char field[4];
  storeU32(field, value);
  out.append(reinterpret_cast<const char *>(field), sizeof field);
}

inline void appendU64(std::string &out, std::uint64_t value) {
  unsigned char field[8];
  storeU64(field, value);
  out.append(reinterpret_cast<const char *>(field), sizeof field);
}

// A TEXT field: the u64 byte count, then the bytes.
inline void appendText(std::string &out, const std::string &text) {
  appendU64(out, text.size());
  out += text;
}

} // namespace bytes
} // namespace tarnvel

#endif
