// Requests of R from the child: while one of the controller's requests
// waits for its reply, the child may ask R for something first (a result
// line with RESULT_R_REQUEST). The request is served where every reply's
// result line is read, so every request kind, and every reply read later,
// serves them alike.
#include "PyController.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "ErrorTexts.h"
#include "Protocol.h"
#include "ResultLine.h"

namespace tarnvel {

namespace {

std::string errorAnswer(const char *text) {
  std::string answer(1, static_cast<char>(R_ANSWER_ERROR));
  answer += text;
  return answer;
}

} // namespace

bool PyController::readReplyLine(std::string &line) {
  for (;;) {
    if (!readLine(line))
      return false;
    // Anything else, a line that does not parse included, is the caller's
    // to judge. A line without a minus sign is no request of R: the
    // replies of every request are looked at here, so they are not parsed
    // twice.
    if (line.find('-') == std::string::npos)
      return true;
    std::int32_t code = 0;
    std::uint64_t length = 0;
    if (!parseResultLine(line, code, length) || code != RESULT_R_REQUEST)
      return true;
    if (!serveRRequest(length))
      return false;
  }
}

bool PyController::serveRRequest(std::uint64_t length) {
  std::string answer;
  // A buffer of its own: while the host serves the request, requests it
  // makes of this controller read their replies into the module's buffers.
  ValueBuffer request;
  const std::size_t size =
      length > SIZE_MAX ? 0 : static_cast<std::size_t>(length);
  if (length > SIZE_MAX || !request.prepare(size)) {
    // Read and dropped, so the stream stays in step; the child hears why.
    if (!dropPayload(length))
      return false;
    answer = errorAnswer("R has no memory for the request");
  } else if (size != 0) {
    std::size_t got = 0;
    platform::OsError reason;
    ReadOutcome outcome = readResult(request.data(), size, got, reason);
    if (outcome == ReadOutcome::Interrupted)
      return false;
    if (outcome == ReadOutcome::Short)
      return fail(text::kShortRead, reason);
  }
  if (answer.empty() && m_rDepth >= MAX_R_DEPTH)
    answer = errorAnswer("requests of R nested too deep");
  if (answer.empty()) {
    // The host's own requests of this controller count their interrupts
    // afresh; this request's count is taken up again after them.
    struct Nesting {
      PyController &self;
      int interrupts;
      ~Nesting() {
        --self.m_rDepth;
        self.m_interrupts = interrupts;
        self.m_lastInterruptCheck = std::chrono::steady_clock::now();
      }
    } nesting{*this, m_interrupts};
    ++m_rDepth;
    m_host.serveRRequest(*this, request.data(), size, answer);
    if (answer.empty())
      answer = errorAnswer("R gave no answer");
  }
  return writeRAnswer(answer);
}

bool PyController::writeRAnswer(const std::string &answer) {
  return writeValueCommand(CMD_R_REPLY, answer, nullptr);
}

} // namespace tarnvel
