// The host the module gives its controllers inside R: R's console, and R's
// pending user interrupt (Ctrl-C, Esc in a GUI) as the wish to interrupt.
#ifndef TARNVEL_MODULE_RHOST_H
#define TARNVEL_MODULE_RHOST_H

#include "../controller/Host.h"

namespace tarnvel {

// The one R host of the loaded module. Its calls into R never unwind
// through C++ frames: an interrupt is taken inside R_ToplevelExec, and the
// console functions do not raise R errors.
Host &rHost();

} // namespace tarnvel

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

// The child's error output kept during the requests since the last call:
// R's character vector of its lines, or NULL. The R function behind each
// request signals them as messages after the request (R/messages.R).
extern "C" SEXP py_take_error_output(void);

namespace tarnvel {
// Whether py_take_error_output has lines to give (without taking them).
bool errorOutputPending();
} // namespace tarnvel

#endif
