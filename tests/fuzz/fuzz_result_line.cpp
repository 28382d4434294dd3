// libFuzzer target: the result-line parsers must accept or refuse any bytes
// without crashing, and what they accept must print back as the same two
// numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/ResultLine.h"

namespace {

// The value commands' form: what it accepts prints back as the same pair,
// and it agrees with the 32-bit form wherever that reads a length that is
// not negative.
void checkUnsigned64(const std::string &line) {
  std::int32_t code = 7;
  std::uint64_t length = 9;
  std::int32_t code32 = 0;
  std::int32_t length32 = 0;
  bool ok32 = tarnvel::parseResultLine(line, code32, length32);
  if (!tarnvel::parseResultLine(line, code, length)) {
    if (code != 7 || length != 9 ||
        (ok32 && length32 >= 0 &&
         line.find('-', line.find(',')) == std::string::npos))
      std::abort();
    return;
  }
  if (ok32 &&
      (code32 != code || static_cast<std::uint64_t>(length32) != length))
    std::abort();
  char canonical[48];
  std::snprintf(canonical, sizeof canonical, "%d,%llu", code,
                static_cast<unsigned long long>(length));
  std::int32_t code2 = 0;
  std::uint64_t length2 = 0;
  if (!tarnvel::parseResultLine(canonical, code2, length2) || code2 != code ||
      length2 != length)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  checkUnsigned64(line);
  std::int32_t code = 7;
  std::int32_t length = 9;
  if (!tarnvel::parseResultLine(line, code, length)) {
    // A refused line leaves the outputs alone.
    if (code != 7 || length != 9)
      std::abort();
    return 0;
  }
  // An accepted line parses again, from its canonical form, to the same pair.
  char canonical[32];
  std::snprintf(canonical, sizeof canonical, "%d,%d", code, length);
  std::int32_t code2 = 0;
  std::int32_t length2 = 0;
  if (!tarnvel::parseResultLine(canonical, code2, length2) || code2 != code ||
      length2 != length)
    std::abort();
  return 0;
}
