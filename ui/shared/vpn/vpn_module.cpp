/*
 * Hands the service locator one factory for each piece of the VPN link, so that a first lookup of
 * VpnConnectionCubit builds what lies beneath it. The registry feeds the tunnel service, both
 * repositories share that service, and the cubit sits on top of both.
 */
#include "ui/shared/vpn/vpn_module.h"

#include <memory>

#include "ui/shared/data/vpn2/vantle_platform.h"
#include "ui/shared/data/vpn2/vpn2_tunnel_service.h"
#include "ui/shared/vpn/vpn2_servers_repository.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"

namespace orv::ui {

void registerVpnLink(ServiceLocator& locator) {
  // The factories run at a first lookup, after this function has returned, so they copy a plain
  // pointer; the locator must stay at its address as long as they can run.
  ServiceLocator* l = &locator;
  l->registerLazySingleton<VantleRegistry>([] { return std::make_shared<VantleRegistry>(); });
  l->registerLazySingleton<Vpn2TunnelService>(
      [l] { return std::make_shared<Vpn2TunnelService>(l->get<VantleRegistry>(), l->get<Clock>()); });
  l->registerLazySingleton<Vpn2ServersRepository>([l] {
    return std::make_shared<Vpn2ServersRepository>(l->get<Vpn2TunnelService>(), l->get<ServerPreferences>(),
                                                   l->get<CountryNames>(), l->get<CityNames>());
  });
  l->registerLazySingleton<Vpn2VpnRepository>([l] {
    Vpn2ServersRepository& servers = l->get<Vpn2ServersRepository>();
    // The capture refers to the singleton itself, so it outlasts this factory call but needs that
    // repository to stay alive.
    auto lookup = [&servers](const QString& country, const QString& city) { return servers.serverFor(country, city); };
    // Read at each dial, so a changed split-tunnelling list counts at the next connect.
    auto excluded = [l]() -> Task<std::vector<std::string>> {
      // l is read from the closure, not from the coroutine's frame, so the closure must still
      // exist when this line runs.
      Task<VpnSettings> load = l->get<VpnSettingsSource>().load();
      const VpnSettings settings = co_await std::move(load);
      std::vector<std::string> apps;
      for (const QString& app : settings.excluded_apps) apps.push_back(app.toStdString());
      co_return apps;
    };
    return std::make_shared<Vpn2VpnRepository>(l->get<Vpn2TunnelService>(), lookup, excluded, l->get<Clock>());
  });
  l->registerLazySingleton<VpnConnectionCubit>([l] {
    auto load = [l]() { return l->get<VpnSettingsSource>().load(); };
    return std::make_shared<VpnConnectionCubit>(l->get<VpnConnectionEvents>(), l->get<Vpn2ServersRepository>(), load,
                                                l->get<Vpn2VpnRepository>(), l->get<Clock>());
  });
}

}  // namespace orv::ui
