/*
 * Builds one R value from a sequence of calls. Leaf calls such as vector() or date() make an
 * object and pass it to deliver(), while a begin call opens a frame that the matching end call
 * closes. deliver() stores into the innermost open frame; an end call checks that frame, completes
 * its value and delivers it one frame further out, until the finished value sits in the root's
 * slot. Each frame in m_frames has two slots in an R list kept by m_keep, and these slots protect
 * unfinished values from the garbage collector. A failed check leaves its text in m_error and
 * returns false.
 */
#include "RValueSink.h"

#include <climits>
#include <cstring>

#include "../controller/ValueFormat.h"

namespace tarnvel {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error                                                                         \
    "vectors are copied into R's as the message holds them: little-endian only"
#endif

namespace {

// ---- building R objects (call these within unwindProtect only) --------------

SEXPTYPE rType(std::uint8_t tag) {
  switch (tag) {
  case value::kLogical:
    return LGLSXP;
  case value::kInteger:
    return INTSXP;
  case value::kDouble:
    return REALSXP;
  case value::kComplex:
    return CPLXSXP;
  case value::kString:
    return STRSXP;
  default:
    return RAWSXP;
  }
}

// Splits the data at zero bytes, one piece per element, the last piece running to the end of the
// data if no zero follows. With length 3, the bytes "ab", zero, zero, "c" give "ab", "" and "c".
// The caller must have passed the view through unfit(), since piece lengths are cast to int here.
SEXP stringsFrom(const VectorView &view) {
  auto n = static_cast<R_xlen_t>(view.length);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  const char *at = reinterpret_cast<const char *>(view.data);
  const char *end = at + view.dataBytes;
  std::uint64_t nextNa = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const void *zero = at < end ? std::memchr(at, '\0', end - at) : nullptr;
    const char *stop = zero != nullptr ? static_cast<const char *>(zero) : end;
    // The NA positions are walked in step with i, so they must ascend: one that came after a
    // larger one would never match.
    if (nextNa < view.naCount &&
        view.naPosition(nextNa) == static_cast<std::uint64_t>(i)) {
      ++nextNa;
      SET_STRING_ELT(out, i, NA_STRING);
    } else {
      SET_STRING_ELT(out, i,
                     Rf_mkCharLenCE(at, static_cast<int>(stop - at), CE_UTF8));
    }
    // An NA element uses up its piece too, so the elements after it stay aligned with their bytes.
    at = stop + 1;
  }
  UNPROTECT(1);
  return out;
}

// Sets the elements of `out` the view lists as NA.
void setNas(SEXP out, const VectorView &view) {
  // Positions count elements, not bytes: position 2 of a double vector overwrites its third
  // element. Strings fall to the default because stringsFrom() has already placed their NAs, and
  // R's raw vectors have no NA.
  for (std::uint64_t k = 0; k < view.naCount; ++k) {
    auto i = static_cast<R_xlen_t>(view.naPosition(k));
    switch (view.tag) {
    case value::kLogical:
      LOGICAL(out)[i] = NA_LOGICAL;
      break;
    case value::kInteger:
      INTEGER(out)[i] = NA_INTEGER;
      break;
    case value::kDouble:
      REAL(out)[i] = NA_REAL;
      break;
    case value::kComplex:
      COMPLEX(out)[i].r = NA_REAL;
      COMPLEX(out)[i].i = NA_REAL;
      break;
    default:
      break;
    }
  }
}

// The result is unprotected. That holds inside this function because nothing after the allocation
// allocates again; a caller has to protect or store it before its next allocation.
SEXP vectorFrom(const VectorView &view) {
  if (view.tag == value::kString)
    return stringsFrom(view);
  auto n = static_cast<R_xlen_t>(view.length);
  SEXP out = Rf_allocVector(rType(view.tag), n);
  std::size_t bytes =
      static_cast<std::size_t>(view.length * value::elementBytes(view.tag));
  // memcpy requires valid pointers even for a size of zero, so an empty vector skips the copy.
  if (bytes > 0)
    std::memcpy(DATAPTR(out), view.data, bytes);
  setNas(out, view);
  return out;
}

// Returns an unprotected string vector. `size` must not span a zero byte, since R raises an error
// for one inside a string; callers check or cut the text first.
SEXP utf8Scalar(const char *text, std::size_t size) {
  return Rf_ScalarString(Rf_mkCharLenCE(text, static_cast<int>(size), CE_UTF8));
}

// Allocates, so `x` must already be protected or held by something that is. The order of the names
// matters: S3 dispatch tries `first` before `second`.
void setClass(SEXP x, const char *first, const char *second = nullptr) {
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, second != nullptr ? 2 : 1));
  SET_STRING_ELT(cls, 0, Rf_mkChar(first));
  if (second != nullptr)
    SET_STRING_ELT(cls, 1, Rf_mkChar(second));
  Rf_setAttrib(x, R_ClassSymbol, cls);
  UNPROTECT(1);
}

