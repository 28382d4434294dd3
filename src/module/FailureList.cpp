/*
 * Turns the failure kept in the module state into a named R list by walking two parallel arrays,
 * one of names and one of string pointers, in a single loop. Reading a failure does not clear it,
 * so repeated calls build equal lists until another one is recorded.
 */
#include "FailureList.h"

#include "ModuleState.h"

namespace tarnvel {

SEXP failureList(const Failure &failure) {
  // No C++ object lives here across a call into R, so an R error leaves
  // nothing to destroy.
  const char *const names[] = {"kind",      "text",    "type",   "message",
                               "traceback", "command", "reason", "exit",
                               "stderr",    "instance"};
  // Same order as `names`, entry for entry; the null at index 0 marks "kind", whose text comes
  // from failureKindName.
  const std::string *const fields[] = {
      nullptr,          &failure.text,      &failure.type,
      &failure.message, &failure.traceback, &failure.command,
      &failure.reason,  &failure.exit,      &failure.stderrTail,
      &failure.instance};
  const int count = static_cast<int>(sizeof names / sizeof names[0]);
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP listNames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) {
    SET_STRING_ELT(listNames, i, Rf_mkCharCE(names[i], CE_UTF8));
    const char *chars = fields[i] != nullptr ? fields[i]->c_str()
                                             : failureKindName(failure.kind);
    SEXP value = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(value, 0, Rf_mkCharCE(chars, CE_NATIVE));
    SET_VECTOR_ELT(list, i, value);
    // `list` now reaches `value`, so the loop holds only two protections between rounds.
    UNPROTECT(1);
  }
  Rf_setAttrib(list, R_NamesSymbol, listNames);
  UNPROTECT(2);
  return list;
}

} // namespace tarnvel

extern "C" SEXP py_last_failure(void) {
  return tarnvel::failureList(tarnvel::moduleState().lastFailure);
}
