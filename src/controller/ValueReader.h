// Reads an incoming value message (doc/value-format.md) from memory and
// hands its values, checked, to a ValueSink. The reader knows nothing of
// R: the module's sink builds R objects, the fuzzer's a tree of its own.
#ifndef TARNVEL_CONTROLLER_VALUEREADER_H
#define TARNVEL_CONTROLLER_VALUEREADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvel {

// An atomic vector as it lies in the message: nothing is copied, the
// pointers point into the message.
struct VectorView {
  std::uint8_t tag = 0; // value::kLogical .. value::kRaw
  std::uint64_t length = 0;
  // The elements' data, unaligned: length * elementBytes(tag) bytes, or for
  // a STRING `dataBytes` bytes of elements joined by zero bytes.
  const unsigned char *data = nullptr;
  std::uint64_t dataBytes = 0;
  // `naCount` u64 positions (unaligned, little-endian), strictly ascending
  // and below `length`.
  const unsigned char *naPositions = nullptr;
  std::uint64_t naCount = 0;
  // The data is not in the message but left where the message came from
  // (a span the reader was given): `data` points at the place it would
  // take, and its values are unchecked. Whoever copies it checks the copy
  // (uncheckedValuesError). Never a STRING's.
  bool deferred = false;

  // Position `i` (< naCount) of the NA list.
  std::uint64_t naPosition(std::uint64_t i) const;
};

// A part of a message whose bytes were not copied with the rest: the data
// of a fixed-size vector, `size` bytes from offset `at`.
struct DeferredSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// For a deferred vector, once its data has been copied to `data`: why the
// values cannot stand as they are (a LOGICAL element other than 0 or 1, an
// element holding NA without being listed as NA), in the reader's words
// without the offset; "" when they can.
std::string uncheckedValuesError(const VectorView &view,
                                 const unsigned char *data);

// What a reader calls, in the order of the message. Every value is
// delivered as one call or as a begin call, its parts, and the matching
// end call. A sink that returns false stops the reader, which then
// returns false with the sink's error (see ValueSink::error).
//
// Whatever a call hands over has been checked in full: a vector's data and
// NA positions lie complete in the message, a LIST's length is no more than
// the bytes left (each value takes one at least), an ARRAY's extents
// multiply, without overflow, to its vector's length. So no length a sink
// is given asks for more memory than the message could fill, with one
// exception: the `rows` of a DATAFRAME without columns and without row
// names are only a number.
//
// A sink may throw out of any call: the reader holds nothing that needs
// cleaning up, and the exception reaches read()'s caller.
class ValueSink {
public:
  virtual ~ValueSink() = default;

  virtual bool null() = 0;
  // LOGICAL to RAW; a STRING's elements are checked to be `length` runs
  // (none containing a zero byte by construction) of valid UTF-8, as is
  // every TEXT.
  virtual bool vector(const VectorView &vector) = 0;
  // LIST: `length` values follow, then endList().
  virtual bool beginList(std::uint64_t length) = 0;
  virtual bool endList() = 0;
  // NAMED: the names (a STRING), then one value (a LIST or an atomic
  // vector of as many elements), then endNamed().
  virtual bool beginNamed(const VectorView &names) = 0;
  virtual bool endNamed() = 0;
  // ARRAY: one atomic vector of the extents' product follows (column-major),
  // then endArray().
  virtual bool beginArray(const std::vector<std::uint64_t> &extents) = 0;
  virtual bool endArray() = 0;
  // FACTOR: levels neither NA nor repeated, codes 1 to levels.length or NA.
  virtual bool factor(bool ordered, const VectorView &levels,
                      const VectorView &codes) = 0;
  // DATE: a DOUBLE of days since 1970-01-01.
  virtual bool date(const VectorView &days) = 0;
  // DATETIME: `timeZone` as sent ("" for the local one, else a zone name's
  // characters, never a path), a DOUBLE of seconds since the epoch.
  virtual bool dateTime(const std::string &timeZone,
                        const VectorView &seconds) = 0;
  // DATAFRAME: `names.length` columns follow (each delivered as vector(),
  // factor(), date() or dateTime(), all of `rows` elements), then
  // endDataFrame() with the row names (nullptr: 1 to rows), neither NA nor
  // repeated; the names are not NA.
  virtual bool beginDataFrame(const VectorView &names, std::uint64_t rows) = 0;
  virtual bool endDataFrame(const VectorView *rowNames) = 0;
  // PADDED: `bytes` zero bytes before a DATAFRAME column, which follows as
  // vector(). They only place the column's data in the message: a sink
  // that builds values has nothing to do.
  virtual bool padded(std::uint8_t bytes) = 0;
  // BOXED: one value follows, then endBoxed().
  virtual bool beginBoxed() = 0;
  virtual bool endBoxed() = 0;
  // OBJECT: a Python value with no R form.
  virtual bool object(const std::string &typeName, const std::string &text) = 0;
  // REFERENCE: object `id` of the worker's table `table`; `flags` holds
  // only known bits (kReferenceCallable); `typeName` is module.qualname.
  virtual bool reference(std::uint64_t table, std::uint64_t id,
                         std::uint8_t flags, const std::string &typeName) = 0;

