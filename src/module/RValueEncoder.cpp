#include "RValueEncoder.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../controller/Utf8.h"
#include "../controller/ValueFormat.h"
#include "RUnwindBoundary.h"
#include "References.h"

namespace tarnvel {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the value format references R's vectors in place: little-endian only"
#endif

namespace {

// ---- small R helpers (none of them raises an R error) -----------------------

// The attribute `symbol` of `x` as stored, R_NilValue when absent. Unlike
// Rf_getAttrib it never expands compact row names, so it never allocates.
SEXP storedAttribute(SEXP x, SEXP symbol) {
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a))
    if (TAG(a) == symbol)
      return CAR(a);
  return R_NilValue;
}

bool hasClass(SEXP x, const char *name) {
  SEXP cls = storedAttribute(x, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP)
    return false;
  for (R_xlen_t i = 0, n = XLENGTH(cls); i < n; ++i)
    if (std::strcmp(CHAR(STRING_ELT(cls, i)), name) == 0)
      return true;
  return false;
}

// "a closure", "an environment", "an object of class lm".
std::string describe(SEXP x) {
  SEXP cls = storedAttribute(x, R_ClassSymbol);
  if (TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0)
    return std::string("an object of class ") + CHAR(STRING_ELT(cls, 0));
  if (IS_S4_OBJECT(x))
    return "an S4 object";
  std::string type = Rf_type2char(TYPEOF(x));
  bool vowel = std::strchr("aeiou", type[0]) != nullptr;
  return (vowel ? "an " : "a ") + type;
}

// Whether the native encoding is UTF-8, as R's l10n_info() says; call
// within unwindProtect.
bool nativeIsUtf8() {
  SEXP call = PROTECT(Rf_lang1(Rf_install("l10n_info")));
  SEXP info = PROTECT(Rf_eval(call, R_BaseEnv));
  SEXP names = Rf_getAttrib(info, R_NamesSymbol);
  bool utf8 = false;
  for (R_xlen_t i = 0; TYPEOF(info) == VECSXP && i < Rf_xlength(names); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), "UTF-8") == 0)
      utf8 = Rf_asLogical(VECTOR_ELT(info, i)) == TRUE;
  UNPROTECT(2);
  return utf8;
}

// How a CHARSXP's text goes to Python.
enum class TextForm {
  Utf8,    // `chars` is its UTF-8
  Bytes,   // in the "bytes" encoding, which has no UTF-8 form
  Invalid, // not valid in its encoding (UTF-8 declared or native)
};

// Reads `s` as UTF-8 into `chars` and `size`; call within unwindProtect.
// The one pass over its bytes finds both ASCII (sent as it is, whatever
// the encoding) and bytes that are no UTF-8 (their offset in `bad`). A
// string in UTF-8, declared or native, must be valid UTF-8: it is refused
// rather than sent as it is or with R's "<ff>" escapes. Latin-1 and other
// native encodings are translated. `nativeUtf8` is -1 until it is known.
TextForm utf8Chars(SEXP s, const char *&chars, std::size_t &size,
                   std::size_t &bad, int &nativeUtf8) {
  chars = CHAR(s);
  size = static_cast<std::size_t>(LENGTH(s));
  bool ascii = false;
  bad = utf8::invalidAt(chars, size, &ascii);
  if (ascii)
    return TextForm::Utf8;
  cetype_t encoding = Rf_getCharCE(s);
  if (encoding == CE_BYTES)
    return TextForm::Bytes;
  if (encoding == CE_NATIVE && nativeUtf8 < 0)
    nativeUtf8 = nativeIsUtf8() ? 1 : 0;
  if (encoding == CE_UTF8 || (encoding == CE_NATIVE && nativeUtf8 == 1))
    return bad == size ? TextForm::Utf8 : TextForm::Invalid;
  chars = Rf_translateCharUTF8(s);
  size = std::strlen(chars);
  return TextForm::Utf8;
}