// Why a view cannot become an R vector, or "" when it can.
std::string unfit(const VectorView &view) {
  if (view.length > static_cast<std::uint64_t>(R_XLEN_T_MAX))
    return "a vector of " + std::to_string(view.length) +
           " elements is longer than R allows";
  // No string can be longer than all of them together: only data of more
  // than INT_MAX bytes is looked through (a pass over it that stringsFrom
  // would otherwise repeat).
  if (view.tag == value::kString &&
      view.dataBytes > static_cast<std::uint64_t>(INT_MAX)) {
    // Measures each piece by itself: 3 GB made of short strings passes, while a single piece of
    // 2147483648 bytes, one above INT_MAX, is refused.
    const char *at = reinterpret_cast<const char *>(view.data);
    const char *end = at + view.dataBytes;
    while (at < end) {
      const void *zero = std::memchr(at, '\0', end - at);
      const char *stop =
          zero != nullptr ? static_cast<const char *>(zero) : end;
      if (stop - at > INT_MAX)
        return "a string of " + std::to_string(stop - at) +
               " bytes is longer than R allows";
      at = stop + 1;
    }
  }
  return std::string();
}

// The first `size` bytes of `text` up to a zero byte, which R's strings
// cannot hold.
std::size_t untilZero(const std::string &text) {
  // For the five bytes "ab", zero, "cd" this gives 2, so the rest of the text is dropped rather
  // than refused.
  std::size_t zero = text.find('\0');
  return zero == std::string::npos ? text.size() : zero;
}

} // namespace

// Expects a view that unfit() accepts and whose data is not deferred, as the bytes are read
// straight from view.data. An R error leaves by a jump that skips C++ destructors, so the builders
// run in here hold only plain pointers and numbers.
SEXP rVectorFrom(const VectorView &view) {
  return unwindProtect([&]() -> SEXP { return vectorFrom(view); });
}

namespace {
// Frames: the root and the open containers. A level of the format may be
// two frames (a NAMED and its LIST); the slots grow as the values nest.
constexpr std::size_t kMaxFrames = 2 * value::kMaxDepth + 4;
// Room for 16 frames at two slots each; push() doubles it when needed.
constexpr R_xlen_t kFirstSlots = 2 * 16;
} // namespace

// m_keep holds a one-element list whose element is the list of slots. Because of this extra level
// push() can swap in a larger slot list while the protected object stays the same. The root frame
// expects exactly one value, so a second top-level value is refused by deliver().
RValueSink::RValueSink(const RefOwner *owner, bool convert)
    : m_owner(owner), m_convert(convert), m_keep(unwindProtect([]() -> SEXP {
        SEXP holder = PROTECT(Rf_allocVector(VECSXP, 1));
        SET_VECTOR_ELT(holder, 0, Rf_allocVector(VECSXP, kFirstSlots));
        UNPROTECT(1);
        return holder;
      })) {
  m_frames.reserve(16);
  m_frames.push_back({Kind::Root, 0, 1, 0});
}

// The frame at `depth` owns entries 2 * depth and 2 * depth + 1; depth 3 has 6 and 7. Entry 0 is
// the value or the container being filled, entry 1 what is attached at the end: names or extents.
SEXP RValueSink::slot(std::size_t depth, int which) const {
  return VECTOR_ELT(VECTOR_ELT(m_keep.get(), 0), 2 * depth + which);
}

void RValueSink::setSlot(std::size_t depth, int which, SEXP value) {
  SET_VECTOR_ELT(VECTOR_ELT(m_keep.get(), 0), 2 * depth + which, value);
}

