// The C++ parent of the two floors. It starts a child the way the module
// does (posix_spawn, command channel on the child's standard input, result
// channel inherited under the descriptor number given as the last argument)
// and speaks the module's framing at its plainest: a command is one header
// write and one payload write; a reply is its line read one byte per read,
// then its payload read by length into a buffer reused across requests.
//
//   floor_parent <figure> <rtt code> <fetch mode> <sizes> [raw=<n>] -- <child
//   argv>
//
// <rtt code>   the exec payload of the round trip ("" or "pass")
// <fetch mode> "size": the fetch command's payload is the decimal size (the
//              C++ echo child); "name": a str of that size is first bound
//              to a name by an exec, and the name is fetched (Python)
// <sizes>      comma-separated byte counts
// Without raw=: the round trip, then a fetch of every size, one summary
// line each on standard output (Samples.h). With raw=<n>: only the sizes
// given, size 0 meaning the round trip, <n> samples each, one line per
// sample ("<figure> <TAB> sample <TAB> <bytes> <TAB> <seconds>"), for
// callers that interleave the floor with their own measurements.
// With FLOOR_SPIN=1 in the environment (which the child inherits) both
// sides read with O_NONBLOCK and retry at once: the spin floor, what a
// round trip costs when neither side ever sleeps.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Samples.h"

extern char **environ;

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "floor_parent: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

class Child {
public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], res[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(res, O_CLOEXEC) != 0)
      fail("pipe");
    // The floor gets the largest buffers this module could ask for.
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(res[0], F_SETPIPE_SZ, 1 << 20);
    const char *spin = std::getenv("FLOOR_SPIN");
    if (spin != nullptr && std::strcmp(spin, "1") == 0)
      fcntl(res[0], F_SETFL, fcntl(res[0], F_GETFL) | O_NONBLOCK);
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%016llX",
                  static_cast<unsigned long long>(res[1]));
    argv.push_back(handle);
    std::vector<char *> args;
    for (auto &a : argv)
      args.push_back(&a[0]);
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, res[1], res[1]);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(),
                     environ) != 0)
      fail("posix_spawnp");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(res[1]);
    m_in = in[1];
    m_out = res[0];
    if (readLine() != "TARNVEL")
      fail("greeting");
  }
  ~Child() {
    close(m_in);
    close(m_out);
    waitpid(m_pid, nullptr, 0);
  }

  void command(int code, const std::string &payload) {
    char header[64];
    int n =
        std::snprintf(header, sizeof header, "%d,%zu\n", code, payload.size());
    writeAll(header, static_cast<std::size_t>(n));
    if (!payload.empty())
      writeAll(payload.data(), payload.size());
  }

  // The reply's payload length; the payload is read into m_value.
  std::size_t reply() {
    std::string line = readLine();
    int code = -1;
    long length = -1;
    if (std::sscanf(line.c_str(), "%d,%ld", &code, &length) != 2 || code != 0 ||
        length < 0) {
      std::fprintf(stderr, "floor_parent: reply %s\n", line.c_str());
      std::exit(1);
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size + 1 > m_value.size())
      m_value.resize(size + 1);
    std::size_t got = 0;
    while (got < size) {
      ssize_t r = read(m_out, m_value.data() + got, size - got);
      if (r < 0 && errno == EAGAIN)
        continue;
      if (r <= 0)
        fail("payload read");
      got += static_cast<std::size_t>(r);
    }
    m_value[size] = 0;
    return size;
  }

private:
  void writeAll(const char *at, std::size_t size) {
    while (size > 0) {
      ssize_t n = write(m_in, at, size);
      if (n < 0)
        fail("write");
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  std::string readLine() {
    std::string line;
    for (;;) {
      char byte;
      ssize_t r = read(m_out, &byte, 1);
      if (r < 0 && errno == EAGAIN)
        continue;
      if (r != 1)
        fail("line read");
      if (byte == '\n')
        return line;
      line.push_back(byte);
    }
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::vector<char> m_value;
};

// The repetition rule shared with the R measurements (bench/common.R):
// small values are timed in batches of at least 256 KiB, and the number of
// samples falls with the size so each size costs about the same.
std::size_t batchFor(long long size) {
  long long b = (256 << 10) / (size > 0 ? size : 1);
  return b < 1 ? 1 : static_cast<std::size_t>(b);
}
std::size_t samplesFor(long long size) {
  long long s = (2LL << 30) / (size > 0 ? size : 1);
  return static_cast<std::size_t>(s < 9 ? 9 : s > 101 ? 101 : s);
}

} // namespace

namespace {

void bindValue(Child &child, bool byName, long long size,
               std::string &request) {
  request = std::to_string(size);
  if (byName) {
    child.command(1, "v = 'x' * " + request);
    child.reply();
    request = "v";
  }
}

// Mean seconds per request over `count` requests.
double timeBatch(Child &child, int code, const std::string &payload,
                 std::size_t count) {
  double t0 = bench::now();
  for (std::size_t i = 0; i < count; ++i) {
    child.command(code, payload);
    child.reply();
  }
  return (bench::now() - t0) / static_cast<double>(count);
}

} // namespace

int main(int argc, char **argv) {
  int dashes = 1;
  while (dashes < argc && std::strcmp(argv[dashes], "--") != 0)
    ++dashes;
  if ((dashes != 5 && dashes != 6) || dashes + 1 >= argc) {
    std::fprintf(stderr, "usage: floor_parent <figure> <rtt code> "
                         "size|name <sizes> [raw=<n>] -- <child argv>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string figure = argv[1];
  std::string rttCode = argv[2];
  bool byName = std::strcmp(argv[3], "name") == 0;
  std::vector<long long> sizes;
  for (char *p = argv[4]; *p;) {
    sizes.push_back(std::strtoll(p, &p, 10));
    if (*p == ',')
      ++p;
  }
  std::size_t raw = 0;
  if (dashes == 6 && std::strncmp(argv[5], "raw=", 4) == 0)
    raw = std::strtoul(argv[5] + 4, nullptr, 10);
  Child child(std::vector<std::string>(argv + dashes + 1, argv + argc));

  const std::size_t rttBatch = 200;
  if (raw > 0) {
    for (long long size : sizes) {
      std::string request;
      int code = 1;
      std::size_t batch = rttBatch;
      if (size == 0) {
        request = rttCode;
        timeBatch(child, code, request, 500); // warm
      } else {
        bindValue(child, byName, size, request);
        code = 2;
        batch = batchFor(size);
        timeBatch(child, code, request, 1);
      }
      for (std::size_t s = 0; s < raw; ++s)
        std::printf("%s\tsample\t%lld\t%.9g\n", figure.c_str(), size,
                    timeBatch(child, code, request, batch));
    }
    return 0;
  }

  // Round trip of the smallest request, warm.
  timeBatch(child, 1, rttCode, 2000);
  std::vector<double> t;
  for (int s = 0; s < 101; ++s)
    t.push_back(timeBatch(child, 1, rttCode, rttBatch));
  bench::emit(stdout, figure, "rtt", 0, bench::summarise(t));

  for (long long size : sizes) {
    std::string request;
    bindValue(child, byName, size, request);
    child.command(2, request); // warm-up: buffers and pipe pages
    if (child.reply() != static_cast<std::size_t>(size))
      fail("size");
    t.clear();
    for (std::size_t s = 0, n = samplesFor(size); s < n; ++s)
      t.push_back(timeBatch(child, 2, request, batchFor(size)));
    bench::emit(stdout, figure, "fetch", size, bench::summarise(t));
  }
  return 0;
}
