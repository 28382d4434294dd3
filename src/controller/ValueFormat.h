// The binary value format (doc/value-format.md): its version, tags and the
// few constants both the reader and the writer need. The worker's copies
// (inst/python/tarnvel/constants.py) are compared with these by the native
// test constants_agree_across_languages.
#ifndef TARNVEL_CONTROLLER_VALUEFORMAT_H
#define TARNVEL_CONTROLLER_VALUEFORMAT_H

#include <cstddef>
#include <cstdint>

namespace tarnvel {
namespace value {

constexpr std::uint8_t kVersion = 1;

// In place of the version byte where a message would start in a value
// command's payload or success reply: the message lies in a shared region,
// and what follows is the region's name (a TEXT) and the message's size (a
// u64); the message fills the region from its first byte.
constexpr std::uint8_t kRegionMarker = 0xFF;
// Where a region reference's name starts: after the marker and the TEXT's
// byte count.
constexpr std::size_t kRegionNameAt = 1 + 8;
// The marker, TEXT and u64 of a region reference, without the name's bytes.
constexpr std::size_t kRegionReferenceBytes = kRegionNameAt + 8;
// In a region of the module's the message starts at the offset its first
// 8 bytes give (a u64): after this header, moved on to the next multiple
// of kRegionAlignment for the message's largest piece (so an array made
// over a vector's bytes is aligned). In the worker's it starts at 0.
constexpr std::size_t kRegionHeaderBytes = 64;
constexpr std::size_t kRegionAlignment = 64;

enum Tag : std::uint8_t {
  kNull = 0x00,
  kLogical = 0x01,
  kInteger = 0x02,
  kDouble = 0x03,
  kComplex = 0x04,
  kString = 0x05,
  kRaw = 0x06,
  kList = 0x07,
  kNamed = 0x08,
  kArray = 0x09,
  kFactor = 0x0A,
  kDate = 0x0B,
  kDateTime = 0x0C,
  kDataFrame = 0x0D,
  kBoxed = 0x0E,
  kObject = 0x0F,
  kReference = 0x10,
  kPadded = 0x11,
};

// A REFERENCE's flag bits: the object is callable.
constexpr std::uint8_t kReferenceCallable = 0x01;

// True for the atomic vector tags, LOGICAL to RAW.
constexpr bool isAtomic(std::uint8_t tag) {
  return tag >= kLogical && tag <= kRaw;
}

// The bytes one element of an atomic vector takes in its data (a STRING's
// elements have no fixed size: 0).
constexpr std::uint64_t elementBytes(std::uint8_t tag) {
  return tag == kLogical || tag == kInteger ? 4
         : tag == kDouble                   ? 8
         : tag == kComplex                  ? 16
         : tag == kRaw                      ? 1
                                            : 0;
}

// R's NA for logical and integer elements.
constexpr std::int32_t kNaInteger = INT32_MIN;

// How deep values may nest; a deeper message is refused.
constexpr int kMaxDepth = 512;

} // namespace value
} // namespace tarnvel

#endif