// Why a string cannot be sent, with where in it: "" when it can.
std::string textProblem(TextForm form, const char *chars, std::size_t bad) {
  if (form == TextForm::Bytes)
    return "is a string in the \"bytes\" encoding, which has no UTF-8 form";
  if (form == TextForm::Invalid) {
    const char *digits = "0123456789ABCDEF";
    auto byte = static_cast<unsigned char>(chars[bad]);
    return std::string("is not valid UTF-8 (byte 0x") + digits[byte >> 4] +
           digits[byte & 15] + " at offset " + std::to_string(bad) + ")";
  }
  return std::string();
}

// The data of an atomic vector. An ALTREP vector (1:n, a memory-mapped
// one) may have to be made real first, which allocates.
const void *vectorData(SEXP x) {
  if (!ALTREP(x))
    return DATAPTR(x);
  const void *data = nullptr;
  unwindProtect([&]() -> SEXP {
    data = DATAPTR(x);
    return R_NilValue;
  });
  return data;
}

class Encoder {
public:
  Encoder(ValueWriter &writer, std::string &error, const char *root,
          const RefOwner *target)
      : m_writer(writer), m_error(error), m_path(root), m_target(target) {}

  bool staleReference = false;

  bool value(SEXP x, int depth, bool boxed = false);

private:
  bool refuse(const std::string &what) {
    m_error = "cannot send " + m_path + " to Python: " + what +
              " is not one of the supported types";
    return false;
  }
  bool refuseShape(const std::string &what) {
    m_error = "cannot send " + m_path + " to Python: " + what;
    return false;
  }
  bool list(SEXP x, int depth);
  bool reference(SEXP x);
  // Its columns are leaves: they nest no deeper than the frame.
  bool dataFrame(SEXP x);
  bool column(SEXP x, std::uint64_t rows);
  // Whether every column of the data frame `x` of `rows` rows is written as
  // a plain DOUBLE and the frame is large enough for its columns to be
  // PADDED.
  static bool paddedColumns(SEXP x, std::uint64_t rows);
  // PADDED's tag and zero bytes, so that the data of the DOUBLE column
  // written next starts on a kRegionAlignment boundary of the message, its
  // NA lists and those before it counted empty (as the region's offset
  // counts them).
  void padding();
  bool factor(SEXP x);
  bool temporal(SEXP x, std::uint8_t tag);
  // An atomic vector as tags 0x01-0x06, attributes ignored.
  bool atomic(SEXP x);
  bool strings(SEXP x);
  // The NAS part of a vector: the positions where `isNa` holds.
  template <typename T, typename IsNa>
  void naPositions(const T *data, R_xlen_t n, IsNa isNa);
  void doubles(const double *data, R_xlen_t n);
  // Extends m_path by "$name" or "[[i]]" for element `i` of `names`.
  void enter(SEXP names, R_xlen_t i);

  ValueWriter &m_writer;
  std::string &m_error;
  std::string m_path;
  std::vector<std::uint64_t> m_nas;
  // Whether the native encoding is UTF-8: -1 until a string needs it.
  int m_nativeUtf8 = -1;
  const RefOwner *m_target;
};

bool Encoder::reference(SEXP x) {
  const RefHandle *handle = referenceOf(x);
  std::string why;
  if (handle == nullptr)
    why = "a reference whose object is gone (references do not outlive the "
          "R session that made them)";
  else if (m_target == nullptr)
    why = "a reference cannot be sent in this request";
  else
    why = referenceMismatch(*handle, *m_target);
  if (!why.empty()) {
    staleReference = true;
    return refuseShape(why);
  }
  m_writer.u8(value::kReference);
  m_writer.u64(handle->table);
  m_writer.u64(handle->id);
  m_writer.u8(handle->callable ? value::kReferenceCallable : 0);
  m_writer.text(handle->typeName.data(), handle->typeName.size());
  return true;
}

void Encoder::enter(SEXP names, R_xlen_t i) {
  const char *name = nullptr;
  if (TYPEOF(names) == STRSXP && i < XLENGTH(names)) {
    SEXP s = STRING_ELT(names, i);
    if (s != NA_STRING && CHAR(s)[0] != '\0')
      name = CHAR(s);
  }
  if (name != nullptr) {
    m_path += '$';
    m_path += name;
  } else {
    m_path += "[[" + std::to_string(i + 1) + "]]";
  }
}

