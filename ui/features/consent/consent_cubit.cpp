/*
 * Records that the agreement was accepted and decides where the app goes next. accept() emits a
 * busy state, waits for the store, reports to the services, logs the decision and finally emits
 * the exit.
 */
#include "ui/features/consent/consent_cubit.h"

#include "ui/core/app_log.h"

namespace orv::ui::consent {

std::string_view enumName(ConsentExit exit) { return exit == ConsentExit::kHome ? "home" : "welcome"; }

QString routeOf(ConsentExit exit) {
  return exit == ConsentExit::kHome ? QStringLiteral("/home") : QStringLiteral("/welcome");
}

ConsentCubit::ConsentCubit(bool read_only, ConsentServices& services, std::function<void(const QString&)> log)
    : StateHolder("ConsentCubit", ConsentState{.read_only = read_only}),
      services_(services),
      log_(log ? std::move(log) : [](const QString& line) { appLog(line); }) {}

ConsentCubit::~ConsentCubit() { *alive_ = false; }

Task<> ConsentCubit::accept() {
  if (state().is_accepting || isClosed()) co_return;
  // This copy keeps the flag readable after the cubit is destroyed; the destructor sets it to
  // false.
  const std::shared_ptr<bool> alive = alive_;
  ConsentState accepting = state();
  accepting.is_accepting = true;
  emitState(accepting);

  const Result<> stored = co_await services_.acceptConsent();
  if (!*alive) co_return;
  if (const Err* err = stored.err()) {
    log_(QStringLiteral("Q4Q-1704 consent: not stored -> ") + err->failure->toString());
  }
  services_.trackConsentAccepted();
  services_.scheduleTrackingRequest();

  // Asked after the wait, so a link that arrived during storing still counts.
  const bool pending = services_.hasPendingLogIn();
  const bool accounts = services_.accountsEnabled();
  const ConsentExit exit = pending && accounts ? ConsentExit::kHome : ConsentExit::kWelcome;
  QString line = QStringLiteral("Q4Q-1704 consent: accepted → ");
  line += exit == ConsentExit::kHome ? QStringLiteral("Home (Log In pending)") : QStringLiteral("Welcome");
  if (pending && !accounts) line += QStringLiteral(" (link ignored: accounts off)");
  log_(line);

  // Closing suppresses just the final state: by now the acceptance has been reported and logged.
  if (isClosed()) co_return;
  ConsentState done = state();
  done.is_accepting = false;
  done.exit = exit;
  emitState(done);
}

}  // namespace orv::ui::consent
