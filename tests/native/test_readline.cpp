// The line-reading rule of the result channel.
#include <gtest/gtest.h>

#include "FakeChildTest.h"
#include "controller/ErrorTexts.h"
#include "controller/ResultLine.h"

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

// No valid result line is 64 bytes long: a longer one is refused after
// its first 64 bytes, and no more is read, however much the child sends.
// The rest of it cannot be told from a reply, so the child is ended: the
// next request fails at the read and the child never sees it.
TEST_F(ReadLineTest, LineIsCutAtItsLimit) {
  const std::string longest(kMaxResultLineBytes - 1, 'L');
  const std::string cut(kMaxResultLineBytes, '7');
  const struct {
    const char *name;
    std::string script; // after the greeting
    bool ok;
    std::string line; // the line, or what follows the bad-line text
  } cases[] = {
      {"longest line arrives whole", "send " + longest + "\\n\n", true,
       longest},
      {"one byte more is refused", "send " + longest + "L\\n\n", false,
       longest + "L"},
      {"two mebibytes of digits", "send-fill 2097152 7\n", false, cut},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = std::string("record ") + c.name;
    writeScript("record " + record + "\ngreet\n" + c.script +
                "expect\nsend 9,0\\n\nwait-eof\n");
    auto controller = makeController();
    ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
    std::string line = "untouched";
    EXPECT_EQ(controller->readLine(line), c.ok);
    if (c.ok) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_EQ(controller->lastError(), text::kBadResultLine + c.line);
      EXPECT_EQ(line, "untouched");
      EXPECT_EQ(controller->lastFailure().kind, FailureKind::Protocol);
      EXPECT_EQ(controller->state(), PyController::State::Ended);
      EXPECT_NE(controller->childEnd(0), "");
    }
    EXPECT_FALSE(controller->exec("next"));
    EXPECT_EQ(controller->lastError(),
              c.ok ? std::string("Error code 9") : text::kReadError.text);
    EXPECT_EQ(controller->lastFailure().kind,
              c.ok ? FailureKind::Protocol : FailureKind::ChildEnded);
    EXPECT_EQ(readFile(record), c.ok ? "1,4\nnext" : "")
        << "what the child read after the line";
  }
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

namespace {

// One write of the child's can hold a result line, its payload and the
// start of the next reply; each reaches the request it belongs to, however
// the controller's reads divide them.
TEST_F(ReadLineTest, BytesAfterTheLineGoToTheirOwnReaders) {
  const struct {
    const char *name;
    std::string script; // after the first command
    std::string value;
  } cases[] = {
      {"line, payload and the next reply in one write",
       "send 0,5\\nhello0,0\\n\nexpect\n", "hello"},
      {"payload larger than one read brings",
       "send 0,5000\\n\nsend-fill 5000 p\nexpect\nsend 0,0\\n\n",
       std::string(5000, 'p')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("greet\nexpect\n" + c.script + "wait-eof\n");
    auto controller = makeController();
    ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
    ValueBuffer buffer;
    ASSERT_TRUE(controller->getVariable("v", buffer))
        << controller->lastError();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()),
                          c.value.size()),
              c.value);
    EXPECT_TRUE(controller->exec("next")) << controller->lastError();
  }
}

} // namespace
