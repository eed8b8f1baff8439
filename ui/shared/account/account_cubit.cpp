#include "ui/shared/account/account_cubit.h"

#include <QPointer>

#include "ui/shared/account/session_repository.h"

namespace orv::ui {

namespace {

QString failureReason(const FailurePtr& failure) {
  // The analytics reason: the kind's name without "Failure", first letter small.
  QString n = QString::fromLatin1(failureKindName(failure->kind()).data());
  n.chop(QStringLiteral("Failure").size());
  if (!n.isEmpty()) n[0] = n[0].toLower();
  return n;
}

}  // namespace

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
    d_.track(QStringLiteral("session_ended"), QStringLiteral("reason"), name);
    AccountState next = state();
    next.session_ended = reason;
    emitState(std::move(next));
  });
}

AccountCubit::~AccountCubit() {
  disconnect(account_sub_);
  disconnect(ended_sub_);
  close();
}

Task<> AccountCubit::signOut() {
  d_.log(QStringLiteral("Account: log out — disconnect, release the VPN grant, end the session"), {});
  QPointer<AccountCubit> self(this);
  co_await d_.disconnect_and_release();
  if (!self) co_return;
  d_.sessions.signOut();
  d_.track(QStringLiteral("logout"), {}, {});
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
  if (!self || isClosed()) co_return result.ok() != nullptr;
  AccountState done = state();
  done.is_deleting_account = false;
  emitState(std::move(done));
  if (result.ok()) {
    d_.track(QStringLiteral("account_deleted"), {}, {});
    co_return true;
  }
  d_.log(QStringLiteral("Q4Q-1702: account not deleted: %1").arg(result.err()->failure->toString()), {});
  d_.track(QStringLiteral("account_delete_failed"), QStringLiteral("reason"), failureReason(result.err()->failure));
  co_return false;
}

void AccountCubit::registerBannerTapped() { d_.track(QStringLiteral("register_banner_tap"), {}, {}); }

void AccountCubit::sessionEndHandled() {
  AccountState next = state();
  next.session_ended.reset();
  emitState(std::move(next));
}

Task<> AccountCubit::refreshOnResume() {
  if (!state().account) co_return;
  const MonoTime now = d_.clock.mono();
  if (last_refresh_ && now - *last_refresh_ < std::chrono::minutes(5)) co_return;
  // Taken before the wait, so resumes during the refresh start no other.
  last_refresh_ = now;
  d_.log(QStringLiteral("Q4Q-1702: foreground — refreshing the account"), {});
  co_await d_.sessions.refresh();
}

}  // namespace orv::ui
