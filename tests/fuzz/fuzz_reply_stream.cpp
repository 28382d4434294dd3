// libFuzzer target: arbitrary reply bytes from a child, through a real pipe,
// to a real controller. Whatever arrives, every request must end with a flag
// and, on failure, a text; a stream that has ended must never hang a request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "controller/PyController.h"
#include "controller/ValueBuffer.h"

#ifndef FUZZ_CHILD_PATH
#error "FUZZ_CHILD_PATH must name the fuzz child program"
#endif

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

  tarnvel::ValueBuffer buffer;
  {
    tarnvel::PyController controller("fuzz");
    controller.m_pythonExecutable = FUZZ_CHILD_PATH;
    controller.m_scriptPath = path;
    // The first byte picks which request comes first, so both decision
    // tables see every stream.
    bool getFirst = size > 0 && (data[0] & 1);
    for (int i = 0; i < 64; ++i) {
      bool ok = ((i % 2 == 0) == getFirst)
                    ? controller.getVariable("x", buffer)
                    : controller.exec("pass");
      if (ok)
        continue;
      if (controller.m_lastError == "Read error" ||
          controller.m_lastError ==
              "Received bad identifier from python process")
        break; // the stream has ended: every later request fails alike
    }
    if (controller.startAttempted() && controller.processHandle() != -1 &&
        buffer.size() > 0 && buffer.data()[buffer.size() - 1] != 0)
      std::abort(); // a value buffer always ends in a zero byte
  }
  unlink(path);
  return 0;
}
