// Child for the reply-stream fuzzer. Started by the controller as
//   fuzz_child -u <stream file> 0x<result fd>
// it writes the stream file's bytes as they are on the result channel, the
// greeting line included (or not), closes it and drains its standard input
// until end of data, so the controller meets every byte and then the end of
// the stream.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4)
    return 2;
  int fd = static_cast<int>(std::strtoll(argv[argc - 1], nullptr, 16));
  alarm(20); // never outlive a stuck fuzzer
  FILE *stream = std::fopen(argv[2], "rb");
  if (stream != nullptr) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
      if (write(fd, buf, n) < 0)
        break;
    std::fclose(stream);
  }
  close(fd);
  char sink[65536];
  while (read(0, sink, sizeof sink) > 0) {
  }
  return 0;
}