// This is NULL until the root value has been delivered, so a NULL here does not by itself tell a
// received NULL from an unfinished message.
SEXP RValueSink::result() const { return slot(0, 0); }

bool RValueSink::fail(std::string text) {
  m_error = std::move(text);
  return false;
}

bool RValueSink::push(Kind kind, std::uint64_t expected, std::uint64_t rows) {
  if (m_frames.size() >= kMaxFrames)
    return fail("values nest too deeply");
  SEXP holder = m_keep.get();
  R_xlen_t have = XLENGTH(VECTOR_ELT(holder, 0));
  // The size needed once the new frame is in: with 16 frames open, 2 * 16 + 2 = 34 exceeds 32 and
  // the list grows to 64. One frame adds two slots, so a single doubling is enough.
  if (static_cast<R_xlen_t>(2 * m_frames.size() + 2) > have) {
    unwindProtect([&]() -> SEXP {
      SEXP old = VECTOR_ELT(holder, 0);
      // Needs no PROTECT, as copying the entries allocates nothing and the holder takes the new
      // list straight after.
      SEXP grown = Rf_allocVector(VECSXP, 2 * have);
      for (R_xlen_t i = 0; i < have; ++i)
        SET_VECTOR_ELT(grown, i, VECTOR_ELT(old, i));
      SET_VECTOR_ELT(holder, 0, grown);
      return R_NilValue;
    });
  }
  // Added last, so that a throw while growing leaves m_frames as it was. This may move the frames,
  // so a Frame reference taken before push() must not be used after it.
  m_frames.push_back({kind, 0, expected, rows});
  return true;
}

// Allocates nothing, which lets callers pass a value that is not yet protected. A list or data
// frame stores it at index `filled`; the other kinds expect one value and keep it in slot 0. On
// refusal nothing is stored and the count stays unchanged.
bool RValueSink::deliver(SEXP value) {
  Frame &top = m_frames.back();
  std::size_t depth = m_frames.size() - 1;
  if (top.filled >= top.expected)
    return fail("more values than their container holds");
  if (top.kind == Kind::List || top.kind == Kind::DataFrame) {
    SEXP container = slot(depth, 0);
    if (top.kind == Kind::DataFrame &&
        static_cast<std::uint64_t>(Rf_xlength(value)) != top.rows)
      return fail("a data frame column of the wrong length");
    SET_VECTOR_ELT(container, static_cast<R_xlen_t>(top.filled), value);
  } else {
    setSlot(depth, 0, value);
  }
  ++top.filled;
  return true;
}

bool RValueSink::null() { return deliver(R_NilValue); }

// Returns nullptr, with m_error set, on failure; this differs from R_NilValue, which is a real R
// object. The result is unprotected, so it has to reach deliver() before anything else allocates.
SEXP RValueSink::vectorOf(const VectorView &view) {
  std::string why = unfit(view);
  if (!why.empty()) {
    fail(why);
    return nullptr;
  }
  if (!view.deferred)
    return rVectorFrom(view);
  // Strings cannot take this path: they have no fixed element size to copy by and must be split
  // into separate R strings.
  if (m_deferredSource == nullptr || view.tag == value::kString) {
    fail("a vector whose data was left in the region, with no copy to take");
    return nullptr;
  }
  // The one copy: from the child's region into the vector, which is ours,
  // so its values are checked there. Nothing is allocated from here to
  // deliver(), so the vector needs no protection meanwhile.
  SEXP out = unwindProtect([&]() -> SEXP {
    return Rf_allocVector(rType(view.tag), static_cast<R_xlen_t>(view.length));
  });
  auto *into = static_cast<unsigned char *>(DATAPTR(out));
  if (!m_deferredSource->copyDeferred(
          into, view.data, static_cast<std::size_t>(view.dataBytes))) {
    fail("the region was cut while a vector was copied from it");
    return nullptr;
  }
  // The check reads the copy, so the bytes tested are the very ones R will see. It runs before
  // setNas() overwrites the listed positions.
  why = uncheckedValuesError(view, into);
  if (!why.empty()) {
    fail(why);
    return nullptr;
  }
  setNas(out, view);
  return out;
}

bool RValueSink::vector(const VectorView &view) {
  SEXP out = vectorOf(view);
  return out != nullptr && deliver(out);
}

