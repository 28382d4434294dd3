/*
 * Holds a value of the message format as a tree of Node, so that tests can build, encode, rebuild,
 * compare and print it. The builder functions make a tree, and writeValue and writeMessage turn it
 * into bytes through a ValueWriter. TreeSink goes the other way: it takes a value as a series of
 * calls and builds a tree that can be compared with the first. Its open containers stand on a
 * stack, and a finished node joins the container on top or, when there is none, becomes the root.
 * Both ways must put children in the same order, since comparison and encoding go by position.
 */
#include "ValueTree.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "controller/ValueFormat.h"

namespace tarnvel {
namespace test {

// Values are compared as bytes, not as numbers: 0.0 and -0.0 differ, while two NaNs with the same
// bits are equal. The order of the NA positions counts too.
bool Node::operator==(const Node &o) const {
  return tag == o.tag && length == o.length && data == o.data && nas == o.nas &&
         flag == o.flag && text == o.text && text2 == o.text2 &&
         extents == o.extents && rows == o.rows && children == o.children;
}

// Shows the stored bytes in hex, so values that differ only in their bits can be told apart in a
// failed comparison. The 32-bit integer 1 appears as data=01000000.
std::string describe(const Node &node) {
  std::string out = "{" + std::to_string(node.tag);
  if (value::isAtomic(node.tag)) {
    out += " n=" + std::to_string(node.length) + " data=";
    static const char *digits = "0123456789abcdef";
    for (unsigned char c : node.data) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += " na=";
    for (std::uint64_t p : node.nas)
      out += std::to_string(p) + ",";
  }
  if (node.flag)
    out += " flag";
  if (!node.text.empty() || !node.text2.empty())
    out += " '" + node.text + "' '" + node.text2 + "'";
  for (std::uint64_t e : node.extents)
    out += " x" + std::to_string(e);
  if (node.tag == value::kDataFrame)
    out += " rows=" + std::to_string(node.rows);
  for (const Node &child : node.children)
    out += " " + describe(child);
  return out + "}";
}

void PrintTo(const Node &node, std::ostream *out) { *out << describe(node); }

namespace {

// Indexed by the tag's number, so the order has to follow the tag constants. A number past the
// end, such as 18, is shown as TAG18.
const char *const kTagNames[] = {
    "NULL",     "LOGICAL",   "INTEGER", "DOUBLE", "COMPLEX",   "STRING",
    "RAW",      "LIST",      "NAMED",   "ARRAY",  "FACTOR",    "DATE",
    "DATETIME", "DATAFRAME", "BOXED",   "OBJECT", "REFERENCE", "PADDED"};

std::string tagName(std::uint8_t tag) {
  if (tag < sizeof kTagNames / sizeof kTagNames[0])
    return kTagNames[tag];
  return "TAG" + std::to_string(tag);
}

// The shortest decimal form that reads back as `x`.
std::string shortest(double x) {
  // Tested first because NaN equals nothing, not even itself, so the round trip below could not
  // succeed.
  if (std::isnan(x))
    return "NaN";
  if (std::isinf(x))
    return x > 0 ? "Inf" : "-Inf";
  char buffer[40];
  // Seventeen significant digits are enough for any finite double, so the loop ends with an exact
  // form at the latest there. Shortest means fewest digits: 0.1 stays 0.1, while 100 already reads
  // back at precision 1 and prints as 1e+02.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, x);
    if (std::strtod(buffer, nullptr) == x)
      break;
  }
  return buffer;
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; control characters
// become \x and two hex digits.
std::string quoted(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Copied with memcpy because the bytes of a string need not be aligned for T. The caller keeps `i`
// within the data; nothing is checked here.
template <class T> T element(const Node &node, std::size_t i) {
  T out;
  std::memcpy(&out, node.data.data() + i * sizeof(T), sizeof(T));
  return out;
}

std::string elements(const Node &node) {
  std::string out;
  std::vector<std::string> parts;
  // Strings are split up front, since their places depend on the ones before. A zero byte
  // separates them and none follows the last: "a", 0, 0, "b" with length 3 gives "a", "" and "b".
  // The length has to match the separators, or substr throws once `start` lies past the end.
  if (node.tag == value::kString) {
    std::size_t start = 0;
    for (std::uint64_t i = 0; i < node.length; ++i) {
      std::size_t end = node.data.find('\0', start);
      if (end == std::string::npos)
        end = node.data.size();
      parts.push_back(quoted(node.data.substr(start, end - start)));
      start = end + 1;
    }
  }
  for (std::uint64_t i = 0; i < node.length; ++i) {
    std::string part;
    switch (node.tag) {
    case value::kLogical: {
      std::int32_t v = element<std::int32_t>(node, i);
      // Values other than 0 and 1 are shown as numbers, so an unexpected one stands out in the
      // text.
      part = v == 0 ? "FALSE" : v == 1 ? "TRUE" : std::to_string(v);
      break;
    }
    case value::kInteger:
      part = std::to_string(element<std::int32_t>(node, i));
      break;
    case value::kDouble:
      part = shortest(element<double>(node, i));
      break;
    case value::kComplex: {
      double re = element<double>(node, 2 * i);
      double im = element<double>(node, 2 * i + 1);
      // A negative part brings its own minus sign, so only a plus is added. The sign bit is tested
      // rather than im < 0 because of negative zero: 1 and -0.0 give "1-0i".
      part = shortest(re) + (std::signbit(im) ? "" : "+") + shortest(im) + "i";
      break;
    }
    case value::kString:
      part = parts[i];
      break;
    default: { // RAW
      static const char *digits = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(node.data[i]);
      part = {digits[c >> 4], digits[c & 15]};
      break;
    }
    }
    // An NA element still has a placeholder in the data, which was formatted above and is replaced
    // here. Positions count elements from 0.
    for (std::uint64_t p : node.nas)
      if (p == i)
        part = "NA";
    out += " " + part;
  }
  return out;
}

// Writes one line for the node and then its children, each level indented by two more spaces. A
// list holding the integers 1 and 2 gives "LIST 1" and below it "  INTEGER 2: 1 2".
void treeLines(const Node &node, const std::string &indent, std::string &out) {
  out += indent + tagName(node.tag);
  if (value::isAtomic(node.tag)) {
    out += " " + std::to_string(node.length);
    if (node.length > 0)
      out += ":" + elements(node);
  } else if (node.tag == value::kList) {
    // The count comes from the children, because neither the builder nor the sink sets `length` on
    // a list.
    out += " " + std::to_string(node.children.size());
  } else if (node.tag == value::kArray) {
    // Extents 2 and 3 appear as "ARRAY 2x3".
    for (std::size_t i = 0; i < node.extents.size(); ++i)
      out += (i == 0 ? " " : "x") + std::to_string(node.extents[i]);
  } else if (node.tag == value::kFactor && node.flag) {
    out += " ordered";
  } else if (node.tag == value::kDateTime) {
    out += " " + quoted(node.text);
  } else if (node.tag == value::kDataFrame) {
    out += " " + std::to_string(node.rows) + " rows";
    if (node.flag)
      out += ", row names";
  } else if (node.tag == value::kObject) {
    out += " " + quoted(node.text) + " " + quoted(node.text2);
  } else if (node.tag == value::kPadded) {
    out += " " + std::to_string(node.length);
  } else if (node.tag == value::kReference) {
    // Room for sixteen hex digits and the terminator. The table number is kept in `rows` and the
    // id in `length`.
    char table[17];
    std::snprintf(table, sizeof table, "%016llx",
                  static_cast<unsigned long long>(node.rows));
    out += std::string(" table ") + table + " id " +
           std::to_string(node.length) + (node.flag ? " callable " : " ") +
           quoted(node.text);
  }
  out += "\n";
  for (const Node &child : node.children)
    treeLines(child, indent + "  ", out);
}

} // namespace

std::string treeText(const Node &node,
                     const std::vector<std::string> &warnings) {
  std::string out;
  treeLines(node, "", out);
  for (const std::string &warning : warnings)
    out += "warning " + quoted(warning) + "\n";
  return out;
}

// Copies the bytes and positions, so the node does not depend on the view's memory afterwards. It
// reads `data` directly; a deferred view has to go through nodeFrom instead.
Node nodeOf(const VectorView &view) {
  Node node;
  node.tag = view.tag;
  node.length = view.length;
  node.data.assign(reinterpret_cast<const char *>(view.data),
                   static_cast<std::size_t>(view.dataBytes));
  for (std::uint64_t i = 0; i < view.naCount; ++i)
    node.nas.push_back(view.naPosition(i));
  return node;
}

// Every sink method comes through here before it touches the tree, so a refused or throwing call
// leaves the tree as it was but still appears in the trace. Calls count from 0, ends included:
// with refuseAt at 2 the third call is refused. If both limits name the same call, it throws.
bool TreeSink::call(const std::string &what) {
  if (!trace.empty())
    trace += ' ';
  trace += what;
  int index = m_calls++;
  if (index == throwAt)
    throw std::runtime_error("sink threw");
  return index != refuseAt;
}

// Puts a finished node in its place. With no container open it becomes the root, replacing an
// earlier one.
bool TreeSink::leaf(Node node) {
  if (m_open.empty()) {
    m_root = std::move(node);
    m_haveRoot = true;
    return true;
  }
  // No call ends a PADDED, so it is closed as soon as its column arrives. end() then passes the
  // padded node to leaf again, one level up: after padded and vector inside a data frame, the data
  // frame is on top again.
  m_open.back().children.push_back(std::move(node));
  // PADDED holds one column.
  return m_open.back().tag != value::kPadded || end();
}

bool TreeSink::begin(Node node) {
  m_open.push_back(std::move(node));
  return true;
}

// Needs an open container, as back() on an empty stack is undefined. It closes whatever is on top
// without looking at its tag, so begins and ends must be paired by the caller.
bool TreeSink::end() {
  Node node = std::move(m_open.back());
  m_open.pop_back();
  return leaf(std::move(node));
}

static std::string vectorCall(const char *name, const VectorView &v) {
  return std::string(name) + "(" + std::to_string(v.tag) + "," +
         std::to_string(v.length) + ")";
}

bool TreeSink::null() { return call("null") && leaf(Node()); }

// Fills `out` from a plain view directly, and from a deferred one by way of a copy made by
// deferredSource. On failure it returns false with the reason in deferredError, and `out` is
// untouched.
bool TreeSink::nodeFrom(const VectorView &view, Node &out) {
  if (!view.deferred) {
    out = nodeOf(view);
    return true;
  }
  if (deferredSource == nullptr) {
    deferredError = "a deferred vector without a source";
    return false;
  }
  std::string data(static_cast<std::size_t>(view.dataBytes), '\0');
  auto *into = reinterpret_cast<unsigned char *>(&data[0]);
  if (!deferredSource->copyDeferred(into, view.data, data.size())) {
    deferredError = "the deferred copy failed";
    return false;
  }
  // The values are checked in the copy, before a node is made of them; an empty text means there
  // is no error.
  deferredError = uncheckedValuesError(view, into);
  if (!deferredError.empty())
    return false;
  ++deferredVectors;
  // The view is pointed at the local buffer so that nodeOf can read it like any other. nodeOf
  // copies the bytes again, so the buffer may go when this function returns.
  VectorView copied = view;
  copied.data = into;
  out = nodeOf(copied);
  return true;
}

bool TreeSink::vector(const VectorView &v) {
  Node node;
  return call(vectorCall("vector", v)) && nodeFrom(v, node) &&
         leaf(std::move(node));
}

// The announced length goes only into the trace. The node's size is the number of children that
// really arrive.
bool TreeSink::beginList(std::uint64_t length) {
  if (!call("beginList(" + std::to_string(length) + ")"))
    return false;
  Node node;
  node.tag = value::kList;
  return begin(std::move(node));
}

bool TreeSink::endList() { return call("endList") && end(); }

// The names become the first child and the value that follows the second, the order in which
// named() builds them.
bool TreeSink::beginNamed(const VectorView &names) {
  if (!call(vectorCall("beginNamed", names)))
    return false;
  Node node;
  node.tag = value::kNamed;
  node.children.push_back(nodeOf(names));
  return begin(std::move(node));
}

bool TreeSink::endNamed() { return call("endNamed") && end(); }

bool TreeSink::beginArray(const std::vector<std::uint64_t> &extents) {
  if (!call("beginArray(" + std::to_string(extents.size()) + ")"))
    return false;
  Node node;
  node.tag = value::kArray;
  node.extents = extents;
  return begin(std::move(node));
}

bool TreeSink::endArray() { return call("endArray") && end(); }

// Levels and codes arrive in one call, so the factor is complete at once and never goes on the
// stack.
bool TreeSink::factor(bool ordered, const VectorView &levels,
                      const VectorView &codes) {
  if (!call("factor(" + std::to_string(levels.length) + "," +
            std::to_string(codes.length) + ")"))
    return false;
  Node node;
  node.tag = value::kFactor;
  node.flag = ordered;
  node.children.push_back(nodeOf(levels));
  node.children.push_back(nodeOf(codes));
  return leaf(std::move(node));
}

bool TreeSink::date(const VectorView &days) {
  if (!call(vectorCall("date", days)))
    return false;
  Node node;
  node.tag = value::kDate;
  // An empty child is added first and filled in place; if nodeFrom fails, the whole node is
  // dropped and the tree is unchanged.
  node.children.emplace_back();
  return nodeFrom(days, node.children.back()) && leaf(std::move(node));
}

bool TreeSink::dateTime(const std::string &timeZone,
                        const VectorView &seconds) {
  if (!call(vectorCall("dateTime", seconds)))
    return false;
  Node node;
  node.tag = value::kDateTime;
  node.text = timeZone;
  node.children.emplace_back();
  return nodeFrom(seconds, node.children.back()) && leaf(std::move(node));
}

// The children are the names, then the columns as they arrive, then perhaps the row names from
// endDataFrame.
bool TreeSink::beginDataFrame(const VectorView &names, std::uint64_t rows) {
  if (!call("beginDataFrame(" + std::to_string(names.length) + "," +
            std::to_string(rows) + ")"))
    return false;
  Node node;
  node.tag = value::kDataFrame;
  node.rows = rows;
  node.children.push_back(nodeOf(names));
  return begin(std::move(node));
}

bool TreeSink::endDataFrame(const VectorView *rowNames) {
  if (!call(rowNames != nullptr ? "endDataFrame(names)" : "endDataFrame"))
    return false;
  if (rowNames != nullptr) {
    // The flag is what tells row names from one more column, since both are plain children at the
    // end of the list.
    m_open.back().flag = true;
    m_open.back().children.push_back(nodeOf(*rowNames));
  }
  return end();
}

bool TreeSink::padded(std::uint8_t bytes) {
  if (!call("padded(" + std::to_string(bytes) + ")"))
    return false;
  Node node;
  node.tag = value::kPadded;
  node.length = bytes;
  return begin(std::move(node));
}

bool TreeSink::beginBoxed() {
  if (!call("beginBoxed"))
    return false;
  Node node;
  node.tag = value::kBoxed;
  return begin(std::move(node));
}

bool TreeSink::endBoxed() { return call("endBoxed") && end(); }

bool TreeSink::object(const std::string &typeName, const std::string &text) {
  if (!call("object"))
    return false;
  Node node;
  node.tag = value::kObject;
  node.text = typeName;
  node.text2 = text;
  return leaf(std::move(node));
}

bool TreeSink::reference(std::uint64_t table, std::uint64_t id,
                         std::uint8_t flags, const std::string &typeName) {
  if (!call("reference"))
    return false;
  // Qualified, because inside the class the bare name finds this member instead of the builder
  // function. Any nonzero flags count as callable.
  return leaf(test::reference(table, id, flags != 0, typeName));
}

// Writes the tag and then the parts in a fixed order for that tag, children by recursion. The tree
// must have the children its tag needs: they are taken by index without a check.
void writeValue(const Node &node, ValueWriter &w) {
  w.u8(node.tag);
  switch (node.tag) {
  case value::kNull:
    break;
  case value::kLogical:
  case value::kInteger:
  case value::kDouble:
  case value::kComplex:
  case value::kString:
  case value::kRaw:
    w.u64(node.length);
    // For strings the element count does not give the size of the data, so the byte count is
    // written as well.
    if (node.tag == value::kString)
      w.u64(node.data.size());
    w.reference(node.data.data(), node.data.size());
    // RAW has no NA list, not even an empty one.
    if (node.tag != value::kRaw) {
      w.u64(node.nas.size());
      for (std::uint64_t p : node.nas)
        w.u64(p);
    }
    break;
  case value::kList:
    w.u64(node.children.size());
    for (const Node &child : node.children)
      writeValue(child, w);
    break;
  case value::kArray:
    w.u32(static_cast<std::uint32_t>(node.extents.size()));
    for (std::uint64_t e : node.extents)
      w.u64(e);
    writeValue(node.children[0], w);
    break;
  case value::kFactor:
    w.u8(node.flag ? 1 : 0);
    writeValue(node.children[0], w);
    writeValue(node.children[1], w);
    break;
  case value::kDateTime:
    w.text(node.text.data(), node.text.size());
    writeValue(node.children[0], w);
    break;
  case value::kDataFrame: {
    // Names and row names are children but not columns: four children with the flag set leave 4 -
    // 1 - 1 = 2. The loop below runs up to and including `columns` because index 0 holds the
    // names. Without a names child the subtraction would wrap around.
    std::size_t columns = node.children.size() - 1 - (node.flag ? 1 : 0);
    w.u64(columns);
    w.u64(node.rows);
    for (std::size_t i = 0; i <= columns; ++i)
      writeValue(node.children[i], w);
    w.u8(node.flag ? 1 : 0);
    if (node.flag)
      writeValue(node.children.back(), w);
    break;
  }
  case value::kObject:
    w.text(node.text.data(), node.text.size());
    w.text(node.text2.data(), node.text2.size());
    break;
  case value::kPadded:
    // The count goes out as one byte but the loop runs over the full length, so the length must
    // not exceed 255.
    w.u8(static_cast<std::uint8_t>(node.length));
    for (std::uint64_t b = 0; b < node.length; ++b)
      w.u8(0);
    writeValue(node.children[0], w);
    break;
  case value::kReference:
    w.u64(node.rows);
    w.u64(node.length);
    w.u8(node.flag ? value::kReferenceCallable : 0);
    w.text(node.text.data(), node.text.size());
    break;
  default: // NAMED, DATE, BOXED: their parts one after another
    for (const Node &child : node.children)
      writeValue(child, w);
    break;
  }
}

// A message is the version byte, the value, the number of warnings and then their texts.
void writeMessage(const Node &node, ValueWriter &w,
                  const std::vector<std::string> &warnings) {
  w.u8(value::kVersion);
  writeValue(node, w);
  w.u32(static_cast<std::uint32_t>(warnings.size()));
  for (const std::string &text : warnings)
    w.text(text.data(), text.size());
}

std::string joined(ValueWriter &w) {
  std::string out;
  for (const ValueWriter::Piece &piece : w.pieces())
    out.append(static_cast<const char *>(piece.data), piece.size);
  return out;
}

// Treats the data as 64-bit integers in which 7 marks a missing element. Positions count from the
// start of the data, but copies go to `to` relative to `begin`: for the range 4 to 6 with a 7 at
// index 5, position 5 is listed and the value lands at byte 8. With a null `to` nothing is copied.
void listSevens(const void *data, std::size_t begin, std::size_t end,
                unsigned char *to, std::vector<std::uint64_t> &positions) {
  const std::uint64_t *v = static_cast<const std::uint64_t *>(data);
  for (std::size_t i = begin; i < end; ++i) {
    if (to != nullptr)
      std::memcpy(to + (i - begin) * sizeof v[i], &v[i], sizeof v[i]);
    if (v[i] == 7)
      positions.push_back(i);
  }
}

std::string messageBytes(const Node &node,
                         const std::vector<std::string> &warnings) {
  ValueWriter w;
  writeMessage(node, w, warnings);
  return joined(w);
}

namespace {

// The length is that of `v`, so an NA element needs a placeholder there too; `nas` only names its
// index.
template <class T>
Node fixed(std::uint8_t tag, const std::vector<T> &v,
           const std::vector<std::uint64_t> &nas) {
  Node node;
  node.tag = tag;
  node.length = v.size();
  // Little-endian hosts only, as the module is.
  node.data.assign(reinterpret_cast<const char *>(v.data()),
                   v.size() * sizeof(T));
  node.nas = nas;
  return node;
}

Node withChildren(std::uint8_t tag, std::vector<Node> children) {
  Node node;
  node.tag = tag;
  node.children = std::move(children);
  return node;
}

} // namespace

Node null() { return Node(); }
Node logicals(const std::vector<std::int32_t> &v,
              const std::vector<std::uint64_t> &nas) {
  return fixed(value::kLogical, v, nas);
}
Node integers(const std::vector<std::int32_t> &v,
              const std::vector<std::uint64_t> &nas) {
  return fixed(value::kInteger, v, nas);
}
Node doubles(const std::vector<double> &v,
             const std::vector<std::uint64_t> &nas) {
  return fixed(value::kDouble, v, nas);
}
Node complexes(const std::vector<std::complex<double>> &v,
               const std::vector<std::uint64_t> &nas) {
  return fixed(value::kComplex, v, nas);
}
// Puts a zero byte between strings and none after the last, so "a", "" and "b" take four bytes. An
// empty vector and one empty string both have no data and differ only in length. A string must not
// contain a zero byte itself, or it would be split when read.
Node strings(const std::vector<std::string> &v,
             const std::vector<std::uint64_t> &nas) {
  Node node;
  node.tag = value::kString;
  node.length = v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      node.data += '\0';
    node.data += v[i];
  }
  node.nas = nas;
  return node;
}
Node raw(const std::string &bytes) {
  Node node;
  node.tag = value::kRaw;
  node.length = bytes.size();
  node.data = bytes;
  return node;
}
Node list(std::vector<Node> elements) {
  return withChildren(value::kList, std::move(elements));
}
Node named(Node names, Node value) {
  return withChildren(value::kNamed, {std::move(names), std::move(value)});
}
Node array(std::vector<std::uint64_t> extents, Node data) {
  Node node = withChildren(value::kArray, {std::move(data)});
  node.extents = std::move(extents);
  return node;
}
Node factor(bool ordered, Node levels, Node codes) {
  Node node =
      withChildren(value::kFactor, {std::move(levels), std::move(codes)});
  node.flag = ordered;
  return node;
}
Node date(Node days) { return withChildren(value::kDate, {std::move(days)}); }
Node dateTime(const std::string &timeZone, Node seconds) {
  Node node = withChildren(value::kDateTime, {std::move(seconds)});
  node.text = timeZone;
  return node;
}
// The row count is passed separately, as a frame without columns has nothing to count it from.
// Null `rowNames` means none; otherwise they are copied in as the last child.
Node dataFrame(std::uint64_t rows, Node names, std::vector<Node> columns,
               const Node *rowNames) {
  Node node = withChildren(value::kDataFrame, {std::move(names)});
  for (Node &column : columns)
    node.children.push_back(std::move(column));
  node.rows = rows;
  if (rowNames != nullptr) {
    node.flag = true;
    node.children.push_back(*rowNames);
  }
  return node;
}
Node boxed(Node value) {
  return withChildren(value::kBoxed, {std::move(value)});
}
Node padded(std::uint8_t bytes, Node column) {
  Node node = withChildren(value::kPadded, {std::move(column)});
  node.length = bytes;
  return node;
}
Node object(const std::string &typeName, const std::string &text) {
  Node node;
  node.tag = value::kObject;
  node.text = typeName;
  node.text2 = text;
  return node;
}

// Reuses fields that have other meanings under other tags: `rows` for the table and `length` for
// the id, as treeLines and writeValue expect.
Node reference(std::uint64_t table, std::uint64_t id, bool callable,
               const std::string &typeName) {
  Node node;
  node.tag = value::kReference;
  node.rows = table;
  node.length = id;
  node.flag = callable;
  node.text = typeName;
  return node;
}

} // namespace test
} // namespace tarnvel