// The NA lists of vectors whose data the writer leaves where it lies
// (ValueWriter::listedRun), made while the data is copied into a region
// or in a pass of their own. Most blocks of a vector hold no NA: each block
// is read once, in vector loads where the compiler has them, tested as a
// whole and stored where the copy goes; only a block that may hold an NA
// is looked at element by element.
constexpr std::size_t kNaBlock = 32;

#if defined(__GNUC__)
typedef double DoublePair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));
typedef int IntQuad __attribute__((vector_size(16)));

// Whether any of the kNaBlock doubles at `v` is NaN (NA is a NaN); with
// Copy, they are stored at `to` too.
template <bool Copy> bool blockHasNan(const double *v, unsigned char *to) {
  PairMask a = {0, 0};
  PairMask b = {0, 0};
  for (std::size_t k = 0; k < kNaBlock; k += 4) {
    DoublePair x;
    DoublePair y;
    std::memcpy(&x, v + k, sizeof x);
    std::memcpy(&y, v + k + 2, sizeof y);
    a |= x != x;
    b |= y != y;
    if (Copy) {
      std::memcpy(to + k * sizeof(double), &x, sizeof x);
      std::memcpy(to + (k + 2) * sizeof(double), &y, sizeof y);
    }
  }
  a |= b;
  return (a[0] | a[1]) != 0;
}

// Whether any of the kNaBlock ints at `v` is NA_INTEGER; with Copy, they
// are stored at `to` too.
template <bool Copy> bool blockHasNaInteger(const int *v, unsigned char *to) {
  const IntQuad na = {NA_INTEGER, NA_INTEGER, NA_INTEGER, NA_INTEGER};
  IntQuad a = {0, 0, 0, 0};
  for (std::size_t k = 0; k < kNaBlock; k += 4) {
    IntQuad x;
    std::memcpy(&x, v + k, sizeof x);
    a |= x == na;
    if (Copy)
      std::memcpy(to + k * sizeof(int), &x, sizeof x);
  }
  return (a[0] | a[1] | a[2] | a[3]) != 0;
}
#else
template <bool Copy> bool blockHasNan(const double *v, unsigned char *to) {
  if (Copy)
    std::memcpy(to, v, kNaBlock * sizeof(double));
  bool any = false;
  for (std::size_t k = 0; k < kNaBlock; ++k)
    any |= v[k] != v[k];
  return any;
}

template <bool Copy> bool blockHasNaInteger(const int *v, unsigned char *to) {
  if (Copy)
    std::memcpy(to, v, kNaBlock * sizeof(int));
  bool any = false;
  for (std::size_t k = 0; k < kNaBlock; ++k)
    any |= v[k] == NA_INTEGER;
  return any;
}
#endif

// A complex block is two blocks of doubles, its parts.
template <bool Copy>
bool blockHasNanPart(const Rcomplex *v, unsigned char *to) {
  const double *parts = reinterpret_cast<const double *>(v);
  bool first = blockHasNan<Copy>(parts, to);
  bool second = blockHasNan<Copy>(
      parts + kNaBlock, Copy ? to + kNaBlock * sizeof(double) : nullptr);
  return first || second;
}

// The positions among elements `begin` to `end` of `data` that `isNa`
// holds NA, blocks that `block` finds free of NA skipped; with Copy the
// elements are stored at `to` as they are read.
template <typename T, bool Copy, typename Block, typename IsNa>
void listNasOf(const T *v, std::size_t begin, std::size_t end,
               unsigned char *to, std::vector<std::uint64_t> &positions,
               Block block, IsNa isNa) {
  std::size_t i = begin;
  for (; i + kNaBlock <= end; i += kNaBlock)
    if (block(v + i, Copy ? to + (i - begin) * sizeof(T) : nullptr))
      for (std::size_t j = i; j < i + kNaBlock; ++j)
        if (isNa(v[j]))
          positions.push_back(j);
  if (Copy && i < end)
    std::memcpy(to + (i - begin) * sizeof(T), v + i, (end - i) * sizeof(T));
  for (; i < end; ++i)
    if (isNa(v[i]))
      positions.push_back(i);
}

