/*
 * Builds the registration form once and then keeps it in step with the holder. Typing, toggles and
 * buttons call the holder, the holder emits a new state, and the listener passes that state to
 * sync(), which updates the widgets. The same listener scrolls to fresh errors and leaves the page
 * once the state says registered or skipped. No widget callback changes the form's state directly.
 */
#include <QVBoxLayout>

#include "ui/features/auth/auth_pages.h"
#include "ui/features/auth/auth_texts.h"
#include "ui/features/auth/credential_form.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"

namespace orv::ui::auth {

namespace colors = kit::colors;

RegisterPage::RegisterPage(RegisterHolder& holder, AuthPageEnv env, QWidget* parent)
    : QWidget(parent), holder_(holder), env_(std::move(env)) {
  // Read through env_, because the env parameter has already been moved from.
  const auto& t = *env_.texts;
  const RegisterState& s = holder_.state();
  // Read once: no method of the holder changes this flag, so titles, skip link and back action can
  // be fixed at construction.
  const bool after_purchase = s.after_purchase;

  auto* fields = new QWidget;
  auto* f = new QVBoxLayout(fields);
  f->setContentsMargins(0, 0, 0, 0);
  f->setSpacing(0);
  f->addWidget(new TextView(after_purchase ? t.registerAfterPurchaseTitle() : t.registerTitle(),
                            {28, 700, 1.25, colors::kPrimaryText}));
  f->addSpacing(8);
  f->addWidget(new TextView(after_purchase ? t.registerAfterPurchaseSubtitle() : t.registerSubtitle(),
                            {15, 400, 1.4, colors::kSecondaryText}));
  f->addSpacing(32);
  email_ = makeField(t, t.registerEmailLabel(), t.registerEmailHint(), s.email, false);
  email_->setOnChanged([this](const QString& text) { holder_.emailChanged(text); });
  // This is a hint for input methods and does not replace the check of the address in submit().
  email_->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  email_->setProperty("autofill", QStringLiteral("email"));
  f->addWidget(email_);
  f->addSpacing(16);
  password_ = makeField(t, t.registerPasswordLabel(), t.registerPasswordHint(), s.password, true);
  password_->setOnChanged([this](const QString& text) { holder_.passwordChanged(text); });
  password_->setOnToggleVisibility([this] { holder_.togglePasswordVisibility(); });
  password_->setProperty("autofill", QStringLiteral("newPassword"));
  f->addWidget(password_);
  f->addSpacing(16);
  confirm_ = makeField(t, t.registerConfirmLabel(), t.registerConfirmHint(), s.confirm, true);
  confirm_->setOnChanged([this](const QString& text) { holder_.confirmChanged(text); });
  confirm_->setOnToggleVisibility([this] { holder_.toggleConfirmVisibility(); });
  // Enter goes straight to submit() without asking canSubmit(), so an incomplete form reaches
  // validation. A repeated Enter during a request is dropped by the holder.
  confirm_->setOnSubmitted(
      [this](const QString&) { spawnDetached(QStringLiteral("register submit"), holder_.submit()); });
  confirm_->setProperty("autofill", QStringLiteral("newPassword"));
  f->addWidget(confirm_);
  // Enter walks from e-mail to password to confirmation, whose own handler submits.
  email_->setOnSubmitted([this](const QString&) { password_->lineEdit()->setFocus(); });
  password_->setOnSubmitted([this](const QString&) { confirm_->lineEdit()->setFocus(); });
  error_slot_ = new FormErrorSlot(env_);
  f->addWidget(error_slot_);

  auto* actions = new QWidget;
  submit_ = makeSubmitButton(t.registerSubmit(), holder_, QStringLiteral("register submit"));
  QVBoxLayout* a = beginActions(actions, submit_);
  if (after_purchase) {
    // The holder ignores a skip while a request runs.
    skip_ = new LinkText(t.commonNotNow(), {14, 400, 1.35, colors::kPrimaryText}, 12, [this] { holder_.skip(); });
    a->addWidget(skip_, 0, Qt::AlignHCenter);
  } else {
    a->addSpacing(12);
  }
  // Leaving for the login page is blocked while an account is being created. nav.replace may be
  // unset, so it is tested before the call.
  footer_ = new FooterLink(t.registerHaveAccountPrompt(), t.registerHaveAccountAction(), [this] {
    if (!holder_.state().is_submitting && env_.nav.replace) env_.nav.replace(QStringLiteral("/login"));
  });
  addFooterAndLegal(a, footer_, t, s, holder_);

  // After a purchase, going back counts as skipping.
  back_ = makeBackButton(t, after_purchase ? kit::Action([this] { holder_.skip(); })
                                           : kit::Action([this] { env_.nav.popOr(QStringLiteral("/welcome")); }));
  frame_ = new AuthFormFrame(back_, fields, actions, this);
  // The listener hears later emissions but not the current state, so the starting state has to be
  // applied by hand.
  sync(s);

  subscription_ = holder_.listen([this](const RegisterState& previous, const RegisterState& current) {
    sync(current);
    // A submit that ends with an error shows it and the button, whatever was scrolled.
    const bool field_errors = current.email_error || current.password_error || current.confirm_error;
    // Field errors scroll the form only when they go from none to some. If a submit marks e-mail
    // and confirmation, the form is revealed once; fixing the e-mail leaves one error, but
    // had_errors is true, so the view does not jump during typing. A form error is compared with
    // the previous one, and since submit() clears it in the busy state, the same failure twice in
    // a row is revealed twice.
    const bool had_errors = previous.email_error || previous.password_error || previous.confirm_error;
    if ((current.form_error && current.form_error != previous.form_error) || (field_errors && !had_errors)) {
      frame_->reveal({error_slot_->banner(), submit_});
    }
    // Acting on the change from false to true keeps later emissions, such as a visibility toggle,
    // from navigating again.
    if (!previous.is_registered && current.is_registered) env_.nav.popOr(QStringLiteral("/home"));
    if (!previous.is_skipped && current.is_skipped) env_.nav.popOr(QStringLiteral("/home"));
    // A new error would play the error haptic; the desktop has none.
  });
}

// The page has no layout of its own, so the frame is sized here.
void RegisterPage::resizeEvent(QResizeEvent*) { frame_->setGeometry(rect()); }

void RegisterPage::sync(const RegisterState& s) {
  const auto& t = *env_.texts;
  syncCredentials(email_, password_, t, s);
  // An empty optional takes the error text away. The last argument is false while a request runs.
  syncField(confirm_, s.confirm_error ? std::optional(confirmErrorText(t, *s.confirm_error)) : std::nullopt,
            !s.is_submitting);
  confirm_->setVisibleText(s.is_confirm_visible);
  syncSubmit(submit_, error_slot_, s, t.registerSubmitting());
}

}  // namespace orv::ui::auth
