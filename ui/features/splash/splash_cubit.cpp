/*
 * Decides which screen follows the splash. onInit starts the start-up task, waits out the minimum
 * time, then takes the snapshot and passes it to decide, whose answer is emitted as the state. If
 * no login was pending, one late check may still turn the result towards home. The enum functions
 * supply log and summary text, and routeOf gives the path.
 */
#include "ui/features/splash/splash_cubit.h"

#include "ui/core/app_log.h"

namespace orv::ui::splash {

QString enumName(SplashDestination destination) {
  switch (destination) {
    case SplashDestination::kUpdateRequired:
      return QStringLiteral("updateRequired");
    case SplashDestination::kConsent:
      return QStringLiteral("consent");
    case SplashDestination::kWelcome:
      return QStringLiteral("welcome");
    case SplashDestination::kHome:
      return QStringLiteral("home");
  }
  return {};
}

QString enumText(SplashDestination destination) { return QStringLiteral("SplashDestination.") + enumName(destination); }

QString routeOf(SplashDestination destination) {
  switch (destination) {
    case SplashDestination::kUpdateRequired:
      return QStringLiteral("/update-required");
    case SplashDestination::kConsent:
      return QStringLiteral("/consent");
    case SplashDestination::kWelcome:
      return QStringLiteral("/welcome");
    case SplashDestination::kHome:
      return QStringLiteral("/home");
  }
  return {};
}

SplashDestination decide(const SplashSnapshot& s) {
  // The order matters: a signed-in user without consent still goes to the consent screen, and a
  // required update wins over both.
  if (s.update_required) return SplashDestination::kUpdateRequired;
  if (!s.consent) return SplashDestination::kConsent;
  if (s.signed_in || s.onboarding || s.pending_login) return SplashDestination::kHome;
  return SplashDestination::kWelcome;
}

SplashCubit::SplashCubit(Clock& clock, Initialize initialize, std::chrono::milliseconds minimum_duration,
                         RecheckPendingLogin recheck_pending_login, Log log)
    : StateHolder("SplashCubit", SplashState{}),
      clock_(clock),
      initialize_(std::move(initialize)),
      minimum_duration_(minimum_duration),
      recheck_pending_login_(std::move(recheck_pending_login)),
      log_(log ? std::move(log) : Log([](const QString& line) { appLog(line); })) {}

SplashCubit::~SplashCubit() { *alive_ = false; }

Task<> SplashCubit::onInit() {
  // The frame shares ownership of the flag, so it stays readable after the destructor has set it
  // to false.
  const std::shared_ptr<bool> alive = alive_;
  // Copies in the frame: their captures outlive a holder that goes away meanwhile.
  const Initialize initialize = initialize_;
  const RecheckPendingLogin recheck = recheck_pending_login_;
  const Log log = log_;
  // Both start now; the task runs on while the minimum wait goes by.
  Task<SplashSnapshot> started = initialize();
  co_await sleepFor(clock_, minimum_duration_);
  // The longer of the two sets the time: with a minimum of 1500 ms, a 200 ms start gets here at
  // 1500 ms and a 4000 ms start at 4000 ms.
  SplashSnapshot snapshot = co_await std::move(started);
  if (!*alive) co_return;

  if (!snapshot.pending_login && !isClosed()) {
    const bool late_link = co_await recheck();
    if (!*alive) co_return;
    if (late_link) {
      log(QStringLiteral("Q4Q-1704 splash: Log In requested during Splash"));
      // Consent is set and the update flag dropped, so decide gets past its first two rules and
      // pending_login leads to home.
      snapshot = SplashSnapshot{.consent = true,
                                .onboarding = snapshot.onboarding,
                                .signed_in = snapshot.signed_in,
                                .pending_login = true,
                                .update_required = false};
    }
  }

  const SplashDestination destination = decide(snapshot);
  log(QStringLiteral("ZDL-1555: splash → ") + enumText(destination));
  // A closed holder still logs its destination but emits no state.
  if (!isClosed()) emitState(SplashState{destination});
}

}  // namespace orv::ui::splash
