// py_init, py_set_default_exec, py_set_exec and py_close: settings and the
// end of every instance. None of them starts a child, prints anything or
// reports back to R.
#include <new>
#include <string>

#include "EntryPoints.h"
#include "Holders.h"
#include "Registry.h"

using namespace tarnvel;

extern "C" void py_init(char **path) {
  if (path[0] == nullptr)
    return;
  try {
    s_scriptPath = path[0];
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
    getNamedInstance(id)->setPythonExecutable(command[0]);
  } catch (const std::bad_alloc &) {
  }
}

extern "C" void py_close(void) {
  // In identifier order, the default instance first. Entries stay in the
  // map during the walk and go in one step afterwards.
  for (auto &entry : s_instances) {
    delete entry.second;
    entry.second = nullptr;
  }
  s_instances.clear();
}
