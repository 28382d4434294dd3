/*
 * Finds or creates the controller of an instance and keeps the last failure in a form whose text R
 * can be handed by address. controllerFor passes launchSettings() to the registry only when no
 * controller is found, so a later change of settings is not handed to one already registered.
 * Every recordFailure overload overwrites the same lastFailure, so a pointer returned earlier must
 * not be read after the next failure is recorded.
 */
#include "ModuleState.h"

#include "../controller/ErrorTexts.h"

namespace tarnvel {

std::string PyController::s_defaultPythonExecutable = "python";

namespace {

constexpr const char *kDefaultScriptPath = "pythonwrapperscript.py";

// A child whose channel has just ended is usually a moment away from its
// exit status.
constexpr int kEndWaitMs = 200;

bool childIsEnding(FailureKind kind) {
  return kind == FailureKind::ChildEnded || kind == FailureKind::Interrupted ||
         kind == FailureKind::BadGreeting;
}

// Handed to R when memory runs out: static storage, so no allocation is
// needed (text::kOutOfMemory's text).
char g_outOfMemory[] = "Out of memory";

} // namespace

ModuleState &moduleState() {
  static ModuleState *state = new ModuleState();
  return *state;
}

LaunchSettings ModuleState::launchSettings() const {
  return {PyController::s_defaultPythonExecutable,
          settings.scriptPath.empty() ? std::string(kDefaultScriptPath)
                                      : settings.scriptPath,
          settings.output, settings.closeGraceMs, host->spinMicros()};
}

PyController &ModuleState::controllerFor(const std::string &identifier) {
  if (PyController *known = registry.find(identifier)) {
    tasks.settle(*known);
    return *known;
  }
  return registry.obtain(identifier, launchSettings(), *host);
}

Failure failureOf(PyController &controller) {
  Failure failure = controller.lastFailure();
  // Only the kinds in childIsEnding wait, up to kEndWaitMs (200 ms), for an exit status; the
  // others pass 0, so a failed request whose child lives on is not held up.
  failure.exit =
      controller.childEnd(childIsEnding(failure.kind) ? kEndWaitMs : 0);
  return failure;
}

char *ModuleState::recordFailure(PyController &controller) {
  lastFailure = failureOf(controller);
  return &lastFailure.text[0];
}

char *ModuleState::recordFailure(const FixedText &text,
                                 const std::string &instance,
                                 const std::string &more) {
  return recordFailure(text.kind, text.text + more, instance);
}

char *ModuleState::recordFailure(FailureKind kind, const std::string &text,
                                 const std::string &instance) {
  Failure &f = lastFailure;
  // Starting from an empty Failure keeps a traceback or exit text of the previous failure from
  // showing beside this one.
  f = Failure();
  f.kind = kind;
  f.text = text;
  f.instance = instance;
  return &f.text[0];
}

char *ModuleState::recordOutOfMemory() noexcept {
  // The fields are cleared in place because clear() cannot throw. The static array is returned
  // rather than f.text, so R gets the message even if the assignment below fails.
  Failure &f = lastFailure;
  f.kind = text::kOutOfMemory.kind;
  for (std::string *field :
       {&f.text, &f.type, &f.message, &f.traceback, &f.command, &f.reason,
        &f.exit, &f.stderrTail, &f.instance, &f.detail})
    field->clear();
  try {
    // A short string fits the string's own storage.
    f.text = text::kOutOfMemory.text;
  } catch (...) {
  }
  return g_outOfMemory;
}

} // namespace tarnvel
