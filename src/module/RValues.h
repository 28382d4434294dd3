// R objects in and out of the value format (doc/value-format.md): an
// encoder that writes an R object into a ValueWriter, and a ValueSink that
// builds the R object a message describes.
//
// Nothing here lets R unwind through C++ frames. Every R function that can
// raise an R error (allocation, translation, ALTREP data access) is called
// through unwindProtect(): R's error, or any other jump, becomes an
// RUnwind exception carrying R's continuation token. The .Call routine that
// catches it lets every C++ object go and only then resumes the jump with
// R_ContinueUnwind (see callBoundary). Objects under construction are
// protected through one preserved list (RValueSink), not the PROTECT stack.
#ifndef TARNVEL_MODULE_RVALUES_H
#define TARNVEL_MODULE_RVALUES_H

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "../controller/ValueReader.h"
#include "../controller/ValueWriter.h"

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

// An R error or other jump that happened inside unwindProtect(); `token` is
// to be passed to R_ContinueUnwind once no C++ frame is left above it.
struct RUnwind {
  SEXP token;
};

// Creates the continuation token unwindProtect() uses; called once, when
// the package is loaded (R_init_Tarnvel), where an R error is harmless.
void initUnwindToken();
SEXP unwindToken();

namespace detail {
template <typename F> SEXP runBody(void *data) {
  return (*static_cast<F *>(data))();
}
[[noreturn]] void jumpBack(void *buffer, Rboolean jump);
inline void jumpCleanup(void *buffer, Rboolean jump) {
  if (jump)
    jumpBack(buffer, jump);
}
} // namespace detail

// Runs `body` (a callable returning SEXP) inside R_UnwindProtect. `body`
// must not throw and must not own C++ objects with destructors, since an R
// error skips its frames; it may call any R function. Throws RUnwind when
// R jumped out of `body`.
template <typename F> SEXP unwindProtect(F &&body) {
  std::jmp_buf buffer;
  if (setjmp(buffer))
    throw RUnwind{unwindToken()};
  using Body = typename std::remove_reference<F>::type;
  SEXP result = R_UnwindProtect(&detail::runBody<Body>, &body,
                                &detail::jumpCleanup, &buffer, unwindToken());
  SETCAR(unwindToken(), R_NilValue);
  return result;
}

// Keeps one R object from the garbage collector for the owner's lifetime
// (R_PreserveObject / R_ReleaseObject).
class Preserved {
public:
  explicit Preserved(SEXP object);
  ~Preserved();
  Preserved(const Preserved &) = delete;
  Preserved &operator=(const Preserved &) = delete;
  SEXP get() const { return m_object; }

private:
  SEXP m_object;
};

// Writes `value` as one value (no version byte, no trailer) into `writer`.
// Bulk data is referenced where R keeps it, so `value` must stay protected
// and unchanged until the message has been written. False when some part
// of `value` has no form in the format: `error` then says where, e.g.
// "cannot send value$a[[2]] to Python: a closure is not one of the
// supported types", with `root` ("value") naming the whole; what the
// writer holds is then to be discarded. May throw RUnwind and
// std::bad_alloc.
bool encodeRValue(SEXP value, const char *root, ValueWriter &writer,
                  std::string &error);

// Builds the R object of a message as the reader hands it over. The
// object under construction stays protected while the sink lives. Callbacks
// may throw RUnwind (an R allocation failed) and std::bad_alloc.
class RValueSink final : public ValueSink {
public:
  RValueSink();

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
  bool beginBoxed() override;
  bool endBoxed() override;
  bool object(const std::string &typeName, const std::string &text) override;
  std::string error() const override { return m_error; }

  // The finished value (R_NilValue before the message was read); protected
  // while the sink lives.
  SEXP result() const;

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

  Preserved m_keep;
  std::vector<Frame> m_frames;
  std::string m_error;
};

// The R vector for an atomic vector of the message (STRING included), NAs
// set. May throw RUnwind.
SEXP rVectorFrom(const VectorView &view);

} // namespace tarnvel

#endif
