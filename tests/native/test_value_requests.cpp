// valueRequest against the fake child: the framing of the value commands
// (64-bit lengths, a prefix and a gathered message), what each reply makes
// of the result, the last error and the reply buffer, messages in shared
// regions both ways and who maps and removes them, and that the stream
// stays in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "FakeChildTest.h"
#include "RecordingHost.h"
#include "ValueTree.h"
#include "controller/Bytes.h"
#include "controller/ErrorTexts.h"
#include "controller/Protocol.h"
#include "controller/ValueFormat.h"

using namespace std::string_literals;
using namespace tarnvel;
using namespace tarnvel::test;

namespace {

std::string bufferBytes(const ValueBuffer &buffer) {
  return std::string(reinterpret_cast<const char *>(buffer.data()),
                     buffer.size());
}

std::string textField(const std::string &text) {
  std::string out;
  bytes::appendText(out, text);
  return out;
}

class ValueRequestTest : public FakeChildTest {};

// Sets the size from which messages travel in shared regions, for one test.
class RegionThreshold {
public:
  explicit RegionThreshold(std::size_t bytes)
      : m_saved(RegionTransport::s_threshold) {
    RegionTransport::s_threshold = bytes;
  }
  ~RegionThreshold() { RegionTransport::s_threshold = m_saved; }

private:
  std::size_t m_saved;
};

// Each command: its header counts prefix and message, then come the prefix
// and the message's bytes, nothing else.
TEST_F(ValueRequestTest, CommandsAreFramedWithPrefixAndMessage) {
  struct Case {
    int command;
    std::string prefix;
    std::optional<Node> message;
  };
  const Case cases[] = {
      {CMD_ASSIGN, textField("x"), doubles({1.5, 2}, {1})},
      {CMD_EVAL, std::string(1, static_cast<char>(EVAL_VALUE)) + "1 + 1",
       std::nullopt},
      {CMD_GETVALUE, "x", std::nullopt},
      {CMD_CALL, textField("os.path.join"),
       named(strings({"", "b"}), list({strings({"a"}), strings({"c"})}))},
      {CMD_ASSIGN, textField(std::string(5000, 'n')),
       raw(std::string(10000, '\x7f'))},
  };
  std::string script = "greet\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    script += "expect\nsend 0,0\\n\n";
  writeScript(script + "wait-eof\n");
  auto controller = makeController();
  std::string expected;
  for (const Case &c : cases) {
    ValueWriter writer;
    std::string messageBytesSent;
    if (c.message) {
      writeMessage(*c.message, writer);
      messageBytesSent = joined(writer);
    }
    ValueReply reply;
    EXPECT_TRUE(controller->valueRequest(c.command, c.prefix,
                                         c.message ? &writer : nullptr, reply))
        << controller->lastError();
    EXPECT_EQ(bufferBytes(reply.buffer()), "\0"s);
    std::string payload = c.prefix + messageBytesSent;
    expected += std::to_string(c.command) + "," +
                std::to_string(payload.size()) + "\n" + payload;
  }
  EXPECT_EQ(recorded(), expected);
}

// A message of far more pieces than one writev takes and far more bytes
// than the pipe holds travels whole and in order, and reads back as sent.
TEST_F(ValueRequestTest, LargeManyPieceMessageMakesTheRoundTrip) {
  RegionThreshold pipeOnly(0);
  writeScript("greet\necho\nexpect\nsend 0,0\\n\nwait-eof\n");
  std::vector<Node> elements;
  for (int i = 0; i < 3000; ++i) {
    std::vector<double> data(1024, i + 0.5); // 8 KiB: referenced
    elements.push_back(doubles(data, {static_cast<std::uint64_t>(i % 1024)}));
  }
  Node tree = list(std::move(elements));
  ValueWriter writer;
  writeMessage(tree, writer, {});
  ASSERT_GT(writer.pieces().size(), 4000u);
  std::string prefix = textField("big");

  auto controller = makeController();
  ValueReply reply;
  ASSERT_TRUE(controller->valueRequest(CMD_ASSIGN, prefix, &writer, reply))
      << controller->lastError();
  ASSERT_EQ(reply.size(), prefix.size() + writer.size());
  EXPECT_EQ(std::memcmp(reply.data(), prefix.data(), prefix.size()), 0);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char *>(reply.data()) + prefix.size(),
                  writer.size()),
      joined(writer));

  TreeSink sink;
  std::vector<std::string> warnings;
  ValueReader reader(reply.data() + prefix.size(), writer.size());
  ASSERT_TRUE(reader.read(sink, warnings)) << reader.error();
  EXPECT_TRUE(sink.root() == tree);

  // The stream is in step afterwards.
  EXPECT_TRUE(controller->exec("after")) << controller->lastError();
}

