// The module-wide holders. They exist from load to unload and are
// constructed, in this order, before any entry point can run:
// PyController::s_defaultPythonExecutable, s_errorText, s_valueBuffer,
// s_instances, s_scriptPath, s_defaultOutputMode, s_closeGraceMs,
// s_errorReason, s_errorTail, s_errorEnd, s_errorDetail, s_host. Unload
// releases them in reverse order. Releasing s_instances frees its entries but
// not the controllers they point to: only py_close ends children.
#ifndef TARNVEL_MODULE_HOLDERS_H
#define TARNVEL_MODULE_HOLDERS_H

#include <string>

#include "../controller/Host.h"
#include "../controller/ValueBuffer.h"
#include "Registry.h"

namespace tarnvel {

// Copy of the last error text of the most recently failed request, through
// either request entry point and for any instance. R receives its address;
// it stays valid until the next failing request.
extern std::string s_errorText;

// Shared by all instances; a fetched value stays valid in it until the next
// py_get_var. Storage is reused and never given back before unload.
extern ValueBuffer s_valueBuffer;

// Identifier to controller, ordered byte-wise; see Registry.h.
extern InstanceMap s_instances;

// Wrapper-script path for controllers created from now on; empty means
// the default, "pythonwrapperscript.py" (see newInstanceSettings).
extern std::string s_scriptPath;

// Where the output of instances created from now on goes; initially
// relayed to the console.
extern OutputMode s_defaultOutputMode;

// How long a closing instance's child may take to leave by itself (see
// LaunchSettings::closeGraceMs) before it is killed.
extern int s_closeGraceMs;
constexpr int kDefaultCloseGraceMs = 1000;

// What the most recently failed request knew beyond its text, copied when
// s_errorText is: the system's reason, the last bytes of the child's error
// stream, and how the child ended. See py_last_failure.
extern std::string s_errorReason;
extern std::string s_errorTail;
extern std::string s_errorEnd;
// And what the child sent after the zero byte that ends its error text.
extern std::string s_errorDetail;

// Copies the controller's error text, and what else it knows of the
// failure, into s_errorText and the holders above, and returns the address
// of s_errorText's text for R. Every request entry point reports its
// failures through it (defined in RequestEntryPoints.cpp).
char *reportFailure(PyController &controller);

// The host every controller created from now on is given. R's console and
// interrupt check once the package is loaded (Registration.cpp); a silent
// host before that and in programs that do not run inside R.
extern Host *s_host;

} // namespace tarnvel

#endif
