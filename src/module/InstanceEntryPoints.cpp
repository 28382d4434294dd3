// py_instance_count and py_instance_info: what R's py_instances() lists.
#include <iterator>

#include "EntryPoints.h"
#include "ModuleState.h"

using namespace tarnvel;

extern "C" void py_instance_count(int *count) {
  count[0] = static_cast<int>(moduleState().registry.size());
}

extern "C" void py_instance_info(int *index, char **identifier, char **command,
                                 int *pid, int *state) {
  const Registry::Map &controllers = moduleState().registry.controllers();
  // With two instances, 0 and 1 pass; 2 or -1 returns with all four outputs untouched.
  if (index[0] < 0 || static_cast<std::size_t>(index[0]) >= controllers.size())
    return;
  auto entry = std::next(controllers.begin(), index[0]);
  PyController &controller = *entry->second;
  // Read once, so that the process id and the state reported below agree with each other.
  PyController::State now = controller.state();
  // The cast only fits .C's argument type: R gets the address of the map's own key, not a copy.
  identifier[0] = const_cast<char *>(entry->first.c_str());
  // What the child runs, not a command set since, which it never uses.
  command[0] = const_cast<char *>(controller.startedCommand().c_str());
  // An ended child still reports its process id; only an instance that never started or failed to
  // start gives 0.
  pid[0] =
      now == PyController::State::Running || now == PyController::State::Ended
          ? static_cast<int>(controller.processHandle())
          : 0;
  switch (now) {
  case PyController::State::NotStarted:
    state[0] = 0;
    break;
  case PyController::State::Running:
    state[0] = 1;
    break;
  case PyController::State::Ended:
    state[0] = 2;
    break;
  case PyController::State::FailedToStart:
    state[0] = 3;
    break;
  }
}
