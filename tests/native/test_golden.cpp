// The golden value messages (tests/golden/values): every message, read by
// ValueReader, is the tree its text file gives, and the tree written back
// is the same bytes. The worker's reader and writer are held to the same
// files by tests/python/test_golden.py, so the two codecs agree on bytes
// neither suite made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ValueTree.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The lines between "tree:" and the next field ("python...:", "encodes:").
std::string treeOf(const std::string &text) {
  std::istringstream lines(text);
  std::string tree;
  bool inTree = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "tree:") {
      inTree = true;
    } else if (inTree && (line.rfind("python", 0) == 0 ||
                          line.rfind("encodes:", 0) == 0)) {
      break;
    } else if (inTree) {
      tree += line + "\n";
    }
  }
  return tree;
}

TEST(GoldenMessages, ReadAsTheirTreesAndWrittenBackToTheSameBytes) {
  fs::path folder = fs::path(TARNVEL_SOURCE_DIR) / "tests/golden/values";
  int messages = 0;
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin")
      continue;
    ++messages;
    std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    std::string bytes = readFile(entry.path());
    fs::path textFile = entry.path();
    textFile.replace_extension(".txt");
    ASSERT_TRUE(fs::exists(textFile)) << textFile;
    std::string expected = treeOf(readFile(textFile));
    ASSERT_FALSE(expected.empty()) << "no tree in " << textFile;

    ValueReader reader(reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size());
    TreeSink sink;
    std::vector<std::string> warnings;
    ASSERT_TRUE(reader.read(sink, warnings)) << reader.error();
    EXPECT_EQ(treeText(sink.root(), warnings), expected);
    EXPECT_EQ(messageBytes(sink.root(), warnings), bytes)
        << "the tree written back";
  }
  // That every tag is in some message is checked with the other copies of
  // the tags (constants_agree_across_languages).
  ASSERT_GT(messages, 0) << "no message found in " << folder;
}

} // namespace
