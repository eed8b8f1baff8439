#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui::settings {

// What the settings pages need of the data services and the VPN link. The
// real repositories satisfy these; tests give fakes.

class VpnSettingsPort {
 public:
  virtual ~VpnSettingsPort() = default;
  virtual Task<VpnSettings> load() = 0;
  virtual Task<> save(VpnSettings settings) = 0;
};

class KillSwitchPort {
 public:
  virtual ~KillSwitchPort() = default;
  // The tunnel service applies the value now; Err carries its refusal.
  virtual Task<Result<>> applyKillSwitch(bool on) = 0;
  // Whether the kill switch works now, as the service tells once it answers;
  // none when it cannot tell.
  virtual Task<std::optional<bool>> killSwitchInEffect() = 0;
};

class NotificationPermissionPort {
 public:
  virtual ~NotificationPermissionPort() = default;
  virtual Task<bool> isAllowed() = 0;
  virtual Task<bool> request() = 0;
};

class AutoProtectPort {
 public:
  virtual ~AutoProtectPort() = default;
  virtual Task<AutoProtectSettings> load() = 0;
  virtual Task<std::optional<QString>> currentWifiName() = 0;
  virtual Task<Result<>> save(AutoProtectSettings settings) = 0;
};

class DiagnosticsPort {
 public:
  virtual ~DiagnosticsPort() = default;
  // Gathers the logs and hands them to the share sheet: Ok with the
  // outcome's name, or Err.
  virtual Task<Result<QString>> shareLogs() = 0;
  // The short reason text of a failure for analytics parameters.
  virtual QString failureReason(const Failure& failure) const = 0;
};

class SupportContactPort {
 public:
  virtual ~SupportContactPort() = default;
  // Opens a new mail to support; false when no mail application opened.
  virtual Task<bool> compose() = 0;
};

class SettingsAnalyticsPort {
 public:
  virtual ~SettingsAnalyticsPort() = default;
  virtual void track(const QString& event, const QVariantMap& params = {}) = 0;
};

class AppInfoPort {
 public:
  virtual ~AppInfoPort() = default;
  // "<version> (<build>)", or empty when unknown.
  virtual Task<QString> version() = 0;
};

class ShareAppPort {
 public:
  virtual ~ShareAppPort() = default;
  // Hands the message, followed by the page to share, to the share sheet.
  virtual Task<> shareApp(QString message) = 0;
};

// The account page of the web site.
class AccountPagePort {
 public:
  virtual ~AccountPagePort() = default;
  // A one-time sign-in token for the site; none without an account or on failure.
  virtual Task<std::optional<QString>> webLoginToken() = 0;
  // None when the build has no web site.
  virtual std::optional<QUrl> manageAccountUri(const QString& language, const std::optional<QString>& token) const = 0;
  virtual Task<bool> open(QUrl url) = 0;
};

// What the settings page needs of the account holder besides its state.
class AccountActionsPort {
 public:
  virtual ~AccountActionsPort() = default;
  virtual bool accountsEnabled() const = 0;
  virtual QString supportEmail() const = 0;
  virtual Task<> signOut() = 0;
  // True when the account was deleted.
  virtual Task<bool> deleteAccount() = 0;
};

}  // namespace orv::ui::settings
