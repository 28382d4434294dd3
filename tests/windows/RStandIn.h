// The stand-in for R.dll that the module DLL is linked against in the
// Windows test (RStandIn.cpp). It defines the R API functions the module
// calls, with R's own declarations, and these functions, through which the
// test program plays R: it hands out the DllInfo for R_init_Tarnvel, looks
// up routines the module registered, reads what reached the console and
// makes the user interrupt.
#ifndef TARNVEL_TESTS_WINDOWS_RSTANDIN_H
#define TARNVEL_TESTS_WINDOWS_RSTANDIN_H

#include <cstddef>

#ifndef STRICT_R_HEADERS
#define STRICT_R_HEADERS
#endif
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

// The package's DllInfo, as R passes it to R_init_<package>.
DllInfo *standInDllInfo(void);

// The kinds of routine R_registerRoutines takes.
enum StandInRoutineKind { kStandInDotC = 0, kStandInDotCall = 1 };

// The routine registered under `name` for .C or .Call and its declared
// number of arguments; null when none is (R's lookup once dynamic symbols
// are off).
DL_FUNC standInRoutine(int kind, const char *name, int *numArgs);

// How often R_registerRoutines was called, and the last value given to
// R_useDynamicSymbols (-1: never called).
int standInRegistrations(void);
int standInDynamicSymbols(void);

// What Rprintf (stream 0) or REprintf (stream 1) wrote since the last
// clear, and the number of R_FlushConsole calls.
const char *standInConsole(int stream, std::size_t *size);
int standInFlushes(void);
void standInClearConsole(void);

// The user interrupts from the `first`-th call of R_CheckUserInterrupt on,
// at every call (0: never), and counting starts again. Each such call
// jumps back to the innermost R_ToplevelExec, as R does; a call outside any
// would unwind through the module's C++ frames in R, so the stand-in
// reports it and aborts.
void standInInterruptFrom(long first);
long standInInterruptChecks(void);

// The string element `name` of a named list of strings the module built
// (py_last_failure's result); null when there is none.
const char *standInListString(SEXP list, const char *name);
// The balance of Rf_protect and Rf_unprotect calls.
int standInProtected(void);
// The elements of a character vector the stand-in holds: their count (0
// for R_NilValue, -1 for anything else) and element i's characters.
int standInStringCount(SEXP strings);
const char *standInStringAt(SEXP strings, int i);
}

#endif