template <typename T, typename Block, typename IsNa>
void listNas(const void *data, std::size_t begin, std::size_t end,
             unsigned char *to, std::vector<std::uint64_t> &positions,
             Block copying, Block reading, IsNa isNa) {
  const T *v = static_cast<const T *>(data);
  if (to != nullptr)
    listNasOf<T, true>(v, begin, end, to, positions, copying, isNa);
  else
    listNasOf<T, false>(v, begin, end, to, positions, reading, isNa);
}

// NaN is not NA: only R's NA payload is listed.
bool isNaReal(double v) { return std::isnan(v) && R_IsNA(v); }

void doubleNas(const void *data, std::size_t begin, std::size_t end,
               unsigned char *to, std::vector<std::uint64_t> &positions) {
  listNas<double>(data, begin, end, to, positions, blockHasNan<true>,
                  blockHasNan<false>, isNaReal);
}

void integerNas(const void *data, std::size_t begin, std::size_t end,
                unsigned char *to, std::vector<std::uint64_t> &positions) {
  listNas<int>(data, begin, end, to, positions, blockHasNaInteger<true>,
               blockHasNaInteger<false>, [](int v) { return v == NA_INTEGER; });
}

// A complex is NA when either part is.
void complexNas(const void *data, std::size_t begin, std::size_t end,
                unsigned char *to, std::vector<std::uint64_t> &positions) {
  listNas<Rcomplex>(data, begin, end, to, positions, blockHasNanPart<true>,
                    blockHasNanPart<false>, [](const Rcomplex &v) {
                      return isNaReal(v.r) || isNaReal(v.i);
                    });
}

template <typename T, typename IsNa>
void Encoder::naPositions(const T *data, R_xlen_t n, IsNa isNa) {
  m_nas.clear();
  for (R_xlen_t i = 0; i < n; ++i)
    if (isNa(data[i]))
      m_nas.push_back(static_cast<std::uint64_t>(i));
  m_writer.u64(m_nas.size());
  if (!m_nas.empty())
    m_writer.copy(m_nas.data(), m_nas.size() * sizeof(std::uint64_t));
}

void Encoder::doubles(const double *data, R_xlen_t n) {
  m_writer.u8(value::kDouble);
  m_writer.u64(static_cast<std::uint64_t>(n));
  m_writer.listedRun(data, sizeof(double), static_cast<std::size_t>(n),
                     doubleNas);
}

bool Encoder::strings(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  struct Element {
    const char *chars;
    std::size_t size;
  };
  std::vector<Element> elements(static_cast<std::size_t>(n));
  std::string problem;
  std::uint64_t total = 0;
  Element *out = elements.data();
  unwindProtect([&]() -> SEXP {
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(x, i);
      if (s == NA_STRING) {
        out[i] = {nullptr, 0};
        continue;
      }
      const char *chars = nullptr;
      std::size_t size = 0;
      std::size_t bad = 0;
      TextForm form = utf8Chars(s, chars, size, bad, m_nativeUtf8);
      if (form != TextForm::Utf8) {
        problem = "element " + std::to_string(i + 1) + " " +
                  textProblem(form, chars, bad);
        break;
      }
      out[i] = {chars, size};
      total += size;
    }
    return R_NilValue;
  });
  if (!problem.empty())
    return refuseShape(problem);
  m_writer.u8(value::kString);
  m_writer.u64(static_cast<std::uint64_t>(n));
  m_writer.u64(n == 0 ? 0 : total + static_cast<std::uint64_t>(n - 1));
  for (R_xlen_t i = 0; i < n; ++i) {
    const Element &e = out[i];
    bool last = i + 1 == n;
    if (e.chars == nullptr) {
      if (!last)
        m_writer.u8(0);
    } else {
      // R's strings end in a zero byte: it is the separator.
      m_writer.reference(e.chars, e.size + (last ? 0 : 1));
    }
  }
  m_nas.clear();
  for (R_xlen_t i = 0; i < n; ++i)
    if (out[i].chars == nullptr)
      m_nas.push_back(static_cast<std::uint64_t>(i));
  m_writer.u64(m_nas.size());
  if (!m_nas.empty())
    m_writer.copy(m_nas.data(), m_nas.size() * sizeof(std::uint64_t));
  return true;
}

