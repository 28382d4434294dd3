/*
 * Decodes one binary value message held in memory and hands it to a ValueSink as a series of
 * calls, with begin and end calls around containers. read() checks the version, then readValue()
 * picks a reader by tag, and lists and boxed values come back to readValue() for what they hold.
 * The readers share m_offset, the cursor, which moves past bytes once they are known to be there,
 * and m_path, the place that errors name. The views a sink receives point into the message, so its
 * bytes must outlive them. A failure stores its text through fail() and returns false up the call
 * chain.
 */
#include "ValueReader.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "Bytes.h"
#include "Utf8.h"
#include "ValueFormat.h"

namespace tarnvel {

using bytes::loadI32;
using bytes::loadU32;
using bytes::loadU64;

namespace {

// Built from the two halves of the byte, so the result has two digits even for small tags: 7 gives
// "0x07".
std::string hexTag(std::uint8_t tag) {
  const char *digits = "0123456789ABCDEF";
  std::string out = "0x";
  out += digits[tag >> 4];
  out += digits[tag & 15];
  return out;
}

// The table is indexed by the tag itself, so its order must follow the Tag enum from kNull to
// kPadded. A tag added to the enum needs its name here at the same position, and the bound below
// moved to the new last tag.
const char *tagName(std::uint8_t tag) {
  static const char *const names[] = {
      "NULL",     "LOGICAL",   "INTEGER", "DOUBLE", "COMPLEX",   "STRING",
      "RAW",      "LIST",      "NAMED",   "ARRAY",  "FACTOR",    "DATE",
      "DATETIME", "DATAFRAME", "BOXED",   "OBJECT", "REFERENCE", "PADDED"};
  return tag <= value::kPadded ? names[tag] : "unknown";
}

// Calls `check(i)` for each element `i` of `v` that is not listed as NA, in
// order, until one returns false.
template <class Check> bool eachValue(const VectorView &v, Check check) {
  // Walks the elements and the NA list side by side, once each, which works only because
  // readVectorBody() has made sure that the positions strictly ascend and lie below the length.
  // For length 4 with NA at 1 and 3, check sees 0 and 2. With no NA left, nextNa is the length,
  // which i never reaches.
  std::uint64_t next = 0;
  std::uint64_t nextNa = v.naCount > 0 ? v.naPosition(0) : v.length;
  for (std::uint64_t i = 0; i < v.length; ++i) {
    if (i == nextNa) {
      ++next;
      nextNa = next < v.naCount ? v.naPosition(next) : v.length;
      continue;
    }
    if (!check(i))
      return false;
  }
  return true;
}

// The elements of a STRING, each as a view (NA elements as empty ones).
std::vector<std::string_view> stringElements(const VectorView &v) {
  // n elements are joined by n - 1 zero bytes, so the last one ends at the end of the data rather
  // than at a zero. The 4 bytes a, 0, 0, b with length 3 give "a", "" and "b". The views borrow
  // the message's bytes and copy nothing.
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(v.length));
  const char *at = reinterpret_cast<const char *>(v.data);
  const char *end = at + v.dataBytes;
  for (std::uint64_t i = 0; i < v.length; ++i) {
    const void *zero = at < end ? std::memchr(at, 0, end - at) : nullptr;
    const char *stop = zero != nullptr ? static_cast<const char *>(zero) : end;
    out.emplace_back(at, static_cast<std::size_t>(stop - at));
    at = stop + 1;
  }
  return out;
}

// Whether two elements of the STRING `v` that are not NA are equal: then
// `first` and `second` are the positions of the first such pair found.
bool findRepeat(const VectorView &v, std::uint64_t &first,
                std::uint64_t &second) {
  // The map keeps the first position of each text, and emplace leaves an existing entry alone, so
  // a failed insert yields the earlier position. For "x", "y", "x" this sets first to 0 and second
  // to 2. NA elements are skipped by eachValue(), so their empty views do not count as repeats of
  // "" or of each other.
  std::vector<std::string_view> elements = stringElements(v);
  std::unordered_map<std::string_view, std::uint64_t> seen;
  seen.reserve(elements.size());
  return !eachValue(v, [&](std::uint64_t i) {
    auto placed = seen.emplace(elements[static_cast<std::size_t>(i)], i);
    if (placed.second)
      return true;
    first = placed.first->second;
    second = i;
    return false;
  });
}

// `text` for an error: printable ASCII as it is, any other byte as \xHH,
// cut after 40 bytes, in double quotes.
std::string quoted(std::string_view text) {
  // The quote and the backslash are escaped too, so the closing quote and a real \x escape cannot
  // be mistaken for text. The limit counts input bytes, not output: 40 line feeds become 160
  // characters.
  const char *digits = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (text.size() > 40)
    out += "...";
  return out + "\"";
}

// A time zone a DATETIME may name: "" (local time), or a name as the tz
// database writes them (letters, digits and "/_-+.", no empty, "." or ".."
// part, so never a path), at most kMaxTimeZoneBytes bytes.
constexpr std::size_t kMaxTimeZoneBytes = 128;

bool isTimeZoneName(const std::string &zone) {
  if (zone.empty())
    return true;
  if (zone.size() > kMaxTimeZoneBytes)
    return false;
  std::size_t partStart = 0;
  // Runs one step past the last character so that the final part is tested like those before a
  // slash. "Europe/Paris" yields the parts "Europe" and "Paris"; "/x", "a//b" and "UTC/" each
  // yield an empty part and are refused.
  for (std::size_t i = 0; i <= zone.size(); ++i) {
    if (i == zone.size() || zone[i] == '/') {
      std::string_view part(zone.data() + partStart, i - partStart);
      if (part.empty() || part == "." || part == "..")
        return false;
      partStart = i + 1;
      continue;
    }
    // Compared by explicit ranges, so the answer does not depend on the process's locale.
    char c = zone[i];
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' ||
                c == '.';
    if (!fits)
      return false;
  }
  return true;
}

} // namespace

