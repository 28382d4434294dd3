// The C++ child of the pipe floor: it speaks the module's framing with no
// work behind it. Started as `echo_child 0x<result fd>` with the command
// channel on standard input, like the wrapper script.
//   command 1 (any payload)     -> "0,0\n"
//   command 2, payload "<N>"    -> "0,N\n" + N bytes of a ready buffer
// The buffer is filled once per size, so a reply costs only the pipe.
// FLOOR_SPIN=1 (floor_parent.cpp): its reads spin instead of blocking.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

int g_in = 0;
char g_buf[65536];
std::size_t g_start = 0, g_end = 0;

bool fill() {
  if (g_start == g_end)
    g_start = g_end = 0;
  ssize_t n;
  do
    n = read(g_in, g_buf + g_end, sizeof g_buf - g_end);
  while (n < 0 && errno == EAGAIN); // FLOOR_SPIN: never sleeps
  if (n <= 0)
    return false;
  g_end += static_cast<std::size_t>(n);
  return true;
}

bool readLine(std::string &line) {
  for (;;) {
    void *nl = std::memchr(g_buf + g_start, '\n', g_end - g_start);
    if (nl != nullptr) {
      std::size_t at = static_cast<char *>(nl) - g_buf;
      line.assign(g_buf + g_start, at - g_start);
      g_start = at + 1;
      return true;
    }
    if (g_end == sizeof g_buf) { // compact
      std::memmove(g_buf, g_buf + g_start, g_end - g_start);
      g_end -= g_start;
      g_start = 0;
    }
    if (!fill())
      return false;
  }
}

bool readPayload(std::string &payload, std::size_t length) {
  payload.clear();
  while (payload.size() < length) {
    if (g_start == g_end && !fill())
      return false;
    std::size_t take = std::min(length - payload.size(), g_end - g_start);
    payload.append(g_buf + g_start, take);
    g_start += take;
  }
  return true;
}

bool writeAll(int fd, struct iovec *iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0)
      return false;
    while (count > 0 && static_cast<std::size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + n;
      iov->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  int out = static_cast<int>(std::strtoull(argv[argc - 1], nullptr, 16));
  if (write(out, "TARNVEL\n", 8) != 8)
    return 1;
  const char *spin = std::getenv("FLOOR_SPIN");
  if (spin != nullptr && std::strcmp(spin, "1") == 0)
    fcntl(g_in, F_SETFL, fcntl(g_in, F_GETFL) | O_NONBLOCK);
  std::vector<char> value;
  std::size_t filled = 0;
  std::string line, payload;
  while (readLine(line)) {
    int code = 0;
    long length = 0;
    if (std::sscanf(line.c_str(), "%d,%ld", &code, &length) != 2 ||
        !readPayload(payload, static_cast<std::size_t>(length)))
      return 2;
    char header[64];
    std::size_t size = 0;
    if (code == 2) {
      size = std::strtoull(payload.c_str(), nullptr, 10);
      if (size > value.size())
        value.resize(size);
      if (size > filled) {
        std::memset(value.data() + filled, 'x', size - filled);
        filled = size;
      }
    }
    int headerLength = std::snprintf(header, sizeof header, "0,%zu\n", size);
    struct iovec iov[2] = {{header, static_cast<std::size_t>(headerLength)},
                           {value.data(), size}};
    if (!writeAll(out, iov, size ? 2 : 1))
      return 1;
  }
  return 0;
}
