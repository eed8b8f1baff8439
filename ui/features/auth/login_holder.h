#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/features/auth/auth_form.h"
#include "ui/features/auth/auth_ports.h"

namespace orv::ui::auth {

struct LoginState {
  static constexpr const char* kTypeName = "LoginState";

  QString email;
  QString password;
  bool is_password_visible = false;
  std::optional<AuthFieldError> email_error;
  std::optional<AuthFieldError> password_error;
  std::optional<AuthFormError> form_error;
  bool is_submitting = false;
  bool is_signed_in = false;
  bool show_privacy_policy = true;
  bool show_terms_of_use = true;
  bool is_auto_logging_in = false;
  bool auto_login_failed = false;
  int email_prefill = 0;
  // A link asked to sign in a user by id; nothing is sent until the person
  // confirms, because a bare id proves nothing about who opened the link.
  bool auto_login_confirm_due = false;

  bool canSubmit() const { return !email.trimmed().isEmpty() && !password.isEmpty() && !is_submitting; }

  // Only the fields the diagnostics read by name: never the e-mail or the
  // password.
  void describe(SummaryFields& fields) const;
};

class LoginHolder final : public StateHolder<LoginState> {
 public:
  using LogSink = std::function<void(const QString&)>;
  static constexpr std::chrono::seconds kAutoLoginLimit{30};

  // `log` defaults to appLog.
  LoginHolder(SessionPort& session, DeepLinkPort& links, AnalyticsPort& analytics, LegalLinksPort& legal, Clock& clock,
              LogSink log = {});
  ~LoginHolder() override;

  void onInit();
  void emailChanged(const QString& text);
  void passwordChanged(const QString& text);
  void togglePasswordVisibility();
  Task<> submit();
  void autoLoginFailureShown();
  // The person agreed to the link's sign-in, or turned it down.
  void confirmAutoLogin();
  void declineAutoLogin();
  Task<> openTermsOfUse() { return legal_.openTermsOfUse(); }
  Task<> openPrivacyPolicy() { return legal_.openPrivacyPolicy(); }

 private:
  Task<> autoLogin(QString user_id);
  void autoLoginTimedOut(int generation);
  void log(const QString& text) const;

  SessionPort& session_;
  DeepLinkPort& links_;
  AnalyticsPort& analytics_;
  LegalLinksPort& legal_;
  Clock& clock_;
  LogSink log_;
  int auto_login_generation_ = 0;
  std::optional<QString> pending_user_id_;
  std::unique_ptr<Clock::Timer> auto_login_timer_;
  // Expires with the holder, so a suspended task knows not to touch it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::auth
