/*
 * Runs the start-up work in a fixed order and gathers the answers the splash routes on. Work
 * mostly goes through step(), which times it and turns an exception into a log line; a step is
 * awaited in place, left running, or left running with a Completion that a later step waits for.
 * Single reads outside the steps go through answerOr() or readFlag(), which swap a failure for a
 * fallback. The locator is set up before the other services are called, and a second entry point
 * looks again for a pending login later on.
 */
#include "ui/app/startup.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QSysInfo>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"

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

QString sessionHeader(const QString& version) {
  return QStringLiteral("Session: app=%1, os=linux %2, flavor=%3, mode=release, locale=%4, backend=none")
      .arg(version, QSysInfo::prettyProductName(), QString::fromUtf8(settings::kFlavor), QLocale::system().name());
}

void Completion::finish() const {
  // The flag is set before anyone is resumed, so a waiter that calls wait() again goes straight on
  // and a repeated finish() returns at once. The handles are moved to a local, so the loop does
  // not depend on the shared list while the waiters run.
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

// Relies on a body that does not throw, such as step(): an exception here would skip finish() and
// leave the waiters suspended.
Task<> runAndFinish(Task<> body, Completion done) {
  co_await std::move(body);
  done.finish();
}

// The arguments are taken by value because this coroutine is detached and outlives the caller's
// locals; references to them would dangle.
Task<> afterThen(Completion first, StartupSequence* sequence, QString name, std::function<Task<>()> body) {
  co_await first.wait();
  co_await sequence->step(std::move(name), std::move(body));
}

void logFailed(const QString& name, std::exception_ptr error) {
  appLog(QStringLiteral("Init: step \"%1\" failed").arg(name), LogExtras{.error = describe(error)});
}

}  // namespace

Task<> StartupSequence::step(QString name, Body body) {
  QElapsedTimer timer;
  timer.start();
  std::exception_ptr error;
  try {
    // The body is a parameter of this coroutine and so lives in its frame, which keeps the lambda
    // and its captures valid until the awaited task ends.
    co_await body();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    logFailed(name, error);
  } else {
    appLog(QStringLiteral("Init: %1 ok in %2 ms").arg(name).arg(timer.elapsed()));
  }
}

// The answer type comes from `safe`, so a void call is passed as `(call(), true)` to give the
// lambda a value to return.
template <class T, class F>
T StartupSequence::answerOr(const QString& name, F read, T safe) {
  try {
    return read();
  } catch (...) {
    logFailed(name, std::current_exception());
    return safe;
  }
}

// An empty answer means the read threw, which a caller can tell from a stored false: run() treats
// both as false, while recheckPendingLogin() gives up only on the empty one.
Task<std::optional<bool>> StartupSequence::readFlag(QString name, std::function<Task<bool>()> read) {
  std::exception_ptr error;
  try {
    co_return co_await read();
  } catch (...) {
    error = std::current_exception();
  }
  logFailed(name, error);
  co_return std::nullopt;
}

void StartupSequence::started(QString name, Body body) { spawnDetached(name, step(name, std::move(body))); }

Completion StartupSequence::kept(QString name, Body body) {
  // The copy given to the wrapper shares its state with the one returned, so finishing the first
  // releases whoever waits on the second.
  Completion done;
  spawnDetached(name, runAndFinish(step(name, std::move(body)), done));
  return done;
}

