// The R unwind boundary: the one place where R errors and other jumps out
// of R's C API are contained, so that none unwinds through C++ frames.
//
// Every R function that can raise an R error (allocation, translation,
// ALTREP data access) is called through unwindProtect(): R's error, or any
// other jump, becomes an RUnwind exception carrying R's continuation token.
// The .Call routine's callBoundary catches it, lets every C++ object go and
// only then resumes the jump with R_ContinueUnwind. Objects kept across
// calls into R are protected by a Preserved owner, not the PROTECT stack.
// (R's pending interrupts are taken inside R_ToplevelExec, in RHost.cpp.)
#ifndef TARNVEL_MODULE_RUNWINDBOUNDARY_H
#define TARNVEL_MODULE_RUNWINDBOUNDARY_H

#include <csetjmp>
#include <exception>
#include <type_traits>

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <Rinternals.h>

namespace tarnvel {

// An R error or other jump that happened inside unwindProtect(); `token` is
// to be passed to R_ContinueUnwind once no C++ frame is left above it.
struct RUnwind {
  SEXP token;
};

// Creates the continuation token unwindProtect() uses; called once, when
// the package is loaded (R_init_Tarnvel), where an R error is harmless.
void initUnwindToken();
SEXP unwindToken();

namespace detail {
template <typename F> SEXP runBody(void *data) {
  return (*static_cast<F *>(data))();
}
[[noreturn]] void jumpBack(void *buffer, Rboolean jump);
inline void jumpCleanup(void *buffer, Rboolean jump) {
  if (jump)
    jumpBack(buffer, jump);
}
} // namespace detail

// Runs `body` (a callable returning SEXP) inside R_UnwindProtect. `body`
// must not throw and must not own C++ objects with destructors, since an R
// error skips its frames; it may call any R function. Throws RUnwind when
// R jumped out of `body`.
template <typename F> SEXP unwindProtect(F &&body) {
  std::jmp_buf buffer;
  if (setjmp(buffer))
    throw RUnwind{unwindToken()};
  using Body = typename std::remove_reference<F>::type;
  SEXP result = R_UnwindProtect(&detail::runBody<Body>, &body,
                                &detail::jumpCleanup, &buffer, unwindToken());
  SETCAR(unwindToken(), R_NilValue);
  return result;
}

// Keeps one R object from the garbage collector for the owner's lifetime
// (R_PreserveObject / R_ReleaseObject).
class Preserved {
public:
  explicit Preserved(SEXP object);
  ~Preserved();
  Preserved(const Preserved &) = delete;
  Preserved &operator=(const Preserved &) = delete;
  SEXP get() const { return m_object; }

private:
  SEXP m_object;
};

// Runs the body of a .Call routine (a callable returning SEXP) and returns
// its result. An RUnwind out of it is resumed, and a std::exception
// (std::bad_alloc, a length no container can hold) answered with
// `onException()`'s result, only here, where no C++ object of the body is
// left. `onException` must not throw; it may raise an R error.
template <typename F, typename G> SEXP callBoundary(F &&body, G &&onException) {
  SEXP token = nullptr;
  bool failed = false;
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (const RUnwind &unwind) {
    token = unwind.token;
  } catch (const std::exception &) {
    failed = true;
  }
  if (token != nullptr)
    R_ContinueUnwind(token);
  if (failed)
    result = onException();
  return result;
}

} // namespace tarnvel

#endif