bool Encoder::atomic(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  auto count = static_cast<std::uint64_t>(n);
  auto bytes = [&](std::size_t each) {
    return static_cast<std::size_t>(n) * each;
  };
  switch (TYPEOF(x)) {
  case LGLSXP:
  case INTSXP: {
    const int *data = static_cast<const int *>(vectorData(x));
    m_writer.u8(TYPEOF(x) == LGLSXP ? value::kLogical : value::kInteger);
    m_writer.u64(count);
    m_writer.listedRun(data, sizeof(int), static_cast<std::size_t>(n),
                       integerNas);
    return true;
  }
  case REALSXP:
    doubles(static_cast<const double *>(vectorData(x)), n);
    return true;
  case CPLXSXP: {
    const Rcomplex *data = static_cast<const Rcomplex *>(vectorData(x));
    m_writer.u8(value::kComplex);
    m_writer.u64(count);
    m_writer.listedRun(data, sizeof(Rcomplex), static_cast<std::size_t>(n),
                       complexNas);
    return true;
  }
  case STRSXP:
    return strings(x);
  case RAWSXP:
    m_writer.u8(value::kRaw);
    m_writer.u64(count);
    m_writer.reference(vectorData(x), bytes(1));
    return true;
  default:
    return refuse(describe(x));
  }
}

bool Encoder::factor(SEXP x) {
  SEXP levels = storedAttribute(x, R_LevelsSymbol);
  if (TYPEOF(x) != INTSXP || TYPEOF(levels) != STRSXP)
    return refuse(describe(x));
  R_xlen_t nLevels = XLENGTH(levels);
  for (R_xlen_t i = 0; i < nLevels; ++i)
    if (STRING_ELT(levels, i) == NA_STRING)
      return refuseShape("a factor with NA among its levels cannot be sent");
  const int *codes = static_cast<const int *>(vectorData(x));
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; ++i)
    if (codes[i] != NA_INTEGER && (codes[i] < 1 || codes[i] > nLevels))
      return refuseShape(
          "a factor with codes outside its levels cannot be sent");
  m_writer.u8(value::kFactor);
  m_writer.u8(hasClass(x, "ordered") ? 1 : 0);
  if (!strings(levels))
    return false;
  m_writer.u8(value::kInteger);
  m_writer.u64(static_cast<std::uint64_t>(XLENGTH(x)));
  m_writer.listedRun(codes, sizeof(int), static_cast<std::size_t>(XLENGTH(x)),
                     integerNas);
  return true;
}

// DATE and DATETIME: a DOUBLE, made from an integer vector if need be (R
// stores some Dates as integers).
bool Encoder::temporal(SEXP x, std::uint8_t tag) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)
    return refuse(describe(x));
  m_writer.u8(tag);
  if (tag == value::kDateTime) {
    SEXP zone = storedAttribute(x, Rf_install("tzone"));
    const char *chars = "";
    std::size_t size = 0;
    if (TYPEOF(zone) == STRSXP && XLENGTH(zone) > 0 &&
        STRING_ELT(zone, 0) != NA_STRING) {
      SEXP s = STRING_ELT(zone, 0);
      TextForm form = TextForm::Utf8;
      std::size_t bad = 0;
      unwindProtect([&]() -> SEXP {
        form = utf8Chars(s, chars, size, bad, m_nativeUtf8);
        return R_NilValue;
      });
      if (form != TextForm::Utf8)
        return refuseShape("its time zone " + textProblem(form, chars, bad));
    }
    m_writer.text(chars, size);
  }
  if (TYPEOF(x) == REALSXP) {
    doubles(static_cast<const double *>(vectorData(x)), XLENGTH(x));
    return true;
  }
  const int *days = static_cast<const int *>(vectorData(x));
  R_xlen_t n = XLENGTH(x);
  std::vector<double> converted(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i)
    converted[i] = days[i] == NA_INTEGER ? NA_REAL : days[i];
  m_writer.u8(value::kDouble);
  m_writer.u64(static_cast<std::uint64_t>(n));
  m_writer.copy(converted.data(), converted.size() * sizeof(double));
  naPositions(days, n, [](int v) { return v == NA_INTEGER; });
  return true;
}

