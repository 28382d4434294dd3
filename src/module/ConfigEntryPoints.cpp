// py_init, py_set_default_exec, py_set_exec, py_set_output,
// py_set_default_output, py_close and py_close_instance: settings and the end
// of instances. None of them starts a child, prints anything or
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
  // Every command channel ends first, so the children leave at the same
  // time; then, in identifier order, the default instance first, each is
  // cleaned up. Entries stay in the map during the walk and go in one step
  // afterwards.
  for (auto &entry : s_instances)
    entry.second->closeCommandChannel();
  for (auto &entry : s_instances) {
    delete entry.second;
    entry.second = nullptr;
  }
  s_instances.clear();
}

extern "C" void py_close_instance(char **identifier) {
  std::string id;
  try {
    id = identifier == nullptr ? std::string() : identifier[0];
  } catch (const std::bad_alloc &) {
    return;
  }
  auto found = s_instances.find(id);
  if (found == s_instances.end())
    return;
  PyController *controller = found->second;
  s_instances.erase(found);
  delete controller;
}

extern "C" void py_set_output(int *passThrough, char **identifier) {
  try {
    std::string id = identifier == nullptr ? std::string() : identifier[0];
    getNamedInstance(id)->setOutputMode(
        passThrough[0] != 0 ? OutputMode::PassThrough : OutputMode::Relay);
  } catch (const std::bad_alloc &) {
  }
}

extern "C" void py_set_default_output(int *passThrough) {
  s_defaultOutputMode =
      passThrough[0] != 0 ? OutputMode::PassThrough : OutputMode::Relay;
}
