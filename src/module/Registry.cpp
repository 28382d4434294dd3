#include "Registry.h"

namespace tarnvel {

PyController *Registry::find(const std::string &identifier) const {
  auto found = m_controllers.find(identifier);
  return found == m_controllers.end() ? nullptr : found->second.get();
}

PyController &Registry::obtain(const std::string &identifier,
                               const LaunchSettings &settings, Host &host) {
  auto found = m_controllers.find(identifier);
  if (found != m_controllers.end())
    return *found->second;
  auto created = std::make_unique<PyController>(identifier, settings, host);
  PyController &controller = *created;
  m_controllers.emplace(identifier, std::move(created));
  return controller;
}

bool Registry::close(const std::string &identifier) {
  auto found = m_controllers.find(identifier);
  if (found == m_controllers.end())
    return false;
  // Out of the map first, so the registry never lists a controller that
  // is being destroyed.
  std::unique_ptr<PyController> controller = std::move(found->second);
  m_controllers.erase(found);
  return true;
}

void Registry::closeAll() {
  for (auto &entry : m_controllers)
    entry.second->closeCommandChannel();
  // Entries stay in the map during the walk and go in one step afterwards.
  for (auto &entry : m_controllers)
    entry.second.reset();
  m_controllers.clear();
}

} // namespace tarnvel
