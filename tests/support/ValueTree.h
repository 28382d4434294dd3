// A value message as a tree, for the value tests and the reader's fuzzer:
// a sink that builds the tree (and a trace of the calls it received), a
// writer that turns a tree back into a message, and builders for trees.
#ifndef TARNVEL_TESTS_VALUETREE_H
#define TARNVEL_TESTS_VALUETREE_H

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/RegionTransport.h"
#include "controller/ValueReader.h"
#include "controller/ValueWriter.h"

namespace tarnvel {
namespace test {

struct Node {
  std::uint8_t tag = 0;
  // Atomic vectors: the length, the data's bytes and the NA positions.
  std::uint64_t length = 0;
  std::string data;
  std::vector<std::uint64_t> nas;
  // FACTOR: ordered. DATAFRAME: whether row names follow the columns.
  bool flag = false;
  // PADDED: the number of zero bytes in `length`, the column its child.
  // DATETIME: the time zone. OBJECT: the type name and the text.
  // REFERENCE: the type name; the table in `rows`, the id in `length`,
  // callable in `flag`.
  std::string text;
  std::string text2;
  std::vector<std::uint64_t> extents; // ARRAY
  std::uint64_t rows = 0;             // DATAFRAME
  // LIST: its elements. NAMED: names, value. ARRAY, DATE, DATETIME, BOXED:
  // the one value. FACTOR: levels, codes. DATAFRAME: names, the columns,
  // then the row names when `flag`.
  std::vector<Node> children;

  bool operator==(const Node &other) const;
  bool operator!=(const Node &other) const { return !(*this == other); }
};

// A readable rendering, for failure messages.
std::string describe(const Node &node);
void PrintTo(const Node &node, std::ostream *out);

// The tree as text, one node a line, each part of a node indented by two
// blanks below it, then a line `warning "<text>"` for each warning (the
// golden messages' form, tests/golden/make_golden.py):
//   NULL | LOGICAL 3: TRUE FALSE NA | INTEGER 2: 1 NA | DOUBLE 2: 1.5 NaN
//   (each double as its shortest decimal form, NaN, Inf, -Inf)
//   COMPLEX 1: 1-2i | STRING 2: "a" NA (a quote, a backslash and any byte
//   below 0x20 or 0x7F escaped as \", \\, \xNN) | RAW 2: 00 ff
//   LIST 2 | NAMED | ARRAY 2x3 | FACTOR [ordered] | DATE
//   DATETIME "<zone>" | DATAFRAME <r> rows[, row names] | PADDED <p> | BOXED
//   OBJECT "<type>" "<text>"
// NA elements show as NA whatever their data holds.
std::string treeText(const Node &node,
                     const std::vector<std::string> &warnings = {});

// Builds the tree of the values a reader delivers; `trace` records each call
// ("vector(3,2)" for tag and length, "beginList(2)", ...), separated by
// blanks. With `refuseAt` (counting calls from 0), that call returns false;
// with `throwAt`, it throws std::runtime_error("sink threw").
class TreeSink : public ValueSink {
public:
  bool null() override;
  bool vector(const VectorView &vector) override;
  bool beginList(std::uint64_t length) override;
  bool endList() override;
  bool beginNamed(const VectorView &names) override;
  bool endNamed() override;
  bool beginArray(const std::vector<std::uint64_t> &extents) override;
  bool endArray() override;
  bool factor(bool ordered, const VectorView &levels,
              const VectorView &codes) override;
  bool date(const VectorView &days) override;
  bool dateTime(const std::string &timeZone,
                const VectorView &seconds) override;
  bool beginDataFrame(const VectorView &names, std::uint64_t rows) override;
  bool endDataFrame(const VectorView *rowNames) override;
  // A PADDED node (its padding in `length`) around the next column.
  bool padded(std::uint8_t bytes) override;
  bool beginBoxed() override;
  bool endBoxed() override;
  bool object(const std::string &typeName, const std::string &text) override;
  bool reference(std::uint64_t table, std::uint64_t id, std::uint8_t flags,
                 const std::string &typeName) override;
  std::string error() const override {
    return deferredError.empty() ? "sink refused" : deferredError;
  }

  // The value read (valid once the reader has succeeded).
  const Node &root() const { return m_root; }
  std::string trace;
  int refuseAt = -1;
  int throwAt = -1;
  // Where deferred vectors' data is copied from, as the module's sink does
  // (ValueReply::copyDeferred, then its values checked); without it they
  // are refused. Why one was refused.
  ValueReply *deferredSource = nullptr;
  std::string deferredError;
  // How many vectors arrived deferred.
  int deferredVectors = 0;

private:
  // nodeOf(view), a deferred view's data copied first; false when that
  // fails (deferredError says why).
  bool nodeFrom(const VectorView &view, Node &out);
  bool call(const std::string &what);
  bool leaf(Node node);
  bool begin(Node node);
  bool end();
  int m_calls = 0;
  Node m_root;
  bool m_haveRoot = false;
  std::vector<Node> m_open;
};

// A copy of a view's elements as a node.
Node nodeOf(const VectorView &view);

// Writes `node` as a value, or as a whole message with `warnings`.
void writeValue(const Node &node, ValueWriter &writer);
void writeMessage(const Node &node, ValueWriter &writer,
                  const std::vector<std::string> &warnings = {});
// The pieces of `writer` joined.
std::string joined(ValueWriter &writer);
// A ValueWriter::ListScan over u64 elements that lists those that are 7,
// copying each to `to` (when not null) as it reads it.
void listSevens(const void *data, std::size_t begin, std::size_t end,
                unsigned char *to, std::vector<std::uint64_t> &positions);
// The message `node` makes, as bytes.
std::string messageBytes(const Node &node,
                         const std::vector<std::string> &warnings = {});

// Builders.
Node null();
Node logicals(const std::vector<std::int32_t> &v,
              const std::vector<std::uint64_t> &nas = {});
Node integers(const std::vector<std::int32_t> &v,
              const std::vector<std::uint64_t> &nas = {});
Node doubles(const std::vector<double> &v,
             const std::vector<std::uint64_t> &nas = {});
Node complexes(const std::vector<std::complex<double>> &v,
               const std::vector<std::uint64_t> &nas = {});
Node strings(const std::vector<std::string> &v,
             const std::vector<std::uint64_t> &nas = {});
Node raw(const std::string &bytes);
Node list(std::vector<Node> elements);
Node named(Node names, Node value);
Node array(std::vector<std::uint64_t> extents, Node data);
Node factor(bool ordered, Node levels, Node codes);
Node date(Node days);
Node dateTime(const std::string &timeZone, Node seconds);
Node dataFrame(std::uint64_t rows, Node names, std::vector<Node> columns,
               const Node *rowNames = nullptr);
Node boxed(Node value);
// A DATAFRAME column after `bytes` zero bytes.
Node padded(std::uint8_t bytes, Node column);
Node object(const std::string &typeName, const std::string &text);
Node reference(std::uint64_t table, std::uint64_t id, bool callable,
               const std::string &typeName);

} // namespace test
} // namespace tarnvel

#endif
