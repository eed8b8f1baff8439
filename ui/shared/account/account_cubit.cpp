/*
 * Keeps the app-wide account state in step with the session repository and runs the account
 * actions that need the tunnel stopped first. Two signal connections feed the state: one replaces
 * the account, the other records why a session ended, and that reason stays until
 * sessionEndHandled clears it. Signing out and deleting both wait for the tunnel before they touch
 * the session. Code that uses the holder after such a wait checks a QPointer first, since the
 * holder may be destroyed meanwhile.
 */
#include "ui/shared/account/account_cubit.h"

#include <QPointer>

#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"

namespace orv::ui {

// The base class is initialised before d_, so the current account is read while deps is still
// whole; someone already signed in shows without waiting for a signal.
AccountCubit::AccountCubit(AccountCubitDeps deps)
    : StateHolder<AccountState>("AccountCubit", AccountState{deps.sessions.currentAccount(), std::nullopt, false}),
      d_(std::move(deps)) {
  account_sub_ =
      connect(&d_.sessions, &SessionRepository::accountChanged, this, [this](const std::optional<Account>& account) {
        if (account) {
          d_.log(
              QStringLiteral("Account: signed in, devices %1/%2").arg(account->devices_used).arg(account->device_limit),
              {});
        } else {
          d_.log(QStringLiteral("Account: signed out"), {});
        }
        AccountState next = state();
        next.account = account;
        emitState(std::move(next));
      });
  ended_sub_ = connect(&d_.sessions, &SessionRepository::sessionEnded, this, [this](SessionEndReason reason) {
    const auto n = enumName(reason);
    const QString name = QString::fromLatin1(n.data(), static_cast<qsizetype>(n.size()));
    d_.log(QStringLiteral("Account: session ended by the app: %1").arg(name), {});
    d_.track(AnalyticsEvent::sessionEnded(name));
    AccountState next = state();
    next.session_ended = reason;
    emitState(std::move(next));
  });
}

AccountCubit::~AccountCubit() { close(); }

void AccountCubit::close() {
  disconnect(account_sub_);
  disconnect(ended_sub_);
  StateHolderBase::close();
}

// Leaves the state alone: the account disappears from it through the accountChanged handler.
Task<> AccountCubit::signOut() {
  d_.log(QStringLiteral("Account: log out — disconnect, release the VPN grant, end the session"), {});
  QPointer<AccountCubit> self(this);
  co_await d_.disconnect_and_release();
  if (!self) co_return;
  d_.sessions.signOut();
  d_.track(AnalyticsEvent::constant("logout"));
}

Task<bool> AccountCubit::deleteAccount() {
  if (state().is_deleting_account) co_return false;
  d_.log(QStringLiteral("Q4Q-1702: delete account — disconnect, release the grant, delete"), {});
  AccountState busy = state();
  busy.is_deleting_account = true;
  emitState(std::move(busy));
  QPointer<AccountCubit> self(this);
  co_await d_.disconnect_and_release();
  if (!self) co_return false;
  auto result = co_await d_.sessions.deleteAccount();
  // With the holder gone or closed, the caller still gets the true outcome, but no state, log line
  // or event follows. The pointer is tested first because isClosed needs a living object.
  if (!self || isClosed()) co_return result.ok() != nullptr;
  // The state is copied afresh, since signals may have changed the account during the two waits.
  AccountState done = state();
  done.is_deleting_account = false;
  emitState(std::move(done));
  if (result.ok()) {
    d_.track(AnalyticsEvent::constant("account_deleted"));
    co_return true;
  }
  d_.log(QStringLiteral("Q4Q-1702: account not deleted: %1").arg(result.err()->failure->toString()), {});
  d_.track(AnalyticsEvent::accountDeleteFailed(failureReason(*result.err()->failure)));
  co_return false;
}

Task<bool> AccountCubit::contactSupport() {
  QPointer<AccountCubit> self(this);
  const bool opened = co_await d_.compose_support_mail();
  if (!self) co_return opened;
  d_.log(opened ? QStringLiteral("Q4Q-2025 access blocked: contact support → mail app")
                : QStringLiteral("Q4Q-2025 access blocked: contact support → no mail app, address copied"),
         {});
  d_.track(AnalyticsEvent::supportContact(opened));
  co_return opened;
}

void AccountCubit::registerBannerTapped() { d_.track(AnalyticsEvent::constant("register_banner_tap")); }

void AccountCubit::sessionEndHandled() {
  AccountState next = state();
  next.session_ended.reset();
  emitState(std::move(next));
}

Task<> AccountCubit::refreshOnResume() {
  if (!state().account) {
    // Nothing could be read at start-up (a locked keyring): asked again now.
    co_await d_.sessions.restoreAgain();
    co_return;
  }
  const MonoTime now = d_.clock.mono();
  // The comparison is strict: 4 minutes after the last refresh returns here, exactly 5 minutes
  // goes on.
  if (last_refresh_ && now - *last_refresh_ < std::chrono::minutes(5)) co_return;
  // Taken before the wait, so resumes during the refresh start no other.
  last_refresh_ = now;
  d_.log(QStringLiteral("Q4Q-1702: foreground — refreshing the account"), {});
  co_await d_.sessions.refresh();
}

}  // namespace orv::ui