// The second call is made even when the backend failed. Only the first error is kept and rethrown
// at the end, so the surrounding step logs one failure, not two.
Task<> StartupSequence::startAnalytics() {
  std::exception_ptr error;
  try {
    co_await services_.startAnalyticsBackend();
  } catch (...) {
    error = std::current_exception();
  }
  try {
    services_.markAppCheckUnavailable();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
}

Task<SplashSnapshot> StartupSequence::initializeServices() {
  QElapsedTimer elapsed;
  elapsed.start();
  SplashSnapshot snapshot;
  AppUpdateKind update = AppUpdateKind::kNone;
  co_await run(snapshot, update);
  // Read after run(), so the answer reflects what the session restore and refresh left behind. The
  // locator is asked first, and hasAccount() is not called when it is not ready.
  snapshot.signed_in = answerOr(
      QStringLiteral("signed in"), [this] { return services_.isServiceLocatorReady() && services_.hasAccount(); },
      false);
  appLog(QStringLiteral("Splash: services ready in %1 ms, consent=%2, onboarding=%3, signedIn=%4, "
                        "pendingLogin=%5, update=%6")
             .arg(elapsed.elapsed())
             .arg(word(snapshot.consent), word(snapshot.onboarding), word(snapshot.signed_in),
                  word(snapshot.pending_login), updateKindName(update)));
  co_return snapshot;
}

// Every part is total: a part that throws is one warning line and counts as
// its safe answer (not accepted, not signed in, nothing waiting, no update),
// so the splash always gets its snapshot and routes.
Task<> StartupSequence::run(SplashSnapshot& snapshot, AppUpdateKind& update) {
  answerOr(
      QStringLiteral("service locator"), [this] { return (services_.setupServiceLocator(), true); }, false);
  if (start_diagnostics_) {
    // Not a step of its own: it logs no timing when it works.
    std::exception_ptr error;
    // The error is carried out of the handler and logged below, and the sequence goes on as it
    // would without diagnostics.
    try {
      co_await start_diagnostics_();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) logFailed(QStringLiteral("diagnostics"), error);
  }
  co_await step(QStringLiteral("deep link seed"), [this] { return services_.seedDeepLinks(); });
  started(QStringLiteral("appsflyer"), [this] { return services_.startAttribution(); });
  const Completion analytics = kept(QStringLiteral("analytics"), [this] { return startAnalytics(); });
  {
    // These four run together.
    auto header = step(QStringLiteral("session header"), [this] { return services_.logSessionHeader(); });
    auto session = step(QStringLiteral("session restore"), [this] { return services_.restoreSession(); });
    auto vpn = step(QStringLiteral("vpn restore"), [this] { return services_.restoreVpn(); });
    // The result of withTimeout() is dropped, so using up the 3000 ms still logs this step as ok;
    // the session refresh below turns the same outcome into a failure.
    auto settle = step(QStringLiteral("remote config settle"), [this]() -> Task<> {
      co_await withTimeout(clock_, kSettleLimit, services_.settleRemoteConfig());
    });
    // All four are already under way, so these waits together last about as long as the slowest
    // one, not the sum.
    co_await std::move(header);
    co_await std::move(session);
    co_await std::move(vpn);
    co_await std::move(settle);
  }
  // Waits for analytics to end, whether it worked or failed, without holding up the update check.
  spawnDetached(QStringLiteral("install registry"), afterThen(analytics, this, QStringLiteral("install registry"),
                                                              [this] { return services_.startInstallRegistry(); }));
  // Capturing `update` by reference is sound because the step is awaited here. If the check
  // throws, the variable keeps kNone and start-up is not blocked.
  co_await step(QStringLiteral("update check"),
                [this, &update]() -> Task<> { update = co_await services_.checkUpdate(); });
  snapshot.update_required = update == AppUpdateKind::kRequired;
  started(QStringLiteral("vpn prepare"), [this] { return services_.prepareVpn(); });
  // Shares its name with the step inside; if this read throws the step is skipped, so the log gets
  // one line for it.
  if (answerOr(
          QStringLiteral("session refresh"), [this] { return services_.hasAccount(); }, false)) {
    co_await step(QStringLiteral("session refresh"), [this]() -> Task<> {
      if (!co_await withTimeout(clock_, kRefreshLimit, services_.refreshSession())) {
        throw std::runtime_error("no answer within 3 s");
      }
    });
  }
  // Not awaited: the snapshot can be ready while this still runs, and only auto-connect waits for
  // its end.
  const Completion vpn_cubit = kept(QStringLiteral("vpn cubit init"), [this] { return services_.initVpnCubit(); });
  if (answerOr(
          QStringLiteral("menu bar"), [this] { return services_.hasMenuBar(); }, false)) {
    co_await step(QStringLiteral("menu bar"), [this] { return services_.startMenuBar(); });
  } else {
    appLog(QStringLiteral("Init: menu bar skipped, no system tray"));
  }
  started(QStringLiteral("protection stats"), [this] { return services_.startProtectionStats(); });
  started(QStringLiteral("auto-protect"), [this] { return services_.reapplyAutoProtect(); });
  started(QStringLiteral("drop alert"), [this] { return services_.applyDropAlert(); });
  answerOr(
      QStringLiteral("app_open"), [this] { return (services_.track(QStringLiteral("app_open")), true); }, false);
  // Both reads are started before either is awaited, and the first must finish before anything
  // below is decided.
  auto consent = readFlag(QStringLiteral("agreement flag"), [this] { return services_.isConsentAccepted(); });
  auto onboarding = readFlag(QStringLiteral("onboarding flag"), [this] { return services_.isOnboardingCompleted(); });
  snapshot.consent = (co_await std::move(consent)).value_or(false);
  snapshot.onboarding = (co_await std::move(onboarding)).value_or(false);
  snapshot.pending_login = answerOr(
      QStringLiteral("pending login"), [this] { return services_.hasPendingLogin() && services_.accountsEnabled(); },
      false);
  // A link never accepts the user agreement: only the person does, on its screen.
  if (snapshot.consent && !snapshot.update_required) scheduleTrackingRequest();
  // Stricter than the tracking prompt above: with consent given but onboarding unfinished, the
  // prompt is scheduled and no connection is made.
  if (snapshot.consent && snapshot.onboarding && !snapshot.update_required) {
    spawnDetached(QStringLiteral("auto-connect"), afterThen(vpn_cubit, this, QStringLiteral("auto-connect"),
                                                            [this] { return services_.autoConnect(); }));
  }
}

void StartupSequence::scheduleTrackingRequest() {
  answerOr(
      QStringLiteral("tracking prompt"), [this] { return (services_.scheduleTrackingRequest(), true); }, false);
}

// Answers false, with one warning line, when anything it reads throws: the
// splash then routes as if no link had come.
Task<bool> StartupSequence::recheckPendingLogin() {
  auto ready = [this] { return services_.isServiceLocatorReady() && services_.accountsEnabled(); };
  if (!answerOr(QStringLiteral("late link check"), ready, false)) co_return false;
  const std::optional<bool> consent =
      co_await readFlag(QStringLiteral("late link check"), [this] { return services_.isConsentAccepted(); });
  // Stops only when the flag could not be read. A stored false goes on, since a login may wait
  // before the agreement is accepted.
  if (!consent) co_return false;
  if (answerOr(
          QStringLiteral("late link check"), [this] { return services_.hasPendingLogin(); }, false)) {
    appLog(QStringLiteral("Q4Q-1704 Splash: funnel link arrived during Splash → Home, Log In on top"));
    // A failure in here is logged and swallowed, so it cannot turn the answer into false.
    if (*consent) scheduleTrackingRequest();
    co_return true;
  }
  appLog(QStringLiteral("Q4Q-1704 Splash: no funnel link by the time Splash routes"));
  co_return false;
}

}  // namespace orv::ui
