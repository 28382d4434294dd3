// The line-reading rule of the result channel.
#include <gtest/gtest.h>

#include "FakeChildTest.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

struct LineCase {
  const char *name;
  std::string sent; // bytes after the greeting; then the child ends
  std::vector<std::string> lines; // what readLine returns, in order
};

using ReadLineTest = FakeChildTest;

// After the expected lines the channel ends: the next read fails with
// "Read error", drops any partial line and leaves the output untouched.
TEST_F(ReadLineTest, LinesAreSplitAtLineFeedsOnly) {
  const LineCase cases[] = {
      {"lone line feed", "\n", {""}},
      {"two lines in one write", "one\ntwo\n", {"one", "two"}},
      {"carriage return stays", "one\r\n\r\n", {"one\r", "\r"}},
      {"blanks and tabs stay", " a \t b \n", {" a \t b "}},
      {"empty lines", "\n\n\nx\n", {"", "", "", "x"}},
      {"partial last line is dropped", "full\npartial", {"full"}},
      {"high bytes", "\xC3\xA9\xFF\n", {"\xC3\xA9\xFF"}},
      {"nothing", "", {}},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("greet\nsend " + scriptBytes(c.sent) + "\nexit 0\n");
    auto controller = makeController();
    ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
    std::string line = "previous contents";
    for (const std::string &expected : c.lines) {
      ASSERT_TRUE(controller->readLine(line)) << controller->lastError();
      EXPECT_EQ(line, expected);
    }
    std::string kept = line;
    EXPECT_FALSE(controller->readLine(line));
    EXPECT_EQ(controller->lastError(), text::kReadError);
    EXPECT_EQ(line, kept);
  }
}

// readLine takes one byte per read. Under wine each read is a round trip to
// the wine server, and a mebibyte took close to two minutes there (past the
// test's timeout on a loaded machine), so on Windows the line is 64 KiB.
TEST_F(ReadLineTest, LongLineArrivesWhole) {
#ifdef _WIN32
  const std::size_t size = 1 << 16;
#else
  const std::size_t size = 1 << 20;
#endif
  writeScript("greet\nsend-fill " + std::to_string(size) +
              " L\nsend \\n\nsend after\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  std::string line;
  ASSERT_TRUE(controller->readLine(line)) << controller->lastError();
  EXPECT_EQ(line.size(), size);
  EXPECT_EQ(line, std::string(size, 'L'));
  ASSERT_TRUE(controller->readLine(line));
  EXPECT_EQ(line, "after");
}

TEST_F(ReadLineTest, ResultChannelClosedByLivingChildIsReadError) {
  writeScript("greet\nsend half a li\nclose-result\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  std::string line = "untouched";
  EXPECT_FALSE(controller->readLine(line));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_EQ(line, "untouched");
}

} // namespace
