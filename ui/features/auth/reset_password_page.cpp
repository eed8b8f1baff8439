/*
 * Shows the reset form or, once the mail is sent, a confirmation, and cross-fades between them in
 * one frame with one shared button. The builders create a view on demand and set email_ and
 * banner_box_ to match it: both are null while the confirmation is shown. The listener swaps the
 * view when is_sent changes and then calls sync(), which gives the button its label and action and
 * updates the field and error banner. That order matters, because sync() works on the widgets of
 * the new view.
 */
#include <QVBoxLayout>

#include "ui/features/auth/auth_pages.h"
#include "ui/features/auth/auth_texts.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::auth {
namespace {

namespace colors = kit::colors;

// Holds the cross-fading form and sent views at the height of the one shown.
class ViewBox final : public QWidget {
 public:
  // Reparenting hands the switcher to this box under Qt's ownership rules. There is no layout
  // here, so its geometry is set by hand.
  explicit ViewBox(kit::KeySafeSwitcher* switcher) : switcher_(switcher) {
    switcher_->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Wrapped text gets taller as the width shrinks, so the parent layout has to ask for a height
    // at the actual width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const QWidget* c = switcher_->current();
    // Without a current view there is nothing to measure and the box takes no height.
    return c ? c->heightForWidth(width) : 0;
  }
  // A height can be worked out only for a given width, so the hint assumes 360.
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }
  void changed() {
    // The parent layout still holds the height of the previous view; this makes it measure again.
    // Call changed() after setChild().
    updateGeometry();
    switcher_->setGeometry(rect());
  }

 protected:
  void resizeEvent(QResizeEvent*) override { switcher_->setGeometry(rect()); }

 private:
  kit::KeySafeSwitcher* switcher_;
};

}  // namespace

ResetPasswordPage::ResetPasswordPage(ResetPasswordHolder& holder, AuthPageEnv env, QWidget* parent)
    : QWidget(parent), holder_(holder), env_(std::move(env)) {
  const auto& t = *env_.texts;
  switcher_ = new kit::KeySafeSwitcher(300);
  auto* box = new ViewBox(switcher_);
  // The holder may already be in the sent state when the page is built, so the first view follows
  // the state.
  switcher_->setChild(holder_.state().is_sent ? QStringLiteral("sent") : QStringLiteral("form"),
                      holder_.state().is_sent ? buildSentView() : buildFormView());

  auto* actions = new QWidget;
  auto* a = new QVBoxLayout(actions);
  a->setContentsMargins(0, 24, 0, 8);
  button_ = new kit::PrimaryButton(t.resetSubmit());
  a->addWidget(button_);
  auto* back = makeBackButton(t, [this] { env_.nav.popOr(QStringLiteral("/welcome")); });
  frame_ = new AuthFormFrame(back, box, actions, this, true);
  // Needs button_ and the first view, so it cannot move above them.
  sync(holder_.state());

  subscription_ = holder_.listen([this, box](const ResetPasswordState& previous, const ResetPasswordState& current) {
    // Rebuilding on every emission would replace the field under the cursor at each keystroke. On
    // a resend, is_sent turns false first: the form is built here, and the busy state that follows
    // finds its field and button ready.
    if (previous.is_sent != current.is_sent) {
      switcher_->setChild(current.is_sent ? QStringLiteral("sent") : QStringLiteral("form"),
                          current.is_sent ? buildSentView() : buildFormView());
      box->changed();
    }
    sync(current);
    // The success and error haptics of the mobile app have no desktop form.
  });
}

void ResetPasswordPage::resizeEvent(QResizeEvent*) { frame_->setGeometry(rect()); }

// buildSentView() clears email_ and buildFormView() sets it, so the pointer tells which view is
// shown.
bool ResetPasswordPage::sentShown() const { return !email_; }

kit::ErrorBanner* ResetPasswordPage::banner() const {
  return banner_box_ ? banner_box_->findChild<kit::ErrorBanner*>() : nullptr;
}

