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

// The data of large fixed-size vectors a reply leaves in the child's region
// for the sink to copy straight into its own vectors (smaller ones for the
// test): only vectors whose place the transport follows are left there,
// each once, and what the sink builds is the message as sent.
class DeferredReplyTest : public FakeChildTest {
protected:
  void SetUp() override {
    FakeChildTest::SetUp();
    m_deferFrom = RegionTransport::s_deferFrom;
    RegionTransport::s_deferFrom = 64;
  }
  void TearDown() override {
    RegionTransport::s_deferFrom = m_deferFrom;
    FakeChildTest::TearDown();
  }

  // 16 doubles, or integers, in a row from `first`.
  static std::vector<double> sixteenDoubles(double first) {
    std::vector<double> out;
    for (int i = 0; i < 16; ++i)
      out.push_back(first + i);
    return out;
  }
  static std::vector<std::int32_t> sixteenInts(std::int32_t first) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < 16; ++i)
      out.push_back(first + i);
    return out;
  }

private:
  std::size_t m_deferFrom = 0;
};

TEST_F(DeferredReplyTest, LargeVectorsAreCopiedFromTheRegionOnceAndAsSent) {
  struct Case {
    const char *label;
    Node tree;
    std::size_t deferred; // vectors left in the region
  };
  std::vector<std::int32_t> bits(32);
  for (std::size_t i = 0; i < bits.size(); ++i)
    bits[i] = static_cast<std::int32_t>(i % 2);
  const Case cases[] = {
      {"a DOUBLE with an NA", doubles(sixteenDoubles(0.5), {3}), 1},
      {"an INTEGER with NAs at both ends", integers(sixteenInts(-8), {0, 15}),
       1},
      {"a LOGICAL", logicals(bits), 1},
      {"a RAW", raw(std::string(100, '\x7f')), 1},
      {"a matrix", array({4, 4}, doubles(sixteenDoubles(1))), 1},
      {"a data frame's plain and DATE columns",
       dataFrame(16, strings({"d", "i", "t", "s"}),
                 {doubles(sixteenDoubles(2), {15}),
                  integers(sixteenInts(7), {4}),
                  date(doubles(sixteenDoubles(100))),
                  strings(std::vector<std::string>(16, "s"))}),
       3},
      {"a DOUBLE of no elements", doubles({}), 0},
      {"a DOUBLE below the size", doubles({1, 2, 3}), 0},
      {"a DOUBLE in a list (a place not followed)",
       list({doubles(sixteenDoubles(3))}), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = messageBytes(c.tree);
    writeScript("greet\nexpect\nsend-region-bytes " + scriptBytes(bytes) +
                "\nexpect\nsend-region-bytes " + scriptBytes(bytes) +
                "\nexpect\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueBuffer buffer;
    ValueReply reply(buffer);
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply))
        << controller->lastError();
    EXPECT_EQ(reply.deferred().size(), c.deferred);
    // What the buffer holds is the message but for the spans.
    std::size_t from = 0;
    std::string kept;
    std::string expected;
    for (const DeferredSpan &span : reply.deferred()) {
      kept.append(reinterpret_cast<const char *>(reply.data()) + from,
                  span.at - from);
      expected.append(bytes, from, span.at - from);
      from = span.at + span.size;
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data()) + from,
                          reply.size() - from),
              bytes.substr(from));

    TreeSink sink;
    sink.deferredSource = &reply;
    std::vector<std::string> warnings;
    ValueReader reader(reply.data(), reply.size(), &reply.deferred());
    ASSERT_TRUE(reader.read(sink, warnings)) << reader.error();
    EXPECT_EQ(sink.root(), c.tree);
    EXPECT_EQ(sink.deferredVectors, static_cast<int>(c.deferred));
    EXPECT_FALSE(reply.cut());

    // A reply with a buffer of its own (one that may be kept across
    // requests) takes the whole message.
    ValueReply own;
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, own))
        << controller->lastError();
    EXPECT_TRUE(own.deferred().empty());
    EXPECT_EQ(bytesOf(own), bytes);
    EXPECT_TRUE(controller->exec("after")) << controller->lastError();
  }
}