  // Why the sink returned false.
  virtual std::string error() const = 0;
};

class ValueReader {
public:
  // Reads the `size` bytes at `data`, which must outlive the reader and the
  // sink's use of the views. `deferred` (ascending, may be null) lists the
  // spans whose bytes were left out of the copy at `data`: each must be the
  // data of a fixed-size vector, which is then handed over as deferred; a
  // span anything else would fall on is an error.
  ValueReader(const unsigned char *data, std::size_t size,
              const std::vector<DeferredSpan> *deferred = nullptr);

  // Checks the version, hands the value to `sink`, reads the warnings into
  // `warnings` (replacing what it held) and requires the message to end there.
  // False when the message breaks the format anywhere (the sink may have seen
  // part of it) or the sink refused: error() says what and at which byte offset
  // ("unknown tag 0x55 at byte 9"; for a refusal, the sink's error and the
  // offset of the value it refused), and inside a list or data frame the
  // element's place ("... in value$a[[2]] at byte 40").
  bool read(ValueSink &sink, std::vector<std::string> &warnings);

  const std::string &error() const { return m_error; }

private:
  // Each sets m_error ("<what> at byte <offset>") and returns false.
  bool fail(const std::string &what, std::size_t offset);
  bool truncated() { return fail("truncated", m_offset); }
  // The bytes after m_offset.
  std::size_t remaining() const { return m_size - m_offset; }
  // Fields; false (truncated) when the message ends inside one.
  bool readU8(std::uint8_t &out);
  bool readU32(std::uint32_t &out);
  bool readU64(std::uint64_t &out);
  bool readText(std::string &out);
  // A value at nesting level `depth`: the message's value is at level 1,
  // a LIST's elements (also those of a NAMED's list) and a BOXED's value
  // one level deeper than their container.
  bool readValue(ValueSink &sink, int depth);
  // The body of an atomic vector whose tag has been read, checked in full
  // (nothing reaches the sink).
  bool readVectorBody(std::uint8_t tag, VectorView &out);
  // An atomic vector that must have tag `tag`, as part of `what`.
  bool readVectorOf(std::uint8_t tag, VectorView &out, const char *what);
  // The body of a FACTOR, checked in full.
  bool readFactor(bool &ordered, VectorView &levels, VectorView &codes);
  // The body of an atomic vector, FACTOR, DATE or DATETIME whose tag, read
  // at `start`, is `tag`; with `expected`, it must have that many elements
  // (`expectedWhat` names what asks for them). Checked, then delivered.
  bool readColumn(ValueSink &sink, std::uint8_t tag, std::size_t start,
                  const std::uint64_t *expected, const char *expectedWhat);
  // The `length` values of the LIST at `start` (level `depth`), between
  // beginList and endList; `names` those of its NAMED, if any.
  bool readListElements(ValueSink &sink, int depth, std::size_t start,
                        std::uint64_t length,
                        const VectorView *names = nullptr);
  // The bodies of NAMED, ARRAY and DATAFRAME values read at `start`.
  bool readNamed(ValueSink &sink, int depth, std::size_t start);
  bool readArray(ValueSink &sink, std::size_t start);
  bool readDataFrame(ValueSink &sink, std::size_t start);
  // The sink refused the value that starts at `offset`.
  bool refused(const ValueSink &sink, std::size_t offset);

  // Where in the value the reader is, for error texts: for each open LIST
  // or DATAFRAME, the element being read and the names, if any (they lie
  // on the stack of the call that reads the container).
  struct PathStep {
    std::uint64_t index;
    const VectorView *names;
  };
  // The path as R writes it ("value$a[[2]]"), or "" at the top.
  std::string path() const;

  const unsigned char *m_data;
  std::size_t m_size;
  std::size_t m_offset = 0;
  const std::vector<DeferredSpan> *m_deferred;
  std::size_t m_nextDeferred = 0;
  std::string m_error;
  std::vector<PathStep> m_path;
};

} // namespace tarnvel

#endif