// Decodes the position from its 8 bytes at each call. There is no bounds check here: i must be
// below naCount.
std::uint64_t VectorView::naPosition(std::uint64_t i) const {
  return loadU64(naPositions + 8 * i);
}

// Does for a deferred vector what readVectorBody() had to leave out, once its bytes are at hand in
// `data`. The view supplies the tag, length and NA positions, and its own data pointer is not
// used. An empty string means that nothing is wrong, which is also the answer for tags other than
// LOGICAL and INTEGER, whose elements have no forbidden values.
std::string uncheckedValuesError(const VectorView &view,
                                 const unsigned char *data) {
  if (view.tag != value::kLogical && view.tag != value::kInteger)
    return std::string();
  std::uint64_t bad = 0;
  if (eachValue(view, [&](std::uint64_t i) {
        std::int32_t element = loadI32(data + 4 * i);
        // Noted on each call, so that after eachValue() stops it holds the index of the element
        // that failed.
        bad = i;
        return element != value::kNaInteger &&
               (view.tag == value::kInteger || element == 0 || element == 1);
      }))
    return std::string();
  std::int32_t element = loadI32(data + 4 * bad);
  return std::string(tagName(view.tag)) + " element " + std::to_string(bad) +
         " holds " + std::to_string(element) +
         (element == value::kNaInteger ? " and is not listed as NA" : "");
}

ValueReader::ValueReader(const unsigned char *data, std::size_t size,
                         const std::vector<DeferredSpan> *deferred)
    : m_data(data), m_size(size), m_deferred(deferred) {}

// Each call starts over from the first byte, so a reader can be used again. The sink is called
// while the message is still being read: on false it may have seen a begin without its end, or
// even the whole value when the fault lies in the warnings, so what it built counts only after
// true.
bool ValueReader::read(ValueSink &sink, std::vector<std::string> &warnings) {
  m_offset = 0;
  m_nextDeferred = 0;
  m_error.clear();
  m_path.clear();
  warnings.clear();
  std::uint8_t version = 0;
  if (!readU8(version))
    return false;
  if (version != value::kVersion)
    return fail("unsupported version " + std::to_string(version), 0);
  // The outermost value is at depth 1, and m_path is empty while it is read.
  if (!readValue(sink, 1))
    return false;
  std::uint32_t count = 0;
  if (!readU32(count))
    return false;
  // Each warning takes at least its byte count's eight bytes, so a count
  // the message cannot hold ends in `truncated` before much is kept.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string text;
    if (!readText(text))
      return false;
    warnings.push_back(std::move(text));
  }
  // The message must end exactly where its last warning does; leftover bytes mean that the sizes
  // in it do not add up.
  if (m_offset != m_size)
    return fail("trailing bytes", m_offset);
  // Each span has to be claimed by one vector's data in readVectorBody(). A span still unclaimed
  // here lies after the last vector data that could have matched it.
  if (m_deferred != nullptr && m_nextDeferred != m_deferred->size())
    return fail("data left out of the copy where no vector's lies",
                (*m_deferred)[m_nextDeferred].at);
  return true;
}

