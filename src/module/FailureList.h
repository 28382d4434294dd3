// A failure as R receives it: a named list of strings,
//   list(kind, text, type, message, traceback, command, reason, exit,
//        stderr, instance)
// kind one of FailureKind's names (kFailureKindNames), each other field ""
// when unknown (Failure.h says what each holds). Strings are in the native
// encoding, as .C hands them over (R/conditions.R marks those that are
// UTF-8), and end at a first zero byte.
#ifndef TARNVEL_MODULE_FAILURELIST_H
#define TARNVEL_MODULE_FAILURELIST_H

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

#include "../controller/Failure.h"

namespace tarnvel {

// Builds the list. An allocation failure raises R's error from inside it,
// so a caller with C++ objects alive calls it within unwindProtect; it
// has none of its own.
SEXP failureList(const Failure &failure);

} // namespace tarnvel

extern "C" {

// .Call: the last failure recorded in the module state, by any request
// (py_exec_code, py_get_var or a value routine) for any instance.
SEXP py_last_failure(void);
}

#endif
