/*
 * Builds the log-in page and keeps it in step with its state holder: widgets report input to the
 * holder, and emitted states come back through onChange(), which updates them. The page shows
 * either the form or, while an automatic sign-in runs, a cover; the form is built anew when it
 * returns. email_ is null while the cover is up, and sync() and coverShown() rely on that. Pop-ups
 * asked for before the page is visible wait in when_shown_ until its show event.
 */
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "ui/features/auth/auth_pages.h"
#include "ui/features/auth/auth_texts.h"
#include "ui/features/auth/credential_form.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::auth {
namespace {

namespace colors = kit::colors;

// The page over the form while an automatic sign-in runs.
class SigningInCover final : public QWidget {
 public:
  explicit SigningInCover(const l10n::AppLocalizations& texts) {
    background_ = new kit::AuthBackground(this);
    view_ = makeSigningInView(texts);
    view_->setParent(this);
  }

 protected:
  // Places both children by hand. The view keeps 24 pixels on each side, so a width of 360 gives
  // it 312, and max() stops the width from going negative on a page narrower than 48.
  void resizeEvent(QResizeEvent*) override {
    background_->setGeometry(rect());
    const int w = std::max(0, width() - 48);
    const int h = view_->sizeHint().height();
    view_->setGeometry(24, (height() - h) / 2, w, h);
  }

 private:
  QWidget* background_;
  QWidget* view_;
};

template <class T>
bool newError(const std::optional<T>& previous, const std::optional<T>& current) {
  return current && current != previous;
}

}  // namespace

// The page subscribes before it calls onInit(), since onInit() may emit the request for
// confirmation at once and onChange() must be there to catch it. The holder is kept by reference
// and must outlive the page.
LoginPage::LoginPage(LoginHolder& holder, AuthPageEnv env, bool from_link, QWidget* parent)
    : QWidget(parent), holder_(holder), env_(std::move(env)), from_link_(from_link) {
  switcher_ = new kit::KeySafeSwitcher(300, this);
  if (holder_.state().is_auto_logging_in) {
    switcher_->setChild(QStringLiteral("signing-in"), new SigningInCover(*env_.texts));
  } else {
    switcher_->setChild(QStringLiteral("form"), buildForm());
  }
  subscription_ =
      holder_.listen([this](const LoginState& previous, const LoginState& current) { onChange(previous, current); });
  holder_.onInit();
}

bool LoginPage::coverShown() const { return !email_; }

void LoginPage::resizeEvent(QResizeEvent*) { switcher_->setGeometry(rect()); }

void LoginPage::showEvent(QShowEvent*) {
  if (when_shown_.empty()) return;
  // Runs the actions from the event loop once the show event is over; with this as context, Qt
  // drops the call if the page is destroyed first. The list is emptied before the loop, so an
  // action that queues another does not change the list being walked.
  QTimer::singleShot(0, this, [this] {
    for (auto& action : std::exchange(when_shown_, {})) action();
  });
}

void LoginPage::whenShown(std::function<void()> action) {
  if (isVisible()) {
    action();
  } else {
    when_shown_.push_back(std::move(action));
  }
}

kit::AppTextField* LoginPage::makeEmailField() {
  const auto& t = *env_.texts;
  auto* field = makeField(t, t.loginEmailLabel(), t.loginEmailHint(), holder_.state().email, false);
  field->setOnChanged([this](const QString& text) { holder_.emailChanged(text); });
  field->setOnSubmitted([this](const QString&) {
    // password_ is null while the cover is up, and buildForm() makes it only after this field.
    if (password_) password_->lineEdit()->setFocus();
  });
  field->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  field->setProperty("autofill", QStringLiteral("email"));
  return field;
}

// Fills the fields from the holder's state, so text typed before the cover came up is there again
// when the form returns.
QWidget* LoginPage::buildForm() {
  const auto& t = *env_.texts;
  const LoginState& s = holder_.state();

  auto* fields = new QWidget;
  fields_layout_ = new QVBoxLayout(fields);
  fields_layout_->setContentsMargins(0, 0, 0, 0);
  fields_layout_->setSpacing(0);
  fields_layout_->addWidget(new TextView(t.loginTitle(), {28, 700, 1.25, colors::kPrimaryText}));
  fields_layout_->addSpacing(32);
  email_ = makeEmailField();
  fields_layout_->addWidget(email_);
  fields_layout_->addSpacing(16);
  password_ = makeField(t, t.loginPasswordLabel(), t.loginPasswordHint(), s.password, true);
  password_->setOnChanged([this](const QString& text) { holder_.passwordChanged(text); });
  password_->setOnToggleVisibility([this] { holder_.togglePasswordVisibility(); });
  password_->setOnSubmitted(
      [this](const QString&) { spawnDetached(QStringLiteral("login submit"), holder_.submit()); });
  password_->setProperty("autofill", QStringLiteral("password"));
  fields_layout_->addWidget(password_);
  fields_layout_->addSpacing(8);
  forgot_ = new LinkText(t.loginForgotPassword(), {14, 400, 1.35, colors::kPrimaryText}, 4, [this] {
    // Keeps the person on the page while a submit runs; otherwise the typed e-mail goes along,
    // trimmed.
    if (holder_.state().is_submitting) return;
    env_.nav.push(QStringLiteral("/login/reset"), holder_.state().email.trimmed());
  });
  fields_layout_->addWidget(forgot_, 0, Qt::AlignTrailing);
  error_slot_ = new FormErrorSlot(env_);
  fields_layout_->addWidget(error_slot_);

  auto* actions = new QWidget;
  submit_ = makeSubmitButton(t.loginSubmit(), holder_, QStringLiteral("login submit"));
  QVBoxLayout* a = beginActions(actions, submit_);
  a->addSpacing(12);
  footer_ = new FooterLink(t.loginNoAccountPrompt(), t.loginNoAccountAction(), [this] {
    if (!holder_.state().is_submitting && env_.nav.replace) env_.nav.replace(QStringLiteral("/register"));
  });
  addFooterAndLegal(a, footer_, t, s, holder_);

  back_ =
      makeBackButton(t, [this] { env_.nav.popOr(from_link_ ? QStringLiteral("/home") : QStringLiteral("/welcome")); });
  frame_ = new AuthFormFrame(back_, fields, actions);
  // Runs once the parts that sync() touches exist, so a rebuilt form shows the current errors and
  // busy state from the start.
  sync(s);
  return frame_;
}

