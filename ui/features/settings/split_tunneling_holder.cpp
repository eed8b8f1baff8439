/*
 * Loads the installed applications and the stored exclusions, publishes them as states and writes
 * toggles back to the settings store. onInit() emits the list first and, once the icons have come,
 * a second state that carries them. setExcluded() emits at once and only then reads and saves the
 * stored settings, so the page doesn't wait for the store. Emissions start from a copy of state(),
 * so what a step leaves alone, such as the query, survives it.
 */
#include "ui/features/settings/split_tunneling_holder.h"

#include <algorithm>
#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::settings {

std::string_view enumName(SplitTunnelingStatus status) {
  switch (status) {
    case SplitTunnelingStatus::kLoading:
      return "loading";
    case SplitTunnelingStatus::kReady:
      return "ready";
    case SplitTunnelingStatus::kFailed:
      return "failed";
  }
  return "loading";
}

QList<InstalledApp> SplitTunnelingState::visible() const {
  // Only the match uses the trimmed, lower-case text; the state keeps the query as typed. " MA "
  // becomes "ma" and finds "Mail", while three spaces become an empty text, which filters nothing
  // out.
  const QString q = query.trimmed().toLower();
  QList<InstalledApp> first;
  QList<InstalledApp> rest;
  for (const InstalledApp& app : apps) {
    if (!q.isEmpty() && !app.name.toLower().contains(q)) continue;
    (excluded.contains(app.id) ? first : rest).push_back(app);
  }
  first.append(rest);
  return first;
}

void SplitTunnelingState::describe(SummaryFields& fields) const {
  fields.add("status", status);
  fields.add("apps", apps);
  fields.add("excluded", excluded);
  fields.add("visible", visible());
}

Task<Result<QList<InstalledApp>>> DesktopInstalledApps::launchableApps() { co_return Ok<QList<InstalledApp>>{{}}; }

Task<QHash<QString, QByteArray>> DesktopInstalledApps::icons(QStringList) { co_return {}; }

// The three ports are kept by reference and must outlive the holder. Nothing is read until
// onInit() is called.
SplitTunnelingHolder::SplitTunnelingHolder(InstalledAppsPort& apps, VpnSettingsPort& store,
                                           SettingsAnalyticsPort& analytics, LogSink log)
    : StateHolder("SplitTunnelingCubit", SplitTunnelingState{}, EmitPolicy::kEveryEmission),
      apps_(apps),
      store_(store),
      analytics_(analytics),
      log_(std::move(log)) {}

SplitTunnelingHolder::~SplitTunnelingHolder() {
  // life_ is the only owner of its integer, so the reset makes the weak pointers held by suspended
  // onInit() calls expire.
  close();
  life_.reset();
}

void SplitTunnelingHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

Task<> SplitTunnelingHolder::onInit() {
  // Taken before the first co_await. After a resume the holder may be gone, so life.expired() has
  // to be tested before isClosed(), which reads the holder.
  const std::weak_ptr<int> life = life_;
  // Both reads run at once.
  Task<VpnSettings> settings_read = store_.load();
  Task<Result<QList<InstalledApp>>> apps_read = apps_.launchableApps();
  const VpnSettings settings = co_await settings_read;
  Result<QList<InstalledApp>> listed = co_await apps_read;
  if (life.expired() || isClosed()) co_return;
  const QSet<QString> stored(settings.excluded_apps.begin(), settings.excluded_apps.end());
  if (const Err* err = listed.err()) {
    log(QStringLiteral("ZDL-1555: split tunneling list failed: ") + err->failure->toString());
    // The exclusions are published even without a list, because setExcluded() builds what it saves
    // from state().excluded.
    SplitTunnelingState next = state();
    next.status = SplitTunnelingStatus::kFailed;
    next.excluded = stored;
    emitState(std::move(next));
    co_return;
  }
  const QList<InstalledApp> apps = listed.ok()->value;
  SplitTunnelingState ready = state();
  ready.status = SplitTunnelingStatus::kReady;
  ready.apps = apps;
  ready.excluded = stored;
  emitState(std::move(ready));
  QStringList ids;
  for (const InstalledApp& app : apps) ids.push_back(app.id);
  const QHash<QString, QByteArray> icons = co_await apps_.icons(ids);
  if (life.expired() || isClosed() || icons.isEmpty()) co_return;
  // Starts from the present state, not from the one emitted above: the query or the exclusions may
  // have changed while the icons loaded.
  SplitTunnelingState with_icons = state();
  for (InstalledApp& app : with_icons.apps) {
    const auto it = icons.find(app.id);
    // An id missing from the answer leaves the application without an icon.
    app.icon = it == icons.end() ? std::nullopt : std::optional<QByteArray>(*it);
  }
  emitState(std::move(with_icons));
}

Task<> SplitTunnelingHolder::setExcluded(QString id, bool on) {
  if (isClosed()) co_return;
  // Adding an id already there, or removing one that is not, leaves the set as it was, but the
  // steps below still run.
  QSet<QString> excluded = state().excluded;
  if (on) {
    excluded.insert(id);
  } else {
    excluded.remove(id);
  }
  log(QStringLiteral("ZDL-1555: split tunneling %1 → %2 apps")
          .arg(on ? QStringLiteral("+1") : QStringLiteral("-1"))
          .arg(excluded.size()));
  SplitTunnelingState next = state();
  next.excluded = excluded;
  emitState(std::move(next));
  // is_on tells whether an exclusion remains, not which way this switch went: turning off one of
  // two still sends true.
  analytics_.track(QStringLiteral("setting_changed"), {{QStringLiteral("setting"), QStringLiteral("split_tunneling")},
                                                       {QStringLiteral("is_on"), !excluded.isEmpty()}});
  // The save completes even when the page has gone meanwhile.
  VpnSettingsPort& store = store_;
  // Reads the settings again so that the save replaces only the exclusions and keeps values
  // changed elsewhere since onInit(). From here on only locals are used, as the holder may be
  // gone; the store must outlive the save.
  VpnSettings stored = co_await store.load();
  // Plain code-unit order, whatever the order of the toggles.
  QStringList sorted(excluded.begin(), excluded.end());
  std::sort(sorted.begin(), sorted.end());
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  VpnSettings to_save = stored.copyWith({.excluded_apps = sorted});
  co_await store.save(std::move(to_save));
}

Task<> SplitTunnelingHolder::retry() {
  if (isClosed()) co_return;
  SplitTunnelingState next = state();
  next.status = SplitTunnelingStatus::kLoading;
  emitState(std::move(next));
  co_await onInit();
}

void SplitTunnelingHolder::queryChanged(const QString& text) {
  if (isClosed()) return;
  SplitTunnelingState next = state();
  next.query = text;
  emitState(std::move(next));
}

}  // namespace orv::ui::settings
