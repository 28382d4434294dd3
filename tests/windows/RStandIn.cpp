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

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
