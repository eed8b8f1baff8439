#include "ui/app/startup.h"

#include <QElapsedTimer>

#include "ui/core/app_log.h"

namespace orv::ui {

QString updateKindName(AppUpdateKind kind) {
  switch (kind) {
    case AppUpdateKind::kOptional:
      return QStringLiteral("optional");
    case AppUpdateKind::kRequired:
      return QStringLiteral("required");
    case AppUpdateKind::kNone:
      break;
  }
  return QStringLiteral("none");
}

void Completion::finish() const {
  if (state_->done) return;
  state_->done = true;
  auto waiters = std::move(state_->waiters);
  for (auto h : waiters) h.resume();
}

StartupSequence::StartupSequence(StartupServices& services, Clock& clock, std::function<Task<>()> start_diagnostics)
    : services_(services), clock_(clock), start_diagnostics_(std::move(start_diagnostics)) {}

namespace {

QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown exception");
  }
}

QString word(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

Task<> runAndFinish(Task<> body, Completion done) {
  co_await std::move(body);
  done.finish();
}

Task<> afterThen(Completion first, StartupSequence* sequence, QString name, std::function<Task<>()> body) {
  co_await first.wait();
  co_await sequence->step(std::move(name), body());
}

}  // namespace

Task<> StartupSequence::step(QString name, Task<> body) {
  QElapsedTimer timer;
  timer.start();
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    appLog(QStringLiteral("Init: step \"%1\" failed").arg(name), LogExtras{.error = describe(error)});
  } else {
    appLog(QStringLiteral("Init: %1 ok in %2 ms").arg(name).arg(timer.elapsed()));
  }
}

void StartupSequence::started(QString name, Task<> body) { spawnDetached(name, step(name, std::move(body))); }

Completion StartupSequence::kept(QString name, Task<> body) {
  Completion done;
  spawnDetached(name, runAndFinish(step(name, std::move(body)), done));
  return done;
}

Task<> StartupSequence::startAnalytics() {
  std::exception_ptr error;
  try {
    co_await services_.startAnalyticsBackend();
  } catch (...) {
    error = std::current_exception();
  }
  services_.markAppCheckUnavailable();
  if (error) std::rethrow_exception(error);
}

Task<SplashSnapshot> StartupSequence::initializeServices() {
  QElapsedTimer elapsed;
  elapsed.start();
  SplashSnapshot snapshot;
  AppUpdateKind update = AppUpdateKind::kNone;
  try {
    co_await run(snapshot, update);
  } catch (...) {
    // Outside any step: the splash must still route, on what was read so far.
    appLog(QStringLiteral("Init: start-up sequence stopped"),
           LogExtras{.error = describe(std::current_exception()), .level = LogLevel::kError});
  }
  snapshot.signed_in = services_.isServiceLocatorReady() && services_.hasAccount();
  appLog(QStringLiteral("Splash: services ready in %1 ms, consent=%2, onboarding=%3, signedIn=%4, "
                        "pendingLogin=%5, update=%6")
             .arg(elapsed.elapsed())
             .arg(word(snapshot.consent), word(snapshot.onboarding), word(snapshot.signed_in),
                  word(snapshot.pending_login), updateKindName(update)));
  co_return snapshot;
}

Task<> StartupSequence::run(SplashSnapshot& snapshot, AppUpdateKind& update) {
  services_.setupServiceLocator();
  if (start_diagnostics_) co_await start_diagnostics_();
  co_await step(QStringLiteral("deep link seed"), services_.seedDeepLinks());
  started(QStringLiteral("appsflyer"), services_.startAttribution());
  const Completion analytics = kept(QStringLiteral("analytics"), startAnalytics());
  {
    // These four run together.
    auto header = step(QStringLiteral("session header"), services_.logSessionHeader());
    auto session = step(QStringLiteral("session restore"), services_.restoreSession());
    auto vpn = step(QStringLiteral("vpn restore"), services_.restoreVpn());
    auto settle_body = [this]() -> Task<> {
      co_await withTimeout(clock_, kSettleLimit, services_.settleRemoteConfig());
    };
    auto settle = step(QStringLiteral("remote config settle"), settle_body());
    co_await std::move(header);
    co_await std::move(session);
    co_await std::move(vpn);
    co_await std::move(settle);
  }
  spawnDetached(QStringLiteral("install registry"), afterThen(analytics, this, QStringLiteral("install registry"),
                                                              [this] { return services_.startInstallRegistry(); }));
  auto check = [this, &update]() -> Task<> { update = co_await services_.checkUpdate(); };
  co_await step(QStringLiteral("update check"), check());
  snapshot.update_required = update == AppUpdateKind::kRequired;
  started(QStringLiteral("vpn prepare"), services_.prepareVpn());
  if (services_.hasAccount()) {
    auto refresh = [this]() -> Task<> {
      if (!co_await withTimeout(clock_, kRefreshLimit, services_.refreshSession())) {
        throw std::runtime_error("no answer within 3 s");
      }
    };
    co_await step(QStringLiteral("session refresh"), refresh());
  }
  const Completion vpn_cubit = kept(QStringLiteral("vpn cubit init"), services_.initVpnCubit());
  started(QStringLiteral("protection stats"), services_.startProtectionStats());
  started(QStringLiteral("auto-protect"), services_.reapplyAutoProtect());
  started(QStringLiteral("drop alert"), services_.applyDropAlert());
  services_.track(QStringLiteral("app_open"));
  auto consent = services_.isConsentAccepted();
  auto onboarding = services_.isOnboardingCompleted();
  snapshot.consent = co_await std::move(consent);
  snapshot.onboarding = co_await std::move(onboarding);
  snapshot.pending_login = services_.hasPendingLogin() && services_.accountsEnabled();
  // A link never accepts the user agreement: only the person does, on its screen.
  if (snapshot.consent && !snapshot.update_required) services_.scheduleTrackingRequest();
  if (snapshot.consent && snapshot.onboarding && !snapshot.update_required) {
    spawnDetached(QStringLiteral("auto-connect"), afterThen(vpn_cubit, this, QStringLiteral("auto-connect"),
                                                            [this] { return services_.autoConnect(); }));
  }
}

Task<bool> StartupSequence::recheckPendingLogin() {
  if (!services_.isServiceLocatorReady()) co_return false;
  if (!services_.accountsEnabled()) co_return false;
  const bool consent = co_await services_.isConsentAccepted();
  if (services_.hasPendingLogin()) {
    appLog(QStringLiteral("Q4Q-1704 Splash: funnel link arrived during Splash → Home, Log In on top"));
    if (consent) services_.scheduleTrackingRequest();
    co_return true;
  }
  appLog(QStringLiteral("Q4Q-1704 Splash: no funnel link by the time Splash routes"));
  co_return false;
}

}  // namespace orv::ui
