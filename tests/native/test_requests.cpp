// exec and getVariable: the bytes they send, and what each reply makes of
// the result, the last error text and the value buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>

#include "FakeChildTest.h"
#include "controller/ErrorTexts.h"

using namespace std::string_literals;
using namespace tarnvel;
using namespace tarnvel::test;

namespace {

// Selects the call that a table row drives; ReplyTest and CommandsAreFramedExactly branch on it,
// and the command on the wire starts with code 1 for Exec and 2 for GetVar.
enum class Request { Exec, GetVar };

// Planted as the last error before the request in ReplyTest. Rows that succeed expect to find it
// again, which pins the rule that success does not clear an older error.
const std::string kEarlier = "earlier failure";
// Holds a line feed and a comma, the two bytes that delimit a command's header, so the 18 bytes
// arrive intact only if the payload is framed by its length: "1,18\n" and then the code.
const std::string kExecInput = "x = 1\nprint('a,b')";
const std::string kGetVarInput = "name";

// The last error after a result line that cannot be parsed: the fixed text, then the line as
// received without its line feed. A carriage return stays in, so "0 ,0\r\n" is reported as "0
// ,0\r".
std::string badLine(const std::string &line) {
  return text::kBadResultLine + line;
}

// Built from the size, not as a C string, so that zero bytes inside a value and the final zero
// take part in comparisons.
std::string bufferBytes(const ValueBuffer &buffer) {
  return std::string(reinterpret_cast<const char *>(buffer.data()),
                     buffer.size());
}

// prepare() has to come first, since it makes the room that memcpy writes to. It also provides a
// final zero beyond the bytes asked for: filling with "kept" gives a buffer of five bytes,
// "kept\0". A failed assertion here leaves this helper only, and the calling test runs on.
void fill(ValueBuffer &buffer, const std::string &bytes) {
  ASSERT_TRUE(buffer.prepare(bytes.size()));
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
}

// One row of the reply tables. Rows are initialised by position, so the order of the fields
// matters, and a row that sets a later field must spell out the ones before it: exec rows pass
// nullopt for the buffer, which exec never checks, just to reach `next`.
struct ReplyCase {
  const char *name;
  Request request;
  std::string reply; // what the child answers after reading the command
  bool ends;         // the child exits right after the reply
  bool ok;
  std::string error; // the last error afterwards; it was kEarlier before
  // getVariable: the buffer's bytes afterwards, final zero included;
  // nullopt: untouched.
  std::optional<std::string> buffer = std::nullopt;
  // the last error of the next exec, when the child lives on and answers it
  // with "9,0": bytes of this reply left unread show up there instead. After
  // a bad result line the child has been ended, so it never answers.
  std::string next = "Error code 9";
  // The buffer's contents before the request.
  std::string before = "old contents";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Failures then show the row's name instead of a dump of the object's bytes.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class ReplyTest : public FakeChildTest,
                  public ::testing::WithParamInterface<ReplyCase> {};

// Runs one row: the child reads one command and sends the row's reply, then the result, the
// recorded command, the buffer and the last error are compared. Where the child lives on, a second
// exec checks that the reply was consumed to its exact end.
TEST_P(ReplyTest, DecidesResultErrorAndBuffer) {
  const ReplyCase &c = GetParam();
  // scriptBytes keeps replies with line feeds or zero bytes on a single script line, as the script
  // itself is read by lines.
  std::string script = "greet\nexpect\nsend " + scriptBytes(c.reply) + "\n";
  // Rows with a truncated reply need the exit: it closes the channel, so a read for the missing
  // bytes ends instead of waiting. The other rows get a second answer, "9,0", for the follow-up
  // exec.
  script += c.ends ? "exit 0\n" : "expect\nsend 9,0\\n\nwait-eof\n";
  writeScript(script);
  auto controller = makeController();
  // The child is started before the error is planted, so a change seen later comes from the
  // request under test.
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  ControllerTestAccess::setLastError(*controller, kEarlier);
  ValueBuffer buffer;
  fill(buffer, c.before);
  // Taken after the fill, so it includes the final zero; it is the expectation for rows whose
  // buffer is nullopt.
  std::string untouched = bufferBytes(buffer);

  if (c.request == Request::Exec) {
    EXPECT_EQ(controller->exec(kExecInput), c.ok);
    EXPECT_EQ(recorded(),
              "1," + std::to_string(kExecInput.size()) + "\n" + kExecInput);
  } else {
    EXPECT_EQ(controller->getVariable(kGetVarInput, buffer), c.ok);
    EXPECT_EQ(recorded(),
              "2," + std::to_string(kGetVarInput.size()) + "\n" + kGetVarInput);
    EXPECT_EQ(bufferBytes(buffer), c.buffer.value_or(untouched));
  }
  EXPECT_EQ(controller->lastError(), c.error);

  if (!c.ends) {
    // Shows whether the stream is in step. Had the payload of "0,4\n7,0\n" been left unread, this
    // exec would take "7,0" for its own reply and report "Error code 7" instead of 9.
    EXPECT_FALSE(controller->exec("next"));
    EXPECT_EQ(controller->lastError(), c.next);
  }
}

// GoogleTest wants these names unique within one instantiation and free of blanks and punctuation.
// ErrorText may appear in both tables because the prefixes Exec and GetVar tell them apart.
std::string caseName(const ::testing::TestParamInfo<ReplyCase> &info) {
  return info.param.name;
}

// Shared by several refusals: a negative code, a negative length with code 0 and, for exec, a
// success that carries a payload. With a positive code the two requests differ: exec turns "3,-2"
// into "Error code 3", while getVariable answers "3,-1" with this text.
const std::string kBadCode = text::kBadResultCode;

// Number parsing accepts leading blanks, plus signs and text after the second number, but no blank
// before the comma. Both numbers must fit 32 signed bits: code 2147483647 passes, length
// 2147483648 makes a bad line. An error text cut off by the child's end is reported as far as it
// came ("abc" of 10 bytes), unlike getVariable, which reports a short read.
INSTANTIATE_TEST_SUITE_P(
    Exec, ReplyTest,
    ::testing::Values(
        ReplyCase{"Success", Request::Exec, "0,0\n", false, true, kEarlier},
        ReplyCase{"SuccessWithPayloadIsRefusedAndPayloadDropped", Request::Exec,
                  "0,4\n7,0\n", false, false, kBadCode},
        ReplyCase{"SuccessWithNegativeLength", Request::Exec, "0,-1\n", false,
                  false, kBadCode},
        ReplyCase{"CodeWithoutPayload", Request::Exec, "3,0\n", false, false,
                  "Error code 3"},
        ReplyCase{"CodeWithNegativeLength", Request::Exec, "3,-2\n", false,
                  false, "Error code 3"},
        ReplyCase{"LargestCode", Request::Exec, "2147483647,0\n", false, false,
                  "Error code 2147483647"},
        ReplyCase{"NegativeCode", Request::Exec, "-1,0\n", false, false,
                  kBadCode},
        ReplyCase{"NegativeCodePayloadDropped", Request::Exec, "-1,4\n7,0\n",
                  false, false, kBadCode},
        ReplyCase{"ErrorText", Request::Exec, "1,4\nboom", false, false,
                  "boom"},
        ReplyCase{"ErrorTextCutAtZeroByteButReadWhole", Request::Exec,
                  "1,5\nab\0cd"s, false, false, "ab"},
        ReplyCase{"ErrorTextEndsEarly", Request::Exec, "2,10\nabc", true, false,
                  "abc"},
        ReplyCase{"ErrorTextNeverArrives", Request::Exec, "2,10\n", true, false,
                  ""},
        ReplyCase{"LeadingBlanks", Request::Exec, "   0,0\n", false, true,
                  kEarlier},
        ReplyCase{"BlankAfterComma", Request::Exec, "0, 0\n", false, true,
                  kEarlier},
        ReplyCase{"PlusSigns", Request::Exec, "+0,+0\n", false, true, kEarlier},
        ReplyCase{"CarriageReturnBeforeLineFeed", Request::Exec, "0,0\r\n",
                  false, true, kEarlier},
        ReplyCase{"TextAfterNumbers", Request::Exec, "0,0 more text\n", false,
                  true, kEarlier},
        ReplyCase{"CarriageReturnIsNotPayload", Request::Exec, " 1, 4\r\nboom",
                  false, false, "boom"},
        ReplyCase{"EmptyLine", Request::Exec, "\n", false, false, badLine(""),
                  std::nullopt, text::kReadError},
        ReplyCase{"OneNumber", Request::Exec, "0\n", false, false, badLine("0"),
                  std::nullopt, text::kReadError},
        ReplyCase{"BlankBeforeComma", Request::Exec, "0 ,0\r\n", false, false,
                  badLine("0 ,0\r"), std::nullopt, text::kReadError},
        ReplyCase{"HexNumber", Request::Exec, "0x1,0\n", false, false,
                  badLine("0x1,0"), std::nullopt, text::kReadError},
        ReplyCase{"CodeOutside32Bits", Request::Exec, "4294967296,0\n", false,
                  false, badLine("4294967296,0"), std::nullopt,
                  text::kReadError},
        ReplyCase{"LengthOutside32Bits", Request::Exec, "1,2147483648\n", false,
                  false, badLine("1,2147483648"), std::nullopt,
                  text::kReadError},
        ReplyCase{"NegativeOutside32Bits", Request::Exec, "-2147483649,0\n",
                  false, false, badLine("-2147483649,0"), std::nullopt,
                  text::kReadError},
        ReplyCase{"ChildEndsBeforeReply", Request::Exec, "", true, false,
                  text::kReadError},
        ReplyCase{"ChildEndsInsideResultLine", Request::Exec, "0,0", true,
                  false, text::kReadError}),
    caseName);

// Once a valid code and length are read, the buffer has length + 1 bytes, for error texts too.
// After "0,10" with only "abc" sent it holds 11 bytes, "abc" and eight zeros, so nothing of the
// old contents shows through. A refused code, length or line leaves it untouched. An error text
// stays whole in the buffer although the last error stops at its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    GetVar, ReplyTest,
    ::testing::Values(
        ReplyCase{"EmptyValue", Request::GetVar, "0,0\n", false, true, kEarlier,
                  "\0"s},
        ReplyCase{"ValueCutsLongerBuffer", Request::GetVar, "0,5\nhello", false,
                  true, kEarlier, "hello\0"s},
        ReplyCase{"ValueGrowsShorterBuffer", Request::GetVar, "0,5\nhello",
                  false, true, kEarlier, "hello\0"s, "Error code 9", "ab"},
        ReplyCase{"ValueIntoEmptyBuffer", Request::GetVar, "0,5\nhello", false,
                  true, kEarlier, "hello\0"s, "Error code 9", ""},
        ReplyCase{"ValueWithZeroBytesArrivesWhole", Request::GetVar,
                  "0,5\na\0b\0c"s, false, true, kEarlier, "a\0b\0c\0"s},
        ReplyCase{"ValueThatLooksLikeAReply", Request::GetVar, "0,4\n7,0\n",
                  false, true, kEarlier, "7,0\n\0"s},
        ReplyCase{"ErrorWithoutText", Request::GetVar, "3,0\n", false, false,
                  "", "\0"s},
        ReplyCase{"ErrorText", Request::GetVar, "1,4\nnope", false, false,
                  "nope", "nope\0"s},
        ReplyCase{"ErrorTextCutAtZeroByte", Request::GetVar, "4,5\nab\0cd"s,
                  false, false, "ab", "ab\0cd\0"s},
        ReplyCase{"NegativeCode", Request::GetVar, "-1,0\n", false, false,
                  kBadCode},
        ReplyCase{"NegativeCodePayloadDropped", Request::GetVar, "-1,4\n7,0\n",
                  false, false, kBadCode},
        ReplyCase{"NegativeLength", Request::GetVar, "0,-1\n", false, false,
                  kBadCode},
        ReplyCase{"ErrorWithNegativeLength", Request::GetVar, "3,-1\n", false,
                  false, kBadCode},
        ReplyCase{"ShortRead", Request::GetVar, "0,10\nabc", true, false,
                  text::kShortRead, "abc\0\0\0\0\0\0\0\0"s},
        ReplyCase{"ShortReadOfErrorText", Request::GetVar, "2,10\nabc", true,
                  false, text::kShortRead, "abc\0\0\0\0\0\0\0\0"s},
        ReplyCase{"PayloadNeverArrives", Request::GetVar, "0,3\n", true, false,
                  text::kShortRead, "\0\0\0\0"s},
        ReplyCase{"BlanksAndCarriageReturn", Request::GetVar, " 0, 5 \r\nhello",
                  false, true, kEarlier, "hello\0"s},
        ReplyCase{"EmptyLine", Request::GetVar, "\n", false, false, badLine(""),
                  std::nullopt, text::kReadError},
        ReplyCase{"BlankBeforeComma", Request::GetVar, "0 ,5\nhello", false,
                  false, badLine("0 ,5"), std::nullopt, text::kReadError},
        ReplyCase{"LengthOutside32Bits", Request::GetVar, "0,4294967301\n",
                  false, false, badLine("0,4294967301"), std::nullopt,
                  text::kReadError},
        ReplyCase{"ChildEndsBeforeReply", Request::GetVar, "", true, false,
                  text::kReadError}),
    caseName);

// Commands are "<code>,<length>\n" and the payload bytes, nothing else.
TEST_F(FakeChildTest, CommandsAreFramedExactly) {
  // The expected bytes are written out by hand, not computed, so a mistake in the framing cannot
  // be repeated in the expectation.
  struct Sent {
    Request request;
    std::string input;
    std::string bytes;
  };
  // Lengths count bytes, not characters: the two-byte UTF-8 letter is sent as "2,2". Empty input
  // still sends a header, and an input that looks like a header, "1,0\n", travels as a plain
  // payload of 4 bytes.
  const Sent sent[] = {
      {Request::Exec, "", "1,0\n"},
      {Request::GetVar, "", "2,0\n"},
      {Request::Exec, "print(1)", "1,8\nprint(1)"},
      {Request::GetVar, "my var", "2,6\nmy var"},
      {Request::Exec, "a\0b"s, "1,3\na\0b"s},
      {Request::Exec, "line1\nline2\r\n", "1,13\nline1\nline2\r\n"},
      {Request::Exec, "1,0\n", "1,4\n1,0\n"},
      {Request::GetVar, "\xC3\xA9", "2,2\n\xC3\xA9"},
  };
  std::string script = "greet\n";
  // One child serves the whole table, so the script needs one answer per row. "0,0" suits both
  // requests: plain success for exec, an empty value for getVariable.
  for (std::size_t i = 0; i < std::size(sent); ++i)
    script += "expect\nsend 0,0\\n\n";
  writeScript(script + "wait-eof\n");
  auto controller = makeController();
  ValueBuffer buffer;
  std::string expected;
  for (const Sent &s : sent) {
    SCOPED_TRACE("expected bytes: " + scriptBytes(s.bytes));
    if (s.request == Request::Exec)
      EXPECT_TRUE(controller->exec(s.input)) << controller->lastError();
    else
      EXPECT_TRUE(controller->getVariable(s.input, buffer))
          << controller->lastError();
    // The record file grows over the child's life, so the expectation accumulates and stray bytes
    // between two commands would show as well.
    expected += s.bytes;
    EXPECT_EQ(recorded(), expected);
  }
}

// A request to a child that has ended fails at the read, quietly at the
// writes: SIGPIPE keeps its default action here, so a raised one would end
// this test program.
TEST_F(FakeChildTest, ChildEndedBeforeRequestIsReadErrorWithoutSigpipe) {
  writeScript("record-pid pid\ngreet\nexit 0\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  // Waiting for the child's death removes a race: the writes below then meet a pipe whose reader
  // is gone, not a child still about to exit.
  ASSERT_TRUE(waitUntilZombie(readPids().at(0)));

  EXPECT_FALSE(controller->exec("print('x')"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  ValueBuffer buffer;
  // No result line arrives for the next request, so the buffer must come back as it was.
  fill(buffer, "kept");
  EXPECT_FALSE(controller->getVariable("x", buffer));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_EQ(bufferBytes(buffer), "kept\0"s);
  // Larger than any pipe buffer: the write fails part-way.
  EXPECT_FALSE(controller->exec(std::string(4 << 20, 'c')));
  EXPECT_EQ(controller->lastError(), text::kReadError);

#ifndef _WIN32
  // Catches a SIGPIPE that was blocked during the write and left pending; it would strike later,
  // when the signal is unblocked.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
#endif
}

#ifndef _WIN32
// Atomic because a signal handler changes it.
std::atomic<int> g_sigpipes{0};

// Complements the test above: with a handler installed, a SIGPIPE that gets delivered is counted
// instead of ending the program.
TEST_F(FakeChildTest, HostSigpipeHandlerNeverRuns) {
  struct sigaction counting;
  std::memset(&counting, 0, sizeof counting);
  counting.sa_handler = [](int) { ++g_sigpipes; };
  sigemptyset(&counting.sa_mask);
  struct sigaction old;
  // The action for a signal belongs to the whole process, so the old one is kept and put back at
  // the end; the previous test relies on the default.
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &old), 0);

  writeScript("record-pid pid\ngreet\nexit 0\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  ASSERT_TRUE(waitUntilZombie(readPids().at(0)));
  EXPECT_FALSE(controller->exec("print('x')"));
  EXPECT_FALSE(controller->exec(std::string(4 << 20, 'c')));
  EXPECT_EQ(controller->lastError(), text::kReadError);

  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(g_sigpipes.load(), 0);
}
#endif

// Must yield the same bytes as the fake child's send-pattern, which the next test compares with
// it. The period 251 does not divide powers of two, so a lost or doubled block shows: byte 4096 is
// 80, not 0.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Far beyond any pipe buffer: the payload arrives in many pieces.
TEST_F(FakeChildTest, EightMebibyteValueArrivesWhole) {
  const std::size_t size = 8u << 20;
  writeScript("greet\nexpect\nsend 0," + std::to_string(size) +
              "\\n\nsend-pattern " + std::to_string(size) +
              "\nexpect\nsend 0,2\\nok\nwait-eof\n");
  auto controller = makeController();
  ValueBuffer buffer;
  ASSERT_TRUE(controller->getVariable("big", buffer))
      << controller->lastError();
  ASSERT_EQ(buffer.size(), size + 1);
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both eight-mebibyte strings
  // on failure.
  EXPECT_TRUE(bufferBytes(buffer) == pattern(size) + "\0"s)
      << "value differs from the bytes sent";
  // The reply was consumed exactly: the next one is read from its start.
  ASSERT_TRUE(controller->getVariable("small", buffer))
      << controller->lastError();
  EXPECT_EQ(bufferBytes(buffer), "ok\0"s);
}

TEST_F(FakeChildTest, EightMebibyteCodeIsSentWhole) {
  // The pattern contains line feeds and zero bytes, so the child can find the end of the code only
  // by the length in the header.
  const std::string code = pattern(8u << 20);
  writeScript("greet\nexpect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec(code)) << controller->lastError();
  std::string sent = recorded();
  EXPECT_TRUE(sent == "1," + std::to_string(code.size()) + "\n" + code)
      << "recorded " << sent.size() << " bytes";
}

// A long error text arrives whole and is cut at its first zero byte, and
// the whole payload is consumed either way.
TEST_F(FakeChildTest, LongErrorTextArrivesWholeAndIsCutAtZeroByte) {
  // The second payload is sent in three parts that must add up to the announced length: 150000 + 1
  // + 149999 = 300000.
  writeScript("greet\nexpect\nsend 1,300000\\n\nsend-fill 300000 e\n"
              "expect\nsend 1,300000\\n\nsend-fill 150000 f\nsend \\0\n"
              "send-fill 149999 g\nexpect\nsend 5,0\\n\nwait-eof\n");
  auto controller = makeController();
  EXPECT_FALSE(controller->exec("one"));
  EXPECT_EQ(controller->lastError(), std::string(300000, 'e'));
  EXPECT_FALSE(controller->exec("two"));
  // The bytes after the zero are dropped from the text but still read; otherwise the third exec
  // would find them where it expects "5,0".
  EXPECT_EQ(controller->lastError(), std::string(150000, 'f'));
  EXPECT_FALSE(controller->exec("three"));
  EXPECT_EQ(controller->lastError(), "Error code 5");
}

} // namespace