// Builds the place at once, since m_path holds pointers to name views that live in the stack
// frames of the readers still running. It returns false so that callers can report and leave in
// one statement.
bool ValueReader::fail(const std::string &what, std::size_t offset) {
  std::string where = path();
  m_error = what + (where.empty() ? "" : " in " + where) + " at byte " +
            std::to_string(offset);
  return false;
}

// Gives the place in R's notation, such as value$a[[3]] for the third element of the list named a.
// It is empty for the outermost value, where fail() then leaves out the "in" part.
std::string ValueReader::path() const {
  if (m_path.empty())
    return std::string();
  auto step = [](const PathStep &s) {
    // A name is shown only if it reads well: an NA, empty or control-character name, or one over
    // 64 bytes, falls back to the position. Bytes above 0x7F pass, as names were checked to be
    // UTF-8. The index is within the names because readers compare the counts before they push a
    // step.
    if (s.names != nullptr) {
      bool na = false;
      for (std::uint64_t k = 0; k < s.names->naCount; ++k)
        na = na || s.names->naPosition(k) == s.index;
      std::string_view name =
          na ? std::string_view()
             : stringElements(*s.names)[static_cast<std::size_t>(s.index)];
      bool plain = !name.empty() && name.size() <= 64;
      for (char c : name)
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
      if (plain)
        return "$" + std::string(name);
    }
    return "[[" + std::to_string(s.index + 1) + "]]";
  };
  // A deep place shows its first and last steps and its depth.
  std::string out = "value";
  const std::size_t n = m_path.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Jumps from the fourth step to the last but one; the loop's ++i then reaches the last. With
    // 10 steps, steps 0 to 3, "..." and steps 8 and 9 are shown, followed by "(depth 11)", which
    // counts the outermost value as well.
    if (n > 8 && i == 4) {
      out += "...";
      i = n - 2;
    }
    out += step(m_path[i]);
  }
  if (n > 8)
    out += " (depth " + std::to_string(n + 1) + ")";
  return out;
}

// Turns a sink's refusal into a reader error, using the sink's own reason if it gives one. The
// offset is where the refused value starts, not where the cursor is by then.
bool ValueReader::refused(const ValueSink &sink, std::size_t offset) {
  std::string why = sink.error();
  return fail(why.empty() ? "value refused" : why, offset);
}

// The fixed-size readers test what is left before they touch a byte, and move the cursor only on
// success.
bool ValueReader::readU8(std::uint8_t &out) {
  if (remaining() < 1)
    return truncated();
  out = m_data[m_offset++];
  return true;
}

bool ValueReader::readU32(std::uint32_t &out) {
  if (remaining() < 4)
    return truncated();
  out = loadU32(m_data + m_offset);
  m_offset += 4;
  return true;
}

bool ValueReader::readU64(std::uint64_t &out) {
  if (remaining() < 8)
    return truncated();
  out = loadU64(m_data + m_offset);
  m_offset += 8;
  return true;
}

bool ValueReader::readText(std::string &out) {
  std::uint64_t size = 0;
  if (!readU64(size))
    return false;
  // Compared as 64-bit numbers before any narrowing to size_t, so a huge stated size ends here and
  // not in an allocation.
  if (size > remaining())
    return truncated();
  const std::size_t at =
      utf8::invalidAt(m_data + m_offset, static_cast<std::size_t>(size));
  // invalidAt() gives the full size when the text is valid and otherwise the index of the
  // offending byte, which makes the error's offset point at that byte.
  if (at != size)
    return fail("TEXT is not valid UTF-8", m_offset + at);
  out.assign(reinterpret_cast<const char *>(m_data + m_offset),
             static_cast<std::size_t>(size));
  m_offset += static_cast<std::size_t>(size);
  return true;
}

