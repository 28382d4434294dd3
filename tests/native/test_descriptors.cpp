// What a child holds: its standard descriptors and its own result channel,
// nothing of any controller's pipes and nothing else the host has open,
// whether close-on-exec or not; and what a start that fails for want of
// descriptors leaves behind: nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeChildTest.h"
#include "controller/ErrorTexts.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

int resultDescriptor(const std::vector<std::string> &argv) {
  return argv.size() == 5 ? static_cast<int>(std::stol(argv[4], nullptr, 16))
                          : -1;
}

// Descriptors the test process holds open without close-on-exec, as R holds
// its file() and pipe() connections: a file, both ends of a pipe, a socket,
// and a copy at a number far above any the controller makes.
class InheritableDescriptors {
public:
  InheritableDescriptors() {
    int file = ::open("/dev/null", O_RDONLY);
    int ends[2] = {-1, -1};
    int sockets[2] = {-1, -1};
    if (file >= 0)
      m_fds.push_back(file);
    if (::pipe(ends) == 0)
      m_fds.insert(m_fds.end(), {ends[0], ends[1]});
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) == 0)
      m_fds.insert(m_fds.end(), {sockets[0], sockets[1]});
    if (file >= 0 && ::dup2(file, kHigh) == kHigh)
      m_fds.push_back(kHigh);
  }
  ~InheritableDescriptors() {
    for (int fd : m_fds)
      ::close(fd);
  }
  const std::vector<int> &fds() const { return m_fds; }

private:
  static constexpr int kHigh = 900;
  std::vector<int> m_fds;
};

TEST_F(FakeChildTest, ChildHoldsOnlyItsStandardDescriptorsAndResultChannel) {
  InheritableDescriptors held;
  ASSERT_EQ(held.fds().size(), 6u);
  for (int fd : held.fds())
    ASSERT_EQ(inheritableDescriptors().count(fd), 1u) << fd;

  writeScript("record-argv argv-a\ndump-fds fds-a\ngreet\nwait-eof\n", "a");
  auto first = makeController("a");
  ASSERT_TRUE(first->checkRunning()) << first->lastError();

  // The second child passes its output through: the host's 1 and 2.
  writeScript("record-argv argv-b\ndump-fds fds-b\ngreet\nwait-eof\n", "b");
  auto second = makeController("b");
  second->setOutputMode(OutputMode::PassThrough);
  ASSERT_TRUE(second->checkRunning()) << second->lastError();

  const struct {
    const char *name;
    std::set<int> fds;
    int resultFd;
  } children[] = {
      {"relayed output", readFds("fds-a"),
       resultDescriptor(readArgv("argv-a"))},
      {"output passed through, next to a running instance", readFds("fds-b"),
       resultDescriptor(readArgv("argv-b"))},
  };
  for (const auto &child : children) {
    SCOPED_TRACE(child.name);
    ASSERT_GT(child.resultFd, 2);
    EXPECT_EQ(child.fds, (std::set<int>{0, 1, 2, child.resultFd}));
  }
}

// The highest RLIMIT_NOFILE at which exactly `free` more descriptors can be
// opened (descriptors take the lowest free numbers below the limit).
rlim_t limitLeaving(std::size_t free) {
  std::set<int> open = openDescriptors();
  for (rlim_t limit = 0;; ++limit) {
    std::size_t below = 0;
    for (int fd : open)
      if (static_cast<rlim_t>(fd) < limit)
        ++below;
    if (limit - below == free)
      return limit;
  }
}

// Each pipe takes two descriptors: with 0, 2, 4 or 6 left, the input, the
// result, the output or the error pipe cannot be made, and what was made
// before it is let go at once, not at py_close.
TEST_F(FakeChildTest, StartOutOfDescriptorsLetsGoOfWhatItMade) {
  const struct {
    std::size_t free;
    FixedText error;
  } cases[] = {
      {0, text::kNoInputChannel},
      {2, text::kNoResultChannel},
      {4, text::kNoOutputChannel},
      {6, text::kNoOutputChannel},
  };
  writeScript("greet\nwait-eof\n");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE("descriptors left: " + std::to_string(c.free));
    auto controller = makeController();
    std::set<int> before = openDescriptors();
    struct rlimit low = saved;
    low.rlim_cur = limitLeaving(c.free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool started = controller->checkRunning();
    // Listed with the limit lifted: the listing takes a descriptor itself.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::set<int> after = openDescriptors();

    EXPECT_FALSE(started);
    EXPECT_EQ(controller->lastError(), c.error);
    EXPECT_EQ(controller->lastReason(), "pipe2: Too many open files");
    EXPECT_FALSE(controller->anyPipeEndOpen());
    EXPECT_EQ(after, before);
  }
}

} // namespace
