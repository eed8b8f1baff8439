// What the onboarding, sign-in, protection and settings pages ask of the
// services, given by the data layer's repositories and the account holder.
#pragma once

#include "ui/features/auth/auth_ports.h"
#include "ui/features/onboarding/onboarding_cubit.h"
#include "ui/features/protection/protection_ports.h"
#include "ui/features/settings/rate_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui {

// Forward declarations are enough because the adapters only keep references and call the services
// from the source file. Code that includes this header is thus spared the data layer's headers;
// calling a service inline here would need its full type.
class AccountCubit;
class AnalyticsService;
class AppInfoRepository;
class AppStateRepository;
class AutoProtectRepository;
class DeepLinkRouter;
class DiagnosticsRepository;
class ExternalLinks;
class LegalLinks;
class NotificationPermission;
class ProtectionStatsRepository;
class SessionRepository;
class StoreListing;
class SupportContact;
class Vpn2VpnRepository;
class VpnSettingsRepository;

// The pages' events, by name and parameters, into the analytics service.
class PageAnalytics final : public auth::AnalyticsPort,
                            public settings::SettingsAnalyticsPort,
                            public protection::ProtectionAnalyticsPort {
 public:
  // Keeps a reference and takes no ownership, as the other adapters here do: the service must live
  // at least as long as the adapter.
  explicit PageAnalytics(AnalyticsService& analytics) : analytics_(analytics) {}
  // One body answers for each base port that declares this signature. The default argument belongs
  // to the static type, so a call through a port uses that port's default and not this one.
  void track(const QString& event, const QVariantMap& params = {}) override;
  QString failureReason(const Failure& failure) const override;

 private:
  AnalyticsService& analytics_;
};

// Joins two services for the onboarding pages: the stored completion flag and the analytics.
// Completing can fail and says so in its Result, while the tracking calls report nothing back.
class AppOnboardingServices final : public onboarding::OnboardingServices {
 public:
  AppOnboardingServices(AppStateRepository& app_state, AnalyticsService& analytics)
      : app_state_(app_state), analytics_(analytics) {}
  // Gives an Err when the preferences cannot be written, so the caller must look at the result
  // before treating the flag as stored.
  Task<Result<>> completeOnboarding() override;
  void trackStep(int step) override;
  void trackFinish(const QString& exit) override;

 private:
  AppStateRepository& app_state_;
  AnalyticsService& analytics_;
};

// The session as the sign-in pages see it. They learn whether an action worked, never which
// account came of it, so the account type stays out of their port.
class AuthSession final : public auth::SessionPort {
 public:
  explicit AuthSession(SessionRepository& session) : session_(session) {}
  // False for an anonymous session as well as for none.
  bool hasCurrentAccount() const override;
  // The texts are taken by value on purpose. A coroutine keeps only a reference to a reference
  // parameter, which could dangle once the task has suspended and the caller's string is gone.
  Task<Result<>> signIn(QString email, QString password) override;
  // The log-in page has asked the person already.
  Task<auth::AutoLoginOutcome> autoLogin(QString user_id) override;
  Task<Result<>> registerAccount(QString email, QString password) override;
  Task<Result<>> signInWithLink(QString token) override;
  Task<Result<>> sendPasswordReset(QString email) override;

 private:
  SessionRepository& session_;
};

// Opens the legal pages. The tasks carry no answer, so the caller gets no error value to show.
class AuthLegalLinks final : public auth::LegalLinksPort {
 public:
  explicit AuthLegalLinks(LegalLinks& legal) : legal_(legal) {}
  Task<> openTermsOfUse() override;
  Task<> openPrivacyPolicy() override;

 private:
  LegalLinks& legal_;
};

class AuthDeepLinks final : public auth::DeepLinkPort {
 public:
  explicit AuthDeepLinks(DeepLinkRouter& links) : links_(links) {}
  // Empty when there is no user id to log in with; the caller must check before starting an
  // automatic log-in.
  std::optional<QString> consumeAutoLoginUserId() override;

 private:
  DeepLinkRouter& links_;
};

// The reading side of the tunnel repository: state, changes and the system's kill switch. It
// offers no way to change the tunnel; ServiceKillSwitch reaches the same repository for that.
class ProtectionVpn final : public protection::ProtectionVpnPort {
 public:
  explicit ProtectionVpn(Vpn2VpnRepository& vpn) : vpn_(vpn) {}
  VpnConnectionPtr current() const override;
  Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) override;
  std::optional<SystemKillSwitch> systemKillSwitch() const override;

 private:
  Vpn2VpnRepository& vpn_;
};

