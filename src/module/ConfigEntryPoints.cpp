// py_init, py_set_default_exec, py_set_exec, py_set_output,
// py_set_default_output, py_close and py_close_instance: settings and the end
// of instances. None of them starts a child, prints anything or
// reports back to R.
#include <new>
#include <string>

#include "EntryPoints.h"
#include "ModuleState.h"

using namespace tarnvel;

extern "C" void py_init(char **path) {
  if (path[0] == nullptr)
    return;
  try {
    moduleState().settings.scriptPath = path[0];
  } catch (const std::bad_alloc &) {
    // The setting keeps its old value; there is no way to report it.
  }
}

extern "C" void py_set_default_exec(char **command) {
  if (command[0] == nullptr)
    return;
  try {
    PyController::s_defaultPythonExecutable = command[0];
  } catch (const std::bad_alloc &) {
  }
}

extern "C" void py_set_exec(char **command, char **identifier) {
  if (command[0] == nullptr)
    return;
  try {
    std::string id = identifier == nullptr ? std::string() : identifier[0];
    // Only the launch attempt reads the command: a controller whose child
    // runs, or whose launch failed, stores it without using it.
    moduleState().controllerFor(id).setPythonExecutable(command[0]);
  } catch (const std::bad_alloc &) {
  }
}

extern "C" void py_close(void) {
  ModuleState &state = moduleState();
  // Tasks still running fail, their replies never read.
  for (auto &entry : state.registry.controllers())
    state.tasks.closing(*entry.second);
  // In identifier order, the default instance first (Registry::closeAll).
  state.registry.closeAll();
}

extern "C" void py_close_instance(char **identifier) {
  std::string id;
  try {
    id = identifier == nullptr ? std::string() : identifier[0];
  } catch (const std::bad_alloc &) {
    return;
  }
  ModuleState &state = moduleState();
  if (PyController *controller = state.registry.find(id))
    state.tasks.closing(*controller);
  state.registry.close(id);
}

extern "C" void py_set_output(int *passThrough, char **identifier) {
  try {
    std::string id = identifier == nullptr ? std::string() : identifier[0];
    moduleState().controllerFor(id).setOutputMode(
        passThrough[0] != 0 ? OutputMode::PassThrough : OutputMode::Relay);
  } catch (const std::bad_alloc &) {
  }
}

extern "C" void py_set_default_output(int *passThrough) {
  moduleState().settings.output =
      passThrough[0] != 0 ? OutputMode::PassThrough : OutputMode::Relay;
}
