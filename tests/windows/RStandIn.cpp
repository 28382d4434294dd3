// The few R API functions the module DLL imports from R.dll, defined as R
// behaves for the module, with R's declarations from its headers; plus the
// test program's side of them (RStandIn.h). A new R-linked source that
// calls more of R's API links once each function it imports is defined
// here, marked STANDIN_EXPORT, with R's declaration from the headers
// included below (a variable of R's, such as R_NilValue, is imported with
// dllimport and is defined here the same way). Only what is marked is
// exported.
#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RStandIn.h"

// R keeps it opaque; the stand-in needs nothing in it.
struct _DllInfo {
  int unused;
};

namespace {

struct Routine {
  int kind;
  std::string name;
  DL_FUNC fun;
  int numArgs;
};

DllInfo g_dll{};
std::vector<Routine> g_routines;
int g_registrations = 0;
int g_dynamicSymbols = -1;

std::string g_console[2];
int g_flushes = 0;

long g_interruptFrom = 0;
long g_checks = 0;
// The jump targets of the R_ToplevelExec calls under way, innermost last.
struct Toplevel {
  std::jmp_buf target;
};
std::vector<Toplevel *> g_toplevels;

void appendFormatted(std::string &out, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0)
    return;
  std::string piece(static_cast<std::size_t>(size) + 1, '\0');
  std::vsnprintf(&piece[0], piece.size(), format, args);
  piece.pop_back();
  out += piece;
}

} // namespace

#define STANDIN_EXPORT __declspec(dllexport)

// R's side.

STANDIN_EXPORT int R_registerRoutines(DllInfo *,
                                      const R_CMethodDef *const croutines,
                                      const R_CallMethodDef *const callRoutines,
                                      const R_FortranMethodDef *const,
                                      const R_ExternalMethodDef *const) {
  // R copies the tables.
  ++g_registrations;
  for (const R_CMethodDef *c = croutines; c != nullptr && c->name != nullptr;
       ++c)
    g_routines.push_back({kStandInDotC, c->name, c->fun, c->numArgs});
  for (const R_CallMethodDef *c = callRoutines;
       c != nullptr && c->name != nullptr; ++c)
    g_routines.push_back({kStandInDotCall, c->name, c->fun, c->numArgs});
  return 1;
}

STANDIN_EXPORT Rboolean R_useDynamicSymbols(DllInfo *, Rboolean value) {
  g_dynamicSymbols = value;
  return TRUE;
}

STANDIN_EXPORT void Rprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  appendFormatted(g_console[0], format, args);
  va_end(args);
}

STANDIN_EXPORT void REprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  appendFormatted(g_console[1], format, args);
  va_end(args);
}

STANDIN_EXPORT void R_FlushConsole(void) { ++g_flushes; }

STANDIN_EXPORT void R_CheckUserInterrupt(void) {
  ++g_checks;
  if (g_interruptFrom == 0 || g_checks < g_interruptFrom)
    return;
  if (g_toplevels.empty()) {
    std::fprintf(stderr, "R stand-in: a user interrupt outside "
                         "R_ToplevelExec would unwind through the caller\n");
    std::abort();
  }
  std::longjmp(g_toplevels.back()->target, 1);
}

STANDIN_EXPORT Rboolean R_ToplevelExec(void (*fun)(void *), void *data) {
  Toplevel here;
  g_toplevels.push_back(&here);
  if (setjmp(here.target) != 0) {
    g_toplevels.pop_back();
    return FALSE;
  }
  fun(data);
  g_toplevels.pop_back();
  return TRUE;
}

// The test program's side.

STANDIN_EXPORT DllInfo *standInDllInfo(void) { return &g_dll; }

STANDIN_EXPORT DL_FUNC standInRoutine(int kind, const char *name,
                                      int *numArgs) {
  for (const Routine &r : g_routines)
    if (r.kind == kind && r.name == name) {
      if (numArgs != nullptr)
        *numArgs = r.numArgs;
      return r.fun;
    }
  return nullptr;
}

STANDIN_EXPORT int standInRegistrations(void) { return g_registrations; }
STANDIN_EXPORT int standInDynamicSymbols(void) { return g_dynamicSymbols; }

STANDIN_EXPORT const char *standInConsole(int stream, std::size_t *size) {
  const std::string &text = g_console[stream == 0 ? 0 : 1];
  if (size != nullptr)
    *size = text.size();
  return text.c_str();
}

STANDIN_EXPORT int standInFlushes(void) { return g_flushes; }