// `length` becomes the number of values the frame expects. For an empty list that is 0, so
// endList() may follow at once and any value in between is refused.
bool RValueSink::beginList(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(R_XLEN_T_MAX))
    return fail("a list longer than R allows");
  // The frame first, since making room for it may allocate: the list is
  // held by its slot before anything else is allocated.
  if (!push(Kind::List, length))
    return false;
  setSlot(m_frames.size() - 1, 0, unwindProtect([&]() -> SEXP {
            return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(length));
          }));
  return true;
}

// Both the kind and the count must match, so an end call that closes the wrong kind of container
// is refused as well.
bool RValueSink::endList() {
  std::size_t depth = m_frames.size() - 1;
  if (m_frames.back().kind != Kind::List ||
      m_frames.back().filled != m_frames.back().expected)
    return fail("a list ended early");
  return finishFrame(depth);
}

// The names wait in slot 1 while the one value they belong to arrives in slot 0, possibly through
// further nested frames.
bool RValueSink::beginNamed(const VectorView &names) {
  std::string why = unfit(names);
  if (!why.empty())
    return fail(why);
  // The frame first, then the names straight into its slot (see
  // beginList).
  if (!push(Kind::Named, 1))
    return false;
  setSlot(m_frames.size() - 1, 1, rVectorFrom(names));
  return true;
}

bool RValueSink::endNamed() {
  std::size_t depth = m_frames.size() - 1;
  if (m_frames.back().kind != Kind::Named || m_frames.back().filled != 1)
    return fail("names without their value");
  SEXP value = slot(depth, 0);
  SEXP names = slot(depth, 1);
  // Checked here because the value's length is unknown when the names arrive. Three names on a
  // value of two elements are refused before R is called.
  if (Rf_xlength(value) != XLENGTH(names))
    return fail("names for " + std::to_string(XLENGTH(names)) +
                " elements on a value of " + std::to_string(Rf_xlength(value)));
  return finishWithAttribute(depth, R_NamesSymbol);
}

bool RValueSink::beginArray(const std::vector<std::uint64_t> &extents) {
  if (extents.empty() || extents.size() > static_cast<std::size_t>(INT_MAX))
    return fail("an array without extents");
  // R keeps a dim attribute as integers, so each extent has to fit in an int before it is cast
  // below.
  for (std::uint64_t extent : extents)
    if (extent > static_cast<std::uint64_t>(INT_MAX))
      return fail("an array extent of " + std::to_string(extent) +
                  " is larger than R allows");
  // The frame first, then the extents straight into its slot (see
  // beginList).
  if (!push(Kind::Array, 1))
    return false;
  setSlot(m_frames.size() - 1, 1, unwindProtect([&]() -> SEXP {
            SEXP out =
                Rf_allocVector(INTSXP, static_cast<R_xlen_t>(extents.size()));
            for (std::size_t i = 0; i < extents.size(); ++i)
              INTEGER(out)[i] = static_cast<int>(extents[i]);
            return out;
          }));
  return true;
}

// Only an atomic vector is accepted as the elements; a list is refused even if its length would
// fit.
bool RValueSink::endArray() {
  std::size_t depth = m_frames.size() - 1;
  if (m_frames.back().kind != Kind::Array || m_frames.back().filled != 1)
    return fail("an array without its elements");
  SEXP value = slot(depth, 0);
  SEXP dim = slot(depth, 1);
  R_xlen_t product = 1;
  for (R_xlen_t i = 0; i < XLENGTH(dim); ++i)
    product *= INTEGER(dim)[i];
  if (!Rf_isVectorAtomic(value) || XLENGTH(value) != product)
    return fail("an array whose elements do not match its extents");
  return finishWithAttribute(depth, R_DimSymbol);
}

// The value and the attribute both stay in their slots during the call, which protects them while
// R allocates.
bool RValueSink::finishWithAttribute(std::size_t depth, SEXP symbol) {
  SEXP value = slot(depth, 0);
  SEXP attribute = slot(depth, 1);
  unwindProtect([&]() -> SEXP {
    Rf_setAttrib(value, symbol, attribute);
    return R_NilValue;
  });
  return finishFrame(depth);
}

