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

#endif