STANDIN_EXPORT void standInClearConsole(void) {
  g_console[0].clear();
  g_console[1].clear();
  g_flushes = 0;
}

STANDIN_EXPORT void standInInterruptFrom(long first) {
  g_interruptFrom = first;
  g_checks = 0;
}

STANDIN_EXPORT long standInInterruptChecks(void) { return g_checks; }

// R's object API. The stand-in holds the few objects py_last_failure and
// py_take_error_output build (a named list of strings, a character vector;
// R_NilValue is null), kept until the program ends; the value routines
// build more, so the test program never calls those (it checks their
// registration). The rest of the definitions make the DLL link as it links
// against R, and a call reaching one reports itself and aborts.
struct SEXPREC {
  SEXPTYPE type;
  std::string chars;          // CHARSXP
  std::vector<SEXP> elements; // STRSXP, VECSXP
  SEXP names = nullptr;
};

namespace {
std::vector<std::unique_ptr<SEXPREC>> g_objects;
int g_protected = 0;

SEXP newObject(SEXPTYPE type) {
  g_objects.push_back(std::make_unique<SEXPREC>());
  g_objects.back()->type = type;
  return g_objects.back().get();
}
} // namespace

STANDIN_EXPORT SEXP Rf_allocVector(SEXPTYPE type, R_xlen_t length) {
  if (type != STRSXP && type != VECSXP) {
    std::fprintf(stderr, "R stand-in: no vectors of type %d\n", type);
    std::abort();
  }
  SEXP x = newObject(type);
  x->elements.assign(static_cast<std::size_t>(length), nullptr);
  return x;
}
STANDIN_EXPORT SEXP Rf_mkCharCE(const char *chars, cetype_t) {
  SEXP x = newObject(CHARSXP);
  x->chars = chars;
  return x;
}
STANDIN_EXPORT SEXP Rf_mkCharLenCE(const char *chars, int length, cetype_t) {
  SEXP x = newObject(CHARSXP);
  x->chars.assign(chars, static_cast<std::size_t>(length));
  return x;
}
STANDIN_EXPORT void SET_STRING_ELT(SEXP x, R_xlen_t i, SEXP v) {
  x->elements.at(static_cast<std::size_t>(i)) = v;
}
STANDIN_EXPORT SEXP SET_VECTOR_ELT(SEXP x, R_xlen_t i, SEXP v) {
  x->elements.at(static_cast<std::size_t>(i)) = v;
  return v;
}
STANDIN_EXPORT SEXP Rf_setAttrib(SEXP x, SEXP, SEXP names) {
  // Only names are set on what the stand-in holds.
  x->names = names;
  return names;
}
STANDIN_EXPORT SEXP Rf_protect(SEXP x) {
  ++g_protected;
  return x;
}
STANDIN_EXPORT void Rf_unprotect(int n) { g_protected -= n; }

STANDIN_EXPORT const char *standInListString(SEXP list, const char *name) {
  if (list == nullptr || list->type != VECSXP || list->names == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < list->elements.size(); ++i) {
    if (list->names->elements.at(i)->chars != name)
      continue;
    SEXP value = list->elements[i];
    if (value == nullptr || value->type != STRSXP ||
        value->elements.size() != 1)
      return nullptr;
    return value->elements[0]->chars.c_str();
  }
  return nullptr;
}

STANDIN_EXPORT int standInProtected(void) { return g_protected; }

STANDIN_EXPORT int standInStringCount(SEXP strings) {
  if (strings == nullptr)
    return 0;
  return strings->type == STRSXP ? static_cast<int>(strings->elements.size())
                                 : -1;
}

STANDIN_EXPORT const char *standInStringAt(SEXP strings, int i) {
  return strings->elements.at(static_cast<std::size_t>(i))->chars.c_str();
}

namespace {
[[noreturn]] void notStoodIn(const char *name) {
  std::fprintf(stderr, "R stand-in: %s is not stood in\n", name);
  std::abort();
}
} // namespace

