// The list of selectable locations, one per catalogue country, with measured
// latencies, the favourites and the chosen server.
#pragma once

#include <QString>
#include <QStringList>
#include <coroutine>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/place_names.h"
#include "ui/core/result.h"
#include "ui/shared/data/vpn2/vpn2_tunnel_service.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/vpn/server_preferences.h"

namespace orv::ui {

class Vpn2ServersRepository {
 public:
  using Log = std::function<void(const QString&)>;
  static constexpr const char* kFavoritesKey = "favorite_servers";
  static constexpr const char* kSelectedKey = "selected_server";

  // `log` defaults to appLog.
  Vpn2ServersRepository(Vpn2TunnelService& service, ServerPreferences& preferences, const CountryNames& countries,
                        const CityNames& cities, Log log = {});

  // The cached list unless forced or empty; Err "no VPN2 catalog: ..." with
  // the code A_CATALOG only when there is nothing to fall back on; the
  // not-ready failure instead when the service could not be reached.
  Task<Result<std::vector<VpnServer>>> fetchServers(bool force_refresh = false);
  Task<std::vector<VpnServer>> measurePings(std::vector<VpnServer> servers);
  // In stored order.
  Task<QStringList> favoriteIds();
  // Calls reach the store one after another, in the order made.
  Task<> setFavorite(QString id, bool favorite);
  Task<std::optional<QString>> selectedServerId();
  Task<> setSelectedServerId(std::optional<QString> id);
  // The server of a service state's country; none for an empty code.
  std::optional<VpnServer> serverFor(const QString& country_code, const QString& city_code) const;

 private:
  // One favourite update at a time.
  struct Turn {
    Vpn2ServersRepository* repo;
    // NOLINTBEGIN(readability-identifier-naming): the language names these
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> h) { repo->waiting_.push_back(h); }
    void await_resume() noexcept {}
    // NOLINTEND(readability-identifier-naming)
  };
  void endTurn();
  QString nameOf(const QString& code) const;

  Vpn2TunnelService& service_;
  ServerPreferences& preferences_;
  const CountryNames& countries_;
  const CityNames& cities_;
  Log log_;
  std::vector<VpnServer> cache_;
  bool busy_ = false;
  std::deque<std::coroutine_handle<>> waiting_;
};

}  // namespace orv::ui
