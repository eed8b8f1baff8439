#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/auth/auth_form.h"
#include "ui/features/auth/auth_ports.h"

namespace orv::ui::auth {

struct ResetPasswordState {
  static constexpr const char* kTypeName = "ResetPasswordState";

  QString email;
  std::optional<AuthFieldError> email_error;
  std::optional<AuthFormError> form_error;
  bool is_sending = false;
  bool is_sent = false;

  bool canSubmit() const { return !email.trimmed().isEmpty() && !is_sending; }
  // The fields the diagnostics read by name; never the e-mail.
  void describe(SummaryFields& fields) const;
};

// Asks the backend to mail a reset link, and again on resend.
class ResetPasswordHolder final : public StateHolder<ResetPasswordState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  // `email` seeds the field (none: empty); `log` defaults to appLog.
  ResetPasswordHolder(std::optional<QString> email, SessionPort& session, AnalyticsPort& analytics, LogSink log = {});
  ~ResetPasswordHolder() override;

  void emailChanged(const QString& text);
  Task<> submit();
  Task<> resend();

 private:
  void log(const QString& text) const;

  SessionPort& session_;
  AnalyticsPort& analytics_;
  LogSink log_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::auth