#define UNREACHED(result, name, ...)                                           \
  STANDIN_EXPORT result name(__VA_ARGS__) { notStoodIn(#name); }

// R_init_Tarnvel makes the unwind token the value routines share and
// preserves it: an object of no content, kept.
namespace {
int g_unwindToken;
int g_preserved = 0;
} // namespace
STANDIN_EXPORT SEXP R_MakeUnwindCont(void) {
  return reinterpret_cast<SEXP>(&g_unwindToken);
}
STANDIN_EXPORT void R_PreserveObject(SEXP) { ++g_preserved; }

STANDIN_EXPORT SEXP R_NilValue = nullptr;
STANDIN_EXPORT SEXP R_NaString = nullptr;
STANDIN_EXPORT SEXP R_NamesSymbol = nullptr;
STANDIN_EXPORT SEXP R_DimSymbol = nullptr;
STANDIN_EXPORT SEXP R_ClassSymbol = nullptr;
STANDIN_EXPORT SEXP R_LevelsSymbol = nullptr;
STANDIN_EXPORT SEXP R_RowNamesSymbol = nullptr;
STANDIN_EXPORT SEXP R_BaseEnv = nullptr;
STANDIN_EXPORT SEXP R_GlobalEnv = nullptr;
STANDIN_EXPORT int R_NaInt = INT_MIN;
STANDIN_EXPORT double R_NaReal = 0;

UNREACHED(int, ALTREP, SEXP)
UNREACHED(SEXP, ATTRIB, SEXP)
UNREACHED(SEXP, CAR, SEXP)
UNREACHED(SEXP, CDR, SEXP)
UNREACHED(SEXP, TAG, SEXP)
UNREACHED(SEXP, SETCAR, SEXP, SEXP)
UNREACHED(Rcomplex *, COMPLEX, SEXP)
UNREACHED(void *, DATAPTR, SEXP)
UNREACHED(int *, INTEGER, SEXP)
UNREACHED(int *, LOGICAL, SEXP)
UNREACHED(double *, REAL, SEXP)
UNREACHED(int, IS_S4_OBJECT, SEXP)
UNREACHED(int, OBJECT, SEXP)
UNREACHED(int, LENGTH, SEXP)
UNREACHED(R_xlen_t, XLENGTH, SEXP)
UNREACHED(R_xlen_t, Rf_xlength, SEXP)
UNREACHED(int, TYPEOF, SEXP)
UNREACHED(const char *, R_CHAR, SEXP)
UNREACHED(SEXP, STRING_ELT, SEXP, R_xlen_t)
UNREACHED(SEXP, VECTOR_ELT, SEXP, R_xlen_t)
UNREACHED(void, R_ContinueUnwind, SEXP)
UNREACHED(SEXP, R_UnwindProtect, SEXP (*)(void *), void *,
          void (*)(void *, Rboolean), void *, SEXP)
UNREACHED(int, R_IsNA, double)
UNREACHED(void, R_ReleaseObject, SEXP)
UNREACHED(SEXP, Rf_ScalarInteger, int)
UNREACHED(SEXP, Rf_ScalarString, SEXP)
UNREACHED(int, Rf_asLogical, SEXP)
UNREACHED(SEXP, Rf_getAttrib, SEXP, SEXP)
UNREACHED(cetype_t, Rf_getCharCE, SEXP)
// The module reads the option tarnvel.spin when it makes an instance: no
// option is set here, as in a fresh R session.
STANDIN_EXPORT SEXP Rf_install(const char *) { return R_NilValue; }
STANDIN_EXPORT SEXP Rf_GetOption1(SEXP) { return R_NilValue; }
UNREACHED(SEXP, Rf_lang1, SEXP)
UNREACHED(SEXP, Rf_eval, SEXP, SEXP)
UNREACHED(SEXP, Rf_lang2, SEXP, SEXP)
UNREACHED(SEXP, Rf_lang6, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
UNREACHED(SEXP, Rf_mkNamed, SEXPTYPE, const char **)
UNREACHED(SEXP, Rf_ScalarLogical, int)
UNREACHED(SEXP, Rf_ScalarReal, double)
UNREACHED(int, Rf_asInteger, SEXP)
UNREACHED(SEXP, R_MakeExternalPtr, void *, SEXP, SEXP)
UNREACHED(void *, R_ExternalPtrAddr, SEXP)
UNREACHED(void, R_ClearExternalPtr, SEXP)
UNREACHED(void, R_RegisterCFinalizerEx, SEXP, R_CFinalizer_t, Rboolean)
UNREACHED(SEXP, R_ExternalPtrProtected, SEXP)
UNREACHED(void, R_SetExternalPtrProtected, SEXP, SEXP)
UNREACHED(double, Rf_asReal, SEXP)
UNREACHED(int, R_isnancpp, double)
UNREACHED(Rboolean, Rf_isVectorAtomic, SEXP)
UNREACHED(SEXP, Rf_mkChar, const char *)
UNREACHED(SEXP, Rf_mkString, const char *)
UNREACHED(const char *, Rf_translateCharUTF8, SEXP)
UNREACHED(const char *, Rf_type2char, SEXPTYPE)