struct ValueReplyCase {
  const char *name;
  std::string reply; // what the child answers after reading the command
  bool ends;         // the child exits right after the reply
  bool ok;
  std::string error; // the last error afterwards ("earlier" before)
  std::string detail = "";
  // The reply buffer's bytes afterwards, final zero included; nullopt:
  // untouched.
  std::optional<std::string> buffer = std::nullopt;
  // The last error of an exec that follows, answered "9,0" by the child:
  // reply bytes left unread show up there instead.
  std::string next = "Error code 9";
};

void PrintTo(const ValueReplyCase &c, std::ostream *out) { *out << c.name; }

class ValueReplyTest : public FakeChildTest,
                       public ::testing::WithParamInterface<ValueReplyCase> {};

TEST_P(ValueReplyTest, DecidesResultErrorAndBuffer) {
  const ValueReplyCase &c = GetParam();
  std::string script = "greet\nexpect\nsend " + scriptBytes(c.reply) + "\n";
  script += c.ends ? "exit 0\n" : "expect\nsend 9,0\\n\nwait-eof\n";
  writeScript(script);
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  ControllerTestAccess::setLastError(*controller, "earlier");
  ValueReply reply;
  ASSERT_TRUE(reply.buffer().prepare(3));
  std::memcpy(reply.buffer().data(), "old", 3);

  EXPECT_EQ(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply), c.ok);
  EXPECT_EQ(controller->lastError(), c.error);
  EXPECT_EQ(controller->lastErrorDetail(), c.detail);
  EXPECT_EQ(bufferBytes(reply.buffer()), c.buffer.value_or("old\0"s));
  if (!c.ends) {
    EXPECT_FALSE(controller->exec("next"));
    EXPECT_EQ(controller->lastError(), c.next);
  }
}

const std::string kBadLine = text::kBadResultLine;

INSTANTIATE_TEST_SUITE_P(
    Value, ValueReplyTest,
    ::testing::Values(
        ValueReplyCase{"Success", "0,4\n\x01\x00\x00\x00"s, false, true,
                       "earlier", "", "\x01\x00\x00\x00\x00"s},
        ValueReplyCase{"SuccessEmpty", "0,0\n", false, true, "earlier", "",
                       "\0"s},
        ValueReplyCase{"SuccessBeyond32Bits", "0,18446744073709551615\n", true,
                       false, text::kNoReplyBuffer},
        ValueReplyCase{"PayloadEndsEarly", "0,6\nabc", true, false,
                       text::kShortRead, "", "abc\0\0\0\0"s},
        ValueReplyCase{"ErrorPayload", "1,16\nTrace\0KeyError\nx"s, false,
                       false, "Trace", "KeyError\nx"},
        ValueReplyCase{"ErrorPayloadWith64BitLength",
                       "1,4294967296\nboom\0T\nm"s, true, false, "boom",
                       "T\nm"},
        ValueReplyCase{"ErrorWithoutPayload", "3,0\n", false, false,
                       "Error code 3"},
        ValueReplyCase{"NegativeCodePayloadDropped", "-1,4\n7,0\n", false,
                       false, text::kBadResultCode},
        ValueReplyCase{"NegativeLength", "0,-1\n", true, false,
                       kBadLine + "0,-1"},
        ValueReplyCase{"LengthPast64Bits", "0,18446744073709551616\n", true,
                       false, kBadLine + "0,18446744073709551616"},
        ValueReplyCase{"NotAResultLine", "hello\n", true, false,
                       kBadLine + "hello"},
        ValueReplyCase{"NoReply", "", true, false, text::kReadError}));