bool Encoder::column(SEXP x, std::uint64_t rows) {
  if (IS_S4_OBJECT(x))
    return refuse(describe(x));
  if (static_cast<std::uint64_t>(Rf_xlength(x)) != rows)
    return refuseShape("a column of " + std::to_string(Rf_xlength(x)) +
                       " elements in a data frame of " + std::to_string(rows) +
                       " rows cannot be sent");
  if (TYPEOF(x) == VECSXP)
    return refuse("a list column");
  if (storedAttribute(x, R_DimSymbol) != R_NilValue)
    return refuse("a matrix column");
  if (hasClass(x, "factor"))
    return factor(x);
  if (hasClass(x, "Date"))
    return temporal(x, value::kDate);
  if (hasClass(x, "POSIXct"))
    return temporal(x, value::kDateTime);
  return atomic(x);
}

// Below this many rows a frame's columns go as they are: too small for
// the worker to make its block over our region.
constexpr std::uint64_t kPaddedRows = 8192;

bool Encoder::paddedColumns(SEXP x, std::uint64_t rows) {
  R_xlen_t columns = XLENGTH(x);
  if (rows < kPaddedRows || columns == 0)
    return false;
  for (R_xlen_t i = 0; i < columns; ++i) {
    SEXP c = VECTOR_ELT(x, i);
    if (TYPEOF(c) != REALSXP || IS_S4_OBJECT(c) ||
        static_cast<std::uint64_t>(XLENGTH(c)) != rows ||
        storedAttribute(c, R_DimSymbol) != R_NilValue || hasClass(c, "Date") ||
        hasClass(c, "POSIXct"))
      return false;
  }
  return true;
}

void Encoder::padding() {
  // PADDED's tag and count, the padding, then DOUBLE's tag and length.
  std::uint64_t dataAt = m_writer.leastSize() + 2 + 1 + 8;
  auto bytes = static_cast<std::uint8_t>(
      (value::kRegionAlignment - dataAt % value::kRegionAlignment) %
      value::kRegionAlignment);
  static const unsigned char zeros[value::kRegionAlignment] = {};
  m_writer.u8(value::kPadded);
  m_writer.u8(bytes);
  m_writer.copy(zeros, bytes);
}

bool Encoder::dataFrame(SEXP x) {
  SEXP names = storedAttribute(x, R_NamesSymbol);
  SEXP rowNames = storedAttribute(x, R_RowNamesSymbol);
  R_xlen_t columns = XLENGTH(x);
  std::uint64_t rows = 0;
  bool automatic = true;
  if (TYPEOF(rowNames) == INTSXP) {
    const int *r = INTEGER(rowNames);
    R_xlen_t n = XLENGTH(rowNames);
    if (n == 2 && r[0] == NA_INTEGER) {
      rows = static_cast<std::uint64_t>(std::abs(r[1]));
    } else {
      rows = static_cast<std::uint64_t>(n);
      for (R_xlen_t i = 0; i < n && automatic; ++i)
        automatic = r[i] == i + 1;
    }
  } else if (TYPEOF(rowNames) == STRSXP) {
    rows = static_cast<std::uint64_t>(XLENGTH(rowNames));
    automatic = false;
  } else if (rowNames == R_NilValue) {
    rows = columns > 0
               ? static_cast<std::uint64_t>(Rf_xlength(VECTOR_ELT(x, 0)))
               : 0;
  } else {
    return refuseShape("a data frame with row names of type " +
                       std::string(Rf_type2char(TYPEOF(rowNames))) +
                       " cannot be sent");
  }
  m_writer.u8(value::kDataFrame);
  m_writer.u64(static_cast<std::uint64_t>(columns));
  m_writer.u64(rows);
  // Column names: a STRING of `columns` names, "" where there is none.
  if (TYPEOF(names) == STRSXP && XLENGTH(names) == columns) {
    if (!strings(names))
      return false;
  } else {
    m_writer.u8(value::kString);
    m_writer.u64(static_cast<std::uint64_t>(columns));
    m_writer.u64(columns > 0 ? static_cast<std::uint64_t>(columns - 1) : 0);
    for (R_xlen_t i = 1; i < columns; ++i)
      m_writer.u8(0);
    m_writer.u64(0);
  }
  std::size_t base = m_path.size();
  const bool padded = paddedColumns(x, rows);
  for (R_xlen_t i = 0; i < columns; ++i) {
    enter(names, i);
    if (padded)
      padding();
    if (!column(VECTOR_ELT(x, i), rows))
      return false;
    m_path.resize(base);
  }
  if (automatic) {
    m_writer.u8(0);
    return true;
  }
  m_writer.u8(1);
  if (TYPEOF(rowNames) == STRSXP)
    return strings(rowNames);
  // Integer row names other than 1 to n (a subset of rows): as text.
  std::string text;
  const int *r = INTEGER(rowNames);
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i > 0)
      text += '\0';
    text += std::to_string(r[i]);
  }
  m_writer.u8(value::kString);
  m_writer.u64(rows);
  m_writer.u64(text.size());
  m_writer.copy(text.data(), text.size());
  m_writer.u64(0);
  return true;
}

