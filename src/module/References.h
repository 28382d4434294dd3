// References: Python objects that stay in their instance's child and are
// held from R. Each is an external pointer of class "tarnvel_ref" whose
// address is a RefHandle: the object's id in the worker's table and the
// identity of the child that holds it. A callable's reference is also the
// "tarnvel_ref" attribute of the R function made for it (R/references.R).
//
// A reference is good only with the child that made it: in the process
// that made it, with the same instance, whose controller still runs that
// child. The finalizer R runs for a reference only notes its id with that
// controller (PyController::noteRelease); the ids go to the child with
// the next request to the instance.
#ifndef TARNVEL_MODULE_REFERENCES_H
#define TARNVEL_MODULE_REFERENCES_H

#include <cstdint>
#include <string>

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

class PyController;

// One child as references know it: the instance, the controller's serial
// for the child it started (PyController::childSerial, 0 for none) and the
// process that holds the controller.
struct RefOwner {
  std::string instance;
  std::uint64_t child = 0;
  std::intptr_t process = 0;
};

// The owner a request to `instance` has now; nothing is created or
// started.
RefOwner currentOwner(const std::string &instance);
RefOwner ownerOf(const PyController &controller);

struct RefHandle {
  RefOwner owner;
  std::uint64_t table = 0; // the worker's table token
  std::uint64_t id = 0;
  bool callable = false;
  // Results of operations on the object are converted (py_import's
  // convert).
  bool convert = true;
  std::string typeName;
};

// The handle of `x`: a "tarnvel_ref" external pointer, or a function whose
// "tarnvel_ref" attribute is one; null otherwise, or when it was cleared
// (a saved and reloaded reference). Allocates nothing.
const RefHandle *referenceOf(SEXP x);
// True when `x` is a reference or a function made for one, cleared or not.
bool isReference(SEXP x);

// Why `handle` cannot be used in a request to `target`; "" when it can.
std::string referenceMismatch(const RefHandle &handle, const RefOwner &target);

// A new reference of `handle`'s, with its finalizer, turned into an R
// function when callable (through the maker R/references.R registers).
// Call within unwindProtect.
SEXP makeReference(const RefHandle &handle);

// The R function that turns a callable's reference into an R function,
// kept from the package's load on.
void setCallableMaker(SEXP maker);

} // namespace tarnvel

#endif
