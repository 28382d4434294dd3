// What a child inherits: its standard descriptors, its own result channel,
// and nothing of any controller's pipes.
#include <gtest/gtest.h>

#include "FakeChildTest.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

int resultDescriptor(const std::vector<std::string> &argv) {
  return argv.size() == 4 ? static_cast<int>(std::stol(argv[3], nullptr, 16))
                          : -1;
}

TEST_F(FakeChildTest, ChildInheritsOnlyItsOwnResultChannel) {
  writeScript("record-argv argv-a\ndump-fds fds-a\ngreet\nwait-eof\n", "a");
  auto first = makeController("a");
  // What this test program itself leaves inheritable reaches every child;
  // nothing else may.
  std::set<int> inheritable = inheritableDescriptors();
  ASSERT_TRUE(first->checkRunning()) << first->lastError();

  writeScript("record-argv argv-b\ndump-fds fds-b\ngreet\nwait-eof\n", "b");
  auto second = makeController("b");
  ASSERT_TRUE(second->checkRunning()) << second->lastError();

  // Each child is checked against the module ends open at its start.
  const std::vector<int> firstEnds = {
      static_cast<int>(first->inputWriteHandle()),
      static_cast<int>(first->resultReadHandle())};
  std::vector<int> bothEnds = firstEnds;
  bothEnds.push_back(static_cast<int>(second->inputWriteHandle()));
  bothEnds.push_back(static_cast<int>(second->resultReadHandle()));
  const struct {
    const char *name;
    std::set<int> fds;
    int resultFd;
    std::vector<int> moduleEnds;
  } children[] = {
      {"first", readFds("fds-a"), resultDescriptor(readArgv("argv-a")),
       firstEnds},
      {"second", readFds("fds-b"), resultDescriptor(readArgv("argv-b")),
       bothEnds},
  };
  for (const auto &child : children) {
    SCOPED_TRACE(child.name);
    ASSERT_GT(child.resultFd, 2);
    std::set<int> expected = inheritable;
    expected.insert({0, 1, 2, child.resultFd});
    EXPECT_EQ(child.fds, expected);
    for (int end : child.moduleEnds)
      EXPECT_EQ(child.fds.count(end), 0u) << "module end " << end;
  }
}

} // namespace
