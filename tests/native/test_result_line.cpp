// The result-line parser on its own: what "%d,%d" accepts, with numbers
// outside 32 bits refused.
#include <gtest/gtest.h>

#include <cstdint>

#include "controller/ResultLine.h"

using namespace tarnvel;

namespace {

// Table-driven checks of parseResultLine: each test walks its rows with both outputs preset to 111
// and 222, so a missed or stray write shows up. An accepted line must overwrite both numbers, a
// refused one neither. The type of the length variable picks the overload, signed 32-bit in the
// first two tests and unsigned 64-bit in the last.
struct ParseCase {
  // A std::string so that a line can hold a zero byte; such rows pass their length explicitly.
  std::string line;
  bool ok;
  std::int32_t code;
  std::int32_t length;
};

TEST(ResultLineTest, AcceptsWhatPercentDCommaPercentDAccepts) {
  // Numbers are decimal and end at the first non-digit: "007,010" gives 7 and 10, and "0,0x1"
  // gives length 0.
  const ParseCase cases[] = {
      {"0,0", true, 0, 0},
      {"3,17", true, 3, 17},
      {"   0,0", true, 0, 0},
      {"\t\n\v\f\r 1,2", true, 1, 2},
      {"0, 5", true, 0, 5},
      {"0,\t \r5", true, 0, 5},
      {"+0,+0", true, 0, 0},
      {"-1,-7", true, -1, -7},
      {"-0,-0", true, 0, 0},
      {"007,010", true, 7, 10},
      {"0,0\r", true, 0, 0},
      {"12,34 and then text", true, 12, 34},
      {"1,2,3", true, 1, 2},
      {"7,8x", true, 7, 8},
      {"0,0x1", true, 0, 0},
      {"2147483647,2147483647", true, 2147483647, 2147483647},
      {"-2147483648,-2147483648", true, INT32_MIN, INT32_MIN},
      {std::string("1,2\0junk", 8), true, 1, 2},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE("line: '" + c.line + "'");
    std::int32_t code = 111;
    std::int32_t length = 222;
    ASSERT_TRUE(parseResultLine(c.line, code, length));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(length, c.length);
  }
}

TEST(ResultLineTest, RefusesOtherLinesAndLeavesOutputsAlone) {
  // 4294967296 is 2^32, which would pass as 0 if cut to 32 bits. The last literal is split because
  // "\00" would be read as one octal escape.
  const std::string lines[] = {
      "",
      " ",
      "0",
      "0,",
      "0, ",
      ",0",
      "0 ,0",
      "0\t,0",
      "0;0",
      "0x1,0",
      "a,0",
      "0,a",
      "+,0",
      "0,-",
      "- 1,0",
      "--1,0",
      "+-1,0",
      "1e3,0",
      "2147483648,0",
      "0,2147483648",
      "-2147483649,0",
      "0,-2147483649",
      "4294967296,0",
      "0,4294967296",
      "99999999999999999999,0",
      std::string("\0"
                  "0,0",
                  4),
  };
  for (const std::string &line : lines) {
    SCOPED_TRACE("line: '" + line + "'");
    std::int32_t code = 111;
    std::int32_t length = 222;
    EXPECT_FALSE(parseResultLine(line, code, length));
    // In "0,a" the code parses before the length fails, so it must not be stored early.
    EXPECT_EQ(code, 111);
    EXPECT_EQ(length, 222);
  }
}

// The value commands' replies: the code as before, the length an unsigned
// 64-bit number.
TEST(ResultLineTest, ValueRepliesTakeUnsigned64BitLengths) {
  struct Case {
    std::string line;
    bool ok;
    std::int32_t code;
    std::uint64_t length;
  };
  // Leading zeros do not count towards overflow, and a minus sign is refused even in "-0", which
  // the 32-bit form accepts.
  const Case cases[] = {
      {"0,0", true, 0, 0},
      {" 1, +4294967296\r", true, 1, 4294967296u},
      {"-2147483648,18446744073709551615", true, INT32_MIN, UINT64_MAX},
      {"0,18446744073709551615x", true, 0, UINT64_MAX},
      {"0,000018446744073709551615", true, 0, UINT64_MAX},
      {"0,18446744073709551616", false, 0, 0},
      {"0,99999999999999999999", false, 0, 0},
      {"0,-1", false, 0, 0},
      {"0,-0", false, 0, 0},
      {"2147483648,0", false, 0, 0},
      {"0,", false, 0, 0},
      {"0 ,1", false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("line: '" + c.line + "'");
    std::int32_t code = 111;
    std::uint64_t length = 222;
    ASSERT_EQ(parseResultLine(c.line, code, length), c.ok);
    // For refused rows the table's zeros are ignored and the preset values expected.
    EXPECT_EQ(code, c.ok ? c.code : 111);
    EXPECT_EQ(length, c.ok ? c.length : 222u);
  }
}

} // namespace
