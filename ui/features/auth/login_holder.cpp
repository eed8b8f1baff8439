/*
 * Drives the log-in form: each action copies the current state, changes the copy and emits it. A
 * user id from a link is held back in onInit() until confirmAutoLogin() or declineAutoLogin()
 * takes it. Confirming starts autoLogin(), which sets the session's answer against a time limit.
 * submit() does nothing while either kind of sign-in runs. Both tasks hold a weak reference to
 * life_ and test it after their wait, before they touch the holder again.
 */
#include "ui/features/auth/login_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::auth {

void LoginState::describe(SummaryFields& fields) const {
  fields.add("isSignedIn", is_signed_in);
  fields.add("isSubmitting", is_submitting);
  fields.add("emailError", email_error);
  fields.add("passwordError", password_error);
  fields.add("formError", form_error);
}

// Keeps references to the ports and the clock, so these must outlive the holder.
LoginHolder::LoginHolder(SessionPort& session, DeepLinkPort& links, AnalyticsPort& analytics, LegalLinksPort& legal,
                         Clock& clock, LogSink log)
    : StateHolder("LoginCubit", LoginState{}, EmitPolicy::kEveryEmission),
      session_(session),
      links_(links),
      analytics_(analytics),
      legal_(legal),
      clock_(clock),
      log_(std::move(log)) {}

LoginHolder::~LoginHolder() { close(); }

void LoginHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

void LoginHolder::onInit() {
  // The id is consumed before the account check, so an ignored link is used up too.
  auto user_id = links_.consumeAutoLoginUserId();
  if (!user_id) return;
  if (session_.hasCurrentAccount()) {
    log(QStringLiteral("Q4Q-1704 auto-login: an account is signed in already → ignored"));
    return;
  }
  pending_user_id_ = std::move(user_id);
  LoginState next = state();
  next.auto_login_confirm_due = true;
  emitState(std::move(next));
}

void LoginHolder::confirmAutoLogin() {
  if (isClosed() || !pending_user_id_) return;
  // Taking the id out first leaves nothing for a second confirm or a later decline to act on.
  QString user_id = *std::exchange(pending_user_id_, std::nullopt);
  LoginState next = state();
  next.auto_login_confirm_due = false;
  emitState(std::move(next));
  spawnDetached(QStringLiteral("LoginCubit.autoLogin"), autoLogin(std::move(user_id)));
}

void LoginHolder::declineAutoLogin() {
  if (isClosed() || !pending_user_id_) return;
  pending_user_id_.reset();
  log(QStringLiteral("Q4Q-1704 auto-login: declined by the user"));
  LoginState next = state();
  next.auto_login_confirm_due = false;
  emitState(std::move(next));
}

// Each run takes its own generation number, and the time limit moves the number on when it wins.
// Example: the first run and its timer hold 1; at 30 seconds the timer finds 1 and makes it 2, so
// an answer that comes later still carries 1 and is dropped.
Task<> LoginHolder::autoLogin(QString user_id) {
  const std::weak_ptr<int> life = life_;
  const int generation = ++auto_login_generation_;
  log(QStringLiteral("Q4Q-1704 auto-login: starting"));
  LoginState covered = state();
  covered.is_auto_logging_in = true;
  emitState(std::move(covered));
  auto_login_timer_ = clock_.after(kAutoLoginLimit, [this, generation] { autoLoginTimedOut(generation); });

  AutoLoginOutcome outcome = co_await session_.autoLogin(std::move(user_id));
  // Comes before any use of a member: the holder may have been destroyed during the wait, and then
  // even isClosed() would read freed memory.
  if (life.expired()) co_return;
  auto_login_timer_.reset();
  if (isClosed() || auto_login_generation_ != generation) {
    log(QStringLiteral("Q4Q-1704 auto-login: late result dropped"));
    co_return;
  }
  // The state is read again after the wait, so an e-mail typed meanwhile is kept.
  LoginState next = state();
  next.is_auto_logging_in = false;
  // An outcome without a failure takes this path too, so the code below can dereference failure.
  if (outcome.signed_in || !outcome.failure) {
    log(QStringLiteral("Q4Q-1704 auto-login: signed in → Log In closes"));
    analytics_.track(QStringLiteral("login"), {{QStringLiteral("method"), QStringLiteral("auto")}});
    next.is_signed_in = true;
    emitState(std::move(next));
    co_return;
  }
  analytics_.track(QStringLiteral("login_failed"),
                   {{QStringLiteral("method"), QStringLiteral("auto")},
                    {QStringLiteral("reason"), analytics_.failureReason(*outcome.failure)}});
  // isEmpty() does not trim, so a single typed space counts as input and keeps the offered e-mail
  // out.
  const bool prefill = outcome.email.has_value() && state().email.isEmpty();
  log(QStringLiteral("Q4Q-1704 auto-login: failed -> ") + outcome.failure->toString() +
      QStringLiteral("; pop-up + form, email prefilled=") +
      (prefill ? QStringLiteral("true") : QStringLiteral("false")));
  next.auto_login_failed = true;
  if (prefill) {
    next.email = *outcome.email;
    next.email_prefill += 1;
  }
  emitState(std::move(next));
}

