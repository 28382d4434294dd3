#include "References.h"

#include <cstring>
#include <new>

#include "../controller/PyController.h"
#include "../platform/Platform.h"
#include "ModuleState.h"
#include "RUnwindBoundary.h"

namespace tarnvel {
namespace {

SEXP s_maker = R_NilValue; // preserved once set

SEXP refSymbol() {
  static SEXP symbol = Rf_install("tarnvel_ref");
  return symbol;
}

bool hasRefClass(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP)
    return false;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) != R_ClassSymbol)
      continue;
    SEXP cls = CAR(a);
    if (TYPEOF(cls) != STRSXP)
      return false;
    for (R_xlen_t i = 0; i < XLENGTH(cls); ++i)
      if (std::strcmp(CHAR(STRING_ELT(cls, i)), "tarnvel_ref") == 0)
        return true;
    return false;
  }
  return false;
}

// The reference itself, or the one a function made for it carries.
SEXP referenceObject(SEXP x) {
  if (hasRefClass(x))
    return x;
  if (TYPEOF(x) != CLOSXP)
    return R_NilValue;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a))
    if (TAG(a) == refSymbol())
      return hasRefClass(CAR(a)) ? CAR(a) : R_NilValue;
  return R_NilValue;
}

std::string instanceText(const std::string &instance) {
  return instance.empty() ? std::string("the default instance")
                          : "instance \"" + instance + "\"";
}

// Runs when R collects a reference (or at the end of the session): notes
// the id for release by the next request to its child, if that child is
// still the one that holds the object. Nothing is sent from here.
void finalize(SEXP pointer) {
  auto *handle = static_cast<RefHandle *>(R_ExternalPtrAddr(pointer));
  if (handle == nullptr)
    return;
  R_ClearExternalPtr(pointer);
  if (handle->owner.process == platform::currentProcessId()) {
    PyController *controller =
        moduleState().registry.find(handle->owner.instance);
    if (controller != nullptr &&
        controller->childSerial() == handle->owner.child) {
      try {
        controller->noteRelease(handle->id);
      } catch (const std::bad_alloc &) {
        // The object stays in the child until the instance closes.
      }
    }
  }
  delete handle;
}

} // namespace

RefOwner currentOwner(const std::string &instance) {
  RefOwner owner;
  owner.instance = instance;
  owner.process = platform::currentProcessId();
  if (const PyController *controller = moduleState().registry.find(instance))
    owner.child = controller->childSerial();
  return owner;
}

RefOwner ownerOf(const PyController &controller) {
  RefOwner owner;
  owner.instance = controller.identifier();
  owner.child = controller.childSerial();
  owner.process = platform::currentProcessId();
  return owner;
}

const RefHandle *referenceOf(SEXP x) {
  SEXP ref = referenceObject(x);
  if (ref == R_NilValue)
    return nullptr;
  return static_cast<const RefHandle *>(R_ExternalPtrAddr(ref));
}

bool isReference(SEXP x) { return referenceObject(x) != R_NilValue; }

std::string referenceMismatch(const RefHandle &handle,
                              const RefOwner &target) {
  if (handle.owner.process == target.process &&
      handle.owner.instance == target.instance &&
      handle.owner.child == target.child)
    return std::string(); // every request that sends one: no text made
  const std::string what = "a reference to a Python " + handle.typeName;
  if (handle.owner.process != target.process)
    return what + " was made in process " +
           std::to_string(handle.owner.process) + ", not in this forked " +
           "process (" + std::to_string(target.process) +
           "): its object lives in that process's Python child";
  if (handle.owner.instance != target.instance)
    return what + " belongs to " + instanceText(handle.owner.instance) +
           ", not to " + instanceText(target.instance) +
           ": an object cannot leave its instance's Python";
  if (handle.owner.child != target.child)
    return what + " belongs to a Python of " +
           instanceText(handle.owner.instance) +
           " that has been closed: its object went with it";
  return std::string();
}

SEXP makeReference(const RefHandle &handle) {
  auto *copy = new RefHandle(handle); // std::bad_alloc passes to the boundary
  SEXP pointer = PROTECT(R_MakeExternalPtr(copy, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, finalize, FALSE);
  Rf_setAttrib(pointer, R_ClassSymbol, Rf_mkString("tarnvel_ref"));
  if (!handle.callable || s_maker == R_NilValue) {
    UNPROTECT(1);
    return pointer;
  }
  // The maker makes the function; its attribute and class are set here,
  // which costs less than R's replacement functions would in the maker.
  SEXP call = PROTECT(Rf_lang2(s_maker, pointer));
  SEXP function = PROTECT(Rf_eval(call, R_BaseEnv));
  Rf_setAttrib(function, Rf_install("tarnvel_ref"), pointer);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(cls, 0, Rf_mkChar("tarnvel_callable"));
  SET_STRING_ELT(cls, 1, Rf_mkChar("function"));
  Rf_setAttrib(function, R_ClassSymbol, cls);
  UNPROTECT(4);
  return function;
}

void setCallableMaker(SEXP maker) {
  if (s_maker != R_NilValue)
    R_ReleaseObject(s_maker);
  s_maker = maker;
  R_PreserveObject(s_maker);
}

} // namespace tarnvel