// Reads one value, tag first. The depth grows by one for each list element or boxed value and
// bounds the recursion, and so the stack used: an empty list may be the 512th level, but an
// element inside it would be the 513th and is refused.
bool ValueReader::readValue(ValueSink &sink, int depth) {
  const std::size_t start = m_offset;
  if (depth > value::kMaxDepth)
    return fail("nesting deeper than " + std::to_string(value::kMaxDepth) +
                    " levels",
                start);
  std::uint8_t tag = 0;
  if (!readU8(tag))
    return false;
  switch (tag) {
  case value::kNull:
    return sink.null() || refused(sink, start);
  case value::kLogical:
  case value::kInteger:
  case value::kDouble:
  case value::kComplex:
  case value::kString:
  case value::kRaw:
  case value::kFactor:
  case value::kDate:
  case value::kDateTime:
    // Null for `expected` means that a value standing alone may have any length.
    return readColumn(sink, tag, start, nullptr, nullptr);
  case value::kList: {
    std::uint64_t length = 0;
    if (!readU64(length))
      return false;
    return readListElements(sink, depth, start, length);
  }
  case value::kNamed:
    return readNamed(sink, depth, start);
  case value::kArray:
    return readArray(sink, start);
  case value::kDataFrame:
    return readDataFrame(sink, start);
  case value::kBoxed:
    if (!sink.beginBoxed())
      return refused(sink, start);
    if (!readValue(sink, depth + 1))
      return false;
    return sink.endBoxed() || refused(sink, start);
  case value::kObject: {
    std::string typeName;
    std::string text;
    if (!readText(typeName) || !readText(text))
      return false;
    return sink.object(typeName, text) || refused(sink, start);
  }
  case value::kReference: {
    std::uint64_t table = 0;
    std::uint64_t id = 0;
    std::uint8_t flags = 0;
    std::string typeName;
    if (!readU64(table) || !readU64(id) || !readU8(flags) ||
        !readText(typeName))
      return false;
    // Unknown bits are refused rather than ignored, so a new flag needs a constant here before
    // messages may carry it.
    if ((flags & ~value::kReferenceCallable) != 0)
      return fail("REFERENCE with unknown flags " + hexTag(flags), start);
    return sink.reference(table, id, flags, typeName) || refused(sink, start);
  }
  case value::kPadded:
    return fail("PADDED outside a DATAFRAME column", start);
  default:
    return fail("unknown tag " + hexTag(tag), start);
  }
}

