/*
 * Connects the servers, consent and update screens' holders to the app's services by forwarding
 * each call to a repository, policy, link or analytics object held by reference. Along the way it
 * converts between the Qt containers the holders use and the standard ones of the repository, and
 * turns a storage exception into a Result. The adapters keep no state of their own, so calls can
 * come in whatever order the services themselves accept.
 */
#include "ui/app/adapters.h"

#include "ui/core/app_log.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/links/deep_link_router.h"
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/update/app_update.h"
#include "ui/shared/data/update/remote_config.h"

namespace orv::ui {

Task<QSet<QString>> RepositoryServersSource::favoriteIds() {
  const QStringList ids = co_await servers_.favoriteIds();
  co_return QSet<QString>(ids.begin(), ids.end());
}

Task<Result<QList<VpnServer>>> RepositoryServersSource::fetchServers(bool force_refresh) {
  auto fetched = co_await servers_.fetchServers(force_refresh);
  // Only the failure is carried over, because the two Result types hold different lists and one
  // cannot be returned as the other.
  if (const Err* err = fetched.err()) co_return Err{err->failure};
  const std::vector<VpnServer>& list = fetched.ok()->value;
  co_return Ok<QList<VpnServer>>{QList<VpnServer>(list.begin(), list.end())};
}

Task<QList<VpnServer>> RepositoryServersSource::measurePings(QList<VpnServer> servers) {
  std::vector<VpnServer> list(servers.begin(), servers.end());
  const std::vector<VpnServer> measured = co_await servers_.measurePings(std::move(list));
  co_return QList<VpnServer>(measured.begin(), measured.end());
}

Task<> RepositoryServersSource::setFavorite(QString id, bool on) { co_await servers_.setFavorite(std::move(id), on); }

void AnalyticsServersEvents::serversLoadFailed(const FailurePtr& failure) {
  // A null failure is still counted, under the reason "unknown", rather than dereferenced.
  analytics_.track(AnalyticsEvent::serversLoadFailed(failure ? failureReason(*failure) : QStringLiteral("unknown")));
}
void AnalyticsServersEvents::serverFavorite(const QString& id, bool on) {
  analytics_.track(AnalyticsEvent::serverFavorite(id, on));
}

Task<Result<>> AppConsentServices::acceptConsent() {
  // Only PreferencesError becomes an Err the consent page can show; another exception type passes
  // through to whoever awaits the task.
  try {
    app_state_.acceptConsent();
  } catch (const PreferencesError& e) {
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
  co_return kOk;
}
void AppConsentServices::trackConsentAccepted() { analytics_.track(AnalyticsEvent::constant("consent_accepted")); }
bool AppConsentServices::hasPendingLogIn() const { return links_.hasPendingLogIn(); }
bool AppConsentServices::accountsEnabled() const { return access_.accountsEnabled(); }
void AppConsentServices::openTermsOfUse() { spawnDetached(QStringLiteral("terms of use"), legal_.openTermsOfUse()); }
void AppConsentServices::openPrivacyPolicy() {
  spawnDetached(QStringLiteral("privacy policy"), legal_.openPrivacyPolicy());
}

Task<std::optional<QString>> AppUpdateServices::takeOffer() {
  const std::optional<AppUpdate> offer = co_await updates_.takeOffer();
  if (!offer) co_return std::nullopt;
  // An offer without a version gives an empty string, so nullopt keeps its one meaning: nothing is
  // offered.
  co_return offer->version.value_or(QString());
}

Task<bool> AppUpdateServices::openStorePage() {
  appLog(QStringLiteral("Q4Q-1704: no store page to update from"));
  co_return false;
}

void AppUpdateServices::track(const QString& event, const QString& kind) {
  // Whatever is not "update_tap" counts as a prompt, so a new event name needs its own case here.
  analytics_.track(event == u"update_tap" ? AnalyticsEvent::updateTap(kind) : AnalyticsEvent::updatePrompt(kind));
}

}  // namespace orv::ui
