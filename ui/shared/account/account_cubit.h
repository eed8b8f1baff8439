#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/shared/data/log_sink.h"
#include "ui/shared/domain/account.h"

namespace orv::ui {

class SessionRepository;
struct AnalyticsEvent;

struct AccountState {
  static constexpr const char* kTypeName = "AccountState";
  std::optional<Account> account;
  // An end of session the views have not shown yet.
  std::optional<SessionEndReason> session_ended;
  bool is_deleting_account = false;

  bool isSignedIn() const { return account.has_value(); }
  bool operator==(const AccountState&) const = default;
  void describe(SummaryFields& f) const {
    f.add("isSignedIn", isSignedIn());
    f.add("sessionEnded", session_ended);
    f.add("isDeletingAccount", is_deleting_account);
  }
};

// What the account holder needs of the tunnel and of analytics.
struct AccountCubitDeps {
  SessionRepository& sessions;
  Clock& clock;
  // Stops the tunnel (disarming the kill switch) and gives the server
  // access back, both awaited.
  std::function<Task<>()> disconnect_and_release;
  std::function<void(const AnalyticsEvent& event)> track;
  // Opens a prepared mail to support; true when a mail application opened.
  std::function<Task<bool>()> compose_support_mail;
  // The remote switch of the account features; unset counts as on.
  std::function<bool()> accounts_enabled;
  QString support_email;
  LogSink log = defaultLogSink();
};

// The app-wide account state: signed in or not, a session end to show, a
// deletion running; and the account actions that also touch the tunnel.
class AccountCubit final : public QObject, public StateHolder<AccountState> {
  Q_OBJECT

 public:
  explicit AccountCubit(AccountCubitDeps deps);
  ~AccountCubit() override;

  Task<> signOut();
  // True when the account was deleted; false at once while one runs.
  Task<bool> deleteAccount();
  // Opens a mail to support; true when a mail application opened. Copying
  // the address otherwise is the caller's part.
  Task<bool> contactSupport();
  void registerBannerTapped();
  void sessionEndHandled();
  // On return to the foreground: a refresh at most every five minutes.
  Task<> refreshOnResume();
  // Ends the two subscriptions, then the holder.
  void close();
  bool accountsEnabled() const { return d_.accounts_enabled ? d_.accounts_enabled() : true; }
  const QString& supportEmail() const { return d_.support_email; }

 private:
  AccountCubitDeps d_;
  std::optional<MonoTime> last_refresh_;
  QMetaObject::Connection account_sub_;
  QMetaObject::Connection ended_sub_;
};

}  // namespace orv::ui