bool RValueSink::finishFrame(std::size_t depth) {
  SEXP value = slot(depth, 0);
  // Popped first, so that deliver() sees the enclosing frame. Popping leaves the R slots alone: a
  // list at depth 2 is still in slot 4 while it moves into its parent at depth 1, and then slots 4
  // and 5 are cleared.
  m_frames.pop_back();
  // Delivered before its slots are cleared: until the enclosing frame holds
  // it, the slot is what keeps it.
  if (!deliver(value))
    return false;
  setSlot(depth, 0, R_NilValue);
  setSlot(depth, 1, R_NilValue);
  return true;
}

bool RValueSink::factor(bool ordered, const VectorView &levels,
                        const VectorView &codes) {
  // R accepts the class "factor" on integer vectors only, so codes of another type would raise an
  // R error further down.
  if (levels.tag != value::kString || codes.tag != value::kInteger)
    return fail("a factor without a STRING of levels and an INTEGER of codes");
  // The codes are built by vectorFrom(), which reads view.data directly and does not go through
  // the copy and check that vectorOf() makes for deferred data.
  if (codes.deferred)
    return fail("a factor whose codes were left in the region");
  std::string why = unfit(levels);
  if (why.empty())
    why = unfit(codes);
  if (!why.empty())
    return fail(why);
  return deliver(unwindProtect([&]() -> SEXP {
    SEXP out = PROTECT(vectorFrom(codes));
    Rf_setAttrib(out, R_LevelsSymbol, stringsFrom(levels));
    if (ordered)
      setClass(out, "ordered", "factor");
    else
      setClass(out, "factor");
    UNPROTECT(1);
    return out;
  }));
}

bool RValueSink::date(const VectorView &days) {
  if (days.tag != value::kDouble)
    return fail("a date that is not a DOUBLE");
  SEXP data = vectorOf(days);
  if (data == nullptr)
    return false;
  // Delivered first, so that what holds it protects it while its class
  // is set.
  if (!deliver(data))
    return false;
  // deliver() stored this same object, not a copy, so setting the class through `data` changes the
  // value already in its container.
  unwindProtect([&]() -> SEXP {
    setClass(data, "Date");
    return R_NilValue;
  });
  return true;
}

bool RValueSink::dateTime(const std::string &timeZone,
                          const VectorView &seconds) {
  if (seconds.tag != value::kDouble)
    return fail("a date-time that is not a DOUBLE");
  // Refused rather than cut as object() does with its text: a shortened name could denote another
  // time zone.
  if (timeZone.find('\0') != std::string::npos)
    return fail("a time zone with a zero byte");
  SEXP data = vectorOf(seconds);
  if (data == nullptr)
    return false;
  // Delivered first, so that what holds it protects it while its
  // attributes are set.
  if (!deliver(data))
    return false;
  unwindProtect([&]() -> SEXP {
    setClass(data, "POSIXct", "POSIXt");
    // The symbol before the string, so that no allocation falls between
    // making the string and handing it to Rf_setAttrib, which protects it.
    SEXP tzone = Rf_install("tzone");
    Rf_setAttrib(data, tzone, utf8Scalar(timeZone.data(), timeZone.size()));
    return R_NilValue;
  });
  return true;
}

bool RValueSink::beginDataFrame(const VectorView &names, std::uint64_t rows) {
  // endDataFrame() writes the row count as a negative int, which sets this limit.
  if (rows > static_cast<std::uint64_t>(INT_MAX))
    return fail("a data frame of " + std::to_string(rows) +
                " rows is longer than R allows");
  std::string why = unfit(names);
  if (!why.empty())
    return fail(why);
  // The frame first, then each part straight into its slot (see
  // beginList).
  if (!push(Kind::DataFrame, names.length, rows))
    return false;
  std::size_t depth = m_frames.size() - 1;
  setSlot(depth, 0, unwindProtect([&]() -> SEXP {
            return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(names.length));
          }));
  setSlot(depth, 1, rVectorFrom(names));
  return true;
}

