#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/core/state_holder.h"
#include "ui/features/auth/auth_views.h"
#include "ui/features/auth/login_holder.h"
#include "ui/features/auth/magic_link_holder.h"
#include "ui/features/auth/register_holder.h"
#include "ui/features/auth/reset_password_holder.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/small.h"

class QVBoxLayout;

namespace orv::ui::auth {

// The pages take their holder from whoever opens them, who also closes it
// when the page goes. A page only reads the state and calls the holder.

// Log in with e-mail and password. While an automatic sign-in runs, a
// signing-in page covers the form.
class LoginPage final : public QWidget {
  Q_OBJECT
 public:
  // Starts the holder (onInit) once it listens to it.
  LoginPage(LoginHolder& holder, AuthPageEnv env, bool from_link, QWidget* parent = nullptr);

  bool coverShown() const;
  kit::AppTextField* emailField() const { return email_; }
  kit::AppTextField* passwordField() const { return password_; }
  kit::PrimaryButton* submitButton() const { return submit_; }
  LinkText* forgotLink() const { return forgot_; }
  FooterLink* footer() const { return footer_; }
  FormErrorSlot* errorSlot() const { return error_slot_; }
  kit::RoundIconButton* backButton() const { return back_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  // Popups need the page in its window; until it shows they wait.
  void whenShown(std::function<void()> action);
  QWidget* buildForm();
  kit::AppTextField* makeEmailField();
  void sync(const LoginState& state);
  void onChange(const LoginState& previous, const LoginState& current);
  void showAutoLoginFailed();
  void askAutoLogin();

  LoginHolder& holder_;
  AuthPageEnv env_;
  bool from_link_;
  kit::KeySafeSwitcher* switcher_;
  QPointer<QVBoxLayout> fields_layout_;
  QPointer<kit::AppTextField> email_;
  QPointer<kit::AppTextField> password_;
  QPointer<kit::PrimaryButton> submit_;
  QPointer<LinkText> forgot_;
  QPointer<FooterLink> footer_;
  QPointer<FormErrorSlot> error_slot_;
  QPointer<AuthFormFrame> frame_;
  QPointer<kit::RoundIconButton> back_;
  std::vector<std::function<void()>> when_shown_;
  Subscription subscription_;
};

// Give the account an e-mail and a password; after a purchase it may be
// skipped.
class RegisterPage final : public QWidget {
  Q_OBJECT
 public:
  RegisterPage(RegisterHolder& holder, AuthPageEnv env, QWidget* parent = nullptr);

  kit::AppTextField* emailField() const { return email_; }
  kit::AppTextField* passwordField() const { return password_; }
  kit::AppTextField* confirmField() const { return confirm_; }
  kit::PrimaryButton* submitButton() const { return submit_; }
  LinkText* skipLink() const { return skip_; }
  FooterLink* footer() const { return footer_; }
  FormErrorSlot* errorSlot() const { return error_slot_; }
  kit::RoundIconButton* backButton() const { return back_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void sync(const RegisterState& state);

  RegisterHolder& holder_;
  AuthPageEnv env_;
  AuthFormFrame* frame_;
  kit::AppTextField* email_;
  kit::AppTextField* password_;
  kit::AppTextField* confirm_;
  kit::PrimaryButton* submit_;
  LinkText* skip_ = nullptr;
  FooterLink* footer_;
  FormErrorSlot* error_slot_;
  kit::RoundIconButton* back_;
  Subscription subscription_;
};

// Mail a password-reset link; then the sent view with resend.
class ResetPasswordPage final : public QWidget {
  Q_OBJECT
 public:
  ResetPasswordPage(ResetPasswordHolder& holder, AuthPageEnv env, QWidget* parent = nullptr);

  bool sentShown() const;
  kit::AppTextField* emailField() const { return email_; }
  kit::PrimaryButton* button() const { return button_; }
  LinkText* resendLink() const { return resend_; }
  kit::ErrorBanner* banner() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* buildFormView();
  QWidget* buildSentView();
  void sync(const ResetPasswordState& state);

  ResetPasswordHolder& holder_;
  AuthPageEnv env_;
  AuthFormFrame* frame_;
  kit::KeySafeSwitcher* switcher_;
  QPointer<kit::AppTextField> email_;
  QPointer<QVBoxLayout> form_layout_;
  QPointer<QWidget> banner_box_;
  QPointer<LinkText> resend_;
  kit::PrimaryButton* button_;
  Subscription subscription_;
};

// Signs in with a link's token: the spinning dial, then home, or a page that
// offers the log-in form.
class MagicLinkPage final : public QWidget {
  Q_OBJECT
 public:
  // Starts the holder (onInit) once it listens to it.
  MagicLinkPage(MagicLinkHolder& holder, AuthPageEnv env, QWidget* parent = nullptr);
  bool failedShown() const;
  kit::PrimaryButton* button() const { return button_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void sync(const MagicLinkState& state);
  void place();

  MagicLinkHolder& holder_;
  AuthPageEnv env_;
  QWidget* background_;
  kit::KeySafeSwitcher* switcher_;
  kit::PrimaryButton* button_;
  Subscription subscription_;
};

}  // namespace orv::ui::auth