// Offers the figures on request and through a listener, both straight from the repository, so
// nothing is cached here that could grow stale.
class ProtectionStatsFeed final : public protection::ProtectionStatsPort {
 public:
  explicit ProtectionStatsFeed(ProtectionStatsRepository& stats) : stats_(stats) {}
  ProtectionStats currentStats() const override;
  Subscription watch(std::function<void(const ProtectionStats&)> listener) override;

 private:
  ProtectionStatsRepository& stats_;
};

// The stored tunnel settings, for the protection and the settings pages.
class StoredVpnSettings final : public settings::VpnSettingsPort, public protection::ProtectionSettingsPort {
 public:
  explicit StoredVpnSettings(VpnSettingsRepository& settings) : settings_(settings) {}
  Task<VpnSettings> load() override;
  // Takes the whole settings value, so a page that changes one field should start from what load()
  // gave, or it hands over defaults for the rest. No Result comes back.
  Task<> save(VpnSettings settings) override;

 private:
  VpnSettingsRepository& settings_;
};

// Applies the switch to the tunnel itself. It does not write the stored settings; those go through
// StoredVpnSettings, and a caller that wants both has to call both.
class ServiceKillSwitch final : public settings::KillSwitchPort {
 public:
  explicit ServiceKillSwitch(Vpn2VpnRepository& vpn) : vpn_(vpn) {}
  Task<Result<>> applyKillSwitch(bool on) override;
  // What is in effect may differ from what was asked for or stored, hence a separate question.
  // Empty is an answer of its own beside on and off.
  Task<std::optional<bool>> killSwitchInEffect() override;

 private:
  Vpn2VpnRepository& vpn_;
};

class SettingsNotifications final : public settings::NotificationPermissionPort {
 public:
  explicit SettingsNotifications(NotificationPermission& permission) : permission_(permission) {}
  Task<bool> isAllowed() override;
  Task<bool> request() override;

 private:
  NotificationPermission& permission_;
};

class SettingsAutoProtect final : public settings::AutoProtectPort {
 public:
  explicit SettingsAutoProtect(AutoProtectRepository& auto_protect) : auto_protect_(auto_protect) {}
  Task<AutoProtectSettings> load() override;
  Task<std::optional<QString>> currentWifiName() override;
  // Unlike StoredVpnSettings::save this returns a Result, so a failure can be shown to the user.
  Task<Result<>> save(AutoProtectSettings settings) override;

 private:
  AutoProtectRepository& auto_protect_;
};

// The settings page's one-shot actions: logs, support mail, version, sharing,
// the web account page.
class SettingsOutside final : public settings::DiagnosticsPort,
                              public settings::SupportContactPort,
                              public settings::AppInfoPort,
                              public settings::ShareAppPort,
                              public settings::AccountPagePort,
                              public settings::StoreListingPort {
 public:
  // Bundles the references so that a caller can name each one when filling it in. Each must be
  // bound at construction, as a reference can be neither left empty nor set later.
  struct Deps {
    DiagnosticsRepository& diagnostics;
    SupportContact& support;
    AppInfoRepository& app_info;
    StoreListing& store;
    SessionRepository& session;
    ExternalLinks& links;
  };
  // Copying the struct copies references, not services, so the adapter works on the very objects
  // the caller passed.
  explicit SettingsOutside(Deps deps) : d_(deps) {}
  Task<Result<QString>> shareLogs() override;
  QString failureReason(const Failure& failure) const override;
  Task<bool> compose() override;
  Task<QString> version() override;
  Task<> shareApp(QString message) override;
  Task<std::optional<QString>> webLoginToken() override;
  std::optional<QUrl> manageAccountUri(const QString& language, const std::optional<QString>& token) const override;
  Task<bool> open(QUrl url) override;
  bool hasReviewPage() const override;
  Task<> openReview() override;

 private:
  // Constness does not reach through the references, so const methods here may still call
  // non-const ones on the services.
  Deps d_;
};

// Goes through the account holder rather than the session repository, so signing out and deleting
// pass through the object that holds the account state.
class AccountActions final : public settings::AccountActionsPort {
 public:
  explicit AccountActions(AccountCubit& account) : account_(account) {}
  bool accountsEnabled() const override;
  QString supportEmail() const override;
  Task<> signOut() override;
  // False has to be handled by the caller, as no reason comes with it.
  Task<bool> deleteAccount() override;

 private:
  AccountCubit& account_;
};

}  // namespace orv::ui
