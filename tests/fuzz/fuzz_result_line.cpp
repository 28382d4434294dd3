// libFuzzer target: the result-line parser must accept or refuse any bytes
// without crashing, and what it accepts must print back as the same two
// numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/ResultLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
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