bool RValueSink::endDataFrame(const VectorView *rowNames) {
  std::size_t depth = m_frames.size() - 1;
  Frame &top = m_frames.back();
  if (top.kind != Kind::DataFrame || top.filled != top.expected)
    return fail("a data frame ended early");
  SEXP frame = slot(depth, 0);
  SEXP columnNames = slot(depth, 1);
  auto rows = static_cast<R_xlen_t>(top.rows);
  // Row names are checked before the R call, so a mismatch is reported through fail() while the
  // frame is still open. A null pointer asks for automatic row names.
  if (rowNames != nullptr) {
    if (rowNames->tag != value::kString ||
        rowNames->length != static_cast<std::uint64_t>(rows))
      return fail("row names that do not match the rows");
    std::string why = unfit(*rowNames);
    if (!why.empty())
      return fail(why);
  }
  unwindProtect([&]() -> SEXP {
    Rf_setAttrib(frame, R_NamesSymbol, columnNames);
    SEXP names;
    if (rowNames != nullptr) {
      names = PROTECT(stringsFrom(*rowNames));
    } else if (rows == 0) {
      names = PROTECT(Rf_allocVector(INTSXP, 0));
    } else {
      // R's compact form of the row names 1 to n.
      names = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(names)[0] = NA_INTEGER;
      // Five rows are stored as the pair NA, -5 instead of five numbers.
      INTEGER(names)[1] = -static_cast<int>(rows);
    }
    Rf_setAttrib(frame, R_RowNamesSymbol, names);
    setClass(frame, "data.frame");
    UNPROTECT(1);
    return R_NilValue;
  });
  return finishFrame(depth);
}

bool RValueSink::beginBoxed() { return push(Kind::Boxed, 1); }

bool RValueSink::endBoxed() {
  std::size_t depth = m_frames.size() - 1;
  if (m_frames.back().kind != Kind::Boxed || m_frames.back().filled != 1)
    return fail("a boxed value without its value");
  SEXP value = slot(depth, 0);
  // NULL cannot carry attributes in R, so it is delivered without a class.
  if (value != R_NilValue) {
    // As I() does: "AsIs" in front of the classes the value has.
    unwindProtect([&]() -> SEXP {
      // Gives only an explicit class attribute: a plain vector has none, so n is 0 and its class
      // becomes just "AsIs", while a factor gets "AsIs", "factor". A value that already has "AsIs"
      // anywhere is left alone, and that return comes before the PROTECT, so the protection stack
      // stays balanced.
      SEXP old = Rf_getAttrib(value, R_ClassSymbol);
      R_xlen_t n = Rf_xlength(old);
      for (R_xlen_t i = 0; i < n; ++i)
        if (std::strcmp(CHAR(STRING_ELT(old, i)), "AsIs") == 0)
          return R_NilValue;
      SEXP cls = PROTECT(Rf_allocVector(STRSXP, n + 1));
      SET_STRING_ELT(cls, 0, Rf_mkChar("AsIs"));
      for (R_xlen_t i = 0; i < n; ++i)
        SET_STRING_ELT(cls, i + 1, STRING_ELT(old, i));
      Rf_setAttrib(value, R_ClassSymbol, cls);
      UNPROTECT(1);
      return R_NilValue;
    });
  }
  return finishFrame(depth);
}

// The Python object is represented by a string holding `text`, with its type name in the "py_type"
// attribute. Both are cut at their first zero byte.
bool RValueSink::object(const std::string &typeName, const std::string &text) {
  return deliver(unwindProtect([&]() -> SEXP {
    SEXP out = PROTECT(utf8Scalar(text.data(), untilZero(text)));
    setClass(out, "tarnvel_py_object");
    Rf_setAttrib(out, Rf_install("py_type"),
                 utf8Scalar(typeName.data(), untilZero(typeName)));
    UNPROTECT(1);
    return out;
  }));
}

// Without an owner there is nothing to tie the id to, so the reference is refused. Only the
// callable bit of `flags` is read, and `convert` comes from this sink's constructor rather than
// from the message.
bool RValueSink::reference(std::uint64_t table, std::uint64_t id,
                           std::uint8_t flags, const std::string &typeName) {
  if (m_owner == nullptr)
    return fail("a REFERENCE outside a request to its instance");
  RefHandle handle;
  handle.owner = *m_owner;
  handle.table = table;
  handle.id = id;
  handle.callable = (flags & value::kReferenceCallable) != 0;
  handle.convert = m_convert;
  handle.typeName = typeName.substr(0, untilZero(typeName));
  return deliver(
      unwindProtect([&]() -> SEXP { return makeReference(handle); }));
}

} // namespace tarnvel
