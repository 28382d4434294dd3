// Lets a waiting request notice that the R user pressed Ctrl-C.
#ifndef TARNVEL_MODULE_USERINTERRUPT_H
#define TARNVEL_MODULE_USERINTERRUPT_H

namespace tarnvel {

// True when R has an interrupt pending. The pending interrupt is taken
// inside R_ToplevelExec, so R's longjmp ends there and never unwinds
// through C++ frames; R's flag is cleared by taking it.
bool userInterruptPending();

// Makes every controller poll userInterruptPending while it waits.
void installUserInterruptCheck();

} // namespace tarnvel

#endif
