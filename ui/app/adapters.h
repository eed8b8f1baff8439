// What each state holder asks of the services, given by the services this
// program has: preferences, analytics, the servers repository, the first-launch
// flags, the link holder, the update check.
#pragma once

#include "ui/features/consent/consent_cubit.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/update/update_cubits.h"
#include "ui/shared/vpn/server_preferences.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

// Forward declarations are enough because the classes below store these services as references and
// call them only from the .cpp, which includes the full types.
class AccessPolicy;
class AnalyticsService;
class AppStateRepository;
class AppUpdateRepository;
class DeepLinkRouter;
class LegalLinks;
class PreferencesService;

// Borrows the repository, which has to outlive this object and its unfinished tasks. Lists go in
// and out by value, so a suspended task never depends on a list of the caller's.
class RepositoryServersSource final : public servers::ServersSource {
 public:
  explicit RepositoryServersSource(Vpn2ServersRepository& servers) : servers_(servers) {}
  Task<QSet<QString>> favoriteIds() override;
  Task<Result<QList<VpnServer>>> fetchServers(bool force_refresh) override;
  Task<QList<VpnServer>> measurePings(QList<VpnServer> servers) override;
  Task<> setFavorite(QString id, bool on) override;

 private:
  Vpn2ServersRepository& servers_;
};

// Receives the servers list's events and names them for analytics; what it borrows must outlive
// it.
class AnalyticsServersEvents final : public servers::ServersAnalytics {
 public:
  explicit AnalyticsServersEvents(AnalyticsService& analytics) : analytics_(analytics) {}
  void serversLoadFailed(const FailurePtr& failure) override;
  void serverFavorite(const QString& id, bool on) override;

 private:
  AnalyticsService& analytics_;
};

// Joins the separate services behind the consent page. acceptConsent reports a failed write
// through its Result, while trackConsentAccepted is a separate call, so the caller decides whether
// a failed acceptance is counted.
class AppConsentServices final : public consent::ConsentServices {
 public:
  AppConsentServices(AppStateRepository& app_state, AnalyticsService& analytics, DeepLinkRouter& links,
                     AccessPolicy& access, LegalLinks& legal)
      : app_state_(app_state), analytics_(analytics), links_(links), access_(access), legal_(legal) {}
  Task<Result<>> acceptConsent() override;
  void trackConsentAccepted() override;
  // The system's tracking prompt does not exist here.
  void scheduleTrackingRequest() override {}
  bool hasPendingLogIn() const override;
  bool accountsEnabled() const override;
  void openTermsOfUse() override;
  void openPrivacyPolicy() override;

 private:
  AppStateRepository& app_state_;
  AnalyticsService& analytics_;
  DeepLinkRouter& links_;
  AccessPolicy& access_;
  LegalLinks& legal_;
};

// Gives the update holders their offer and their analytics. Since openStorePage ends in false, a
// holder has to treat an accepted update as not opened.
class AppUpdateServices final : public update::UpdateServices {
 public:
  AppUpdateServices(AppUpdateRepository& updates, AnalyticsService& analytics)
      : updates_(updates), analytics_(analytics) {}
  Task<std::optional<QString>> takeOffer() override;
  // No store page exists on this platform.
  Task<bool> openStorePage() override;
  // The event picks the analytics event; the kind is passed on unchanged.
  void track(const QString& event, const QString& kind) override;

 private:
  AppUpdateRepository& updates_;
  AnalyticsService& analytics_;
};

}  // namespace orv::ui
