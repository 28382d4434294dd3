// Runs a fixed set of requests through the controller so that a system
// call trace can count what each request costs on the module's side.
//   request_count <python> <wrapper script>
// Each phase starts with a write to descriptor -1 naming it and giving the
// number of requests, which fails at once and marks the phase in the trace.
// The command and result descriptors are printed on standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "PollingHost.h"
#include "controller/PyController.h"

namespace {

void mark(const std::string &phase, int count, long long bytes) {
  std::string text = "phase " + phase + " " + std::to_string(count) + " " +
                     std::to_string(bytes);
  if (write(-1, text.data(), text.size()) < 0) {
    // Failing is the point: the call shows in the trace and does nothing.
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  tarnvel::test::PollingHost host;
  tarnvel::PyController controller("count", {argv[1], argv[2]}, host);
  tarnvel::ValueBuffer buffer;
  if (!controller.checkRunning())
    return 1;
  std::printf("%ld %ld\n", static_cast<long>(controller.inputWriteHandle()),
              static_cast<long>(controller.resultReadHandle()));
  std::fflush(stdout);
  const int n = 50;
  mark("exec", n, 0);
  for (int i = 0; i < n; ++i)
    if (!controller.exec("pass"))
      return 1;
  const long long sizes[] = {8, 1 << 20, 64 << 20};
  for (long long size : sizes) {
    if (!controller.exec("v = 'x' * " + std::to_string(size)))
      return 1;
    int count = size > (1 << 20) ? 3 : n;
    mark("get", count, size);
    for (int i = 0; i < count; ++i)
      if (!controller.getVariable("v", buffer) ||
          buffer.size() != static_cast<std::size_t>(size) + 1)
        return 1;
  }
  mark("end", 0, 0);
  return 0;
}
