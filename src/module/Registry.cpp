#include "Registry.h"

#include <cstring>
#include <memory>

#include "Holders.h"

namespace tarnvel {

bool IdentifierLess::operator()(const std::string &a,
                                const std::string &b) const {
  std::size_t common = a.size() < b.size() ? a.size() : b.size();
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0)
    return order < 0;
  return a.size() < b.size();
}

PyController *getNamedInstance(const std::string &identifier) {
  auto found = s_instances.find(identifier);
  if (found != s_instances.end())
    return found->second;
  std::unique_ptr<PyController> created(new PyController(identifier));
  if (!s_scriptPath.empty())
    created->m_scriptPath = s_scriptPath;
  s_instances.emplace(identifier, created.get());
  return created.release();
}

} // namespace tarnvel
