/*
 * Turns R's interrupt check, which exits by a jump, into a result that controllers can poll.
 */
#include "UserInterrupt.h"

#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "../controller/PyController.h"

namespace tarnvel {
namespace {

void checkInterrupt(void *) { R_CheckUserInterrupt(); }

} // namespace

bool userInterruptPending() {
  // FALSE means the callback was left by a jump.
  return R_ToplevelExec(checkInterrupt, nullptr) == FALSE;
}

void installUserInterruptCheck() {
  PyController::s_interruptCheck = &userInterruptPending;
}

} // namespace tarnvel