// Reads what follows a vector's tag: the length, for a STRING its byte count, the data, then for
// all but RAW an NA count and its positions. An INTEGER of 2 elements with one NA takes 8 + 8 + 8
// + 8 = 32 bytes. `out` is reset first, so nothing stays from an earlier use, and it ends up
// pointing into the message.
bool ValueReader::readVectorBody(std::uint8_t tag, VectorView &out) {
  out = VectorView();
  out.tag = tag;
  std::uint64_t length = 0;
  if (!readU64(length))
    return false;
  out.length = length;
  if (tag == value::kString) {
    std::uint64_t bytes = 0;
    if (!readU64(bytes))
      return false;
    if (bytes > remaining())
      return truncated();
    const std::size_t dataAt = m_offset;
    const unsigned char *data = m_data + dataAt;
    if (length == 0) {
      if (bytes != 0)
        return fail("STRING of no elements holds " + std::to_string(bytes) +
                        " bytes",
                    dataAt);
    } else {
      // n elements are n runs joined by n - 1 zero bytes.
      std::uint64_t zeros = 0;
      const unsigned char *at = data;
      const unsigned char *end = data + bytes;
      // Stops at `length` zeros, which is already one too many, so the error then says "more"
      // without counting the rest. The bytes a, 0, 0, b hold 2 zeros and fit a length of 3.
      while (zeros < length &&
             (at = static_cast<const unsigned char *>(std::memchr(
                  at, 0, static_cast<std::size_t>(end - at)))) != nullptr) {
        ++zeros;
        ++at;
      }
      if (zeros != length - 1)
        return fail("STRING of " + std::to_string(length) + " elements holds " +
                        (zeros < length ? std::to_string(zeros + 1)
                                        : std::string("more")),
                    dataAt);
      // R makes its strings from these bytes as UTF-8: they must be.
      const std::size_t bad =
          utf8::invalidAt(data, static_cast<std::size_t>(bytes));
      // One pass over the joined bytes serves for all elements: a zero byte is never part of a
      // longer UTF-8 sequence, so a sequence cut off at an element's end is found as invalid.
      if (bad != bytes) {
        const unsigned char *from = data;
        std::uint64_t element = 0;
        // Counts the zeros before the bad byte, which gives the 0-based index of its element: in
        // a, 0, 0xFF the bad byte is at 2, after one zero, so element 1 is named.
        while ((from = static_cast<const unsigned char *>(
                    std::memchr(from, 0, data + bad - from))) != nullptr) {
          ++element;
          ++from;
        }
        return fail("STRING element " + std::to_string(element) +
                        " is not valid UTF-8",
                    dataAt + bad);
      }
    }
    out.data = data;
    out.dataBytes = bytes;
    m_offset += static_cast<std::size_t>(bytes);
  } else {
    // Not 0 here, since callers pass only atomic tags and STRING went the other way; a tag without
    // a fixed element size would divide by zero below.
    const std::uint64_t size = value::elementBytes(tag);
    // Dividing what is left avoids the overflow that length * size could have. With 20 bytes left,
    // a DOUBLE may have at most 2 elements.
    if (length > remaining() / size)
      return truncated();
    out.data = m_data + m_offset;
    out.dataBytes = length * size;
    // Spans are taken in order, so only the next one needs a look. Vectors that end at or before
    // its start pass untouched, and so does an empty vector lying right at it: with both at 100
    // and no data, 100 < 100 is false.
    if (m_deferred != nullptr && m_nextDeferred < m_deferred->size() &&
        (*m_deferred)[m_nextDeferred].at < m_offset + out.dataBytes) {
      // A span starts in this data (or was passed): it must be this data,
      // exactly.
      const DeferredSpan &span = (*m_deferred)[m_nextDeferred];
      if (span.at != m_offset || span.size != out.dataBytes)
        return fail("data left out of the copy where no vector's lies",
                    span.at);
      // Tells users of the view that the bytes at `data` are not the vector's real ones. The
      // cursor still moves over them, because the copy keeps their place.
      out.deferred = true;
      ++m_nextDeferred;
    }
    m_offset += static_cast<std::size_t>(out.dataBytes);
  }
  // A RAW element cannot be NA, so its body ends with the data and has no NA count.
  if (tag == value::kRaw)
    return true;

  std::uint64_t naCount = 0;
  const std::size_t countAt = m_offset;
  if (!readU64(naCount))
    return false;
  // Strictly ascending positions below the length can number at most the length. Refusing the
  // count here, and against the bytes left next, also keeps 8 * naCount from overflowing.
  if (naCount > length)
    return fail(std::to_string(naCount) + " NA positions for " +
                    std::to_string(length) + " elements",
                countAt);
  if (naCount > remaining() / 8)
    return truncated();
  out.naPositions = m_data + m_offset;
  out.naCount = naCount;
  // Ascending order without duplicates is what eachValue() relies on; a position out of order
  // would be passed over and its element treated as a value.
  for (std::uint64_t i = 0; i < naCount; ++i) {
    std::uint64_t position = out.naPosition(i);
    std::size_t at = m_offset + static_cast<std::size_t>(8 * i);
    if (position >= length)
      return fail("NA position " + std::to_string(position) +
                      " not below the length " + std::to_string(length),
                  at);
    if (i > 0 && position <= out.naPosition(i - 1))
      return fail("NA positions not ascending", at);
  }
  m_offset += static_cast<std::size_t>(8 * naCount);

  // A logical is 0 or 1, and R's NA value is NA only where it is listed.
  if ((tag == value::kLogical || tag == value::kInteger) && !out.deferred) {
    const std::size_t dataAt = static_cast<std::size_t>(out.data - m_data);
    std::uint64_t bad = 0;
    if (!eachValue(out, [&](std::uint64_t i) {
          std::int32_t element = loadI32(out.data + 4 * i);
          bad = i;
          return element != value::kNaInteger &&
                 (tag == value::kInteger || element == 0 || element == 1);
        }))
      return fail(std::string(tagName(tag)) + " element " +
                      std::to_string(bad) + " holds " +
                      std::to_string(loadI32(out.data + 4 * bad)) +
                      (loadI32(out.data + 4 * bad) == value::kNaInteger
                           ? " and is not listed as NA"
                           : ""),
                  dataAt + static_cast<std::size_t>(4 * bad));
  }
  return true;
}

