// The service link's entries in the service locator.
#pragma once

#include "ui/core/async.h"
#include "ui/core/locator.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui {

// The saved VPN settings, loaded afresh at each call; the settings module
// registers the implementation.
class VpnSettingsSource {
 public:
  virtual ~VpnSettingsSource() = default;
  virtual Task<VpnSettings> load() = 0;
};

// Registers the platform registry, the tunnel service wrapper, both
// repositories and the connection state holder, all lazy singletons; the core
// module calls it (ui/modules). They take the clock and the place names from
// the core module at their first lookup. The holder and
// the repositories also need ServerPreferences, VpnSettingsSource and
// VpnConnectionEvents, registered by the data, settings and analytics modules
// before anyone looks them up.
void registerVpnLink(ServiceLocator& locator);

}  // namespace orv::ui
