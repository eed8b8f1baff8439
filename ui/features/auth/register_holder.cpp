/*
 * Keeps the state of the registration form and runs the request that creates the account. Input
 * methods copy the current state, change the copy and emit it, so listeners receive whole
 * snapshots. submit() validates first, then emits a busy state, awaits the session port and emits
 * the outcome. While is_submitting is set, a second submit and a skip are both ignored. Moving to
 * another page is left to the listeners, which watch is_registered and is_skipped.
 */
#include "ui/features/auth/register_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::auth {
namespace {
RegisterState initialState(bool after_purchase) {
  RegisterState state;
  state.after_purchase = after_purchase;
  return state;
}
}  // namespace

void RegisterState::describe(SummaryFields& fields) const {
  fields.add("isSubmitting", is_submitting);
  fields.add("emailError", email_error);
  fields.add("passwordError", password_error);
  fields.add("formError", form_error);
}

RegisterHolder::RegisterHolder(bool after_purchase, SessionPort& session, AnalyticsPort& analytics,
                               LegalLinksPort& legal, LogSink log)
    : StateHolder("RegisterCubit", initialState(after_purchase), EmitPolicy::kEveryEmission),
      session_(session),
      analytics_(analytics),
      legal_(legal),
      log_(std::move(log)) {}

RegisterHolder::~RegisterHolder() { close(); }

void RegisterHolder::log(const QString& text) const {
  // Calling an empty std::function throws, so a holder built without a sink falls back to appLog.
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

Task<> RegisterHolder::submit() {
  // This weak pointer lives in the coroutine frame, so it can still be read after the holder is
  // gone; the member life_ could not.
  const std::weak_ptr<int> life = life_;
  if (isClosed() || state().is_submitting) co_return;
  // Each field is judged on its own, so every error shows at once.
  const auto email_error = validateEmail(state().email);
  const auto password_error = validateNewPassword(state().password);
  const auto confirm_error = validateConfirmation(state().confirm, state().password);
  if (email_error || password_error || confirm_error) {
    log(QStringLiteral("Q4Q-1702 register: validation failed, email=") + fieldErrorText(email_error) +
        QStringLiteral(", password=") + fieldErrorText(password_error) + QStringLiteral(", confirm=") +
        fieldErrorText(confirm_error));
    // Assigning all three results also clears the error of a field that now passes. is_submitting
    // has not been set yet, so the next submit is not blocked.
    RegisterState next = state();
    next.email_error = email_error;
    next.password_error = password_error;
    next.confirm_error = confirm_error;
    emitState(std::move(next));
    co_return;
  }
  RegisterState busy = state();
  busy.is_submitting = true;
  busy.form_error.reset();
  emitState(std::move(busy));
  analytics_.track(QStringLiteral("register_submit"));

  // The e-mail goes out without outer spaces, the password exactly as typed, because spaces count
  // in it.
  Result<> result = co_await session_.registerAccount(state().email.trimmed(), state().password);
  // expired() must come first: isClosed() reads the holder, which may have been destroyed during
  // the wait, and || stops before that read.
  if (life.expired() || isClosed()) co_return;
  // Copied afresh after the wait. Reusing the copy from before it would undo, for example, a
  // visibility toggle made while the request ran.
  RegisterState next = state();
  next.is_submitting = false;
  if (const Err* err = result.err()) {
    log(QStringLiteral("Q4Q-1702 register: failed -> ") + err->failure->toString());
    analytics_.track(QStringLiteral("register_failed"),
                     {{QStringLiteral("method"), QStringLiteral("password")},
                      {QStringLiteral("reason"), analytics_.failureReason(*err->failure)}});
    next.form_error = formErrorFor(*err->failure);
  } else {
    log(QStringLiteral("Q4Q-1702 register: account created"));
    analytics_.track(QStringLiteral("register"), {{QStringLiteral("method"), QStringLiteral("password")}});
    next.is_registered = true;
  }
  emitState(std::move(next));
}

void RegisterHolder::skip() {
  // Checking is_skipped makes a second tap do nothing, so the skip is tracked and emitted once.
  if (isClosed() || state().is_submitting || state().is_skipped) return;
  log(QStringLiteral("Q4Q-1704 register: skipped → the anonymous account stays in use"));
  analytics_.track(QStringLiteral("register_skip"));
  RegisterState next = state();
  next.is_skipped = true;
  emitState(std::move(next));
}

void RegisterHolder::emailChanged(const QString& text) {
  RegisterState next = state();
  next.email = text;
  // An edit withdraws this field's error and the form error, since both judged the old input. The
  // other fields keep theirs.
  next.email_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

void RegisterHolder::passwordChanged(const QString& text) {
  RegisterState next = state();
  next.password = text;
  next.password_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

void RegisterHolder::confirmChanged(const QString& text) {
  RegisterState next = state();
  next.confirm = text;
  next.confirm_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

void RegisterHolder::togglePasswordVisibility() {
  RegisterState next = state();
  next.is_password_visible = !next.is_password_visible;
  emitState(std::move(next));
}

void RegisterHolder::toggleConfirmVisibility() {
  RegisterState next = state();
  next.is_confirm_visible = !next.is_confirm_visible;
  emitState(std::move(next));
}

}  // namespace orv::ui::auth
