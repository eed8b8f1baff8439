#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/vpn/protection_stats.h"

namespace orv::ui::protection {

// What the protection page needs of the VPN link and the data services. The
// real repositories satisfy these; tests give fakes.

class ProtectionVpnPort {
 public:
  virtual ~ProtectionVpnPort() = default;
  virtual VpnConnectionPtr current() const = 0;
  // Every connection published from now on, until the subscription goes.
  [[nodiscard]] virtual Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) = 0;
  virtual std::optional<SystemKillSwitch> systemKillSwitch() const = 0;
};

class ProtectionSettingsPort {
 public:
  virtual ~ProtectionSettingsPort() = default;
  virtual Task<VpnSettings> load() = 0;
};

class ProtectionStatsPort {
 public:
  virtual ~ProtectionStatsPort() = default;
  virtual ProtectionStats currentStats() const = 0;
  // A new value whenever the stored protected sessions change.
  [[nodiscard]] virtual Subscription watch(std::function<void(const ProtectionStats&)> listener) = 0;
};

class ProtectionAnalyticsPort {
 public:
  virtual ~ProtectionAnalyticsPort() = default;
  virtual void track(const QString& event, const QVariantMap& params = {}) = 0;
};

}  // namespace orv::ui::protection