// For places where the format allows just one vector type; `what` names that place in the error,
// which points at the tag.
bool ValueReader::readVectorOf(std::uint8_t tag, VectorView &out,
                               const char *what) {
  const std::size_t start = m_offset;
  std::uint8_t got = 0;
  if (!readU8(got))
    return false;
  if (got != tag)
    return fail(std::string(what) + " wants a " + tagName(tag) + ", not tag " +
                    hexTag(got),
                start);
  return readVectorBody(tag, out);
}

// Reads the ordered flag, the levels and the codes, in that order; the codes can only be checked
// once the number of levels is known.
bool ValueReader::readFactor(bool &ordered, VectorView &levels,
                             VectorView &codes) {
  const std::size_t flagAt = m_offset;
  std::uint8_t flag = 0;
  if (!readU8(flag))
    return false;
  if (flag > 1)
    return fail("FACTOR's ordered flag is " + std::to_string(flag), flagAt);
  ordered = flag == 1;
  const std::size_t levelsAt = m_offset;
  if (!readVectorOf(value::kString, levels, "FACTOR levels"))
    return false;
  // Has to come before the search for repeats, which skips NA elements and would let them through.
  if (levels.naCount != 0)
    return fail("FACTOR levels include NA", levelsAt);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  if (findRepeat(levels, first, second))
    return fail("FACTOR levels repeat " +
                    quoted(stringElements(levels)[second]) + " at elements " +
                    std::to_string(first) + " and " + std::to_string(second),
                levelsAt);
  if (!readVectorOf(value::kInteger, codes, "FACTOR codes"))
    return false;
  std::uint64_t bad = 0;
  if (!eachValue(codes, [&](std::uint64_t i) {
        std::int32_t code = loadI32(codes.data + 4 * i);
        bad = i;
        // Codes count from 1, so 3 levels allow 1 to 3. The test for at least 1 comes first, since
        // a negative code would turn into a huge number in the unsigned comparison.
        return code >= 1 && static_cast<std::uint64_t>(code) <= levels.length;
      }))
    return fail("FACTOR code " + std::to_string(loadI32(codes.data + 4 * bad)) +
                    " not in 1 to " + std::to_string(levels.length),
                static_cast<std::size_t>(codes.data - m_data) +
                    static_cast<std::size_t>(4 * bad));
  return true;
}

// Serves both values standing alone and DATAFRAME columns. `start` is the offset blamed when the
// length is wrong or the sink refuses; `expected`, if not null, is the length the data must have,
// with `expectedWhat` opening the message, as in "rows for 3 elements before a value of 2".
bool ValueReader::readColumn(ValueSink &sink, std::uint8_t tag,
                             std::size_t start, const std::uint64_t *expected,
                             const char *expectedWhat) {
  // Everything is read and checked first; only then does the sink see it.
  VectorView data;
  VectorView levels;
  bool ordered = false;
  std::string timeZone;
  bool ok = false;
  switch (tag) {
  case value::kFactor:
    ok = readFactor(ordered, levels, data);
    break;
  case value::kDate:
    ok = readVectorOf(value::kDouble, data, "DATE");
    break;
  case value::kDateTime: {
    const std::size_t zoneAt = m_offset;
    if (!readText(timeZone))
      return false;
    if (!isTimeZoneName(timeZone))
      return fail("DATETIME time zone " + quoted(timeZone) +
                      " is not a time zone name",
                  zoneAt);
    ok = readVectorOf(value::kDouble, data, "DATETIME");
    break;
  }
  default:
    ok = readVectorBody(tag, data);
    break;
  }
  if (!ok)
    return false;
  if (expected != nullptr && data.length != *expected)
    return fail(std::string(expectedWhat) + " for " +
                    std::to_string(*expected) + " elements before a value of " +
                    std::to_string(data.length),
                start);
  // For a factor `data` holds the codes. The time zone is a local string, so a sink that needs it
  // later must copy it.
  bool taken = tag == value::kFactor     ? sink.factor(ordered, levels, data)
               : tag == value::kDate     ? sink.date(data)
               : tag == value::kDateTime ? sink.dateTime(timeZone, data)
                                         : sink.vector(data);
  return taken || refused(sink, start);
}

