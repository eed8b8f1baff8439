#pragma once

#include <QSet>

#include "ui/app/startup.h"

namespace orv::ui {

// The start-up sequence's services until the service link, the data services and
// the account services are part of the program: every step succeeds at once,
// nothing is stored (a fresh install: no agreement, no onboarding, no account,
// no link waiting), and the steps named in `failing` throw, so a failing step
// can be seen end to end.
class FakeStartupServices : public StartupServices {
 public:
  explicit FakeStartupServices(QSet<QString> failing = {});

  // The names of the steps to fail, from ORV_FAKE_FAIL_STEPS ("a,b").
  static QSet<QString> failingFromEnvironment();

  void setupServiceLocator() override { ready_ = true; }
  bool isServiceLocatorReady() const override { return ready_; }
  Task<> seedDeepLinks() override { return body(QStringLiteral("deep link seed")); }
  Task<> startAttribution() override;
  Task<> startAnalyticsBackend() override { return body(QStringLiteral("analytics")); }
  void markAppCheckUnavailable() override {}
  Task<> logSessionHeader() override;
  Task<> restoreSession() override { return body(QStringLiteral("session restore")); }
  Task<> restoreVpn() override { return body(QStringLiteral("vpn restore")); }
  Task<> settleRemoteConfig() override { return body(QStringLiteral("remote config settle")); }
  Task<> startInstallRegistry() override { return body(QStringLiteral("install registry")); }
  Task<AppUpdateKind> checkUpdate() override;
  Task<> prepareVpn() override { return body(QStringLiteral("vpn prepare")); }
  bool hasAccount() const override { return false; }
  Task<> refreshSession() override { return body(QStringLiteral("session refresh")); }
  Task<> initVpnCubit() override { return body(QStringLiteral("vpn cubit init")); }
  Task<> startProtectionStats() override { return body(QStringLiteral("protection stats")); }
  Task<> reapplyAutoProtect() override { return body(QStringLiteral("auto-protect")); }
  Task<> applyDropAlert() override { return body(QStringLiteral("drop alert")); }
  void track(const QString&) override {}
  // Fails as "agreement flag": a damaged preferences file.
  Task<bool> isConsentAccepted() override;
  Task<bool> isOnboardingCompleted() override { co_return false; }
  bool hasPendingLogin() const override { return false; }
  bool accountsEnabled() const override { return true; }
  void scheduleTrackingRequest() override {}
  Task<> autoConnect() override { return body(QStringLiteral("auto-connect")); }

 private:
  Task<> body(QString name);

  QSet<QString> failing_;
  bool ready_ = false;
};

}  // namespace orv::ui
