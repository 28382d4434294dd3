// The instance registry: identifier (a byte string; empty names the default
// instance) to the controller of that instance.
#ifndef TARNVEL_MODULE_REGISTRY_H
#define TARNVEL_MODULE_REGISTRY_H

#include <map>
#include <string>

#include "../controller/PyController.h"

namespace tarnvel {

// Ordered by std::string's own order, which compares bytes as unsigned
// values over the common length and puts a prefix before the longer
// identifier; the empty identifier comes first. py_close visits instances
// in this order. Each controller is held by plain pointer: the registry
// owns it from creation until py_close deletes it. Releasing the map does
// not delete controllers.
using InstanceMap = std::map<std::string, PyController *>;

// The settings of a controller created now, the one place that knows the
// defaults for new instances: PyController::s_defaultPythonExecutable,
// s_scriptPath or, while that is empty, "pythonwrapperscript.py", and
// s_defaultOutputMode and s_closeGraceMs.
LaunchSettings newInstanceSettings();

// The controller registered under `identifier`, created (with
// newInstanceSettings and s_host) and registered first when there is none.
// Never null; callers must not delete it. Throws only std::bad_alloc.
PyController *getNamedInstance(const std::string &identifier);

} // namespace tarnvel

#endif