void LoginPage::sync(const LoginState& s) {
  if (!email_) return;
  const auto& t = *env_.texts;
  syncCredentials(email_, password_, t, s);
  syncSubmit(submit_, error_slot_, s, t.loginSubmitting());
}

void LoginPage::onChange(const LoginState& previous, const LoginState& current) {
  // A failed automatic sign-in can end the cover and prefill the e-mail in one emission. The form
  // built here already starts with that e-mail, so the prefill branch is left for changes while
  // the form stays up.
  if (previous.is_auto_logging_in != current.is_auto_logging_in) {
    if (current.is_auto_logging_in) {
      // The form fades out and goes; nothing may reach its parts meanwhile.
      email_ = nullptr;
      password_ = nullptr;
      switcher_->setChild(QStringLiteral("signing-in"), new SigningInCover(*env_.texts));
    } else {
      switcher_->setChild(QStringLiteral("form"), buildForm());
    }
  } else if (email_ && previous.email_prefill != current.email_prefill) {
    // A new field, so it shows the e-mail the holder filled in.
    kit::AppTextField* fresh = makeEmailField();
    // replaceWidget() hands back the old layout item, which the caller must delete. That does not
    // delete the old field, so the field goes separately through deleteLater().
    delete fields_layout_->replaceWidget(email_, fresh);
    email_->deleteLater();
    email_ = fresh;
  }
  sync(current);
  // A submit that ends with an error shows it and the button, whatever was scrolled.
  const bool field_errors = current.email_error || current.password_error;
  const bool had_errors = previous.email_error || previous.password_error;
  // Field errors count only when there were none before. Example: submitting an empty form gives
  // two errors and reveals them; typing an e-mail clears one, the other stays, and nothing is
  // revealed again. A form error that returns after a retry counts as new, because submit() clears
  // it first.
  if (frame_ && error_slot_ &&
      ((current.form_error && current.form_error != previous.form_error) || (field_errors && !had_errors))) {
    frame_->reveal({error_slot_->banner(), submit_.data()});
  }

  if (!previous.auto_login_confirm_due && current.auto_login_confirm_due) whenShown([this] { askAutoLogin(); });
  if (!previous.auto_login_failed && current.auto_login_failed) {
    // The flag is lowered at once, even if the pop-up has to wait for the page to be shown.
    holder_.autoLoginFailureShown();
    whenShown([this] { showAutoLoginFailed(); });
  }
  if (!previous.is_signed_in && current.is_signed_in) env_.nav.popOr(QStringLiteral("/home"));
  // A new error would play the error haptic; the desktop has none.
}

void LoginPage::showAutoLoginFailed() {
  const auto& t = *env_.texts;
  auto* close = new kit::PrimaryButton(t.commonClose());
  close->setCompact(true);
  auto* popup = new kit::AppPopup(
      {.title = t.magicLinkFailed(), .leading = kit::IconTile::popup(kit::Icon::kLinkOff), .actions = {close}});
  close->setOnPressed([popup] { popup->close(std::nullopt); });
  kit::AppPopup::show(this, popup);
}

void LoginPage::askAutoLogin() {
  // A link's bare user id is no proof of who opened it: sign in only when
  // the person here says so.
  const auto& t = *env_.texts;
  auto* go_on = new kit::PrimaryButton(t.commonContinue());
  go_on->setCompact(true);
  auto* not_now = new kit::SecondaryButton(t.commonNotNow());
  auto* popup = new kit::AppPopup(
      {.title = t.loginTitle(), .leading = kit::IconTile::popup(kit::Icon::kPerson), .actions = {go_on, not_now}});
  go_on->setOnPressed([popup] { popup->close(true); });
  not_now->setOnPressed([popup] { popup->close(false); });
  // The answer may come after the page is gone, so the callback checks a guarded pointer instead
  // of capturing this.
  QPointer<LoginPage> self = this;
  kit::AppPopup::show(this, popup, [self](std::optional<QVariant> answer) {
    if (!self) return;
    // Closing the pop-up without an answer counts as declining, which drops the held id.
    if (answer && answer->toBool()) {
      self->holder_.confirmAutoLogin();
    } else {
      self->holder_.declineAutoLogin();
    }
  });
}

}  // namespace orv::ui::auth
