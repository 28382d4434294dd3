// ValueWriter and ValueReader: the bytes the writer makes, messages that
// travel through both unchanged, and every way a message can break the
// format, each refused with what and where before the sink sees it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "ValueTree.h"
#include "controller/Bytes.h"
#include "controller/ValueFormat.h"

using namespace tarnvel;
using namespace tarnvel::test;

namespace {

// Integer data marks a missing element with this value, -2147483648, and the format also wants its
// position in the NA list after the data. The MalformedTest case integer_na_not_listed holds it
// twice but lists only position 0, so element 1 is refused.
constexpr std::int32_t NA = value::kNaInteger;

// Message bytes assembled by hand, field by field, independent of the
// writer.
struct Bytes {
  // Grows at the end with each call. The calls return the object itself, so a chain such as
  // Bytes().u8(1).end().s ends by handing out this string, which is copied before the temporary
  // object dies at the end of the full expression.
  std::string s;
  // Keeps only the low 8 bits of v. Tags, flags and the version byte go through here, and nothing
  // checks them, so a test can write a tag or flag that the reader must refuse.
  Bytes &u8(unsigned v) {
    s += static_cast<char>(v);
    return *this;
  }
  // The u32 fields of a message are the warning count and an ARRAY's number of extents. Lengths,
  // counts of elements and positions are u64, and mixing the two up shifts the offsets of all that
  // follows.
  Bytes &u32(std::uint32_t v) {
    bytes::appendU32(s, v);
    return *this;
  }
  Bytes &u64(std::uint64_t v) {
    bytes::appendU64(s, v);
    return *this;
  }
  // The cast keeps the bit pattern, so a negative number goes out in two's complement: NA becomes
  // 0x80000000.
  Bytes &i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  // Sends the double's bit pattern as a u64, so nothing is rounded or printed on the way and the
  // sign of -0.5 or of a zero is kept.
  Bytes &f64(double v) { return u64(bytes::bitsOf(v)); }
  // Adds no length, so the caller writes the count itself, or a false one to make a cut message. A
  // plain literal converts to std::string only up to its first zero byte, so bytes that contain
  // zeros must come as std::string(literal, size).
  Bytes &raw(const std::string &bytes) {
    s += bytes;
    return *this;
  }
  // Writes a u64 count of bytes, not characters, then the bytes. text("w1") takes 8 + 2 = 10
  // bytes, and text("") takes 8.
  Bytes &text(const std::string &bytes) { return u64(bytes.size()).raw(bytes); }
  // A STRING value without NAs.
  Bytes &string(const std::string &joinedElements, std::uint64_t n) {
    // Elements are joined with one zero byte between neighbours and none at the end: "a" and "b"
    // are "a\0b", 3 bytes for n = 2. The whole takes 25 bytes plus the text: tag 1, element count
    // 8, byte count 8, NA count 8. So string("a", 1) is 26 bytes, a number needed to work out the
    // offsets in the malformed cases. Nothing checks n against the text, which lets a caller state
    // a wrong count.
    return u8(value::kString).u64(n).text(joinedElements).u64(0);
  }
  // The message's end: no warnings.
  Bytes &end() { return u32(0); }
};

// What a test may ask about after a read. It is filled with copies because the reader, the sink
// and the byte block all end with readBytes.
struct ReadResult {
  bool ok;
  std::string error;
  // Taken from the sink whether or not the read succeeded. The tests compare it only after they
  // have seen ok.
  Node root;
  std::vector<std::string> warnings;
  // The sink calls in order, separated by single spaces, such as "beginList(2) null vector(3,1)".
  // It is filled on a refused read too, which is how tests show how far the sink was driven.
  std::string trace;
};

// Reads `bytes` from a heap block of exactly their size, so that a read
// past the end is an AddressSanitizer finding.
ReadResult readBytes(const std::string &bytes, TreeSink sink = TreeSink()) {
  // The second term is 1 only for an empty message: 0 + !0 = 1, while 46 bytes give 46 + 0. The
  // block thus has room for at least one byte, and the reader is still told the true size, 0.
  std::unique_ptr<unsigned char[]> exact(
      new unsigned char[bytes.size() + !bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  // The reader works on the block and not on a copy made here. The block is declared first, so it
  // is destroyed after the reader.
  ValueReader reader(exact.get(), bytes.size());
  ReadResult result;
  // A stale entry put in on purpose. Tests of successful reads compare the whole warnings vector,
  // so a reader that appended to it instead of replacing its content would fail them.
  result.warnings.push_back("left from before");
  // The sink is this function's own copy. Settings such as refuseAt come in with it, but what it
  // records leaves only through the result, and the caller's sink stays as it was.
  result.ok = reader.read(sink, result.warnings);
  result.error = reader.error();
  result.root = sink.root();
  result.trace = sink.trace;
  return result;
}

// ---------------------------------------------------------------------------
// The writer

struct GoldenCase {
  const char *name;
  Node tree;
  std::vector<std::string> warnings;
  // Written by hand, never taken from the writer. It is compared with the writer's output and also
  // fed to the reader, so the two cannot agree on a wrong layout without a test failing.
  std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenCase. It makes a failing parameter appear by its name rather than as a dump of the
// object's bytes.
void PrintTo(const GoldenCase &c, std::ostream *out) { *out << c.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// The reader gets the hand-made bytes and not what the writer produced, so a fault in one does not
// hide the state of the other. A refused read ends the test at the ASSERT, with the reader's own
// text, before the tree is compared.
TEST_P(GoldenTest, WriterMakesTheFormatsBytesAndReaderTakesThem) {
  const GoldenCase &c = GetParam();
  EXPECT_EQ(messageBytes(c.tree, c.warnings), c.bytes);
  ReadResult r = readBytes(c.bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.root, c.tree);
  EXPECT_EQ(r.warnings, c.warnings);
}

// Two plain labels, used both as the names of two-element values and as factor levels. Their
// joined form is "a\0b", the 3 bytes spelled out in the expected messages.
Node abNames() { return strings({"a", "b"}); }

// A message is the version byte 1, one value, then the warning count and the warnings.
// double_with_na shows a vector: tag 3, count 2, the doubles 1.5 and 0, NA count 1, position 1,
// counted from 0. With version and end that is 1 + 1 + 8 + 16 + 8 + 8 + 4 = 46 bytes. RAW has no
// NA list, so the next value follows its data directly. In string_and_raw the NA element is an
// empty text; only the position list tells it from a real empty string. Factor codes count from 1,
// so code 2 means level "b".
INSTANTIATE_TEST_SUITE_P(
    Value, GoldenTest,
    ::testing::Values(
        GoldenCase{"null_with_warnings",
                   null(),
                   {"w1", ""},
                   Bytes().u8(1).u8(0).u32(2).text("w1").text("").s},
        GoldenCase{"double_with_na",
                   doubles({1.5, 0.0}, {1}),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(3)
                       .u64(2)
                       .f64(1.5)
                       .f64(0)
                       .u64(1)
                       .u64(1)
                       .end()
                       .s},
        GoldenCase{"string_and_raw",
                   list({strings({"a", "", "xyz"}, {1}), raw("\x01\x02")}),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(7)
                       .u64(2)
                       .u8(5)
                       .u64(3)
                       .text(std::string("a\0\0xyz", 6))
                       .u64(1)
                       .u64(1)
                       .u8(6)
                       .u64(2)
                       .raw("\x01\x02")
                       .end()
                       .s},
        GoldenCase{"named_list",
                   named(abNames(), list({null(), logicals({1})})),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(8)
                       .string(std::string("a\0b", 3), 2)
                       .u8(7)
                       .u64(2)
                       .u8(0)
                       .u8(1)
                       .u64(1)
                       .i32(1)
                       .u64(0)
                       .end()
                       .s},
        GoldenCase{"array",
                   array({1, 2}, integers({7, 8})),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(9)
                       .u32(2)
                       .u64(1)
                       .u64(2)
                       .u8(2)
                       .u64(2)
                       .i32(7)
                       .i32(8)
                       .u64(0)
                       .end()
                       .s},
        GoldenCase{"factor",
                   factor(true, abNames(), integers({2, NA}, {1})),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(10)
                       .u8(1)
                       .string(std::string("a\0b", 3), 2)
                       .u8(2)
                       .u64(2)
                       .i32(2)
                       .i32(NA)
                       .u64(1)
                       .u64(1)
                       .end()
                       .s},
        GoldenCase{"date_datetime_boxed_object",
                   list({date(doubles({1.0})),
                         dateTime("UTC", doubles({2.5})),
                         boxed(raw("")), object("m.T", "t")}),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(7)
                       .u64(4)
                       .u8(11)
                       .u8(3)
                       .u64(1)
                       .f64(1)
                       .u64(0)
                       .u8(12)
                       .text("UTC")
                       .u8(3)
                       .u64(1)
                       .f64(2.5)
                       .u64(0)
                       .u8(14)
                       .u8(6)
                       .u64(0)
                       .u8(15)
                       .text("m.T")
                       .text("t")
                       .end()
                       .s},
        GoldenCase{"references",
                   list({reference(0x0102030405060708u, 3, true,
                                   "builtins.function"),
                         reference(7, 0, false, "")}),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(7)
                       .u64(2)
                       .u8(0x10)
                       .u64(0x0102030405060708u)
                       .u64(3)
                       .u8(1)
                       .text("builtins.function")
                       .u8(0x10)
                       .u64(7)
                       .u64(0)
                       .u8(0)
                       .text("")
                       .end()
                       .s},
        GoldenCase{"dataframe_with_row_names",
                   [] {
                     // Row names are handed over by address, so they need a Node with a name; the
                     // lambda, called on the spot, gives it a place inside the argument list. In
                     // the bytes below, the frame is the column count, the row count, the names,
                     // the columns, then a flag of 1 followed by the row names. A frame without
                     // them ends with flag 0.
                     Node rows = strings({"r"});
                     return dataFrame(1, strings({"x"}), {integers({5})},
                                      &rows);
                   }(),
                   {},
                   Bytes()
                       .u8(1)
                       .u8(13)
                       .u64(1)
                       .u64(1)
                       .string("x", 1)
                       .u8(2)
                       .u64(1)
                       .i32(5)
                       .u64(0)
                       .u8(1)
                       .string("r", 1)
                       .end()
                       .s}));

// Shows when bytes are copied and when they are referenced. 100 bytes handed to reference() are
// still copied, while 8192 bytes become a piece of their own that points at the caller's memory.
// The caller must therefore keep that memory alive and unchanged until the message has been used.
TEST(ValueWriterTest, SmallFieldsCoalesceAndLargeDataStaysWhereItLies) {
  std::string small(100, 's');
  std::string large(8192, 'L');
  ValueWriter w;
  // This byte, the 100 small bytes, the u64 and the count that text() writes lie next to each
  // other in the writer's own storage, so they form a single piece.
  w.u8(1);
  w.reference(small.data(), small.size()); // copied: below the threshold
  w.u64(2);
  w.text(large.data(), large.size()); // count copied, bytes referenced
  // copy() takes its bytes at the call, whatever memory they come from. They cannot join the first
  // piece, since the referenced 8192 bytes lie between, so they start a third one.
  w.copy(large.data(), 10);
  const auto &pieces = w.pieces();
  // An ASSERT, because the lines below index the pieces 0 to 2.
  ASSERT_EQ(pieces.size(), 3u);
  // 1 for the u8, 100 small bytes, 8 for the u64 and 8 for the count of the large text: 117 bytes.
  EXPECT_EQ(pieces[0].size, 1u + 100 + 8 + 8);
  EXPECT_EQ(pieces[1].data, static_cast<const void *>(large.data()));
  EXPECT_EQ(pieces[1].size, large.size());
  EXPECT_EQ(pieces[2].size, 10u);
  EXPECT_EQ(w.size(), 1u + 100 + 8 + 8 + 8192 + 10);
  // Built before large is changed below, so it holds the original letters in both places where
  // they occur.
  std::string expected =
      Bytes().u8(1).raw(small).u64(2).text(large).raw(large.substr(0, 10)).s;
  EXPECT_EQ(joined(w), expected);
  // Changes to referenced memory show: it was not copied.
  large[0] = 'X';
  // The first referenced byte sits right after the first piece, at offset 1 + 100 + 8 + 8 = 117.
  EXPECT_EQ(joined(w)[117], 'X');
}

// Copied bytes live in storage that may move when it grows, so a piece must not keep an address
// taken before later writes. The byte 7 is stored first, then 40000 more bytes follow it, and it
// must still be found at the front of the joined message. The second half shows that clear()
// leaves nothing of the earlier message in the next one.
TEST(ValueWriterTest, OwnRunsSurviveStorageGrowthAndClearStartsAfresh) {
  ValueWriter w;
  std::string big(5000, 'b');
  w.u8(7);
  w.reference(big.data(), big.size());
  // Enough copied bytes after the reference that m_own moves while growing.
  for (int i = 0; i < 10000; ++i)
    w.u32(static_cast<std::uint32_t>(i));
  std::string out = joined(w);
  // An ASSERT, since a shorter result would make the read of the last four bytes below go wrong.
  // The sum is one u8, the referenced 5000 bytes and 10000 numbers of 4 bytes.
  ASSERT_EQ(out.size(), 1u + 5000 + 40000);
  EXPECT_EQ(out[0], 7);
  // The loop's last number is 9999 and occupies the last 4 bytes. Finding it there shows that the
  // run after the reference is complete and in order.
  EXPECT_EQ(bytes::loadU32(reinterpret_cast<const unsigned char *>(
                out.data() + out.size() - 4)),
            9999u);
  // One copied byte, the referenced block, and one run for all 10000 numbers: growth must not
  // split a run into several pieces.
  EXPECT_EQ(w.pieces().size(), 3u);

  w.clear();
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(w.pieces().empty());
  // Starts a second message in the same writer. Comparing with these 8 bytes alone would show any
  // byte left over from the first.
  w.f64(-0.5);
  EXPECT_EQ(joined(w), Bytes().f64(-0.5).s);
}

// ---------------------------------------------------------------------------
// Round trips

struct TripCase {
  const char *name;
  // Both the input and the expected result, so a case here needs no bytes written by hand.
  Node tree;
  std::vector<std::string> warnings;
};

// Does for TripCase what the overload for GoldenCase does: a failure shows the case's name.
void PrintTo(const TripCase &c, std::ostream *out) { *out << c.name; }

class RoundTripTest : public ::testing::TestWithParam<TripCase> {};

// Shows that the reader undoes the writer, whatever the bytes between them are; a mistake made
// alike on both sides would pass here and is left to GoldenTest to catch. This makes it the cheap
// place for a new edge case, which needs only a tree.
TEST_P(RoundTripTest, ReadsBackWhatWasWritten) {
  const TripCase &c = GetParam();
  ReadResult r = readBytes(messageBytes(c.tree, c.warnings));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.root, c.tree);
  EXPECT_EQ(r.warnings, c.warnings);
}

// A wide tree shared by the round trip, the test of cuts and the test of exceptions. Its names and
// values are two parallel lists of 15, and a new value needs a name at the same place, because the
// reader refuses counts that differ. The values sit at edges: the largest int32, -0.0, a zero byte
// and 0xFF in raw data, an NA over real data. It also holds a NaN, which plain double comparison
// finds unequal to itself, so Node's == has to treat it otherwise for the round trip to hold.
Node everyTag() {
  // Kept in a variable because dataFrame takes the row names by address. There are two, as the
  // frame below has two rows.
  Node rowNames = strings({"p", "q"});
  return named(
      strings({"n", "l", "i", "d", "c", "s", "r", "a", "f", "dt", "tm", "df",
               "b", "o", "e"}),
      list({null(), logicals({1, 0, NA}, {2}),
            integers({-5, NA, 2147483647}, {1}),
            doubles({std::nan(""), -0.0, 1e308, 0}, {3}),
            complexes({{1, -1}, {0, 0}}, {1}), strings({"", "é", ""}, {2}),
            raw(std::string("\0\xff", 2)),
            array({2, 2, 1}, doubles({1, 2, 3, 4})),
            factor(false, strings({"lo", "hi"}), integers({2, 1, NA}, {2})),
            date(doubles({0, 19000.5})),
            dateTime("Europe/Paris", doubles({1.7e9}, {0})),
            dataFrame(2, strings({"x", "f", "d", "t", "p"}),
                      {strings({"u", "v"}),
                       factor(true, strings({"a"}), integers({1, 1})),
                       date(doubles({1, 2})), dateTime("", doubles({3, 4})),
                       padded(5, doubles({5, 6}, {1}))},
                      &rowNames),
            boxed(integers({3})),
            object("builtins.function", "<function f at 0x1>"), list({})}));
}

// Wraps inner in levels - 1 lists, so inner itself counts as a level: deep(512, null()) is 511
// lists around a null. With levels of 1 or less, inner comes back unwrapped.
Node deep(int levels, Node inner) {
  for (int i = 1; i < levels; ++i)
    inner = list({std::move(inner)});
  return inner;
}

// Some cases lie right at a limit. A vector of one empty string and a vector of none both hold
// zero bytes of text, so only the element count separates them. The extents 0 and 3 multiply to 0
// and thus fit an empty vector. Data under an NA position is free: 42 stays 42 although element 0
// is NA. 512 levels is the deepest nesting accepted, and 513 is refused in MalformedTest. The last
// case holds 800000 bytes of doubles, with NAs at the first and the last position.
INSTANTIATE_TEST_SUITE_P(
    Value, RoundTripTest,
    ::testing::Values(
        TripCase{"every_tag", everyTag(), {"int lost precision", "second"}},
        TripCase{"empty_vectors",
                 list({logicals({}), integers({}), doubles({}), complexes({}),
                       strings({}), raw("")}),
                 {}},
        TripCase{"one_empty_string", strings({""}), {}},
        TripCase{"all_na_strings", strings({"", "", ""}, {0, 1, 2}), {}},
        TripCase{"na_position_holds_any_data", integers({42, 7}, {0}), {}},
        TripCase{"zero_extent_array", array({0, 3}, logicals({})), {}},
        TripCase{"named_vector", named(abNames(), doubles({1, 2})), {}},
        TripCase{"frame_without_columns", dataFrame(4, strings({}), {}), {}},
        TripCase{"frame_without_rows",
                 dataFrame(0, strings({"a"}), {integers({})}),
                 {}},
        TripCase{"boxed_list", boxed(list({strings({"x"})})), {}},
        // Padding of no bytes and of the most a u8 says; any atomic column.
        TripCase{"frame_padded_columns",
                 dataFrame(3, strings({"a", "b", "c"}),
                           {padded(0, doubles({1, 2, 3})),
                            padded(255, integers({4, NA, 6}, {1})),
                            padded(63, strings({"x", "y", "z"}))}),
                 {}},
        // What R builds and the format allows: UTF-8 of every length, names
        // that repeat or are NA, a factor's repeated labels, repeated
        // column names, zone names of the tz database's forms.
        TripCase{"utf8_of_every_length",
                 strings({"a\u00e9\u20ac\U0001F600\U0010FFFF",
                          std::string(13, 'x') + "\u00e9", "\uFFFD"}),
                 {"\u00e9 warned"}},
        TripCase{
            "names_repeated_and_na",
            named(strings({"a", "a", ""}, {2}), list({null(), null(), null()})),
            {}},
        TripCase{
            "frame_repeated_column_names",
            dataFrame(1, strings({"x", "x"}), {integers({1}), integers({2})}),
            {}},
        TripCase{"factor_repeated_labels",
                 factor(false, strings({"a", "b"}), integers({1, 1, 2})),
                 {}},
        TripCase{"zone_names",
                 list({dateTime("America/Argentina/Buenos_Aires", doubles({0})),
                       dateTime("Etc/GMT+3", doubles({0})),
                       dateTime("EST5EDT", doubles({0})),
                       dateTime("UTC", doubles({0}))}),
                 {}},
        TripCase{"nested_512_levels", deep(512, null()), {}},
        TripCase{"large_vector_referenced",
                 doubles(std::vector<double>(100000, 2.25), {0, 99999}),
                 {}}));

// ---------------------------------------------------------------------------
// Malformed messages

// A message's start: a DATAFRAME of one column, "a", and no rows; the
// column's tag comes next.
Bytes frameOfOneColumn() {
  // Version 1, tag 1, two counts of 8 and the 26 bytes of names make 44 bytes, so the column's tag
  // lands at byte 44. For a PADDED column the number of padding bytes is then at 45 and the
  // padding starts at 46, the offsets that the cases built on this expect.
  return Bytes().u8(1).u8(13).u64(1).u64(0).string("a", 1);
}

// One broken message with the exact refusal expected. Offsets count from the version byte as 0 and
// name the place of the faulty item, not how far the reader had got. In integer_na_not_listed the
// fault shows only once the NA list from byte 18 on is known, yet the error says byte 14, where
// element 1 starts: 1 + 1 + 8 + 4.
struct BadCase {
  const char *name;
  std::string bytes;
  // Compared as a whole, so a change to a wording or to the reported offset in the reader must be
  // carried over to the cases here.
  std::string error;
  std::string trace; // what the sink received before the fault was seen
};

void PrintTo(const BadCase &c, std::ostream *out) { *out << c.name; }

class MalformedTest : public ::testing::TestWithParam<BadCase> {};

// Comparing the trace in full also catches a sink call made too early. An empty trace means the
// value was refused before the sink heard of it; "beginList(1)" means the fault lay in the list's
// element.
TEST_P(MalformedTest, RefusedWithWhatAndWhere) {
  const BadCase &c = GetParam();
  ReadResult r = readBytes(c.bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.trace, c.trace);
}

// A message holding `deepest` nested in lists up to `levels` levels.
std::string nestedLists(int levels, unsigned innermostTag = 0) {
  // The loop writes levels - 1 lists of one element, 9 bytes each: tag and count. For 513 levels
  // the innermost tag is at 1 + 512 * 9 = 4609, the offset that lists_513_deep expects.
  Bytes b;
  b.u8(1);
  for (int i = 1; i < levels; ++i)
    b.u8(7).u64(1);
  return b.u8(innermostTag).end().s;
}

// Times 8 this is 2^64 + 8, which a 64-bit product turns into 8. The case double_length_overflows
// supplies one real double, just those 8 bytes, so a reader that multiplied before comparing would
// find enough data and go on with an enormous length.
const std::uint64_t kHuge = (std::uint64_t{1} << 61) + 1; // x 8 wraps to 8

// For a cut message the offset is where the data that runs short begins, not the message's end. In
// reference_type_cut the fields before the type's text take 1 + 1 + 8 + 8 + 1 + 8 = 27 bytes; 50
// are announced, one is there, and the error says byte 27. Checks that need no column data come
// before beginDataFrame, so frame_names_count leaves the trace empty, while a column of the wrong
// length is found after the columns before it were delivered. A change to a case's bytes shifts
// each offset behind it, so recount the expected error.
INSTANTIATE_TEST_SUITE_P(
    Value, MalformedTest,
    ::testing::Values(
        BadCase{"empty", "", "truncated at byte 0", ""},
        BadCase{"version", Bytes().u8(2).u8(0).end().s,
                "unsupported version 2 at byte 0", ""},
        BadCase{"unknown_tag", Bytes().u8(1).u8(7).u64(1).u8(0x55).end().s,
                "unknown tag 0x55 in value[[1]] at byte 10", "beginList(1)"},
        BadCase{"tag_past_padded", Bytes().u8(1).u8(0x12).end().s,
                "unknown tag 0x12 at byte 1", ""},
        BadCase{"reference_unknown_flags",
                Bytes()
                    .u8(1)
                    .u8(7)
                    .u64(1)
                    .u8(0x10)
                    .u64(9)
                    .u64(1)
                    .u8(2)
                    .text("m.T")
                    .end()
                    .s,
                "REFERENCE with unknown flags 0x02 in value[[1]] at byte 10",
                "beginList(1)"},
        BadCase{"reference_type_cut",
                Bytes().u8(1).u8(0x10).u64(9).u64(1).u8(0).u64(50).raw("m").s,
                "truncated at byte 27", ""},
        BadCase{"trailing_bytes", Bytes().u8(1).u8(0).end().u8(0).s,
                "trailing bytes at byte 6", "null"},
        BadCase{"no_warning_count", Bytes().u8(1).u8(0).u8(0).s,
                "truncated at byte 2", "null"},
        BadCase{"warning_missing", Bytes().u8(1).u8(0).u32(2).text("w").s,
                "truncated at byte 15", "null"},
        BadCase{"warning_text_cut",
                Bytes().u8(1).u8(0).u32(1).u64(5).raw("abc").s,
                "truncated at byte 14", "null"},
        // Lengths whose byte count overflows, or that the message cannot
        // hold: refused before the sink is asked for anything.
        BadCase{"double_length_overflows",
                Bytes().u8(1).u8(3).u64(kHuge).f64(1).u64(0).end().s,
                "truncated at byte 10", ""},
        BadCase{"complex_cut",
                Bytes().u8(1).u8(4).u64(2).f64(1).f64(2).f64(3).s,
                "truncated at byte 10", ""},
        BadCase{"raw_longer_than_message",
                Bytes().u8(1).u8(6).u64(100).raw("abc").end().s,
                "truncated at byte 10", ""},
        BadCase{"list_longer_than_message",
                Bytes().u8(1).u8(7).u64(1000).u8(0).end().s,
                "truncated at byte 10", ""},
        BadCase{"string_bytes_past_end",
                Bytes().u8(1).u8(5).u64(1).u64(50).raw("ab").s,
                "truncated at byte 18", ""},
        BadCase{"string_none_with_bytes",
                Bytes().u8(1).u8(5).u64(0).text("x").u64(0).end().s,
                "STRING of no elements holds 1 bytes at byte 18", ""},
        BadCase{"string_too_few_elements",
                Bytes()
                    .u8(1)
                    .u8(5)
                    .u64(3)
                    .text(std::string("a\0b", 3))
                    .u64(0)
                    .end()
                    .s,
                "STRING of 3 elements holds 2 at byte 18", ""},
        BadCase{"string_too_many_elements",
                Bytes()
                    .u8(1)
                    .u8(5)
                    .u64(2)
                    .text(std::string("a\0b\0", 4))
                    .u64(0)
                    .end()
                    .s,
                "STRING of 2 elements holds more at byte 18", ""},
        BadCase{
            "string_huge_count",
            Bytes().u8(1).u8(5).u64(~std::uint64_t{0}).text("a").u64(0).end().s,
            "STRING of 18446744073709551615 elements holds 1 at byte 18", ""},
        // NA positions.
        BadCase{"more_nas_than_elements",
                Bytes().u8(1).u8(2).u64(1).i32(NA).u64(2).u64(0).u64(0).end().s,
                "2 NA positions for 1 elements at byte 14", ""},
        BadCase{"na_positions_cut",
                Bytes().u8(1).u8(3).u64(2).f64(0).f64(0).u64(2).u64(0).s,
                "truncated at byte 34", ""},
        BadCase{"na_position_past_end",
                Bytes().u8(1).u8(3).u64(2).f64(0).f64(0).u64(1).u64(2).end().s,
                "NA position 2 not below the length 2 at byte 34", ""},
        BadCase{"na_positions_repeated",
                Bytes()
                    .u8(1)
                    .u8(3)
                    .u64(3)
                    .f64(0)
                    .f64(0)
                    .f64(0)
                    .u64(2)
                    .u64(1)
                    .u64(1)
                    .end()
                    .s,
                "NA positions not ascending at byte 50", ""},
        BadCase{"na_positions_descending",
                Bytes()
                    .u8(1)
                    .u8(1)
                    .u64(3)
                    .i32(NA)
                    .i32(NA)
                    .i32(0)
                    .u64(2)
                    .u64(1)
                    .u64(0)
                    .end()
                    .s,
                "NA positions not ascending at byte 38", ""},
        // Element values the format rules out.
        BadCase{"logical_two",
                Bytes().u8(1).u8(1).u64(2).i32(1).i32(2).u64(0).end().s,
                "LOGICAL element 1 holds 2 at byte 14", ""},
        BadCase{
            "integer_na_not_listed",
            Bytes().u8(1).u8(2).u64(2).i32(NA).i32(NA).u64(1).u64(0).end().s,
            "INTEGER element 1 holds -2147483648 and is not listed as NA "
            "at byte 14",
            ""},
        // NAMED.
        BadCase{"names_longer_than_list",
                Bytes()
                    .u8(1)
                    .u8(8)
                    .string(std::string("a\0b\0c", 5), 3)
                    .u8(7)
                    .u64(2)
                    .u8(0)
                    .u8(0)
                    .end()
                    .s,
                "names for 3 elements before a value of 2 at byte 32", ""},
        BadCase{
            "names_shorter_than_vector",
            Bytes().u8(1).u8(8).string("a", 1).u8(6).u64(2).raw("xy").end().s,
            "names for 1 elements before a value of 2 at byte 28", ""},
        BadCase{"named_null", Bytes().u8(1).u8(8).string("", 0).u8(0).end().s,
                "NAMED holds tag 0x00, not a LIST or an atomic vector at byte "
                "27",
                ""},
        BadCase{"names_not_strings",
                Bytes().u8(1).u8(8).u8(6).u64(0).u8(7).u64(0).end().s,
                "NAMED names wants a STRING, not tag 0x06 at byte 2", ""},
        // ARRAY.
        BadCase{"array_no_extents",
                Bytes().u8(1).u8(9).u32(0).u8(6).u64(0).end().s,
                "ARRAY without extents at byte 2", ""},
        BadCase{"array_extents_cut",
                Bytes().u8(1).u8(9).u32(1000).u64(1).u8(6).u64(0).end().s,
                "truncated at byte 6", ""},
        BadCase{"array_product_overflows",
                Bytes()
                    .u8(1)
                    .u8(9)
                    .u32(2)
                    .u64(std::uint64_t{1} << 32)
                    .u64(std::uint64_t{1} << 32)
                    .u8(6)
                    .u64(0)
                    .end()
                    .s,
                "ARRAY extents' product overflows at byte 6", ""},
        BadCase{"array_wrong_length",
                Bytes()
                    .u8(1)
                    .u8(9)
                    .u32(2)
                    .u64(2)
                    .u64(3)
                    .u8(6)
                    .u64(5)
                    .raw("abcde")
                    .end()
                    .s,
                "extents for 6 elements before a value of 5 at byte 22", ""},
        BadCase{"array_of_list",
                Bytes().u8(1).u8(9).u32(1).u64(0).u8(7).u64(0).end().s,
                "ARRAY holds tag 0x07, not an atomic vector at byte 14", ""},
        // FACTOR.
        BadCase{"factor_flag",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(2)
                    .string("", 0)
                    .u8(2)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR's ordered flag is 2 at byte 2", ""},
        BadCase{"factor_levels_with_na",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(0)
                    .u8(5)
                    .u64(1)
                    .text("")
                    .u64(1)
                    .u64(0)
                    .u8(2)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR levels include NA at byte 3", ""},
        BadCase{"factor_levels_repeated",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(0)
                    .string(std::string("a\0b\0a", 5), 3)
                    .u8(2)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR levels repeat \"a\" at elements 0 and 2 at byte 3", ""},
        BadCase{"factor_code_zero",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(0)
                    .string("a", 1)
                    .u8(2)
                    .u64(1)
                    .i32(0)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR code 0 not in 1 to 1 at byte 38", ""},
        BadCase{"factor_code_past_levels",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(0)
                    .string(std::string("a\0b", 3), 2)
                    .u8(2)
                    .u64(2)
                    .i32(NA)
                    .i32(3)
                    .u64(1)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR code 3 not in 1 to 2 at byte 44", ""},
        BadCase{"factor_codes_double",
                Bytes()
                    .u8(1)
                    .u8(10)
                    .u8(0)
                    .string("a", 1)
                    .u8(3)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "FACTOR codes wants a INTEGER, not tag 0x03 at byte 29", ""},
        BadCase{"date_of_integers",
                Bytes().u8(1).u8(11).u8(2).u64(0).u64(0).end().s,
                "DATE wants a DOUBLE, not tag 0x02 at byte 2", ""},
        // Text: UTF-8 only, and a time zone only as a name.
        BadCase{"string_not_utf8",
                Bytes()
                    .u8(1)
                    .string(std::string("ok\0a\xFF"
                                        "b",
                                        6),
                            2)
                    .end()
                    .s,
                "STRING element 1 is not valid UTF-8 at byte 22", ""},
        BadCase{"string_surrogate",
                Bytes().u8(1).string("\xED\xA0\x80", 1).end().s,
                "STRING element 0 is not valid UTF-8 at byte 18", ""},
        BadCase{"string_overlong",
                Bytes().u8(1).string(std::string("a\0\xC0\xAF", 4), 2).end().s,
                "STRING element 1 is not valid UTF-8 at byte 20", ""},
        BadCase{"string_cut_sequence",
                Bytes().u8(1).string("\xE2\x82", 1).end().s,
                "STRING element 0 is not valid UTF-8 at byte 18", ""},
        BadCase{"string_above_unicode",
                Bytes().u8(1).string("\xF4\x90\x80\x80", 1).end().s,
                "STRING element 0 is not valid UTF-8 at byte 18", ""},
        BadCase{"names_not_utf8",
                Bytes().u8(1).u8(8).string("\xFF", 1).u8(0).end().s,
                "STRING element 0 is not valid UTF-8 at byte 19", ""},
        BadCase{
            "object_text_not_utf8",
            Bytes().u8(1).u8(15).text("builtins.set").text("{\x80}").end().s,
            "TEXT is not valid UTF-8 at byte 31", ""},
        BadCase{"warning_not_utf8", Bytes().u8(1).u8(0).u32(1).text("a\xC3").s,
                "TEXT is not valid UTF-8 at byte 15", "null"},
        BadCase{"datetime_zone_not_utf8",
                Bytes().u8(1).u8(12).text("\xFF").u8(3).u64(0).u64(0).end().s,
                "TEXT is not valid UTF-8 at byte 10", ""},
        BadCase{"datetime_zone_path",
                Bytes()
                    .u8(1)
                    .u8(12)
                    .text("../../etc/passwd")
                    .u8(3)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "DATETIME time zone \"../../etc/passwd\" is not a time zone "
                "name at byte 2",
                ""},
        BadCase{"datetime_zone_absolute",
                Bytes()
                    .u8(1)
                    .u8(12)
                    .text("/etc/localtime")
                    .u8(3)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "DATETIME time zone \"/etc/localtime\" is not a time zone "
                "name at byte 2",
                ""},
        BadCase{
            "datetime_zone_characters",
            Bytes().u8(1).u8(12).text("UTC; rm").u8(3).u64(0).u64(0).end().s,
            "DATETIME time zone \"UTC; rm\" is not a time zone name at "
            "byte 2",
            ""},
        BadCase{"datetime_zone_too_long",
                Bytes()
                    .u8(1)
                    .u8(12)
                    .text(std::string(129, 'A'))
                    .u8(3)
                    .u64(0)
                    .u64(0)
                    .end()
                    .s,
                "DATETIME time zone \"" + std::string(40, 'A') +
                    "...\" is not a time zone name at byte 2",
                ""},
        BadCase{"datetime_zone_cut", Bytes().u8(1).u8(12).u64(10).raw("UTC").s,
                "truncated at byte 10", ""},
        // DATAFRAME.
        BadCase{"frame_names_count",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(2)
                    .u64(0)
                    .string("a", 1)
                    .u8(2)
                    .u64(0)
                    .u64(0)
                    .u8(2)
                    .u64(0)
                    .u64(0)
                    .u8(0)
                    .end()
                    .s,
                "1 names for 2 DATAFRAME columns at byte 18", ""},
        BadCase{"frame_short_column",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(2)
                    .u64(2)
                    .string(std::string("a\0b", 3), 2)
                    .u8(6)
                    .u64(2)
                    .raw("xy")
                    .u8(6)
                    .u64(1)
                    .raw("z")
                    .u8(0)
                    .end()
                    .s,
                "rows for 2 elements before a value of 1 in value$b at byte 57",
                "beginDataFrame(2,2) vector(6,2)"},
        BadCase{"frame_list_column",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(1)
                    .u64(0)
                    .string("a", 1)
                    .u8(7)
                    .u64(0)
                    .u8(0)
                    .end()
                    .s,
                "DATAFRAME column holds tag 0x07 in value$a at byte 44",
                "beginDataFrame(1,0)"},
        // PADDED: zero bytes, around an atomic vector, in a DATAFRAME only.
        BadCase{"padded_byte_not_zero",
                frameOfOneColumn()
                    .u8(17)
                    .u8(2)
                    .raw(std::string("\0\x01", 2))
                    .u8(6)
                    .u64(0)
                    .u8(0)
                    .end()
                    .s,
                "PADDED holds a byte that is not zero in value$a at byte 47",
                "beginDataFrame(1,0)"},
        BadCase{"padded_date",
                frameOfOneColumn()
                    .u8(17)
                    .u8(0)
                    .u8(11)
                    .u8(3)
                    .u64(0)
                    .u64(0)
                    .u8(0)
                    .end()
                    .s,
                "PADDED holds tag 0x0B in value$a at byte 46",
                "beginDataFrame(1,0)"},
        BadCase{"padded_cut",
                frameOfOneColumn().u8(17).u8(9).raw(std::string(4, '\0')).s,
                "truncated in value$a at byte 46", "beginDataFrame(1,0)"},
        BadCase{"padded_outside_frame",
                Bytes().u8(1).u8(7).u64(1).u8(17).u8(0).u8(6).u64(0).end().s,
                "PADDED outside a DATAFRAME column in value[[1]] at byte 10",
                "beginList(1)"},
        BadCase{"frame_more_columns_than_bytes",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(6)
                    .u64(0)
                    .string(std::string("a\0b\0c\0d\0e\0f", 11), 6)
                    .end()
                    .s,
                "truncated at byte 54", ""},
        BadCase{"frame_more_rows_than_bytes",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(1)
                    .u64(1000)
                    .string("a", 1)
                    .u8(6)
                    .u64(1000)
                    .end()
                    .s,
                "truncated at byte 44", ""},
        BadCase{"frame_row_flag",
                Bytes().u8(1).u8(13).u64(0).u64(0).string("", 0).u8(2).end().s,
                "DATAFRAME row-names flag is 2 at byte 43",
                "beginDataFrame(0,0)"},
        BadCase{"frame_names_with_na",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(1)
                    .u64(0)
                    .u8(5)
                    .u64(1)
                    .text("")
                    .u64(1)
                    .u64(0)
                    .u8(6)
                    .u64(0)
                    .u8(0)
                    .end()
                    .s,
                "DATAFRAME names include NA at byte 18", ""},
        BadCase{"frame_row_names_repeated",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(1)
                    .u64(3)
                    .string("x", 1)
                    .u8(6)
                    .u64(3)
                    .raw("abc")
                    .u8(1)
                    .string(std::string("r\0s\0r", 5), 3)
                    .end()
                    .s,
                "DATAFRAME row names repeat \"r\" at elements 0 and 2 at byte "
                "57",
                "beginDataFrame(1,3) vector(6,3)"},
        BadCase{"frame_row_names_with_na",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(1)
                    .u64(2)
                    .string("x", 1)
                    .u8(6)
                    .u64(2)
                    .raw("ab")
                    .u8(1)
                    .u8(5)
                    .u64(2)
                    .text(std::string("r\0", 2))
                    .u64(1)
                    .u64(1)
                    .end()
                    .s,
                "DATAFRAME row names include NA at byte 56",
                "beginDataFrame(1,2) vector(6,2)"},
        BadCase{"frame_row_names_count",
                Bytes()
                    .u8(1)
                    .u8(13)
                    .u64(0)
                    .u64(2)
                    .string("", 0)
                    .u8(1)
                    .string("r", 1)
                    .end()
                    .s,
                "rows for 2 elements before a value of 1 at byte 44",
                "beginDataFrame(0,2)"},
        // Inside lists and frames the text names the place, as R writes it:
        // by name where there is one that prints, else by position.
        BadCase{
            "place_by_names",
            Bytes()
                .u8(1)
                .u8(8)
                .string(std::string("a\0b", 3), 2)
                .u8(7)
                .u64(2)
                .u8(0)
                .u8(8)
                .u8(5)
                .u64(3)
                .text(std::string("\0\0k\tk", 5))
                .u64(1)
                .u64(1)
                .u8(7)
                .u64(3)
                .u8(0)
                .u8(0)
                .u8(0x55)
                .end()
                .s,
            "unknown tag 0x55 in value$b[[3]] at byte 90",
            "beginNamed(5,2) beginList(2) null beginNamed(5,3) beginList(3) "
            "null null"},
        BadCase{"place_in_frame_column",
                Bytes()
                    .u8(1)
                    .u8(7)
                    .u64(1)
                    .u8(13)
                    .u64(1)
                    .u64(1)
                    .string("when", 1)
                    .u8(12)
                    .text("UTC;")
                    .end()
                    .s,
                "DATETIME time zone \"UTC;\" is not a time zone name in "
                "value[[1]]$when at byte 57",
                "beginList(1) beginDataFrame(1,1)"},
        // Nesting.
        BadCase{
            "lists_513_deep", nestedLists(513),
            "nesting deeper than 512 levels in "
            "value[[1]][[1]][[1]][[1]]...[[1]][[1]] (depth 513) at byte 4609",
            [] {
              // The sink hears of all 512 permitted lists before the 513th level is refused. One
              // call stands here already, so the loop adds 511, each with its separating space.
              std::string t = "beginList(1)";
              for (int i = 1; i < 512; ++i)
                t += " beginList(1)";
              return t;
            }()},
        BadCase{"boxed_513_deep",
                [] {
                  // Each box is a single tag byte without a count, so after 512 of them the
                  // innermost tag is at byte 513. The expected error has no "in value..." part:
                  // unlike a list's element, the content of a box adds no step to the place.
                  Bytes b;
                  b.u8(1);
                  // Counts from 0, unlike the loops that start at 1, because here the 512 boxes
                  // are counted and the innermost null is written separately.
                  for (int i = 0; i < 512; ++i)
                    b.u8(14);
                  return b.u8(0).end().s;
                }(),
                "nesting deeper than 512 levels at byte 513",
                [] {
                  // As with the lists, the first call is written out and the loop adds the other
                  // 511, one for each box within the limit.
                  std::string t = "beginBoxed";
                  for (int i = 1; i < 512; ++i)
                    t += " beginBoxed";
                  return t;
                }()}));

// A message that holds every tag, cut short anywhere, is refused as
// truncated at or before the cut, and the sink never reads past it (the
// bytes lie in a block of exactly the cut's size).
TEST(ValueReaderTest, EveryCutOfAValidMessageIsTruncated) {
  // A broad message, a small one whose named vector ends in an NA list, and the smallest: null is
  // 6 bytes, version, tag and warning count. The test reads every prefix of each message, so its
  // work grows with the square of the length, a reason to keep them small.
  const std::vector<std::string> messages = {
      messageBytes(everyTag(), {"warned"}),
      messageBytes(named(abNames(), integers({1, NA}, {1}))),
      messageBytes(null())};
  for (const std::string &message : messages) {
    // If the whole message were refused, a refusal of its prefixes would prove nothing.
    ASSERT_TRUE(readBytes(message).ok);
    // Runs from the empty message up to one byte short of the whole, which was accepted just
    // above.
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
      // substr makes a string of the cut's length, and readBytes then gives it a block of that
      // size, without the rest of the message behind it.
      ReadResult r = readBytes(message.substr(0, cut));
      ASSERT_FALSE(r.ok) << "cut at " << cut;
      // "truncated at byte N", or inside a container "truncated in
      // value$a[[2]] at byte N".
      ASSERT_EQ(r.error.rfind("truncated ", 0), 0u) << r.error;
      // Searches from the end, because the place inside the value comes earlier in the text and
      // may contain names of the message's own.
      std::size_t byteAt = r.error.rfind(" at byte ");
      ASSERT_NE(byteAt, std::string::npos) << r.error;
      // " at byte " is 9 characters long, so the number starts 9 after the match.
      std::uint64_t at = std::stoull(r.error.substr(byteAt + 9));
      // The offset is the start of the field that is incomplete, so it may lie before the cut.
      // With the null message cut to 3 bytes, the warning count starts at 2 and has one of its
      // four bytes: the error says byte 2.
      EXPECT_LE(at, cut) << r.error;
    }
  }
}

// The message has the list's tag at byte 1, its count at 2 to 9, the null at 10 and the doubles at
// 11. A refusal is reported at the value that the refused call was about. For call 3, endList,
// that is the list itself, so the error goes back to byte 1 and names no element, although the
// reader is already past byte 11.
TEST(ValueReaderTest, ASinkThatRefusesStopsTheReadWithItsReason) {
  std::string message = messageBytes(list({null(), doubles({1})}));
  struct Case {
    // Index of the sink call to refuse, counted from 0 in the order of the trace.
    int refuseAt;
    std::string error;
    // Includes the refused call as its last entry, so refuseAt 2 gives three entries. That no
    // further entry follows shows that the reader stopped.
    std::string trace;
  } const cases[] = {
      {0, "sink refused at byte 1", "beginList(2)"},
      {1, "sink refused in value[[1]] at byte 10", "beginList(2) null"},
      {2, "sink refused in value[[2]] at byte 11",
       "beginList(2) null vector(3,1)"},
      {3, "sink refused at byte 1", "beginList(2) null vector(3,1) endList"},
  };
  for (const Case &c : cases) {
    TreeSink sink;
    sink.refuseAt = c.refuseAt;
    // The sink goes in as a copy that carries refuseAt. The calls made are therefore found in
    // r.trace, not in the local sink.
    ReadResult r = readBytes(message, sink);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.trace, c.trace);
  }
}

// The module's sink turns R errors into exceptions: one thrown from any
// call passes through the reader (AddressSanitizer sees any leak).
TEST(ValueReaderTest, AnExceptionFromTheSinkPassesThrough) {
  std::string message = messageBytes(everyTag());
  // Passed by value, so its own trace stays empty. This read just establishes that the message is
  // accepted; the calls are counted in the block below, where the sink stays within reach.
  TreeSink counting;
  ASSERT_TRUE(readBytes(message, counting).ok);
  // The number of sink calls in a complete read, and thus the number of places from which an
  // exception can start.
  int calls = 0;
  {
    TreeSink sink;
    std::vector<std::string> warnings;
    // The reader is given the address of the string's characters, so message has to outlive it and
    // stay unchanged while it reads.
    ValueReader reader(reinterpret_cast<const unsigned char *>(message.data()),
                       message.size());
    ASSERT_TRUE(reader.read(sink, warnings));
    // Entries are separated by one space, so there is one call more than there are spaces, which
    // the ++calls below adds: "beginList(2) null" has one space and two calls.
    for (char c : sink.trace)
      calls += c == ' ';
    ++calls;
  }
  // Guards the loop below: with a trace that came out empty or very short, it would pass after
  // trying next to nothing.
  ASSERT_GT(calls, 20);
  // Takes each call in turn as the one that throws. The sink, the reader and the warnings are new
  // in each round, so a read broken off halfway cannot influence the next.
  for (int at = 0; at < calls; ++at) {
    TreeSink sink;
    sink.throwAt = at;
    std::vector<std::string> warnings;
    ValueReader reader(reinterpret_cast<const unsigned char *>(message.data()),
                       message.size());
    // Also fails if the read returns normally, so an exception that the reader caught and turned
    // into an ordinary refusal would be noticed. The streamed index tells which call it was.
    EXPECT_THROW(reader.read(sink, warnings), std::runtime_error) << at;
  }
}

} // namespace

// Lists made after their data: by pieces() in a pass of their own, or by
// copyInto() while it copies the data, a piece at a time. Both give the
// bytes the format has (the data, the list's length, its positions), with
// positions anywhere, at the ends and at the edges of copyInto's pieces.
namespace {

// Runs copyInto on a buffer of the given capacity and returns the bytes of the message, while fits
// receives copyInto's answer.
std::string copiedInto(ValueWriter &w, std::size_t capacity, bool &fits) {
  std::string out(capacity, '\0');
  fits = w.copyInto(reinterpret_cast<unsigned char *>(&out[0]), capacity);
  // size() is asked after the copy because copying may complete lists and so enlarge the message.
  // When the message did not fit, size() exceeds the capacity, and substr then stops at the end of
  // the buffer.
  return out.substr(0, static_cast<std::size_t>(w.size()));
}

} // namespace

// Writes the same three items to two writers, has one made by way of its pieces and the other by
// copyInto, and compares both with bytes put together by hand. The data is referenced, not copied,
// so it is declared before the writers and outlives them.
TEST(ValueWriterTest, ListedRunsGiveTheSameBytesEitherWay) {
  const std::size_t n = 20000;
  struct Case {
    const char *name;
    // Positions holding a 7, in ascending order: the expected list is written in this order and
    // must match the one made by scanning the data from front to back.
    std::vector<std::size_t> at;
  };
  const Case cases[] = {
      {"none", {}},
      {"ends", {0, n - 1}},
      {"runs at the start", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"runs", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with nothing to list; the loop then puts a 7 at the chosen places, which are the
    // elements listSevens picks out.
    std::vector<std::uint64_t> data(n, 1);
    for (std::size_t i : c.at)
      data[i] = 7;
    // Takes the elements as they lie in memory, since the writer passes the run on in that form.
    // The positions in expected go through u64 instead.
    std::string dataBytes(reinterpret_cast<const char *>(data.data()),
                          n * sizeof(std::uint64_t));
    Bytes expected;
    // The list follows its data: first the number of positions, written even when it is 0, then
    // the positions.
    expected.u8(3).raw(dataBytes).u64(c.at.size());
    for (std::size_t i : c.at)
      expected.u64(i);
    expected.u8(9);
    auto write = [&](ValueWriter &w) {
      w.u8(3);
      // Here the writer gets the data, the element size, the count and the function that finds the
      // positions. At 160000 bytes the run is large enough for its list to be left for later.
      w.listedRun(data.data(), sizeof(std::uint64_t), n, listSevens);
      w.u8(9);
    };
    ValueWriter viaPieces;
    write(viaPieces);
    // Asked before the message is joined, while the positions are still unknown. The bound counts
    // the data and the list's length but no position: 1 + 160000 + 8 + 1 = 160010. For the case
    // "ends" the finished message is 16 bytes longer, two positions of 8.
    EXPECT_EQ(viaPieces.leastSize(), 1u + dataBytes.size() + 8 + 1);
    EXPECT_EQ(joined(viaPieces), expected.s);
    // Asked after joining, when the list exists and its positions count towards the size.
    EXPECT_EQ(viaPieces.size(), expected.s.size());

    ValueWriter viaCopy;
    write(viaCopy);
    // The offset of the largest run in the message. One byte, the u8 of 3, comes before the data.
    EXPECT_EQ(viaCopy.largestRunAt(), 1u);
    bool fits = false;
    // The capacity is exactly the finished message's size, so this also shows that copyInto needs
    // no spare room beyond it.
    EXPECT_EQ(copiedInto(viaCopy, expected.s.size(), fits), expected.s);
    EXPECT_TRUE(fits);
    // Made once: the pieces give the same bytes after the copy.
    EXPECT_EQ(joined(viaCopy), expected.s);
  }
}

// Two runs are written so that the list which lacks room stands in the middle of the message, with
// the small run and its list behind it. A copy that does not fit must leave the writer whole:
// afterwards it knows its full size and can still give the complete message.
TEST(ValueWriterTest, ListLongerThanTheRoomIsMadeWholeAndSaysSo) {
  const std::size_t n = 4096;
  std::vector<std::uint64_t> data(n, 7); // every element listed
  // 80 bytes against the 32768 of the large run, so the two fall on different sides of the size
  // from which the writer references data.
  std::vector<std::uint64_t> small(10, 7);
  ValueWriter w;
  w.listedRun(data.data(), sizeof(std::uint64_t), n, listSevens);
  // Below the size the writer references, a list is made at once.
  w.listedRun(small.data(), sizeof(std::uint64_t), small.size(), listSevens);
  std::uint64_t least = w.leastSize();
  // The large run counts with its 32768 bytes of data and the 8 of its list's length. The small
  // run's list exists already, so its ten positions are in the bound too: 32768 + 8 + 80 + 8 + 80
  // = 32944.
  EXPECT_EQ(least, n * 8 + 8 + 10 * 8 + 8 + 10 * 8);
  // Starts as the opposite of what is expected, so the false below has to come from the copy.
  bool fits = true;
  // Offers just the lower bound as room, which is short by the 4096 positions of the large run,
  // 32768 bytes.
  std::string copied = copiedInto(w, static_cast<std::size_t>(least), fits);
  EXPECT_FALSE(fits);
  // The failed copy has still produced the whole list, so size() is now exact: 32944 + 32768 =
  // 65712. A caller can take this number as the capacity for a second try.
  EXPECT_EQ(w.size(), least + n * 8);
  // With no list left to make, the lower bound and the true size are the same.
  EXPECT_EQ(w.leastSize(), w.size());
  Bytes expected;
  expected.raw(std::string(reinterpret_cast<const char *>(data.data()), n * 8))
      .u64(n);
  // Since each element is a 7, the list is simply 0 to 4095, the longest this run can have.
  for (std::size_t i = 0; i < n; ++i)
    expected.u64(i);
  expected.raw(std::string(reinterpret_cast<const char *>(small.data()), 80))
      .u64(10);
  for (std::size_t i = 0; i < 10; ++i)
    expected.u64(i);
  // Joined after the copy that did not fit, which shows that the failure neither lost nor doubled
  // any part of the message.
  EXPECT_EQ(joined(w), expected.s);
  // With room for all of it, the copy is the message.
  EXPECT_EQ(copiedInto(w, expected.s.size(), fits), expected.s);
  // The same variable was false after the first try, so the second call must have set it.
  EXPECT_TRUE(fits);
}
