// The sink: the R object a value message describes, built as ValueReader
// hands the message's values over (doc/value-format.md). R is called only
// through unwindProtect (RUnwindBoundary.h); the object under construction
// is protected through one preserved list, not the PROTECT stack.
#ifndef TARNVEL_MODULE_RVALUESINK_H
#define TARNVEL_MODULE_RVALUESINK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../controller/RegionTransport.h"
#include "../controller/ValueReader.h"
#include "RUnwindBoundary.h"
#include "References.h"

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

// Builds the R object of a message as the reader hands it over. The
// object under construction stays protected while the sink lives. Callbacks
// may throw RUnwind (an R allocation failed) and std::bad_alloc.
class RValueSink final : public ValueSink {
public:
  // REFERENCE values become references to objects of `owner`'s child
  // (`convert` their results' setting); without an owner they are
  // refused.
  explicit RValueSink(const RefOwner *owner = nullptr, bool convert = true);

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
  bool padded(std::uint8_t) override { return true; }
  bool beginBoxed() override;
  bool endBoxed() override;
  bool object(const std::string &typeName, const std::string &text) override;
  bool reference(std::uint64_t table, std::uint64_t id, std::uint8_t flags,
                 const std::string &typeName) override;
  std::string error() const override { return m_error; }

  // The finished value (R_NilValue before the message was read); protected
  // while the sink lives.
  SEXP result() const;

  // Where the data of deferred vectors is copied from (a reply that left
  // them in the child's region; see ValueReply). Without it such vectors
  // are refused.
  void setDeferredSource(ValueReply *reply) { m_deferredSource = reply; }

private:
  enum class Kind { Root, List, Named, Array, DataFrame, Boxed };
  struct Frame {
    Kind kind;
    std::uint64_t filled; // values received so far
    std::uint64_t expected;
    std::uint64_t rows; // a data frame's
  };
  // Frame d holds its value in slot 2d and a companion (names, dim) in
  // slot 2d + 1 of m_keep.
  SEXP slot(std::size_t depth, int which) const;
  void setSlot(std::size_t depth, int which, SEXP value);
  bool push(Kind kind, std::uint64_t expected, std::uint64_t rows = 0);
  // Hands a finished value to the innermost open frame.
  bool deliver(SEXP value);
  // Ends the frame at `depth` whose slots hold a value and the attribute
  // `symbol` gets (NAMED's names, ARRAY's dim): sets it and delivers the
  // value.
  bool finishWithAttribute(std::size_t depth, SEXP symbol);
  // Ends the innermost frame, at `depth`: hands its value to the enclosing
  // frame and clears its slots.
  bool finishFrame(std::size_t depth);
  bool fail(std::string text);
  // The R vector of `view` (deferred or not), or nullptr with m_error set.
  SEXP vectorOf(const VectorView &view);

  const RefOwner *m_owner;
  bool m_convert;
  ValueReply *m_deferredSource = nullptr;
  Preserved m_keep;
  std::vector<Frame> m_frames;
  std::string m_error;
};

// The R vector for an atomic vector of the message (STRING included), NAs
// set. May throw RUnwind.
SEXP rVectorFrom(const VectorView &view);

} // namespace tarnvel

#endif