bool Encoder::list(SEXP x, int depth) {
  SEXP names = storedAttribute(x, R_NamesSymbol);
  R_xlen_t n = XLENGTH(x);
  // A NAMED and its LIST are one level; their elements the next.
  if (TYPEOF(names) == STRSXP && XLENGTH(names) == n) {
    m_writer.u8(value::kNamed);
    if (!strings(names))
      return false;
  }
  m_writer.u8(value::kList);
  m_writer.u64(static_cast<std::uint64_t>(n));
  std::size_t base = m_path.size();
  for (R_xlen_t i = 0; i < n; ++i) {
    enter(names, i);
    if (!value(VECTOR_ELT(x, i), depth + 1))
      return false;
    m_path.resize(base);
  }
  return true;
}

bool Encoder::value(SEXP x, int depth, bool boxed) {
  if (depth > value::kMaxDepth)
    return refuseShape("it nests deeper than " +
                       std::to_string(value::kMaxDepth) + " levels");
  if (x == R_NilValue) {
    m_writer.u8(value::kNull);
    return true;
  }
  if (isReference(x))
    return reference(x);
  if (IS_S4_OBJECT(x))
    return refuse(describe(x));
  if (!boxed && hasClass(x, "AsIs")) {
    m_writer.u8(value::kBoxed);
    return value(x, depth + 1, true);
  }
  switch (TYPEOF(x)) {
  case VECSXP:
    if (hasClass(x, "data.frame"))
      return dataFrame(x);
    if (hasClass(x, "POSIXlt"))
      return refuse(describe(x) + " (as.POSIXct() converts it)");
    if (storedAttribute(x, R_DimSymbol) != R_NilValue)
      return refuse("a list with dimensions");
    return list(x, depth);
  default:
    if (!isAtomicVectorType(TYPEOF(x)))
      return refuse(describe(x));
  }
  if (hasClass(x, "factor"))
    return factor(x);
  if (hasClass(x, "Date"))
    return temporal(x, value::kDate);
  if (hasClass(x, "POSIXct"))
    return temporal(x, value::kDateTime);
  SEXP dim = storedAttribute(x, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) > 0) {
    const int *extents = INTEGER(dim);
    m_writer.u8(value::kArray);
    m_writer.u32(static_cast<std::uint32_t>(XLENGTH(dim)));
    for (R_xlen_t i = 0; i < XLENGTH(dim); ++i)
      m_writer.u64(static_cast<std::uint64_t>(extents[i]));
    return atomic(x);
  }
  SEXP names = storedAttribute(x, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP && XLENGTH(names) == XLENGTH(x)) {
    m_writer.u8(value::kNamed);
    if (!strings(names))
      return false;
  }
  return atomic(x);
}

} // namespace

bool encodeRValue(SEXP value, const char *root, ValueWriter &writer,
                  std::string &error, const RefOwner *target,
                  bool *staleReference) {
  Encoder encoder(writer, error, root, target);
  bool done = encoder.value(value, 1);
  if (staleReference != nullptr)
    *staleReference = encoder.staleReference;
  return done;
}

bool isAtomicVectorType(int type) {
  switch (type) {
  case LGLSXP:
  case INTSXP:
  case REALSXP:
  case CPLXSXP:
  case STRSXP:
  case RAWSXP:
    return true;
  default:
    return false;
  }
}

} // namespace tarnvel
