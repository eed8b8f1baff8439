// The account and data services' entries in the service locator.
#pragma once

#include "ui/core/locator.h"

namespace orv::ui {

// Registers the stores, the backend clients, the session repository and the
// account state holder, the settings, app-state, auto-protect and protection
// statistics repositories, analytics, the update check, links and the outside
// services, all lazy singletons, each also under its interface. It also gives
// the service link what it asks of this layer (ServerPreferences,
// VpnSettingsSource, VpnConnectionEvents). Needs the clock and the place
// names of registerCoreModule; call registerVpnLink beside it.
void registerDataServices(ServiceLocator& locator);

}  // namespace orv::ui
