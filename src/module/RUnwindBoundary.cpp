/*
 * Holds the one continuation token that unwindProtect shares between calls, and ties an object's
 * protection to a C++ lifetime; initUnwindToken must run before anything else here.
 */
#include "RUnwindBoundary.h"

namespace tarnvel {

namespace {

SEXP s_token = nullptr;

} // namespace

namespace detail {
void jumpBack(void *buffer, Rboolean) {
  std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
}
} // namespace detail

void initUnwindToken() {
  if (s_token != nullptr)
    return;
  s_token = R_MakeUnwindCont();
  R_PreserveObject(s_token);
}

SEXP unwindToken() { return s_token; }

Preserved::Preserved(SEXP object) : m_object(object) {
  // If R fails here the constructor throws, so the destructor never releases an object that was
  // not registered.
  unwindProtect([&]() -> SEXP {
    PROTECT(object);
    R_PreserveObject(object);
    UNPROTECT(1);
    return R_NilValue;
  });
}

Preserved::~Preserved() { R_ReleaseObject(m_object); }

} // namespace tarnvel
