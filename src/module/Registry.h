// The instance registry: identifier (a byte string; empty names the default
// instance) to the controller of that instance.
#ifndef TARNVEL_MODULE_REGISTRY_H
#define TARNVEL_MODULE_REGISTRY_H

#include <map>
#include <string>

#include "../controller/PyController.h"

namespace tarnvel {

// Byte-wise order on identifiers: bytes compared as unsigned values over the
// common length, a prefix before the longer identifier. Case-sensitive; the
// empty identifier comes first. py_close visits instances in this order.
struct IdentifierLess {
  bool operator()(const std::string &a, const std::string &b) const;
};

// Holds each controller by plain pointer: the registry owns it from
// creation until py_close deletes it. Releasing the map does not delete
// controllers.
using InstanceMap = std::map<std::string, PyController *, IdentifierLess>;

// The controller registered under `identifier`, created and registered
// first when there is none (taking s_scriptPath when that is not empty).
// Never null; callers must not delete it. Throws only std::bad_alloc.
PyController *getNamedInstance(const std::string &identifier);

} // namespace tarnvel

#endif
