#pragma once

#include <QString>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

struct SettingsState {
  static constexpr const char* kTypeName = "SettingsState";

  VpnSettings settings = initialVpnSettings();
  bool is_loaded = false;
  bool notifications_blocked = false;
  bool kill_switch_failed = false;
  // The change failed because the tunnel service is not running.
  bool kill_switch_no_service = false;
  // A kill-switch change is sent or queued and not yet answered.
  bool kill_switch_pending = false;
  bool is_sharing_logs = false;
  bool share_logs_failed = false;
  bool show_rate_sheet = false;
  bool support_mail_unavailable = false;
  QString app_version;
  bool can_share_app = true;
  // No per-application routing on this desktop: the row is never offered.
  bool split_tunneling_available = false;
  bool is_opening_account = false;

  void describe(SummaryFields& fields) const;
};

// The one-shot actions' collaborators; tests leave out what they do not use.
struct SettingsActions {
  DiagnosticsPort* diagnostics = nullptr;
  SupportContactPort* support = nullptr;
  AppInfoPort* app_info = nullptr;
  ShareAppPort* share = nullptr;
  AccountPagePort* account_page = nullptr;
};

// The settings tab's holder: the switches, written to the preferences at
// once, and the kill switch applied through the tunnel service one
// application at a time.
class SettingsHolder final : public StateHolder<SettingsState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  SettingsHolder(VpnSettingsPort& store, KillSwitchPort& vpn, NotificationPermissionPort& permission,
                 SettingsAnalyticsPort& analytics, LogSink log = {}, SettingsActions actions = {});
  ~SettingsHolder() override;

  Task<> onInit();
  Task<> setKillSwitch(bool on);
  Task<> setAutoConnect(bool on);
  Task<> setNotifications(bool on);
  void killSwitchFailureShown();
  void notificationsBlockedShown();
  Task<> shareLogs();
  Task<> contactSupport();
  // This platform has no store page: the app's own rating sheet opens.
  void rateUs();
  Task<> shareApp(QString message);
  Task<> openManageAccount(QString language);
  void shareLogsFailureShown();
  void supportMailFallbackShown();
  void rateSheetShown();

 private:
  // Waits until no earlier kill-switch application runs.
  struct Turn {
    SettingsHolder& holder;
    bool await_ready() const noexcept { return !holder.applying_; }
    void await_suspend(std::coroutine_handle<> h) { holder.turn_waiters_.push_back(h); }
    void await_resume() noexcept { holder.applying_ = true; }
  };
  void releaseTurn();

  Task<> update(VpnSettings next, const QString& name, bool value);
  // True when the service did not take the change.
  Task<bool> applyKillSwitch();
  // After a change that failed: shows what the service has once it answers,
  // since a request it never answered may still have been carried out.
  Task<> followServiceKillSwitch();
  void log(const QString& text) const;

  VpnSettingsPort& store_;
  KillSwitchPort& vpn_;
  NotificationPermissionPort& permission_;
  SettingsAnalyticsPort& analytics_;
  LogSink log_;
  SettingsActions actions_;
  std::optional<bool> applied_kill_switch_;
  bool applying_ = false;
  // Kill-switch changes sent or waiting for their turn.
  int kill_switch_links_ = 0;
  std::deque<std::coroutine_handle<>> turn_waiters_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::settings
