// The registry of instances: identifier (a byte string; empty names the
// default instance) to the controller that runs that instance's child. It
// owns its controllers: destroying one (close, closeAll) ends its child.
#ifndef TARNVEL_MODULE_REGISTRY_H
#define TARNVEL_MODULE_REGISTRY_H

#include <map>
#include <memory>
#include <string>

#include "../controller/PyController.h"

namespace tarnvel {

class Registry {
public:
  // Ordered by std::string's own order, which compares bytes as unsigned
  // values over the common length and puts a prefix before the longer
  // identifier; the empty identifier comes first. closeAll visits
  // instances in this order.
  using Map = std::map<std::string, std::unique_ptr<PyController>>;

  // The controller of `identifier`, or null when there is none.
  PyController *find(const std::string &identifier) const;
  // The controller of `identifier`, created with `settings` and `host`
  // and registered when there is none. Throws only std::bad_alloc.
  PyController &obtain(const std::string &identifier,
                       const LaunchSettings &settings, Host &host);
  // Ends the child of `identifier` and forgets the instance; false when
  // there is none.
  bool close(const std::string &identifier);
  // Ends every command channel first, so the children leave at the same
  // time, then, in identifier order, destroys each controller; forgets
  // every instance.
  void closeAll();

  const Map &controllers() const { return m_controllers; }
  std::size_t size() const { return m_controllers.size(); }
  bool empty() const { return m_controllers.empty(); }

private:
  Map m_controllers;
};

} // namespace tarnvel

#endif
