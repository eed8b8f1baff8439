// The start-up sequence's services on the program's own locator: the service
// link, the data and account services. Steps named in ORV_FAKE_FAIL_STEPS
// fail, so tests and demos can see a failing step end to end.
#pragma once

#include <QSet>

#include "ui/app/menu_bar.h"
#include "ui/app/services.h"
#include "ui/app/startup.h"
#include "ui/core/locator.h"

namespace orv::ui {

// The tunnel service's socket as the service link's platform.
void useServiceSocket(ServiceLocator& locator);

class ProgramStartupServices final : public StartupServices {
 public:
  explicit ProgramStartupServices(AppServicesOptions options, QSet<QString> failing = {});
  ~ProgramStartupServices() override;

  ServiceLocator* locator() override { return &locator_; }
  void useLanguage(AppLanguage* language) override { options_.language = language; }
  // Sends what analytics holds, once its back end is attached.
  void onBackground() override;
  // Refreshes the account, at most every five minutes (the holder decides).
  void onResume() override;
  void reportAppError(const QString& source, const QString& type) override;
  void screenView(const QString& path) override;
  void useWindow(std::function<void()> bring_to_front) override { bring_to_front_ = std::move(bring_to_front); }
  // A status menu on the system tray, where the desktop has one.
  bool hasMenuBar() const override;
  Task<> startMenuBar() override;

  void setupServiceLocator() override;
  bool isServiceLocatorReady() const override;
  Task<> seedDeepLinks() override;
  Task<> startAttribution() override;
  Task<> startAnalyticsBackend() override;
  void markAppCheckUnavailable() override;
  Task<> logSessionHeader() override;
  Task<> restoreSession() override;
  Task<> restoreVpn() override;
  Task<> settleRemoteConfig() override;
  Task<> startInstallRegistry() override;
  Task<AppUpdateKind> checkUpdate() override;
  Task<> prepareVpn() override;
  bool hasAccount() const override;
  Task<> refreshSession() override;
  Task<> initVpnCubit() override;
  Task<> startProtectionStats() override;
  Task<> reapplyAutoProtect() override;
  Task<> applyDropAlert() override;
  void track(const QString& event) override;
  Task<bool> isConsentAccepted() override;
  Task<bool> isOnboardingCompleted() override;
  bool hasPendingLogin() const override;
  bool accountsEnabled() const override;
  void scheduleTrackingRequest() override {}
  Task<> autoConnect() override;

 private:
  // Throws for a step named in `failing_`.
  void failIfAsked(const char* name) const;

  AppServicesOptions options_;
  std::function<void()> bring_to_front_;
  std::unique_ptr<l10n::AppLocalizations> menu_texts_;
  std::unique_ptr<TrayMenuBarService> menu_bar_;
  std::unique_ptr<CubitMenuBarConnection> menu_connection_;
  std::unique_ptr<MenuBarCoordinator> menu_coordinator_;
  bool analytics_attached_ = false;
  QSet<QString> failing_;
  // Mutable: the const questions look up lazy singletons, made at first use.
  mutable ServiceLocator locator_;
};

}  // namespace orv::ui
