/*
 * Turns the tunnel service's catalogue into a sorted list of servers and keeps it in memory, and
 * stores favourites and the chosen server through the preferences. A fetch replaces the cached
 * list, a ping measurement updates it in place, and lookups by country read it first. Favourite
 * updates pass through a queue of suspended coroutines, so that one finishes its read and write
 * before the next begins.
 */
#include "ui/shared/vpn/vpn2_servers_repository.h"

#include <algorithm>
#include <utility>

#include "ui/core/app_log.h"
#include "ui/shared/domain/vpn/vpn2_failures.h"

namespace orv::ui {

namespace {}  // namespace

// The service, the preferences and both name tables are held by reference and must outlive the
// repository.
Vpn2ServersRepository::Vpn2ServersRepository(Vpn2TunnelService& service, ServerPreferences& preferences,
                                             const CountryNames& countries, const CityNames& cities, Log log)
    : service_(service), preferences_(preferences), countries_(countries), cities_(cities), log_(std::move(log)) {
  // Calling an empty std::function throws, so a default is put in before the first use.
  if (!log_) log_ = [](const QString& line) { appLog(line); };
}

// A code without a known name is shown in upper case: "xq" becomes "XQ".
QString Vpn2ServersRepository::nameOf(const QString& code) const {
  return countries_.of(code).value_or(code.toUpper());
}

Task<Result<std::vector<VpnServer>>> Vpn2ServersRepository::fetchServers(bool force_refresh) {
  if (!force_refresh && !cache_.empty()) co_return Ok<std::vector<VpnServer>>{cache_};
  Task<vantle::Vpn2Catalog> ask = service_.catalog({.force = force_refresh, .latency = false, .refresh = true});
  const vantle::Vpn2Catalog catalog = co_await std::move(ask);
  // A catalogue without countries counts as a failed fetch even when it carries no error. An
  // earlier list is then returned as a success, and the failure shows only in the log.
  if (catalog.countries.empty()) {
    const QString error = catalog.error ? fromStd(*catalog.error) : QString();
    log_(QStringLiteral("VPN2: no catalog (%1), keeping %2").arg(error).arg(cache_.size()));
    if (!cache_.empty()) co_return Ok<std::vector<VpnServer>>{cache_};
    if (catalog.unreachable) co_return Err{Vpn2Failures::fromNotReady(QStringLiteral("serviceUnavailable"))};
    co_return Err{
        Failure::platform(QStringLiteral("no VPN2 catalog: ") + (catalog.error ? error : QStringLiteral("empty")),
                          QStringLiteral("A_CATALOG"))};
  }
  std::vector<VpnServer> servers;
  for (const auto& country : catalog.countries) {
    // The lower-case code is both id and country code; serverFor and measurePings convert case to
    // match it.
    const QString code = fromStd(country.iso).toLower();
    QStringList cities;
    for (const auto& city : country.cities) {
      const QString name = cities_.of(fromStd(city));
      // Two city codes can lead to one name, which is then listed once.
      if (!cities.contains(name)) cities << name;
    }
    servers.push_back(VpnServer{code, code, nameOf(code), cities.join(QStringLiteral(", ")), std::nullopt});
  }
  // Code unit order, no locale rules: names outside A-Z come after them.
  std::stable_sort(servers.begin(), servers.end(), [](const VpnServer& a, const VpnServer& b) {
    // The sort is stable, so countries with equal names stay in catalogue order.
    return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
  });
  // Copied before the move below empties `servers`. The new entries have no ping, so earlier
  // figures are gone until the next measurement.
  cache_ = servers;
  co_return Ok<std::vector<VpnServer>>{std::move(servers)};
}

Task<std::vector<VpnServer>> Vpn2ServersRepository::measurePings(std::vector<VpnServer> servers) {
  Task<vantle::Vpn2Catalog> ask = service_.catalog({.force = false, .latency = true, .refresh = false});
  const vantle::Vpn2Catalog catalog = co_await std::move(ask);
  if (catalog.latency.empty()) co_return servers;
  auto measured = [&](const VpnServer& s) {
    auto it = catalog.latency.find(s.country_code.toUpper().toStdString());
    // A server the measurement does not mention keeps the ping it had.
    return it == catalog.latency.end() ? s : s.copyWith(static_cast<int>(it->second));
  };
  // Runs after the wait, so it updates the list cached by now, even if a fetch replaced it
  // meanwhile.
  for (auto& s : cache_) s = measured(s);
  for (auto& s : servers) s = measured(s);
  co_return servers;
}

Task<QStringList> Vpn2ServersRepository::favoriteIds() {
  Task<std::optional<QStringList>> read = preferences_.stringList(QString::fromLatin1(kFavoritesKey));
  std::optional<QStringList> stored = co_await std::move(read);
  QStringList ids;
  for (const QString& id : stored.value_or(QStringList{})) {
    // A repeated id keeps its first place.
    if (!ids.contains(id)) ids << id;
  }
  co_return ids;
}

// Takes the turn at once when it is free, and the caller goes on without suspending. Otherwise
// false leads to await_suspend, which queues the caller.
bool Vpn2ServersRepository::Turn::await_ready() const noexcept {  // NOLINT(readability-identifier-naming)
  if (repo->busy_) return false;
  repo->busy_ = true;
  return true;
}

// With someone waiting, busy_ stays true and the turn passes straight on, so a call made in
// between cannot slip ahead of the queue.
void Vpn2ServersRepository::endTurn() {
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiting_.front();
  // Removed before resuming: the resumed update may finish inside resume() and call endTurn
  // itself, which must find the next waiter in front.
  waiting_.pop_front();
  next.resume();
}

Task<> Vpn2ServersRepository::setFavorite(QString id, bool favorite) {
  // A read-modify-write: two quick taps must not interleave, or one is lost.
  Turn turn{this};
  co_await turn;
  try {
    Task<QStringList> read = favoriteIds();
    QStringList ids = co_await std::move(read);
    const bool has = ids.contains(id);
    if (favorite && !has) ids << id;
    if (!favorite && has) ids.removeAll(id);
    // Writes only if the list changes; adding an id already there or removing an absent one leaves
    // the store alone.
    if (favorite != has) {
      Task<> write = preferences_.setStringList(QString::fromLatin1(kFavoritesKey), ids);
      co_await std::move(write);
    }
  } catch (...) {
    // The turn is given back on failure too, or later updates would wait for ever.
    endTurn();
    throw;
  }
  endTurn();
}

Task<std::optional<QString>> Vpn2ServersRepository::selectedServerId() {
  Task<std::optional<QString>> read = preferences_.string(QString::fromLatin1(kSelectedKey));
  co_return co_await std::move(read);
}

Task<> Vpn2ServersRepository::setSelectedServerId(std::optional<QString> id) {
  Task<> write = preferences_.setString(QString::fromLatin1(kSelectedKey), std::move(id));
  co_await std::move(write);
}

std::optional<VpnServer> Vpn2ServersRepository::serverFor(const QString& country_code, const QString& city_code) const {
  if (country_code.isEmpty()) return std::nullopt;
  const QString code = country_code.toLower();
  for (const VpnServer& s : cache_) {
    if (s.country_code == code) return s;
  }
  // Without a cached entry the server is built from the codes alone, with no ping. A cached one is
  // returned with its own cities, whatever city was asked for.
  return VpnServer{code, code, nameOf(code), city_code.isEmpty() ? QString() : cities_.of(city_code), std::nullopt};
}

}  // namespace orv::ui
