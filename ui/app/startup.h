#pragma once

#include <QString>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/locator.h"
#include "ui/shared/data/update/app_update.h"

namespace orv::ui {

class AppLanguage;

QString updateKindName(AppUpdateKind kind);

// "Session: app=<version>, os=linux <system>, flavor=<flavor>, mode=release,
// locale=<locale>, backend=none": this build talks to no API or stubs of its own.
QString sessionHeader(const QString& version);

// What the splash routes on.
struct SplashSnapshot {
  bool consent = false;
  bool onboarding = false;
  bool signed_in = false;
  bool pending_login = false;
  bool update_required = false;
  bool operator==(const SplashSnapshot&) const = default;
};

// What the start-up sequence calls on the rest of the program: the service
// link, the data and account services (program_services.h), or fakes
// (fake_services.h).
class StartupServices {
 public:
  virtual ~StartupServices() = default;
  // The locator the screens take their holders from; none for the fakes.
  virtual ServiceLocator* locator() { return nullptr; }
  // The root application's language, for the services that name places.
  virtual void useLanguage(AppLanguage*) {}
  // The program went to the background, or came back.
  virtual void onBackground() {}
  virtual void onResume() {}
  // An error no code caught, for analytics ("app_error" with its source and type).
  virtual void reportAppError(const QString& /*source*/, const QString& /*type*/) {}
  // A path the router now shows, for analytics' screen views.
  virtual void screenView(const QString& /*path*/) {}
  // What brings the main window to the front (the status menu's "open").
  virtual void useWindow(std::function<void()> /*bring_to_front*/) {}
  // Whether the desktop has a place for the status menu, and starting it there.
  virtual bool hasMenuBar() const { return false; }
  virtual Task<> startMenuBar() { co_return; }
  virtual void setupServiceLocator() = 0;
  virtual bool isServiceLocatorReady() const = 0;
  virtual Task<> seedDeepLinks() = 0;
  virtual Task<> startAttribution() = 0;
  virtual Task<> startAnalyticsBackend() = 0;
  virtual void markAppCheckUnavailable() = 0;
  virtual Task<> logSessionHeader() = 0;
  virtual Task<> restoreSession() = 0;
  virtual Task<> restoreVpn() = 0;
  virtual Task<> settleRemoteConfig() = 0;
  virtual Task<> startInstallRegistry() = 0;
  virtual Task<AppUpdateKind> checkUpdate() = 0;
  virtual Task<> prepareVpn() = 0;
  virtual bool hasAccount() const = 0;
  virtual Task<> refreshSession() = 0;
  virtual Task<> initVpnCubit() = 0;
  virtual Task<> startProtectionStats() = 0;
  virtual Task<> reapplyAutoProtect() = 0;
  virtual Task<> applyDropAlert() = 0;
  virtual void track(const QString& event) = 0;
  virtual Task<bool> isConsentAccepted() = 0;
  virtual Task<bool> isOnboardingCompleted() = 0;
  virtual bool hasPendingLogin() const = 0;
  virtual bool accountsEnabled() const = 0;
  virtual void scheduleTrackingRequest() = 0;
  virtual Task<> autoConnect() = 0;
};

// The completion of a step started now and waited for later, by any number
// of waiters (including none).
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}
  void finish() const;
  bool done() const { return state_->done; }
  auto wait() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };
  std::shared_ptr<State> state_;
};

// The UI's start-up sequence, run once under the splash. Steps it starts and
// leaves running refer to it, so it lives as long as the program.
class StartupSequence {
 public:
  StartupSequence(StartupServices& services, Clock& clock, std::function<Task<>()> start_diagnostics);

  // Never fails: a failing step is logged and the sequence goes on; a failure
  // outside the steps is logged too and the snapshot holds what was read.
  Task<SplashSnapshot> initializeServices();
  // The late look for a Log In asked by a link while the splash was up.
  Task<bool> recheckPendingLogin();

  // Times `body`, logs its outcome and never throws, also when the body throws
  // before its task exists.
  using Body = std::function<Task<>()>;
  Task<> step(QString name, Body body);

  static constexpr std::chrono::milliseconds kSettleLimit{3000};
  static constexpr std::chrono::milliseconds kRefreshLimit{3000};

 private:
  Task<> run(SplashSnapshot& snapshot, AppUpdateKind& update);
  // A read outside the steps: its answer, or `safe` with one warning line when it throws.
  template <class T, class F>
  static T answerOr(const QString& name, F read, T safe);
  static Task<std::optional<bool>> readFlag(QString name, std::function<Task<bool>()> read);
  Task<> startAnalytics();
  void scheduleTrackingRequest();
  void started(QString name, Body body);
  Completion kept(QString name, Body body);

  StartupServices& services_;
  Clock& clock_;
  std::function<Task<>()> start_diagnostics_;
};

}  // namespace orv::ui