#ifndef _WIN32
// The child changes its region between the reply and the sink's copy: a
// region cut is a failed copy, never a signal; values written meanwhile are
// checked in the copy as the reader checks them; a removed name leaves the
// mapping, and the value, whole.
TEST_F(DeferredReplyTest, RegionSpoiltBeforeTheCopyIsCaughtInTheCopy) {
  std::vector<std::int32_t> bits(16, 1);
  Node tree = dataFrame(16, strings({"i", "l"}),
                        {integers(sixteenInts(1)), logicals(bits)});
  std::string bytes = messageBytes(tree);
  struct Case {
    const char *label;
    // {i+8}, {l+4}: places in the columns' data (a cut of fewer bytes than
    // a page is no cut at all: the rest of the page reads as zeros).
    std::string spoil;
    std::string error; // "" when the value arrives as sent
    bool cut;
  };
  const Case cases[] = {
      {"shrunk to nothing", "region-shrink 0", "the deferred copy failed",
       true},
      {"an NA not listed written into the integers",
       "region-write {i+8} " + scriptBytes(std::string("\0\0\0\x80", 4)),
       "INTEGER element 2 holds -2147483648 and is not listed as NA", false},
      {"a logical made 7", "region-write {l+4} \\x07",
       "LOGICAL element 1 holds 7", false},
      {"name removed", "region-unlink", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The offsets come from the spans of a first reply of the same message.
    writeScript("greet\nexpect\nsend-region-bytes " + scriptBytes(bytes) +
                "\nexpect\nsend 0,0\\n\nwait-eof\n");
    std::size_t integersAt = 0;
    std::size_t logicalsAt = 0;
    {
      auto probe = makeController();
      ValueBuffer buffer;
      ValueReply reply(buffer);
      ASSERT_TRUE(probe->valueRequest(CMD_GETVALUE, "v", nullptr, reply));
      ASSERT_EQ(reply.deferred().size(), 2u);
      integersAt = reply.deferred()[0].at;
      logicalsAt = reply.deferred()[1].at;
      ASSERT_TRUE(probe->exec("after"));
    }
    std::string spoil = c.spoil;
    auto put = [&](const std::string &key, std::size_t value) {
      std::size_t at = spoil.find(key);
      if (at != std::string::npos)
        spoil.replace(at, key.size(), std::to_string(value));
    };
    put("{i+8}", integersAt + 8);
    put("{l+4}", logicalsAt + 4);
    writeScript("greet\nexpect\nsend-region-bytes " + scriptBytes(bytes) +
                "\nexpect\n" + spoil + "\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueBuffer buffer;
    ValueReply reply(buffer);
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply))
        << controller->lastError();
    ASSERT_TRUE(controller->exec("spoil")) << controller->lastError();

    TreeSink sink;
    sink.deferredSource = &reply;
    std::vector<std::string> warnings;
    ValueReader reader(reply.data(), reply.size(), &reply.deferred());
    bool read = reader.read(sink, warnings);
    EXPECT_EQ(reply.cut(), c.cut);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << reader.error();
      EXPECT_EQ(sink.root(), tree);
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(reader.error().find(c.error), std::string::npos)
          << reader.error();
    }
  }
}
#endif

// What the reader makes of the spans it is given: each must be a
// fixed-size vector's data exactly; the message's own lengths still decide
// (a column shorter than its frame's rows is refused as ever).
TEST(DeferredSpanReaderTest, SpansMustBeVectorDataAndLengthsStillCount) {
  std::vector<double> values(8, 1.0);
  std::string bytes = messageBytes(doubles(values));
  // version, DOUBLE tag, length: the data starts at 10.
  const std::size_t dataAt = 10;
  const std::size_t dataBytes = 64;
  struct Case {
    const char *label;
    std::vector<DeferredSpan> spans;
    const char *error; // nullptr: read, deferred
  };
  const Case cases[] = {
      {"the vector's data", {{dataAt, dataBytes}}, nullptr},
      {"starting inside the data",
       {{dataAt + 8, dataBytes - 8}},
       "data left out of the copy where no vector's lies at byte 18"},
      {"shorter than the data",
       {{dataAt, 8}},
       "data left out of the copy where no vector's lies at byte 10"},
      {"on the NA count",
       {{dataAt + dataBytes, 8}},
       "data left out of the copy where no vector's lies at byte 74"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TreeSink sink;
    std::vector<std::string> warnings;
    ValueReader reader(reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), &c.spans);
    bool read = reader.read(sink, warnings);
    if (c.error == nullptr) {
      // No source: the sink refuses it, having been handed it deferred.
      EXPECT_FALSE(read);
      EXPECT_EQ(sink.deferredError, "a deferred vector without a source");
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(reader.error().find(c.error), std::string::npos)
          << reader.error();
    }
  }

  Node shortColumn =
      dataFrame(16, strings({"x"}), {doubles(std::vector<double>(8, 2.0))});
  std::string frame = messageBytes(shortColumn);
  // Before the column's NA count, the row-names flag and the warnings' count.
  std::size_t columnDataAt = frame.size() - 4 - 1 - 8 - 64;
  std::vector<DeferredSpan> spans = {{columnDataAt, 64}};
  TreeSink sink;
  std::vector<std::string> warnings;
  ValueReader reader(reinterpret_cast<const unsigned char *>(frame.data()),
                     frame.size(), &spans);
  EXPECT_FALSE(reader.read(sink, warnings));
  EXPECT_NE(reader.error().find("rows for 16 elements before a value of 8"),
            std::string::npos)
      << reader.error();
}

} // namespace
