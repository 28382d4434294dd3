// What the tests of the controller (FakeChildTest) and those of the module
// DLL on Windows (tests/windows) both need, with no test framework and no
// part of the core: a scratch directory, a file's bytes, the line a start
// prints and whether a child was let go of.
#ifndef TARNVEL_TESTS_TESTHELPERS_H
#define TARNVEL_TESTS_TESTHELPERS_H

#include <string>
#include <sys/types.h>

namespace tarnvel {
namespace test {

// A new, empty directory "<stem>-..." in the temporary directory ($TMPDIR
// or /tmp; on Windows the system's); "" when none could be made.
std::string makeScratchDirectory(const std::string &stem);

// The bytes of the file at `path` ("" when it does not exist).
std::string readWholeFile(const std::string &path);

// "Starting python process: <command>, identifier: <shown>\n".
std::string startupLine(const std::string &command, const std::string &shown);

// True when `pid` is no child of this process any more: it was reaped (or
// never was ours), so no zombie is left. On Windows: no process object of
// that id is left, once wine has let go of it (which it does a little after
// the last handle goes, so this waits up to two seconds).
bool isReaped(pid_t pid);

} // namespace test
} // namespace tarnvel

#endif
