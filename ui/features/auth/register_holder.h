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

struct RegisterState {
  static constexpr const char* kTypeName = "RegisterState";

  QString email;
  QString password;
  QString confirm;
  bool is_password_visible = false;
  bool is_confirm_visible = false;
  std::optional<AuthFieldError> email_error;
  std::optional<AuthFieldError> password_error;
  std::optional<AuthFieldError> confirm_error;
  std::optional<AuthFormError> form_error;
  bool is_submitting = false;
  bool is_registered = false;
  bool show_privacy_policy = true;
  bool show_terms_of_use = true;
  bool after_purchase = false;
  bool is_skipped = false;

  bool canSubmit() const {
    return !email.trimmed().isEmpty() && !password.isEmpty() && !confirm.isEmpty() && !is_submitting;
  }
  // The fields the diagnostics read by name; never the e-mail or a password.
  void describe(SummaryFields& fields) const;
};

// Gives the person's account an e-mail and a password, or lets them go on
// without one when they came here after a purchase.
class RegisterHolder final : public StateHolder<RegisterState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  // `log` defaults to appLog.
  RegisterHolder(bool after_purchase, SessionPort& session, AnalyticsPort& analytics, LegalLinksPort& legal,
                 LogSink log = {});
  ~RegisterHolder() override;

  void emailChanged(const QString& text);
  void passwordChanged(const QString& text);
  void confirmChanged(const QString& text);
  void togglePasswordVisibility();
  void toggleConfirmVisibility();
  Task<> submit();
  void skip();
  Task<> openTermsOfUse() { return legal_.openTermsOfUse(); }
  Task<> openPrivacyPolicy() { return legal_.openPrivacyPolicy(); }

 private:
  void log(const QString& text) const;

  SessionPort& session_;
  AnalyticsPort& analytics_;
  LegalLinksPort& legal_;
  LogSink log_;
  // Expires with the holder, so a suspended task knows not to touch it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::auth
