// What the controller printed on the "R console" of the test process.
#ifndef TARNVEL_TESTS_CONSOLESTANDIN_H
#define TARNVEL_TESTS_CONSOLESTANDIN_H

#include <string>

namespace tarnvel {
namespace test {

// Everything Rprintf received since the last clear.
const std::string &consoleOutput();
// Number of R_FlushConsole calls since the last clear.
int consoleFlushes();
void clearConsole();

} // namespace test
} // namespace tarnvel

#endif
