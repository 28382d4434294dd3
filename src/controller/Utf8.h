// Well-formed UTF-8 (RFC 3629): the check both directions of the value
// format make on text, the reader on what the child sends and the encoder
// on R's strings before they are sent.
#ifndef TARNVEL_CONTROLLER_UTF8_H
#define TARNVEL_CONTROLLER_UTF8_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnvel {
namespace utf8 {

// The offset of the first byte of the `size` bytes at `data` that does not
// start a well-formed sequence (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, a sequence cut short), or
// `size` when all of them are UTF-8. `ascii`, when given, is set to whether
// every byte is below 0x80.
//
// Runs of ASCII are scanned eight bytes at a time (a 100 MB string is
// scanned whole on its way to Python, and most text is ASCII): a byte of
// 0x80 or more sets a high bit of its word.
inline std::size_t invalidAt(const unsigned char *data, std::size_t size,
                             bool *ascii = nullptr) {
  bool allAscii = true;
  std::size_t i = 0;
  while (i < size) {
    while (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) != 0)
        break;
      i += 8;
    }
    if (i == size)
      break;
    const unsigned char c = data[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    allAscii = false;
    // The number of continuation bytes, and the range the first of them
    // must lie in (which rules out overlong forms, surrogates and code
    // points above U+10FFFF).
    std::size_t follow = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      if (c == 0xE0)
        low = 0xA0;
      else if (c == 0xED)
        high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0)
        low = 0x90;
      else if (c == 0xF4)
        high = 0x8F;
    } else {
      break;
    }
    if (size - i - 1 < follow || data[i + 1] < low || data[i + 1] > high)
      break;
    std::size_t k = 2;
    while (k <= follow && (data[i + k] & 0xC0) == 0x80)
      ++k;
    if (k <= follow)
      break;
    i += follow + 1;
  }
  if (ascii != nullptr)
    *ascii = allAscii && i == size;
  return i;
}

inline std::size_t invalidAt(const char *data, std::size_t size,
                             bool *ascii = nullptr) {
  return invalidAt(reinterpret_cast<const unsigned char *>(data), size, ascii);
}

} // namespace utf8
} // namespace tarnvel

#endif