void LoginHolder::autoLoginTimedOut(int generation) {
  if (isClosed() || auto_login_generation_ != generation) return;
  ++auto_login_generation_;
  log(QStringLiteral("Q4Q-1704 auto-login: gave up after 30s"));
  analytics_.track(QStringLiteral("login_failed"), {{QStringLiteral("method"), QStringLiteral("auto")},
                                                    {QStringLiteral("reason"), QStringLiteral("timeout")}});
  LoginState next = state();
  next.is_auto_logging_in = false;
  next.auto_login_failed = true;
  emitState(std::move(next));
}

Task<> LoginHolder::submit() {
  const std::weak_ptr<int> life = life_;
  if (isClosed() || state().is_submitting || state().is_auto_logging_in) co_return;
  const auto email_error = validateEmail(state().email);
  const auto password_error = validateLoginPassword(state().password);
  if (email_error || password_error) {
    log(QStringLiteral("Login: validation failed, email=") + fieldErrorText(email_error) +
        QStringLiteral(", passwordField=") + fieldErrorText(password_error));
    LoginState next = state();
    next.email_error = email_error;
    next.password_error = password_error;
    emitState(std::move(next));
    co_return;
  }
  LoginState busy = state();
  // Set before the wait, so a second press returns at the check above. The old form error goes as
  // well, so the same error coming back is a change again.
  busy.is_submitting = true;
  busy.form_error.reset();
  emitState(std::move(busy));
  analytics_.track(QStringLiteral("login_submit"));

  // Only the e-mail is trimmed; spaces in the password are sent as typed.
  Result<> result = co_await session_.signIn(state().email.trimmed(), state().password);
  if (life.expired() || isClosed()) co_return;
  LoginState next = state();
  next.is_submitting = false;
  if (const Err* err = result.err()) {
    log(QStringLiteral("Login: failed -> ") + err->failure->toString());
    analytics_.track(QStringLiteral("login_failed"),
                     {{QStringLiteral("method"), QStringLiteral("password")},
                      {QStringLiteral("reason"), analytics_.failureReason(*err->failure)}});
    next.form_error = formErrorFor(*err->failure);
  } else {
    analytics_.track(QStringLiteral("login"), {{QStringLiteral("method"), QStringLiteral("password")}});
    next.is_signed_in = true;
  }
  emitState(std::move(next));
}

// Clears the e-mail's own error and the form error, which belonged to the old input; a password
// error is left alone.
void LoginHolder::emailChanged(const QString& text) {
  LoginState next = state();
  next.email = text;
  next.email_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

void LoginHolder::passwordChanged(const QString& text) {
  LoginState next = state();
  next.password = text;
  next.password_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

void LoginHolder::togglePasswordVisibility() {
  LoginState next = state();
  next.is_password_visible = !next.is_password_visible;
  emitState(std::move(next));
}

// Lowers the flag once the page has seen it, so a later failure is again a change from false to
// true.
void LoginHolder::autoLoginFailureShown() {
  LoginState next = state();
  next.auto_login_failed = false;
  emitState(std::move(next));
}

}  // namespace orv::ui::auth