// Output the child writes while the request waits is relayed, and the
// child is told of a new working directory first, as for exec.
TEST_F(ValueRequestTest, FollowsTheDirectoryAndRelaysOutput) {
  writeScript("greet\nexpect\nsend 0,0\\n\nexpect\nprint hello\\n\n"
              "sleep 50\nsend 0,1\\nz\nwait-eof\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning()) << controller->lastError();
  clearConsole();
  std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(m_dir);
  std::string dir;
  bool known = platform::currentDirectory(dir);
  ValueReply reply;
  bool ok = controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply);
  std::filesystem::current_path(start);
  ASSERT_TRUE(known);
  ASSERT_TRUE(ok) << controller->lastError();
  EXPECT_EQ(bufferBytes(reply.buffer()), "z\0"s);
  EXPECT_EQ(consoleOutput(), "hello\n");
  EXPECT_EQ(recorded(),
            "3," + std::to_string(dir.size()) + "\n" + dir + "6,1\nv");
}

// A child that has gone: the request fails at the read, as exec does.
TEST_F(ValueRequestTest, ChildGoneIsReadError) {
  writeScript("greet\nexit 0\n");
  auto controller = makeController();
  ASSERT_TRUE(controller->checkRunning());
  // The writer references the vector's data: it must outlive the write.
  Node value = raw(std::string(100000, 'r'));
  ValueWriter writer;
  writeMessage(value, writer);
  ValueReply reply;
  EXPECT_FALSE(
      controller->valueRequest(CMD_ASSIGN, textField("x"), &writer, reply));
  EXPECT_EQ(controller->lastError(), text::kReadError);
}

} // namespace

// ---- messages in shared regions -------------------------------------------

