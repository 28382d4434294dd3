// libFuzzer target: the value reader must accept or refuse any bytes
// without crashing or reading outside them, a refusal must say where, and
// whatever it accepts, written again with ValueWriter, must be the same
// bytes and read back as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ValueTree.h"
#include "controller/ValueReader.h"

using namespace tarnvel;
using namespace tarnvel::test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  TreeSink sink;
  std::vector<std::string> warnings;
  ValueReader reader(data, size);
  if (!reader.read(sink, warnings)) {
    if (reader.error().find(" at byte ") == std::string::npos)
      std::abort();
    return 0;
  }
  ValueWriter writer;
  writeMessage(sink.root(), writer, warnings);
  std::string again = joined(writer);
  if (again.size() != size ||
      again.compare(0, size, reinterpret_cast<const char *>(data), size) != 0)
    std::abort();

  TreeSink second;
  std::vector<std::string> warningsAgain;
  ValueReader rereader(reinterpret_cast<const unsigned char *>(again.data()),
                       again.size());
  if (!rereader.read(second, warningsAgain) ||
      !(second.root() == sink.root()) || warningsAgain != warnings)
    std::abort();
  return 0;
}
