/*
 * Holds the servers screen's state and changes it by copying the current state, editing the copy
 * and emitting it. onInit reads the favourites and then loads; load emits the fetched list,
 * measures its pings and emits it again. The visible list and the empty-state answers are computed
 * from the state on request, so they follow tab, query and favourites. Coroutines can outlive the
 * object, so they copy the alive flag before suspending and test it before touching a member
 * again.
 */
#include "ui/features/servers/servers_cubit.h"

#include <algorithm>

#include "ui/core/app_log.h"

namespace orv::ui::servers {

std::string_view enumName(ServersStatus status) {
  switch (status) {
    case ServersStatus::kLoading:
      return "loading";
    case ServersStatus::kReady:
      return "ready";
    case ServersStatus::kError:
      return "error";
  }
  return "";
}

std::string_view enumName(ServersTab tab) { return tab == ServersTab::kAll ? "all" : "favorites"; }

QList<VpnServer> ServersState::visible() const {
  const QString q = query.trimmed().toLower();
  QList<VpnServer> kept;
  for (const VpnServer& server : servers) {
    if (tab == ServersTab::kFavorites && !favorite_ids.contains(server.id)) continue;
    if (!q.isEmpty() && !server.name.toLower().contains(q) && !server.city.toLower().contains(q)) continue;
    kept.push_back(server);
  }
  // Stable, so servers with equal or missing pings keep the source's order: de without a ping, jp
  // 40 and us 12 become us, jp, de.
  std::stable_sort(kept.begin(), kept.end(), [](const VpnServer& a, const VpnServer& b) {
    return a.ping.value_or(kUnmeasuredPing) < b.ping.value_or(kUnmeasuredPing);
  });
  return kept;
}

bool ServersState::isSearchEmpty() const { return !query.trimmed().isEmpty() && visible().isEmpty(); }

// A typed query rules this out, so this and isSearchEmpty are never both true.
bool ServersState::isFavoritesEmpty() const {
  return tab == ServersTab::kFavorites && query.trimmed().isEmpty() && visible().isEmpty();
}

bool ServersState::showsFastestRow() const { return query.trimmed().isEmpty() && tab == ServersTab::kAll; }

void ServersState::describe(SummaryFields& fields) const {
  fields.add("status", status);
  fields.add("tab", tab);
  fields.add("servers", servers);
  fields.add("visible", visible());
  fields.add("favoriteIds", favorite_ids);
}

ServersCubit::ServersCubit(ServersSource& source, ServersAnalytics& analytics, std::function<void(const QString&)> log)
    : StateHolder("ServersCubit", ServersState{}, EmitPolicy::kEveryEmission),
      source_(source),
      analytics_(analytics),
      log_(log ? std::move(log) : [](const QString& line) { appLog(line); }) {}

// The flag is shared with suspended coroutines, which see false when they resume and leave without
// using the destroyed object.
ServersCubit::~ServersCubit() { *alive_ = false; }

Task<> ServersCubit::onInit() {
  const std::shared_ptr<bool> alive = alive_;
  QSet<QString> ids = co_await source_.favoriteIds();
  // The flag is tested first because isClosed() itself needs a live object.
  if (!*alive || isClosed()) co_return;
  // Copied after the wait, so a query or tab changed meanwhile survives.
  ServersState next = state();
  next.favorite_ids = std::move(ids);
  emitState(std::move(next));
  co_await load();
}

Task<> ServersCubit::load(bool force_refresh) {
  const std::shared_ptr<bool> alive = alive_;
  const uint64_t number = ++loads_started_;
  // Only an empty list shows loading; a refresh over a shown list stays silent.
  if (state().servers.isEmpty() && !isClosed()) {
    ServersState next = state();
    next.status = ServersStatus::kLoading;
    emitState(std::move(next));
  }

  Result<QList<VpnServer>> result = co_await source_.fetchServers(force_refresh);
  if (!*alive) co_return;

  if (const auto* ok = result.ok()) {
    log_(QStringLiteral("Servers: %1 loaded").arg(ok->value.size()));
    // A newer load already put its list on screen.
    if (number < list_from_load_ || isClosed()) co_return;
    // When load 2 finishes first this becomes 2, and load 1 then returns above because its number
    // is lower.
    list_from_load_ = number;
    ServersState next = state();
    next.status = ServersStatus::kReady;
    next.servers = ok->value;
    next.setup_issue.reset();
    emitState(std::move(next));

    QList<VpnServer> measured = co_await source_.measurePings(ok->value);
    // The measured list replaces the whole list, so it is dropped unless the list it was made from
    // is still the latest.
    if (!*alive || isClosed() || number != list_from_load_) co_return;
    ServersState with_pings = state();
    with_pings.servers = std::move(measured);
    emitState(std::move(with_pings));
    co_return;
  }

  const FailurePtr& failure = result.err()->failure;
  // Logged and reported before the check below, so a failed refresh counts even though the shown
  // list stays.
  log_(QStringLiteral("Servers: load failed -> %1, keeping %2").arg(failure->toString()).arg(state().servers.size()));
  analytics_.serversLoadFailed(failure);
  if (!state().servers.isEmpty() || isClosed()) co_return;
  ServersState next = state();
  next.status = ServersStatus::kError;
  next.is_no_internet = failure->kind() == FailureKind::kNetwork;
  next.setup_issue = failure->kind() == FailureKind::kTunnel ? std::optional(failure->tunnelKind()) : std::nullopt;
  emitState(std::move(next));
}

void ServersCubit::queryChanged(const QString& text) {
  if (isClosed()) return;
  ServersState next = state();
  next.query = text;
  emitState(std::move(next));
}

void ServersCubit::tabChanged(ServersTab tab) {
  if (isClosed()) return;
  ServersState next = state();
  next.tab = tab;
  emitState(std::move(next));
}

Task<> ServersCubit::toggleFavorite(const QString& id) {
  // Derived from the state on screen, not from the stored value, so a second tap before the first
  // write ends turns it off again.
  const bool on = !state().favorite_ids.contains(id);
  if (!isClosed()) {
    ServersState next = state();
    if (on) {
      next.favorite_ids.insert(id);
    } else {
      next.favorite_ids.remove(id);
    }
    emitState(std::move(next));
  }
  analytics_.serverFavorite(id, on);

  writes_.emplace_back(id, on);
  if (writing_) co_return;  // the running drain takes this write in its turn
  const std::shared_ptr<bool> alive = alive_;
  writing_ = true;
  while (!writes_.empty()) {
    auto [next_id, next_on] = writes_.front();
    writes_.pop_front();
    co_await source_.setFavorite(next_id, next_on);
    if (!*alive) co_return;
  }
  // Nothing suspends between the empty check and this reset, so no toggle can queue a write that
  // the drain misses.
  writing_ = false;
}

}  // namespace orv::ui::servers
