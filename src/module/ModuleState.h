// The module's one state: the settings for instances created from now on,
// the registry that owns their controllers, the buffer replies are read
// into, the last failure of any request, and the host controllers are
// given. Entry points reach it through moduleState().
#ifndef TARNVEL_MODULE_MODULESTATE_H
#define TARNVEL_MODULE_MODULESTATE_H

#include <string>

#include "../controller/Failure.h"
#include "../controller/Host.h"
#include "../controller/ValueBuffer.h"
#include "Registry.h"
#include "Tasks.h"

namespace tarnvel {

constexpr int kDefaultCloseGraceMs = 1000;

struct ModuleSettings {
  // Wrapper-script path; empty means the default, "pythonwrapperscript.py".
  std::string scriptPath;
  // Where the output of new instances goes; initially relayed to the
  // console.
  OutputMode output = OutputMode::Relay;
  // How long a closing instance's child may take to leave by itself (see
  // LaunchSettings::closeGraceMs) before it is killed.
  int closeGraceMs = kDefaultCloseGraceMs;
};

struct ModuleState {
  ModuleSettings settings;
  Registry registry;
  // Shared by all instances; a fetched value stays valid in it until the
  // next request that reads a reply into it. Storage is reused and never
  // given back.
  ValueBuffer valueBuffer;
  // The failure of the most recently failed request, through any entry
  // point and for any instance, as R reads it (py_last_failure). Its
  // text's address is what py_exec_code and py_get_var hand to R; it stays
  // valid until the next failing request.
  Failure lastFailure;
  // The host every controller created from now on is given: R's console
  // and interrupt check once the package is loaded (Registration.cpp); a
  // silent host before that and in programs that do not run inside R.
  Host *host = &silentHost();
  // The tasks: requests whose replies are read later (Tasks.h).
  TaskTable tasks;

  // The settings of a controller created now, the one place that knows
  // the defaults for new instances: PyController::s_defaultPythonExecutable,
  // settings.scriptPath or, while that is empty, "pythonwrapperscript.py",
  // settings.output and settings.closeGraceMs.
  LaunchSettings launchSettings() const;

  // The controller of instance `identifier`, created (with launchSettings()
  // and `host`) and registered first when there is none; a task running
  // on it has its reply read first (TaskTable::settle), so whatever the
  // caller sends next finds the instance free. Throws only std::bad_alloc.
  PyController &controllerFor(const std::string &identifier);

  // Copies the controller's last failure into lastFailure, with how its
  // child ended (waiting briefly for a child that is about to end), and
  // returns the address of its text for R.
  char *recordFailure(PyController &controller);
  // Records a failure of the module's own: `text`'s kind, its text
  // followed by `more`, for instance `instance`; nothing else is known.
  // Returns the address of its text.
  char *recordFailure(const FixedText &text, const std::string &instance,
                      const std::string &more = std::string());
  // Records a failure of kind `kind` with the text `text`.
  char *recordFailure(FailureKind kind, const std::string &text,
                      const std::string &instance);
  // Records running out of memory without allocating; returns the address
  // of a text in static storage.
  char *recordOutOfMemory() noexcept;
};

// Constructed at the first call, before any entry point runs, and never
// destroyed: at the end of the process no destructor writes to a console
// R has shut down or waits for children; a child's channels close with
// the process, which makes it leave. Only py_close ends children before
// that.
ModuleState &moduleState();

} // namespace tarnvel

#endif