// Used by plain and by named lists; `names` is null for a plain one. Bounding the length by the
// bytes left before beginList() means the sink is not told of more elements than the message could
// hold.
bool ValueReader::readListElements(ValueSink &sink, int depth,
                                   std::size_t start, std::uint64_t length,
                                   const VectorView *names) {
  // Each value takes at least its tag's byte.
  if (length > remaining())
    return truncated();
  if (!sink.beginList(length))
    return refused(sink, start);
  // Taken off again only on success. On failure the step stays, which is harmless to later reads
  // because read() clears m_path first; errors from endList() come after the pop and so name the
  // list, not its last element.
  m_path.push_back({0, names});
  for (std::uint64_t i = 0; i < length; ++i) {
    m_path.back().index = i;
    if (!readValue(sink, depth + 1))
      return false;
  }
  m_path.pop_back();
  return sink.endList() || refused(sink, start);
}

bool ValueReader::readNamed(ValueSink &sink, int depth, std::size_t start) {
  VectorView names;
  if (!readVectorOf(value::kString, names, "NAMED names"))
    return false;
  const std::size_t valueAt = m_offset;
  std::uint8_t tag = 0;
  if (!readU8(tag))
    return false;
  // The tag was read here rather than by readValue(), so that the length can be compared with the
  // names before the sink sees anything. For a list the sink then gets beginNamed, beginList, the
  // elements, endList and endNamed.
  if (tag == value::kList) {
    // The list and its names are one level: a named list nests no deeper
    // than an unnamed one.
    std::uint64_t length = 0;
    if (!readU64(length))
      return false;
    if (length != names.length)
      return fail("names for " + std::to_string(names.length) +
                      " elements before a value of " + std::to_string(length),
                  valueAt);
    if (!sink.beginNamed(names))
      return refused(sink, start);
    if (!readListElements(sink, depth, valueAt, length, &names))
      return false;
  } else if (value::isAtomic(tag)) {
    // Checked in full before beginNamed, as the list's length is.
    VectorView probe;
    if (!readVectorBody(tag, probe))
      return false;
    if (probe.length != names.length)
      return fail("names for " + std::to_string(names.length) +
                      " elements before a value of " +
                      std::to_string(probe.length),
                  valueAt);
    if (!sink.beginNamed(names))
      return refused(sink, start);
    if (!sink.vector(probe))
      return refused(sink, valueAt);
  } else {
    return fail("NAMED holds tag " + hexTag(tag) +
                    ", not a LIST or an atomic vector",
                valueAt);
  }
  return sink.endNamed() || refused(sink, start);
}

// Reads the number of extents, the extents and then one atomic vector whose length must be their
// product: extents 3 and 4 want 12 elements.
bool ValueReader::readArray(ValueSink &sink, std::size_t start) {
  const std::size_t countAt = m_offset;
  std::uint32_t count = 0;
  if (!readU32(count))
    return false;
  if (count == 0)
    return fail("ARRAY without extents", countAt);
  // Checked before the extents are allocated, so the count cannot ask for more memory than the
  // message backs.
  if (count > remaining() / 8)
    return truncated();
  std::vector<std::uint64_t> extents(count);
  std::uint64_t product = 1;
  bool overflow = false;
  bool empty = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t extent = loadU64(m_data + m_offset + 8 * std::size_t{i});
    extents[i] = extent;
    // Any extent of 0 makes the product 0, even where the others alone would overflow, as in 2^63,
    // 4 and 0. That is why both flags are gathered over the whole loop and the empty case is
    // decided first. The division tests for overflow without causing it.
    if (extent == 0)
      empty = true;
    else if (product > UINT64_MAX / extent)
      overflow = true;
    else
      product *= extent;
  }
  if (empty)
    product = 0;
  else if (overflow)
    return fail("ARRAY extents' product overflows", countAt + 4);
  m_offset += 8 * std::size_t{count};
  const std::size_t vectorAt = m_offset;
  std::uint8_t tag = 0;
  if (!readU8(tag))
    return false;
  if (!value::isAtomic(tag))
    return fail("ARRAY holds tag " + hexTag(tag) + ", not an atomic vector",
                vectorAt);
  VectorView data;
  if (!readVectorBody(tag, data))
    return false;
  if (data.length != product)
    return fail("extents for " + std::to_string(product) +
                    " elements before a value of " +
                    std::to_string(data.length),
                vectorAt);
  if (!sink.beginArray(extents))
    return refused(sink, start);
  if (!sink.vector(data))
    return refused(sink, vectorAt);
  return sink.endArray() || refused(sink, start);
}