namespace {

std::string u64Field(std::uint64_t value) {
  std::string out;
  bytes::appendU64(out, value);
  return out;
}

std::string regionReference(const std::string &name, std::uint64_t size) {
  return "\xFF" + textField(name) + u64Field(size);
}

// The region name in a reference at `at` of `reply`.
std::string referencedName(const std::string &reply, std::size_t at) {
  std::uint64_t size = bytes::loadU64(
      reinterpret_cast<const unsigned char *>(reply.data() + at + 1));
  return reply.substr(at + value::kRegionNameAt,
                      static_cast<std::size_t>(size));
}

bool regionExists(const std::string &name) {
  platform::SharedRegion probe;
  platform::OsError error;
  return probe.open(name, 1, error);
}

// What the fake child's send-region writes: `size` bytes counting up
// modulo 251.
std::string regionPattern(std::size_t size) {
  std::string pattern(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    pattern[i] = static_cast<char>(i % 251);
  return pattern;
}

std::string messageBytes(const ValueReply &reply) {
  return std::string(reinterpret_cast<const char *>(reply.data()),
                     reply.size());
}

} // namespace

// From the threshold on, a message goes in a region of ours and comes back
// in one of the child's; below it, through the pipe. Our region is filled
// again by the next large message and stays over small requests, until
// cleanup; the child's name is removed at cleanup if the child has not. The
// stream stays in step throughout.
TEST_F(ValueRequestTest, MessagesFromTheThresholdOnTravelInRegions) {
  RegionThreshold threshold(4096);
  std::string prefix = textField("f");
  // The writers reference the trees' data.
  Node largeTree = raw(std::string(6000, '\x5a'));
  Node secondTree = raw(std::string(5000, '\x3c'));
  Node smallTree = raw(std::string(4000, '\x5a'));
  ValueWriter large;
  writeMessage(largeTree, large);
  ValueWriter second;
  writeMessage(secondTree, second);
  ValueWriter small;
  writeMessage(smallTree, small);
  ASSERT_GE(second.size(), 4096u);
  ASSERT_LT(small.size(), 4096u);
  std::string echo = "echo-region " + std::to_string(prefix.size()) + "\n";
  writeScript("greet\n" + echo + echo +
              "echo\nexpect\nsend 0,0\\n\nwait-eof\n");
  auto controller = makeController();

  ValueReply reply;
  ASSERT_TRUE(controller->valueRequest(CMD_CALL, prefix, &large, reply))
      << controller->lastError();
  std::string names = readFile("regions");
  ASSERT_FALSE(names.empty());
  std::string ours = names.substr(0, names.size() - 1);
  EXPECT_EQ(
      ours.rfind(platform::regionPrefixOf(platform::currentProcessId()), 0), 0u)
      << ours;
  std::string header =
      "7," + std::to_string(prefix.size() + regionReference(ours, 0).size()) +
      "\n" + prefix + "[region]";
  EXPECT_EQ(recorded(), header + joined(large));
  // The reply named a region of the child's; its message was copied into
  // the reply's buffer.
  std::string theirs = reply.regionName();
  ASSERT_TRUE(platform::isRegionName(theirs)) << theirs;
  EXPECT_EQ(messageBytes(reply), joined(large));
  EXPECT_EQ(reply.data(), reply.buffer().data());
  reply.release();
  EXPECT_EQ(reply.size(), 0u);

  // The next large message fills the same region, to its own size.
  ASSERT_TRUE(controller->valueRequest(CMD_CALL, prefix, &second, reply))
      << controller->lastError();
  EXPECT_EQ(readFile("regions"), ours + "\n" + ours + "\n");
  EXPECT_EQ(recorded(), header + joined(large) + header + joined(second));
  EXPECT_EQ(messageBytes(reply), joined(second));
  EXPECT_TRUE(regionExists(ours));

  ASSERT_TRUE(controller->valueRequest(CMD_CALL, prefix, &small, reply))
      << controller->lastError();
  EXPECT_EQ(messageBytes(reply), prefix + joined(small));
  EXPECT_TRUE(controller->exec("after")) << controller->lastError();
  EXPECT_TRUE(regionExists(ours));
  controller->cleanup();
  EXPECT_FALSE(regionExists(ours));
  EXPECT_FALSE(regionExists(theirs));
}

// A reply naming a region that cannot be used is an error of its own; the
// reply was read in full, so the next request works.
TEST_F(ValueRequestTest, UnusableRegionReferencesAreErrors) {
  struct Case {
    const char *label;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"not ours", regionReference("other-1-2", 10),
       "the region's name is not one of ours"},
      {"a path", regionReference("tarnvel-1/../x", 10),
       "the region's name is not one of ours"},
      {"too short", "\xFF" + u64Field(3), "the reference is too short"},
      {"trailing bytes", regionReference("tarnvel-1-1-00000000", 10) + "x",
       "the reference is malformed"},
      {"empty message", regionReference("tarnvel-1-1-00000000", 0),
       "the message's size is out of range"},
      {"missing", regionReference("tarnvel-1-1-00000000", 10),
       "tarnvel-1-1-00000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeScript("greet\nexpect\nsend 0," + std::to_string(c.reply.size()) +
                "\\n" + scriptBytes(c.reply) +
                "\nexpect\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueReply reply;
    EXPECT_FALSE(controller->valueRequest(CMD_GETVALUE, "x", nullptr, reply));
    EXPECT_EQ(reply.data(), nullptr);
    EXPECT_EQ(controller->lastError().rfind(text::kBadRegion, 0), 0u)
        << controller->lastError();
    EXPECT_NE(controller->lastError().find(c.error), std::string::npos)
        << controller->lastError();
    EXPECT_TRUE(controller->exec("after")) << controller->lastError();
  }
}

// Our region stays for the next request and goes when a request fails: a
// child that never opens it and then dies reading the next command leaves
// nothing of ours.
TEST_F(ValueRequestTest, OurRegionGoesWhenARequestFails) {
  RegionThreshold threshold(1024);
  Node tree = raw(std::string(2000, 'r'));
  ValueWriter message;
  writeMessage(tree, message);
  std::string prefix = textField("x");
  writeScript("greet\nexpect\nsend 0,0\\n\nexpect-part 3\nexit 0\n");
  auto controller = makeController();
  ValueReply reply;
  ASSERT_TRUE(controller->valueRequest(CMD_ASSIGN, prefix, &message, reply))
      << controller->lastError();
  std::string record = recorded();
  std::size_t at = record.find('\n') + 1 + prefix.size();
  ASSERT_LT(at, record.size());
  std::string name = referencedName(record, at);
  ASSERT_TRUE(platform::isRegionName(name)) << name;
  EXPECT_TRUE(regionExists(name));

  EXPECT_FALSE(controller->valueRequest(CMD_ASSIGN, prefix, &message, reply));
  EXPECT_EQ(controller->lastError(), text::kReadError);
  EXPECT_FALSE(regionExists(name));
#ifdef __linux__
  std::string prefixOfOurs =
      platform::regionPrefixOf(platform::currentProcessId());
  for (const auto &entry : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_NE(entry.path().filename().string().rfind(prefixOfOurs, 0), 0u)
        << entry.path();
#endif
}

namespace {

// Sets how large a region is kept and how long an unused one is, for one
// test.
class KeptRegionLimits {
public:
  KeptRegionLimits(std::size_t keep, std::chrono::steady_clock::duration idle)
      : m_keep(RegionTransport::s_keepLimit),
        m_idle(RegionTransport::s_idleLimit) {
    RegionTransport::s_keepLimit = keep;
    RegionTransport::s_idleLimit = idle;
  }
  ~KeptRegionLimits() {
    RegionTransport::s_keepLimit = m_keep;
    RegionTransport::s_idleLimit = m_idle;
  }

private:
  std::size_t m_keep;
  std::chrono::steady_clock::duration m_idle;
};

} // namespace

// How long our region is kept: over small requests, grown for a message
// that does not fit (the old one goes), dropped after a request whose region
// is above the keep limit, and at the first request after the idle limit.
// Each case sends its messages as assignments, then runs exec; `kept` is
// whether the region of the last message is still there after that.
TEST_F(ValueRequestTest, OurRegionIsKeptGrownAndDroppedByItsLimits) {
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  const auto hour = std::chrono::hours(1);
  struct Case {
    const char *label;
    std::vector<std::size_t> sizes; // raw bytes of each message
    std::size_t keep;
    std::chrono::steady_clock::duration idle;
    std::size_t regions; // distinct regions the messages went in
    std::size_t left;    // of those, still there after the requests
  };
  // A message that fits no region gets a new one; the smaller stays for
  // messages of its size.
  const Case cases[] = {
      {"reused", {6000, 5000, 300000}, 128 * kMiB, hour, 1, 1},
      {"grown", {6000, kMiB + 10}, 128 * kMiB, hour, 2, 2},
      {"above the keep limit", {kMiB + 10}, kMiB, hour, 1, 0},
      {"idle", {6000, 6000}, 128 * kMiB, std::chrono::seconds(0), 2, 0},
  };
  RegionThreshold threshold(4096);
  std::string prefix = textField("x");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    KeptRegionLimits limits(c.keep, c.idle);
    std::string script = "greet\n";
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      script += "expect\nsend 0,0\\n\n";
    writeScript(script + "expect\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    std::vector<std::string> names;
    for (std::size_t size : c.sizes) {
      Node tree = raw(std::string(size, 'q'));
      ValueWriter message;
      writeMessage(tree, message);
      std::size_t before = recorded().size();
      ValueReply reply;
      ASSERT_TRUE(controller->valueRequest(CMD_ASSIGN, prefix, &message, reply))
          << controller->lastError();
      std::string record = recorded();
      std::size_t at = record.find('\n', before) + 1 + prefix.size();
      ASSERT_LT(at, record.size());
      names.push_back(referencedName(record, at));
      ASSERT_TRUE(platform::isRegionName(names.back())) << names.back();
    }
    EXPECT_TRUE(controller->exec("after")) << controller->lastError();
    std::vector<std::string> distinct = names;
    distinct.erase(std::unique(distinct.begin(), distinct.end()),
                   distinct.end());
    EXPECT_EQ(distinct.size(), c.regions);
    EXPECT_EQ(std::count_if(distinct.begin(), distinct.end(), regionExists),
              static_cast<std::ptrdiff_t>(c.left));
    controller->cleanup();
    for (const std::string &name : distinct)
      EXPECT_FALSE(regionExists(name)) << name;
  }
}

#ifndef _WIN32
// A region the child holds a shared lock on (arrays of its own lie in it)
// is not filled again: the message goes in another that fits, or a new
// one; once the lock goes, the region is filled again. A free region more
// than twice a message's size takes it only when no place is empty (an
// array made from it would be copied, and the larger messages it is for
// would lose it). The lock is taken here, as the worker takes it, through
// a descriptor of its own. The message starts at the offset the region's
// header gives, with its largest piece on a 64-byte boundary.
TEST(RegionTransportTest, LockedRegionsAreNotFilledAgainAndSizesKeepTheirOwn) {
  RegionThreshold threshold(4096);
  RegionTransport transport;
  // The trees outlive the messages, which reference their bytes.
  Node smallTree = raw(std::string(10000, 'L'));
  Node largeTree = raw(std::string(std::size_t(5) << 20, 'B'));
  ValueWriter small;
  writeMessage(smallTree, small);
  ValueWriter large;
  writeMessage(largeTree, large);
  auto place = [&](ValueWriter &message) {
    std::string reference;
    EXPECT_TRUE(transport.place("", &message, reference));
    return referencedName(reference, 0);
  };
  auto lock = [](const std::string &name) {
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    return fd;
  };
  std::string big = place(large);
  // The big region is free but more than twice the small message: while a
  // place is empty the small message gets a region of its own, again when
  // that one is locked.
  std::vector<std::string> smalls;
  std::vector<int> locks;
  for (std::size_t i = 0; i + 1 < RegionTransport::kKeptRegions; ++i) {
    smalls.push_back(place(small));
    EXPECT_NE(smalls.back(), big);
    if (i == 0)
      EXPECT_EQ(place(small), smalls[0]); // free again, filled again
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE(smalls.back(), smalls[j]);
    locks.push_back(lock(smalls.back()));
  }
  EXPECT_EQ(place(large), big);
  // No place is empty: the free big region takes it.
  EXPECT_EQ(place(small), big);
  int bigLock = lock(big);
  // Every region locked: the one locked longest goes, its name removed.
  std::string fresh = place(small);
  EXPECT_FALSE(regionExists(smalls[0]));
  for (std::size_t j = 1; j < smalls.size(); ++j)
    EXPECT_TRUE(regionExists(smalls[j])) << smalls[j];
  EXPECT_TRUE(regionExists(big));
  close(bigLock);
  EXPECT_EQ(place(large), big);
  for (int fd : locks)
    close(fd);
  // Free again, a small region takes it rather than the big one.
  std::string last = place(small);
  EXPECT_TRUE(last == fresh ||
              std::find(smalls.begin() + 1, smalls.end(), last) != smalls.end())
      << last;

  platform::SharedRegion view;
  platform::OsError error;
  ASSERT_TRUE(view.openWhole(last, 8, error)) << error.describe();
  std::uint64_t offset = bytes::loadU64(view.data());
  ASSERT_GE(offset, value::kRegionHeaderBytes);
  ASSERT_LE(offset + small.size(), view.size());
  std::string inRegion(reinterpret_cast<const char *>(view.data() + offset),
                       small.size());
  EXPECT_EQ(inRegion, joined(small));
  std::size_t largestAt = 0;
  std::size_t largest = 0;
  std::size_t at = 0;
  for (const ValueWriter::Piece &piece : small.pieces()) {
    if (piece.size > largest) {
      largest = piece.size;
      largestAt = at;
    }
    at += piece.size;
  }
  EXPECT_EQ((offset + largestAt) % value::kRegionAlignment, 0u);
  transport.dropSent();
  smalls.push_back(big);
  smalls.push_back(fresh);
  for (const std::string &name : smalls)
    EXPECT_FALSE(regionExists(name)) << name;
}
#endif

// A message whose lists, made while it is copied, make it longer than the
// region chosen for it is placed again in one of its whole size; the
// region then holds the message the pipe would have carried.
TEST(RegionTransportTest, MessageLongerThanItsRegionIsPlacedWhole) {
  RegionThreshold threshold(4096);
  RegionTransport transport;
  const std::size_t n = std::size_t(1) << 17; // 1 MiB of u64s, all listed
  std::vector<std::uint64_t> data(n, 7);
  ValueWriter message;
  message.u8(value::kVersion);
  message.listedRun(data.data(), sizeof(std::uint64_t), n, listSevens);
  std::string reference;
  ASSERT_TRUE(transport.place("", &message, reference));
  EXPECT_EQ(message.size(), 1u + 2 * n * 8 + 8);
  std::string name = referencedName(reference, 0);
  std::uint64_t size = bytes::loadU64(reinterpret_cast<const unsigned char *>(
      reference.data() + reference.size() - 8));
  EXPECT_EQ(size, message.size());
  platform::SharedRegion view;
  platform::OsError error;
  ASSERT_TRUE(view.openWhole(name, 8, error)) << error.describe();
  std::uint64_t offset = bytes::loadU64(view.data());
  ASSERT_LE(offset + size, view.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.data() + offset),
                        static_cast<std::size_t>(size)),
            joined(message));
  transport.dropSent();
}

