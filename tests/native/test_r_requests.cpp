// Requests of R from the child (RESULT_R_REQUEST) against the fake child:
// served wherever a reply's result line is read, answered with CMD_R_REPLY,
// nested requests of the host's own in between, the bound on their depth,
// and the stream in step after requests the controller cannot serve.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "controller/Bytes.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"

using namespace std::string_literals;
using namespace tarnvel;
using namespace tarnvel::test;

namespace {

// A message of NULL: version, tag, no warnings.
const std::string kNullMessage = "\x01\x00\x00\x00\x00\x00"s;

// The payload of a request of R: operation, TEXT name, message.
std::string rRequest(int operation, const std::string &name,
                     const std::string &message = kNullMessage) {
  std::string out(1, static_cast<char>(operation));
  bytes::appendText(out, name);
  return out + message;
}

// The script line that sends `payload` as a request of R.
std::string sendRequest(const std::string &payload) {
  return "send " +
         scriptBytes("-2," + std::to_string(payload.size()) + "\n" + payload) +
         "\n";
}

// A command as the record file holds it.
std::string command(int code, const std::string &payload) {
  return std::to_string(code) + "," + std::to_string(payload.size()) + "\n" +
         payload;
}

// A host that serves requests of R: it records each payload and answers
// with `answer` followed by what it received, after running `during` (a
// request of its own, say).
class ServingHost final : public Host {
public:
  void writeConsole(ConsoleStream, const char *, std::size_t) override {}
  void flushConsole() override {}
  void serveRRequest(PyController &controller, const unsigned char *request,
                     std::size_t size, std::string &answer) override {
    requests.emplace_back(reinterpret_cast<const char *>(request), size);
    if (during)
      during(controller);
    answer =
        std::string(1, static_cast<char>(R_ANSWER_VALUE)) + requests.back();
  }
  std::vector<std::string> requests;
  std::function<void(PyController &)> during;
};

class RRequestTest : public FakeChildTest {
protected:
  std::unique_ptr<PyController> servedController() {
    return std::make_unique<PyController>(
        "", LaunchSettings{kFakeChild, m_script}, m_host);
  }
  ServingHost m_host;
};

// Every kind of request reads a request of R that comes before its reply,
// and the reply after the answer is that request's own.
TEST_F(RRequestTest, ARequestOfRBeforeAnyReplyIsServedAndAnswered) {
  const std::string asks[] = {rRequest(R_OP_GET, "x"),
                              rRequest(R_OP_SET, "a.b", "\x01\x03"s),
                              rRequest(R_OP_CALL, "f")};
  writeScript("greet\n"
              "expect\n" +
              sendRequest(asks[0]) +
              "expect\nsend 0,0\\n\n"
              "expect\n" +
              sendRequest(asks[1]) +
              "expect\nsend 0,3\\nabc\n"
              "expect\n" +
              sendRequest(asks[2]) + sendRequest(asks[0]) +
              "expect\nexpect\nsend 0,4\\nvalu\n"
              "wait-eof\n");
  auto controller = servedController();
  ASSERT_TRUE(controller->exec("code")) << controller->lastError();
  ValueBuffer text;
  ASSERT_TRUE(controller->getVariable("v", text)) << controller->lastError();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())), "abc");
  // Two requests of R in a row before a value reply.
  ValueReply reply;
  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply))
      << controller->lastError();
  EXPECT_EQ(
      std::string(reinterpret_cast<const char *>(reply.data()), reply.size()),
      "valu");

  ASSERT_EQ(m_host.requests.size(), 4u);
  EXPECT_EQ(m_host.requests[0], asks[0]);
  EXPECT_EQ(m_host.requests[1], asks[1]);
  EXPECT_EQ(m_host.requests[2], asks[2]);
  auto answer = [](const std::string &ask) {
    return command(CMD_R_REPLY, std::string(1, '\0') + ask);
  };
  EXPECT_EQ(recorded(), command(CMD_EXEC, "code") + answer(asks[0]) +
                            command(CMD_GETVAR, "v") + answer(asks[1]) +
                            command(CMD_GETVALUE, "v") + answer(asks[2]) +
                            answer(asks[0]));
}

// The host's own requests of the same controller while it serves one (R
// code calling Python) nest, each reading its own reply; one request of R
// more than the bound is answered with an error without the host, and the
// stream is in step when all have unwound.
TEST_F(RRequestTest, NestedRequestsUnwindInOrderAndTheDepthIsBounded) {
  const std::string ask = rRequest(R_OP_GET, "x");
  std::string script = "greet\nexpect\n";
  for (int level = 0; level < MAX_R_DEPTH; ++level)
    script += sendRequest(ask) + "expect\n"; // the host's nested exec
  script += sendRequest(ask) + "expect\n";   // refused: the error answer
  for (int level = 0; level < MAX_R_DEPTH; ++level)
    script += "send 0,0\\n\nexpect\n"; // a nested exec's reply, its answer
  script += "send 0,0\\n\nexpect\nsend 0,2\\nok\nwait-eof\n";
  writeScript(script);
  auto controller = servedController();
  int failures = 0;
  m_host.during = [&](PyController &self) {
    if (!self.exec("nested"))
      ++failures;
  };
  ASSERT_TRUE(controller->exec("outer")) << controller->lastError();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(m_host.requests.size(), static_cast<std::size_t>(MAX_R_DEPTH));

  std::string expected = command(CMD_EXEC, "outer");
  for (int level = 0; level < MAX_R_DEPTH; ++level)
    expected += command(CMD_EXEC, "nested");
  expected += command(CMD_R_REPLY, "\x02requests of R nested too deep"s);
  for (int level = 0; level < MAX_R_DEPTH; ++level)
    expected += command(CMD_R_REPLY, std::string(1, '\0') + ask);
  EXPECT_EQ(recorded(), expected);

  ValueBuffer text;
  ASSERT_TRUE(controller->getVariable("v", text)) << controller->lastError();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())), "ok");
}

// A host that cannot run R (the default) answers every request of R with
// an error text, and the request goes on.
TEST_F(RRequestTest, AHostWithoutRAnswersWithAnError) {
  const std::string ask = rRequest(R_OP_CALL, "f");
  writeScript("greet\nexpect\n" + sendRequest(ask) +
              "expect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->exec("code")) << controller->lastError();
  EXPECT_EQ(recorded(), command(CMD_EXEC, "code") +
                            command(CMD_R_REPLY, "\x02"s + kNoRHere));
}

// What the controller cannot take for a request of R: a negative length
// is a bad result code (nothing follows it), and the next request is in
// step; a payload cut short is the child's end, and the host never sees it.
TEST_F(RRequestTest, MalformedRequestsFailTheRequestNotTheStream) {
  writeScript("greet\n"
              "expect\nsend -2,-5\\n\n"
              "expect\nsend 0,2\\nok\n"
              "expect\nsend -2,100\\nabc\nexit 0\n");
  auto controller = servedController();
  EXPECT_FALSE(controller->exec("first"));
  EXPECT_EQ(controller->lastError(), text::kBadResultCode.text);
  ValueBuffer text;
  ASSERT_TRUE(controller->getVariable("v", text)) << controller->lastError();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())), "ok");
  EXPECT_FALSE(controller->exec("last"));
  EXPECT_EQ(controller->lastError().rfind(text::kShortRead.text, 0), 0u)
      << controller->lastError();
  EXPECT_TRUE(m_host.requests.empty());
}

} // namespace
