#include "Registry.h"

#include <memory>

#include "Holders.h"

namespace tarnvel {

namespace {

constexpr const char *kDefaultScriptPath = "pythonwrapperscript.py";

} // namespace

LaunchSettings newInstanceSettings() {
  return {PyController::s_defaultPythonExecutable,
          s_scriptPath.empty() ? std::string(kDefaultScriptPath) : s_scriptPath,
          s_defaultOutputMode, s_closeGraceMs};
}

PyController *getNamedInstance(const std::string &identifier) {
  auto found = s_instances.find(identifier);
  if (found != s_instances.end())
    return found->second;
  std::unique_ptr<PyController> created(
      new PyController(identifier, newInstanceSettings(), *s_host));
  s_instances.emplace(identifier, created.get());
  return created.release();
}

} // namespace tarnvel