// A reply buffer grown beyond the keep limit gives its storage back when
// the reply is done with it; a smaller one keeps it for the next reply.
TEST_F(ValueRequestTest, ReplyBufferIsKeptUpToTheKeepLimit) {
  KeptRegionLimits limits(100000, std::chrono::hours(1));
  for (std::size_t size : {std::size_t(5000), std::size_t(200000)}) {
    SCOPED_TRACE(size);
    writeScript("greet\nexpect\nsend-region " + std::to_string(size) +
                "\nwait-eof\n");
    auto controller = makeController();
    ValueBuffer buffer;
    {
      ValueReply reply(buffer);
      ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "a", nullptr, reply))
          << controller->lastError();
      EXPECT_EQ(messageBytes(reply), regionPattern(size));
    }
    EXPECT_EQ(buffer.capacity() != 0, size < 100000);
  }
}

#ifndef _WIN32
// A child's region above the keep limit is removed once its message is
// read (the worker keeps none that large); a smaller one stays the child's.
TEST_F(ValueRequestTest, ChildsRegionAboveTheKeepLimitGoesOnceRead) {
  KeptRegionLimits limits(100000, std::chrono::hours(1));
  for (std::size_t size : {std::size_t(5000), std::size_t(200000)}) {
    SCOPED_TRACE(size);
    writeScript("greet\nexpect\nsend-region " + std::to_string(size) +
                "\nexpect\nsend 0,0\\n\nwait-eof\n");
    auto controller = makeController();
    ValueReply reply;
    ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "a", nullptr, reply))
        << controller->lastError();
    EXPECT_EQ(messageBytes(reply), regionPattern(size));
    EXPECT_EQ(regionExists(reply.regionName()), size < 100000);
    EXPECT_TRUE(controller->exec("after")) << controller->lastError();
  }
}
#endif

