// The two R console functions the controller calls, for programs that do
// not link libR. The start-up line is swallowed.
extern "C" void Rprintf(const char *, ...) {}
extern "C" void R_FlushConsole(void) {}
