#pragma once

#include <QStringList>
#include <memory>
#include <vector>

#include "ui/features/auth/pending.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

using testing::Pending;

template <class T>
std::shared_ptr<Pending<T>> newPending() {
  return std::make_shared<Pending<T>>();
}

// Stored tunnel settings; loads answer at once unless held.
class FakeSettingsStore final : public VpnSettingsPort {
 public:
  Task<VpnSettings> load() override {
    if (!hold_loads) co_return stored;
    auto p = newPending<VpnSettings>();
    held_loads.push_back(p);
    VpnSettings value = co_await testing::pending(p);
    co_return value;
  }
  Task<> save(VpnSettings settings) override {
    stored = settings;
    saves.push_back(settings);
    co_return;
  }
  VpnSettings stored = initialVpnSettings();
  std::vector<VpnSettings> saves;
  bool hold_loads = false;
  std::vector<std::shared_ptr<Pending<VpnSettings>>> held_loads;
};

// The tunnel service: every application waits for the test's answer.
class FakeKillSwitch final : public KillSwitchPort {
 public:
  Task<Result<>> applyKillSwitch(bool on) override {
    applied.push_back(on);
    auto p = newPending<Result<>>();
    answers.push_back(p);
    return testing::pending(p);
  }
  std::vector<bool> applied;
  std::vector<std::shared_ptr<Pending<Result<>>>> answers;
};

class FakePermission final : public NotificationPermissionPort {
 public:
  Task<bool> isAllowed() override { co_return allowed; }
  Task<bool> request() override { co_return allowed; }
  bool allowed = true;
};

class FakeAutoProtect final : public AutoProtectPort {
 public:
  Task<AutoProtectSettings> load() override { co_return stored; }
  Task<std::optional<QString>> currentWifiName() override { co_return wifi; }
  Task<Result<>> save(AutoProtectSettings settings) override {
    saves.push_back(settings.trusted);
    auto p = newPending<Result<>>();
    answers.push_back(p);
    return testing::pending(p);
  }
  AutoProtectSettings stored;
  std::optional<QString> wifi;
  std::vector<QStringList> saves;
  std::vector<std::shared_ptr<Pending<Result<>>>> answers;
};

class FakeAnalytics final : public SettingsAnalyticsPort {
 public:
  void track(const QString& event, const QVariantMap& params) override {
    QString line = event;
    for (auto it = params.begin(); it != params.end(); ++it) line += " " + it.key() + "=" + it.value().toString();
    events.push_back(line);
  }
  QStringList events;
};

}  // namespace orv::ui::settings