// The child's regions: read through the reply; one a killed child left
// behind is removed when its controller is cleaned up. The child is killed
// at the command after its last reply, not right after it: on Windows a
// mapping ends with its last handle, so the controller could otherwise
// find the region gone before it reads it.
TEST_F(ValueRequestTest, ChildsRegionIsReadOrRemovedAtCleanup) {
  writeScript("greet\nexpect\nsend-region 70000\nexpect\nsend-region 10\n"
              "expect\nkill KILL\n");
  auto controller = makeController();
  ValueReply reply;
  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "a", nullptr, reply))
      << controller->lastError() << " / " << controller->lastReason();
  EXPECT_EQ(messageBytes(reply), regionPattern(70000));

  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "b", nullptr, reply))
      << controller->lastError() << " / " << controller->lastReason();
  std::string name = reply.regionName();
  ASSERT_EQ(name.rfind(platform::regionPrefixOf(
                           processIdOf(controller->processHandle())),
                       0),
            0u)
      << name;
  EXPECT_FALSE(controller->exec("die"));
#ifdef __linux__
  ASSERT_TRUE(waitUntilZombie(processIdOf(controller->processHandle())));
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + name));
  controller->cleanup();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name));
#endif
}

// Assign's reply and eval's text form carry no message: their payload is
// taken as it is, even when it starts like a region reference, while the
// same payload to get value is looked up as one (and refused).
TEST_F(ValueRequestTest, OnlyMessageRepliesCanNameRegions) {
  const std::string payload = regionReference("tarnvel-1-1-00000000", 10);
  struct Case {
    int command;
    std::string prefix;
    bool ok;
  };
  const Case cases[] = {
      {CMD_ASSIGN, textField("x"), true},
      {CMD_EVAL, std::string(1, static_cast<char>(EVAL_TEXT)) + "b", true},
      {CMD_EVAL, std::string(1, static_cast<char>(EVAL_VALUE)) + "b", false},
      {CMD_GETVALUE, "b", false},
  };
  std::string script = "greet\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    script += "expect\nsend 0," + std::to_string(payload.size()) + "\\n" +
              scriptBytes(payload) + "\n";
  writeScript(script + "wait-eof\n");
  auto controller = makeController();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ValueReply reply;
    EXPECT_EQ(controller->valueRequest(c.command, c.prefix, nullptr, reply),
              c.ok)
        << controller->lastError();
    if (c.ok)
      EXPECT_EQ(messageBytes(reply), payload);
    else
      EXPECT_EQ(controller->lastError().rfind(text::kBadRegion, 0), 0u)
          << controller->lastError();
  }
}

