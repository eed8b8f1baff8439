/*
 * Test doubles for the settings ports: they record the calls they get and answer from public
 * fields. Calls whose timing matters wait on a Pending, which the test resolves through the
 * matching vector; the others finish without suspending. This lets a test put other steps between
 * a call and its answer, such as a second toggle before the first one is applied.
 */
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <memory>
#include <vector>

#include "ui/features/auth/pending.h"
#include "ui/features/settings/settings_ports.h"
#include "ui/features/settings/split_tunneling_holder.h"
#include "ui/shared/account/account_cubit.h"

namespace orv::ui::settings {

// Runs what the last step posted, deferred deletions included.
inline void settle() {
  QCoreApplication::processEvents();
  // processEvents can leave deferred deletions queued when no event loop is running, so they are
  // sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

using testing::Pending;

// Shared between the fake's vector, through which the test resolves it, and the task that waits on
// it.
template <class T>
std::shared_ptr<Pending<T>> newPending() {
  return std::make_shared<Pending<T>>();
}

// Stored tunnel settings; loads answer at once unless held.
class FakeSettingsStore final : public VpnSettingsPort {
 public:
  Task<VpnSettings> load() override {
    // A copy: g++ 12 moves a member named in co_return, emptying it.
    if (!hold_loads) {
      VpnSettings copy = stored;
      co_return copy;
    }
    auto p = newPending<VpnSettings>();
    held_loads.push_back(p);
    // A held load returns what the test resolves it with, not the value of stored.
    VpnSettings value = co_await testing::pending(p);
    co_return value;
  }
  Task<> save(VpnSettings settings) override {
    stored = settings;
    // The full history lets a test tell a change that was saved and then reverted from one that
    // was not saved at all.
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
  // An ordinary function, not a coroutine, so the call is recorded as soon as it is made, even
  // before the task is awaited. answers[i] belongs to applied[i].
  Task<Result<>> applyKillSwitch(bool on) override {
    applied.push_back(on);
    auto p = newPending<Result<>>();
    answers.push_back(p);
    return testing::pending(p);
  }
  Task<std::optional<bool>> killSwitchInEffect() override {
    ++reads;
    std::optional<bool> copy = in_effect;
    co_return copy;
  }
  std::vector<bool> applied;
  std::vector<std::shared_ptr<Pending<Result<>>>> answers;
  // While empty, the service gives no report and SettingsHolder keeps the value it shows.
  std::optional<bool> in_effect;
  int reads = 0;
};

// One flag answers both the check and the request, so asking does not change the permission.
class FakePermission final : public NotificationPermissionPort {
 public:
  Task<bool> isAllowed() override { co_return allowed; }
  Task<bool> request() override { co_return allowed; }
  bool allowed = true;
};

// Loading and the Wi-Fi name answer at once, while a save waits for the test. Saving leaves stored
// as it was, so a test that loads again must set stored itself.
class FakeAutoProtect final : public AutoProtectPort {
 public:
  Task<AutoProtectSettings> load() override {
    AutoProtectSettings copy = stored;
    co_return copy;
  }
  Task<std::optional<QString>> currentWifiName() override {
    std::optional<QString> copy = wifi;
    co_return copy;
  }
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
    // QVariantMap iterates in key order, so the line does not depend on how the caller ordered the
    // parameters: setting and is_on come out as "setting_changed is_on=true setting=kill_switch".
    for (auto it = params.begin(); it != params.end(); ++it) line += " " + it.key() + "=" + it.value().toString();
    events.push_back(line);
  }
  QStringList events;
};

// The applications list: the list waits for resolveApps, icons for the test.
class FakeInstalledApps final : public InstalledAppsPort {
 public:
  FakeInstalledApps() = default;
  // A copy would share the same Pendings, and both destructors would then try to end them.
  FakeInstalledApps(const FakeInstalledApps&) = delete;
  FakeInstalledApps& operator=(const FakeInstalledApps&) = delete;
  // Lets waiting loads end; their holder is gone by now and emits nothing.
  ~FakeInstalledApps() override {
    for (auto& p : app_answers) {
      if (p->isAwaited()) p->resolve(Ok<QList<InstalledApp>>{{}});
    }
    for (auto& p : icon_answers) {
      if (p->isAwaited()) p->resolve({});
    }
  }
  Task<Result<QList<InstalledApp>>> launchableApps() override {
    auto p = newPending<Result<QList<InstalledApp>>>();
    app_answers.push_back(p);
    return testing::pending(p);
  }
  Task<QHash<QString, QByteArray>> icons(QStringList ids) override {
    // Grows in step with icon_answers, so the same index gives a request and its answer.
    icon_requests.push_back(ids);
    auto p = newPending<QHash<QString, QByteArray>>();
    icon_answers.push_back(p);
    return testing::pending(p);
  }
  // Answers the newest list request with `listed`, or with the failure.
  void resolveApps(std::optional<Err> failure = std::nullopt) {
    if (failure) {
      app_answers.back()->resolve(*failure);
    } else {
      app_answers.back()->resolve(Ok<QList<InstalledApp>>{listed});
    }
  }
  QList<InstalledApp> listed;
  std::vector<std::shared_ptr<Pending<Result<QList<InstalledApp>>>>> app_answers;
  std::vector<QStringList> icon_requests;
  std::vector<std::shared_ptr<Pending<QHash<QString, QByteArray>>>> icon_answers;
};

// The account holder as the settings page reads it.
class FakeAccount final : public StateHolder<AccountState> {
 public:
  FakeAccount() : StateHolder("AccountCubit", AccountState{}) {}
  // Opens emitState to the test, which can so push an account state directly.
  void set(AccountState s) { emitState(std::move(s)); }
};

// Sign-out answers at once; each deletion waits for the test.
class FakeAccountActions final : public AccountActionsPort {
 public:
  bool accountsEnabled() const override { return accounts_enabled; }
  QString supportEmail() const override { return "help@example.org"; }
  bool accounts_enabled = true;
  Task<> signOut() override {
    ++sign_outs;
    co_return;
  }
  Task<bool> deleteAccount() override {
    // Counted at the call, so a test can check for a second deletion while the first is
    // unanswered.
    ++deletions;
    auto p = newPending<bool>();
    delete_answers.push_back(p);
    return testing::pending(p);
  }
  int sign_outs = 0;
  int deletions = 0;
  std::vector<std::shared_ptr<Pending<bool>>> delete_answers;
};

}  // namespace orv::ui::settings
