// A child that spoils its own replies: the user's code (a C extension, say)
// shrinks, rewrites or removes the region of a reply after its reference
// went out, or announces a payload that cannot be kept. The controller
// must neither crash nor hand over a wrong value, and the next request
// must read its own reply.
#include <gtest/gtest.h>

#include <string>

#include "FakeChildTest.h"
#include "ValueTree.h"
#include "controller/Bytes.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"
#include "controller/RegionTransport.h"
#include "controller/ValueFormat.h"

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation is a result the controller handles (a reply it
// cannot buffer), not a fault for AddressSanitizer to end the run with.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

class HostileChildTest : public FakeChildTest {};

std::string u64Field(std::uint64_t value) {
  std::string out;
  bytes::appendU64(out, value);
  return out;
}

std::string bytesOf(const ValueReply &reply) {
  return std::string(reinterpret_cast<const char *>(reply.data()),
                     reply.size());
}

// A list of a DOUBLE with an NA and a STRING of two elements, and where in
// its message the NA's position and the strings' zero byte lie.
struct SpoiltMessage {
  Node tree = list({doubles({1.5, 0, 2.5}, {1}), strings({"ab", "cde"})});
  std::string bytes = messageBytes(tree);
  // version, LIST tag and length; DOUBLE tag, length, 3 elements, NA count
  std::size_t naPositionAt = 1 + 1 + 8 + 1 + 8 + 24 + 8;
  // then the position; STRING tag, length and byte count, "ab"
  std::size_t stringZeroAt = naPositionAt + 8 + 1 + 8 + 8 + 2;
};

#ifndef _WIN32
// (POSIX: a paging-file mapping on Windows can neither shrink nor lose its
// name while it is open.)

// After the reply is in, the child shrinks its region to nothing, rewrites
// what the reader checks (an NA position, the bytes that delimit strings)
// or removes the region's name. None of it reaches the message the
// reply holds, which reads as it was sent.
TEST_F(HostileChildTest, RegionSpoiltAfterItsReplyLeavesTheMessageAsSent) {
  SpoiltMessage m;
  ASSERT_EQ(bytes::loadU64(reinterpret_cast<const unsigned char *>(
                m.bytes.data() + m.naPositionAt)),
            1u);
  ASSERT_EQ(m.bytes[m.stringZeroAt], '\0');
  struct Case {
    const char *label;
    std::string spoil; // fake-child commands, run at the next request
  };
  const Case cases[] = {
      {"shrunk to nothing", "region-shrink 0"},
      {"NA position rewritten",
       "region-write " + std::to_string(m.naPositionAt) + " " +
           scriptBytes(u64Field(std::uint64_t(1) << 40))},
      {"string delimiter rewritten",
       "region-write " + std::to_string(m.stringZeroAt) + " x"},
      {"name removed", "region-unlink"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeScript("greet\nexpect\nsend-region-bytes " + scriptBytes(m.bytes) +
                "\nexpect\n" + c.spoil + "\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueReply reply;
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply))
        << controller->lastError();
    ASSERT_TRUE(controller->exec("spoil")) << controller->lastError();

    EXPECT_EQ(bytesOf(reply), m.bytes);
    TreeSink sink;
    std::vector<std::string> warnings;
    ValueReader reader(reply.data(), reply.size());
    ASSERT_TRUE(reader.read(sink, warnings)) << reader.error();
    EXPECT_EQ(sink.root(), m.tree);
  }
}

// References the child forges to regions that hold less than they claim:
// claimed too large, shrunk before the reference, removed. Each is an
// error that says so, and the stream stays in step.
TEST_F(HostileChildTest, ForgedRegionReferencesAreErrorsInStep) {
  struct Case {
    const char *label;
    std::string forge;
    std::string error;
  };
  const Case cases[] = {
      {"claims more", "region-claim 5000",
       " holds 100 of the message's 5000 bytes"},
      {"shrunk first", "region-shrink 10\nregion-claim 100",
       " holds 10 of the message's 100 bytes"},
      {"removed first", "region-unlink\nregion-claim 100", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeScript("greet\nexpect\nsend-region 100\nexpect\n" + c.forge +
                "\nexpect\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueReply reply;
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "a", nullptr, reply))
        << controller->lastError();
    std::string name = reply.regionName();
    ASSERT_TRUE(platform::isRegionName(name)) << name;

    EXPECT_FALSE(controller->valueRequest(CMD_GETVALUE, "b", nullptr, reply));
    EXPECT_EQ(reply.data(), nullptr);
    EXPECT_EQ(controller->lastError(), text::kBadRegion + name + c.error);
    EXPECT_TRUE(controller->exec("after")) << controller->lastError();
  }
}

// The child cuts its region to nothing right after sending the reference,
// racing the controller's read of it: each reply is then the whole message
// or an error that the region holds less, and the stream stays in step.
TEST_F(HostileChildTest, RegionShrunkWhileItIsReadIsTheMessageOrAnError) {
  constexpr int kRounds = 20;
  std::string script = "greet\n";
  for (int i = 0; i < kRounds; ++i)
    script += "expect\nsend-region 300000\nregion-shrink 0\n";
  writeScript(script + "expect\nsend 0,0\\n\nwait-eof\n");
  std::string pattern(300000, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i % 251);
  auto controller = makeController();
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    ValueReply reply;
    if (controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply)) {
      EXPECT_EQ(bytesOf(reply), pattern);
    } else {
      EXPECT_EQ(controller->lastError().rfind(text::kBadRegion, 0), 0u)
          << controller->lastError();
      EXPECT_NE(controller->lastError().find(" of the message's 300000 bytes"),
                std::string::npos)
          << controller->lastError();
    }
  }
  EXPECT_TRUE(controller->exec("after")) << controller->lastError();
}
#endif

// A payload announced larger than any buffer: it is read and dropped, so
// the reply the child forged inside it is never taken for the next
// request's; the child then closes its channel, and the next request reads
// that it has gone.
TEST_F(HostileChildTest, PayloadTooLargeToBufferIsDroppedNotLeftInThePipe) {
  writeScript("greet\nexpect\nsend 0,4611686018427387904\\n0,0\\n\n"
              "close-result\nwait-eof\n");
  auto controller = makeController();
  ValueReply reply;
  EXPECT_FALSE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply));
  EXPECT_EQ(controller->lastError(), text::kNoReplyBuffer);
  EXPECT_FALSE(controller->exec("next"));
  EXPECT_EQ(controller->lastError(), text::kReadError);
}

} // namespace