// Reads the column and row counts, the names, the columns and then a flag that tells whether row
// names follow. Columns go to readColumn() and not to readValue(), so a frame adds no recursion.
bool ValueReader::readDataFrame(ValueSink &sink, std::size_t start) {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  if (!readU64(columns) || !readU64(rows))
    return false;
  const std::size_t namesAt = m_offset;
  VectorView names;
  if (!readVectorOf(value::kString, names, "DATAFRAME names"))
    return false;
  // Also what lets path() look up a column's name by its index.
  if (names.length != columns)
    return fail(std::to_string(names.length) + " names for " +
                    std::to_string(columns) + " DATAFRAME columns",
                namesAt);
  if (names.naCount != 0)
    return fail("DATAFRAME names include NA", namesAt);
  // A column takes at least a byte, and r elements take at least r - 1
  // bytes (a STRING of empty elements).
  if (columns > remaining() || (columns > 0 && rows > remaining()))
    return truncated();
  if (!sink.beginDataFrame(names, rows))
    return refused(sink, start);
  m_path.push_back({0, &names});
  for (std::uint64_t i = 0; i < columns; ++i) {
    m_path.back().index = i;
    const std::size_t columnAt = m_offset;
    std::uint8_t tag = 0;
    if (!readU8(tag))
      return false;
    // The padding's length is one byte, so at most 255 bytes are skipped. padded() is called
    // before the column is read, and `tag` then takes the inner vector's tag, which must be
    // atomic: a second PADDED is refused too.
    if (tag == value::kPadded) {
      // Zero bytes before the column's data, placing it; the column itself
      // is an atomic vector, delivered as the sink's next vector() call.
      std::uint8_t padding = 0;
      if (!readU8(padding))
        return false;
      if (remaining() < padding)
        return truncated();
      for (std::size_t b = 0; b < padding; ++b)
        if (m_data[m_offset + b] != 0)
          return fail("PADDED holds a byte that is not zero", m_offset + b);
      m_offset += padding;
      const std::size_t vectorAt = m_offset;
      if (!readU8(tag))
        return false;
      if (!value::isAtomic(tag))
        return fail("PADDED holds tag " + hexTag(tag), vectorAt);
      if (!sink.padded(padding))
        return refused(sink, columnAt);
      if (!readColumn(sink, tag, vectorAt, &rows, "rows"))
        return false;
      continue;
    }
    // Lists, arrays, nested frames and other compound values cannot be columns.
    if (!value::isAtomic(tag) && tag != value::kFactor && tag != value::kDate &&
        tag != value::kDateTime)
      return fail("DATAFRAME column holds tag " + hexTag(tag), columnAt);
    if (!readColumn(sink, tag, columnAt, &rows, "rows"))
      return false;
  }
  // Done before the row names are read, so that an error in them names the frame and not its last
  // column.
  m_path.pop_back();
  const std::size_t flagAt = m_offset;
  std::uint8_t flag = 0;
  if (!readU8(flag))
    return false;
  // A null pointer tells the sink that the frame has no row names of its own.
  if (flag == 0)
    return sink.endDataFrame(nullptr) || refused(sink, start);
  if (flag != 1)
    return fail("DATAFRAME row-names flag is " + std::to_string(flag), flagAt);
  VectorView rowNames;
  const std::size_t rowNamesAt = m_offset;
  if (!readVectorOf(value::kString, rowNames, "DATAFRAME row names"))
    return false;
  if (rowNames.length != rows)
    return fail("rows for " + std::to_string(rows) +
                    " elements before a value of " +
                    std::to_string(rowNames.length),
                rowNamesAt);
  // R's row names are unique and never NA.
  if (rowNames.naCount != 0)
    return fail("DATAFRAME row names include NA", rowNamesAt);
  // Safe to search only after the NA test above, since findRepeat() does not look at NA elements.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  if (findRepeat(rowNames, first, second))
    return fail("DATAFRAME row names repeat " +
                    quoted(stringElements(rowNames)[second]) + " at elements " +
                    std::to_string(first) + " and " + std::to_string(second),
                rowNamesAt);
  return sink.endDataFrame(&rowNames) || refused(sink, start);
}

} // namespace tarnvel
