// libFuzzer target: arbitrary bytes from a child, greeting included, through
// a real pipe to a real controller. Every request must end exactly as a
// model of the protocol predicts from the same bytes: success or failure,
// the text, and what the value buffer holds. A stream that has ended must
// never hang a request.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"
#include "controller/PyController.h"
#include "controller/ResultLine.h"
#include "controller/ValueBuffer.h"

#ifndef FUZZ_CHILD_PATH
#error "FUZZ_CHILD_PATH must name the fuzz child program"
#endif

namespace {

using namespace tarnvel;

// What one request should give.
struct Outcome {
  bool ok = false;
  std::string text;
  // Another text that is as right (empty: none).
  std::string otherText;
  bool bufferWritten = false;
  std::string payload;        // the bytes that arrived
  std::size_t bufferSize = 0; // announced length + 1; the rest is zero
};

// Reads the stream as the controller must: lines up to a line feed, then
// payloads by their announced length.
class Model {
public:
  explicit Model(std::string stream) : m_stream(std::move(stream)) {}

  Outcome next(bool isGet) {
    Outcome out;
    if (!m_startTried) {
      m_startTried = true;
      std::string greeting;
      bool tooLong = false;
      m_started =
          readLine(greeting, tooLong) && !tooLong && greeting == "TARNVEL";
      if (!m_started) {
        out.text = text::kBadGreeting;
        return out;
      }
    } else if (!m_started) {
      out.text = text::kAlreadyTried;
      return out;
    }
    std::string line;
    bool tooLong = false;
    for (;;) {
      if (!readLine(line, tooLong)) {
        out.text = text::kReadError;
        return out;
      }
      // A request of R before the reply: its payload is read, the host
      // answers it, and the next line is read.
      std::int32_t rCode = 0;
      std::uint64_t rLength = 0;
      if (tooLong || line.find('-') == std::string::npos ||
          !parseResultLine(line, rCode, rLength) || rCode != RESULT_R_REQUEST)
        break;
      if (rLength > m_stream.size() - m_at) {
        // Cut short; or, when no buffer for it can be had, read and
        // dropped to the end, and the next line is not there.
        m_at = m_stream.size();
        out.text = text::kShortRead;
        out.otherText = text::kReadError;
        return out;
      }
      take(static_cast<std::size_t>(rLength));
    }
    std::int32_t code = 0;
    std::int32_t length = 0;
    if (tooLong || !parseResultLine(line, code, length)) {
      // The child is ended: later requests meet the end of the stream.
      out.text = text::kBadResultLine + line;
      m_at = m_stream.size();
      return out;
    }
    return isGet ? get(code, length) : exec(code, length);
  }

private:
  Outcome exec(std::int32_t code, std::int32_t length) {
    Outcome out;
    if (code < 0 || (code == 0 && length != 0)) {
      // What such a reply announces is read and dropped.
      if (length > 0)
        take(static_cast<std::size_t>(length));
      out.text = text::kBadResultCode;
    } else if (code == 0) {
      out.ok = true;
    } else if (length <= 0) {
      out.text = text::kErrorCodePrefix + std::to_string(code);
    } else {
      out.text = take(static_cast<std::size_t>(length));
      out.text.resize(std::min(out.text.size(), out.text.find('\0')));
    }
    return out;
  }

  Outcome get(std::int32_t code, std::int32_t length) {
    Outcome out;
    if (code < 0 || length < 0) {
      if (length > 0)
        take(static_cast<std::size_t>(length));
      out.text = text::kBadResultCode;
      return out;
    }
    std::size_t size = static_cast<std::size_t>(length);
    out.bufferWritten = true;
    out.payload = take(size);
    out.bufferSize = size + 1;
    if (out.payload.size() < size) {
      out.text = text::kShortRead;
    } else if (code == 0) {
      out.ok = true;
    } else {
      out.text = out.payload.substr(0, out.payload.find('\0'));
    }
    return out;
  }

  // A line is cut at kMaxResultLineBytes bytes without a line feed
  // (`tooLong`, true); the greeting is read by the same rule.
  bool readLine(std::string &line, bool &tooLong) {
    std::size_t end = m_stream.find('\n', m_at);
    std::size_t limit = m_at + kMaxResultLineBytes;
    tooLong =
        (end == std::string::npos || end >= limit) && m_stream.size() >= limit;
    if (tooLong) {
      line = m_stream.substr(m_at, kMaxResultLineBytes);
      m_at = m_stream.size();
      return true;
    }
    if (end == std::string::npos) {
      m_at = m_stream.size(); // consumed up to the end of the stream
      return false;
    }
    line = m_stream.substr(m_at, end - m_at);
    m_at = end + 1;
    return true;
  }

  std::string take(std::size_t size) {
    std::size_t got = std::min(size, m_stream.size() - m_at);
    std::string bytes = m_stream.substr(m_at, got);
    m_at += got;
    return bytes;
  }

  std::string m_stream;
  std::size_t m_at = 0;
  bool m_startTried = false;
  bool m_started = false;
};

void require(bool condition, const char *what, int request) {
  if (condition)
    return;
  std::fprintf(stderr, "request %d: %s\n", request, what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // The stream goes through a file the child copies onto the pipe, so the
  // child can write more than a pipe holds while the controller reads.
  char path[] = "/tmp/tarnvel-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);

  std::string stream(reinterpret_cast<const char *>(data), size);
  Model model(stream);
  ValueBuffer buffer;
  {
    PyController controller("fuzz", {FUZZ_CHILD_PATH, path}, silentHost());
    // The last byte picks which request comes first, so both decision
    // tables see every stream.
    bool getFirst = size > 0 && (data[size - 1] & 1);
    for (int i = 0; i < 64; ++i) {
      bool isGet = (i % 2 == 0) == getFirst;
      std::string before;
      if (buffer.size() > 0)
        before.assign(reinterpret_cast<const char *>(buffer.data()),
                      buffer.size());
      bool ok =
          isGet ? controller.getVariable("x", buffer) : controller.exec("pass");
      Outcome expected = model.next(isGet);
      require(ok == expected.ok, "success differs from the model", i);
      if (!ok)
        require(controller.lastError() == expected.text ||
                    (!expected.otherText.empty() &&
                     controller.lastError() == expected.otherText),
                "error text differs from the model", i);
      if (!isGet)
        continue;
      if (!expected.bufferWritten) {
        require(before.size() == buffer.size() &&
                    (before.empty() || std::memcmp(before.data(), buffer.data(),
                                                   before.size()) == 0),
                "buffer changed by a request that failed before the payload",
                i);
        continue;
      }
      const unsigned char *bytes = buffer.data();
      require(buffer.size() == expected.bufferSize, "buffer size", i);
      require(expected.payload.empty() ||
                  std::memcmp(bytes, expected.payload.data(),
                              expected.payload.size()) == 0,
              "buffer does not hold the bytes that arrived", i);
      require(std::all_of(bytes + expected.payload.size(),
                          bytes + buffer.size(),
                          [](unsigned char b) { return b == 0; }),
              "missing part of the payload is not zero", i);
    }
  }
  unlink(path);
  return 0;
}