// Releases noted between requests go to the child in one CMD_RELEASE at
// the start of the next request, before its command; noting one sends
// nothing, and a request with none noted sends none. An error the child
// answers a release with is passed over and the request goes on.
TEST_F(ValueRequestTest, ReleasesGoInOneBatchBeforeTheNextRequest) {
  writeScript("greet\nexpect\nsend 0,0\\n\n"                // first request
              "expect\nsend 0,0\\n\nexpect\nsend 0,1\\nv\n" // release, request
              "expect\nsend 0,1\\nw\n"                      // request alone
              "expect\nsend 1,3\\nbad\nexpect\nsend 0,1\\nx\n" // failed release
              "wait-eof\n");
  auto controller = makeController();
  ValueReply reply;
  ASSERT_TRUE(
      controller->valueRequest(CMD_ASSIGN, textField("a"), nullptr, reply))
      << controller->lastError();
  std::string afterFirst = recorded();
  controller->noteRelease(7);
  controller->noteRelease(0x0102030405060708u);
  EXPECT_EQ(controller->pendingReleases(), 2u);
  EXPECT_EQ(recorded(), afterFirst) << "noting a release sends nothing";
  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "v", nullptr, reply))
      << controller->lastError();
  EXPECT_EQ(bufferBytes(reply.buffer()), "v\0"s);
  EXPECT_EQ(controller->pendingReleases(), 0u);
  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "w", nullptr, reply))
      << controller->lastError();
  controller->noteRelease(9);
  ASSERT_TRUE(controller->valueRequest(CMD_GETVALUE, "x", nullptr, reply))
      << controller->lastError();
  EXPECT_EQ(bufferBytes(reply.buffer()), "x\0"s);
  std::string ids;
  bytes::appendU64(ids, 7);
  bytes::appendU64(ids, 0x0102030405060708u);
  std::string nine;
  bytes::appendU64(nine, 9);
  EXPECT_EQ(recorded(), afterFirst + "8,16\n" + ids + "6,1\nv" + "6,1\nw" +
                            "8,8\n" + nine + "6,1\nx");
}

// The serial of a controller's child is given at the start attempt, and
// differs between children.
TEST_F(ValueRequestTest, EachChildHasItsOwnSerial) {
  writeScript("greet\nwait-eof\n");
  auto first = makeController();
  auto second = makeController();
  EXPECT_EQ(first->childSerial(), 0u);
  ASSERT_TRUE(first->checkRunning()) << first->lastError();
  ASSERT_TRUE(second->checkRunning()) << second->lastError();
  EXPECT_NE(first->childSerial(), 0u);
  EXPECT_NE(first->childSerial(), second->childSerial());
}
