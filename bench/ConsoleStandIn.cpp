// The two R console functions the controller calls, for the benchmark
// programs that do not link libR. The start-up line is dropped.
#define STRICT_R_HEADERS
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Print.h>

extern "C" void Rprintf(const char *, ...) {}
extern "C" void R_FlushConsole(void) {}