QWidget* ResetPasswordPage::buildFormView() {
  const auto& t = *env_.texts;
  auto* view = new QWidget;
  form_layout_ = new QVBoxLayout(view);
  form_layout_->setContentsMargins(0, 0, 0, 0);
  form_layout_->setSpacing(0);
  form_layout_->addWidget(new TextView(t.resetTitle(), {28, 700, 1.25, colors::kPrimaryText}));
  form_layout_->addSpacing(8);
  form_layout_->addWidget(new TextView(t.resetSubtitle(), {15, 400, 1.4, colors::kSecondaryText}));
  form_layout_->addSpacing(32);
  // Seeded from the state, so the address is still there when a resend brings the form back.
  email_ = makeField(t, t.loginEmailLabel(), t.loginEmailHint(), holder_.state().email, false);
  email_->setOnChanged([this](const QString& text) { holder_.emailChanged(text); });
  email_->setOnSubmitted([this](const QString&) { spawnDetached(QStringLiteral("reset submit"), holder_.submit()); });
  email_->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  email_->setProperty("autofill", QStringLiteral("email"));
  form_layout_->addWidget(email_);
  // Stays in the layout even when empty. sync() gives it a top margin only together with a banner,
  // so no gap shows without an error.
  banner_box_ = new QWidget;
  auto* b = new QVBoxLayout(banner_box_);
  b->setContentsMargins(0, 0, 0, 0);
  form_layout_->addWidget(banner_box_);
  form_layout_->addSpacing(20);
  form_layout_->addStretch(1);
  return view;
}

QWidget* ResetPasswordPage::buildSentView() {
  const auto& t = *env_.texts;
  // These widgets belong to the form being replaced; clearing the pointers keeps banner() and
  // sentShown() from relying on them.
  email_ = nullptr;
  banner_box_ = nullptr;
  auto* view = new QWidget;
  auto* c = new QVBoxLayout(view);
  c->setContentsMargins(0, 0, 0, 0);
  c->setSpacing(0);
  c->addStretch(1);
  c->addWidget(kit::IconTile::popup(kit::Icon::kMail), 0, Qt::AlignHCenter);
  c->addSpacing(24);
  c->addWidget(new TextView(t.resetSentTitle(), {28, 700, 1.25, colors::kPrimaryText}));
  c->addSpacing(12);
  // The address is drawn as plain text, whatever it holds, and reads left
  // to right in every language.
  const QString email = QChar(0x2066) + holder_.state().email.trimmed() + QChar(0x2069);
  // The two marks around the address isolate it from the direction of the sentence. They exist
  // only in this displayed text, not in the holder's e-mail.
  c->addWidget(new TextView(t.resetSentMessage(email), {15, 400, 1.4, colors::kSecondaryText}));
  c->addSpacing(20);
  auto* again = new FooterLink(t.resetNotReceived(), t.resetResend(), [this] {
    // The old view may still be fading out while the new request runs, so another press is
    // ignored.
    if (!holder_.state().is_sending) spawnDetached(QStringLiteral("reset resend"), holder_.resend());
  });
  resend_ = again->link();
  c->addWidget(again);
  c->addStretch(1);
  return view;
}

void ResetPasswordPage::sync(const ResetPasswordState& s) {
  const auto& t = *env_.texts;
  if (s.is_sent) {
    button_->setLabel(t.resetBackToLogin());
    // A successful send goes from busy to sent in one emission, so the loading look must be
    // removed here. The early return also keeps the code below from using the form's field, which
    // is null now.
    button_->setLoading(false);
    button_->setSubdued(false);
    button_->setOnPressed([this] { env_.nav.popOr(QStringLiteral("/login")); });
    return;
  }
  button_->setLabel(t.resetSubmit());
  // Set again each time, because after a resend the button would otherwise still lead to the login
  // page.
  button_->setOnPressed([this] { spawnDetached(QStringLiteral("reset submit"), holder_.submit()); });
  button_->setLoading(s.is_sending, t.resetSending());
  button_->setSubdued(!s.canSubmit());
  syncField(email_, s.email_error ? std::optional(emailErrorText(t, *s.email_error)) : std::nullopt, !s.is_sending);
  if (banner_box_) {
    auto* column = static_cast<QVBoxLayout*>(banner_box_->layout());
    auto* shown = banner();
    const QString key = s.form_error ? formErrorText(*s.form_error) : QString();
    // The banner remembers its error text in a property and is rebuilt only when that changes.
    // With no error the key is empty: an existing banner then differs from it and is deleted, and
    // the margin drops from 16 to 0.
    if (!shown || shown->property("error").toString() != key) {
      // Deleted at once rather than with deleteLater(), since banner() searches the children and
      // could still find the old one.
      delete shown;
      column->setContentsMargins(0, s.form_error ? 16 : 0, 0, 0);
      if (s.form_error) {
        auto* fresh = makeErrorBanner(t, *s.form_error, env_.support_email);
        fresh->setProperty("error", key);
        column->addWidget(fresh);
      }
    }
  }
}

}  // namespace orv::ui::auth
