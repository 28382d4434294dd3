/*
 * Turns the error payload a child sends into the fields of a Failure. Structured detail after the
 * first zero byte decides type and message; without it, the last non-blank line of the text is
 * parsed instead.
 */
#include "Failure.h"

namespace tarnvel {

namespace {

bool isBlank(const std::string &line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool isTypeStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isTypeChar(char c) {
  return isTypeStart(c) || (c >= '0' && c <= '9') || c == '.';
}

// The last line of `text` that is not blank, without a carriage return
// at its end; "" when every line is blank.
std::string lastLine(const std::string &text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Searching from end - 1 makes a trailing line feed yield an empty last line first: for "a\n",
    // start is 2, then end becomes 1 and "a" is found.
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!isBlank(line))
      return line;
    if (start == 0)
      break;
    end = start - 1;
  }
  return std::string();
}

// "Type" or "Type: message", the type a dotted name: the type and the
// message; false for any other line.
bool splitExceptionLine(const std::string &line, std::string &type,
                        std::string &message) {
  if (line.empty() || !isTypeStart(line[0]))
    return false;
  std::size_t end = 1;
  while (end < line.size() && isTypeChar(line[end]))
    ++end;
  if (end == line.size()) {
    type = line;
    message.clear();
    return true;
  }
  // A lone colon at the end fails too, since compare then sees one character; type and message
  // stay untouched on failure.
  if (line.compare(end, 2, ": ") != 0)
    return false;
  type = line.substr(0, end);
  message = line.substr(end + 2);
  return true;
}

} // namespace

void setPythonException(Failure &failure, const std::string &payload) {
  failure.kind = FailureKind::PythonException;
  std::size_t zero = payload.find('\0');
  // Without a zero byte, `zero` is npos and the whole payload becomes the text.
  failure.text.assign(payload, 0, zero);
  if (zero != std::string::npos)
    failure.detail.assign(payload, zero + 1, std::string::npos);
  else
    failure.detail.clear();
  failure.traceback = failure.text;
  failure.reason.clear();
  failure.exit.clear();
  if (!failure.detail.empty()) {
    // Only the first line feed separates, so a message of several lines stays whole.
    std::size_t cut = failure.detail.find('\n');
    failure.type.assign(failure.detail, 0, cut);
    if (cut == std::string::npos)
      failure.message.clear();
    else
      failure.message.assign(failure.detail, cut + 1, std::string::npos);
    return;
  }
  std::string last = lastLine(failure.text);
  if (!splitExceptionLine(last, failure.type, failure.message)) {
    // The Failure may hold an earlier type, which a failed split leaves in place.
    failure.type.clear();
    failure.message = last;
  }
}

} // namespace tarnvel
