/*
 * Runs the request for a password reset mail and keeps the state its page shows. submit()
 * validates the address, emits a busy state, awaits the session port and then emits either is_sent
 * or a form error. resend() first takes is_sent back and then goes through submit() again, so both
 * share the same checks and failure handling.
 */
#include "ui/features/auth/reset_password_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::auth {
namespace {
ResetPasswordState initialState(std::optional<QString> email) {
  ResetPasswordState state;
  state.email = email.value_or(QString());
  return state;
}
}  // namespace

void ResetPasswordState::describe(SummaryFields& fields) const {
  fields.add("isSending", is_sending);
  fields.add("isSent", is_sent);
  fields.add("emailError", email_error);
  fields.add("formError", form_error);
}

ResetPasswordHolder::ResetPasswordHolder(std::optional<QString> email, SessionPort& session, AnalyticsPort& analytics,
                                         LogSink log)
    : StateHolder("ResetPasswordCubit", initialState(std::move(email)), EmitPolicy::kEveryEmission),
      session_(session),
      analytics_(analytics),
      log_(std::move(log)) {}

ResetPasswordHolder::~ResetPasswordHolder() { close(); }

void ResetPasswordHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

void ResetPasswordHolder::emailChanged(const QString& text) {
  ResetPasswordState next = state();
  next.email = text;
  next.email_error.reset();
  next.form_error.reset();
  emitState(std::move(next));
}

Task<> ResetPasswordHolder::submit() {
  // Held in the coroutine frame so that the check after the wait does not depend on the holder
  // still existing.
  const std::weak_ptr<int> life = life_;
  if (isClosed() || state().is_sending) co_return;
  // An address that fails here sends no request and leaves is_sending false, so the person can
  // correct it and submit again.
  if (const auto error = validateEmail(state().email)) {
    ResetPasswordState next = state();
    next.email_error = error;
    emitState(std::move(next));
    co_return;
  }
  ResetPasswordState busy = state();
  busy.is_sending = true;
  busy.form_error.reset();
  emitState(std::move(busy));

  Result<> result = co_await session_.sendPasswordReset(state().email.trimmed());
  // The weak pointer is tested before isClosed(), which would read a destroyed holder.
  if (life.expired() || isClosed()) co_return;
  // Both outcomes end the busy state in the same emission that reports them, so listeners get no
  // idle state in between.
  ResetPasswordState next = state();
  next.is_sending = false;
  if (const Err* err = result.err()) {
    log(QStringLiteral("ResetPassword: failed -> ") + err->failure->toString());
    analytics_.track(QStringLiteral("password_reset_failed"),
                     {{QStringLiteral("reason"), analytics_.failureReason(*err->failure)}});
    next.form_error = formErrorFor(*err->failure);
  } else {
    analytics_.track(QStringLiteral("password_reset_sent"));
    next.is_sent = true;
  }
  emitState(std::move(next));
}

Task<> ResetPasswordHolder::resend() {
  // Tested before is_sent is cleared, so a request already under way is left alone.
  if (isClosed() || state().is_sending) co_return;
  ResetPasswordState next = state();
  next.is_sent = false;
  emitState(std::move(next));
  // The holder may be gone when submit() returns, so code added after this line would need its own
  // lifetime check.
  co_await submit();
}

}  // namespace orv::ui::auth
