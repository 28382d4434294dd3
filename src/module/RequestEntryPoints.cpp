// py_exec_code and py_get_var: copy what R passed, find the instance's
// controller, run the request, and hand the outcome back through R's
// argument arrays. A failure is recorded in the module state, whose
// py_last_failure hands all of it to R.
#include <new>
#include <string>

#include "EntryPoints.h"
#include "ModuleState.h"

namespace tarnvel {
namespace {

std::string identifierFrom(char **identifier) {
  // A null array (character(0) from R) names the default instance.
  return identifier == nullptr ? std::string() : std::string(identifier[0]);
}

} // namespace
} // namespace tarnvel

using namespace tarnvel;

extern "C" void py_exec_code(char **code, char **identifier, int *status,
                             char **message) {
  if (code[0] == nullptr)
    return;
  ModuleState &state = moduleState();
  try {
    PyController &controller = state.controllerFor(identifierFrom(identifier));
    if (controller.exec(std::string(code[0]))) {
      status[0] = 0;
      return;
    }
    message[0] = state.recordFailure(controller);
    status[0] = -1;
  } catch (const std::bad_alloc &) {
    message[0] = state.recordOutOfMemory();
    status[0] = -1;
  }
}

extern "C" void py_get_var(char **name, char **identifier, int *status,
                           char **value) {
  if (name[0] == nullptr)
    return;
  ModuleState &state = moduleState();
  try {
    PyController &controller = state.controllerFor(identifierFrom(identifier));
    if (controller.getVariable(std::string(name[0]), state.valueBuffer)) {
      value[0] = reinterpret_cast<char *>(state.valueBuffer.data());
      status[0] = 1;
      return;
    }
    value[0] = state.recordFailure(controller);
    status[0] = 0;
  } catch (const std::bad_alloc &) {
    value[0] = state.recordOutOfMemory();
    status[0] = 0;
  }
}
