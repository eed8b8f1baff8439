/*
 * Supplies the building blocks of the sign-in pages and the frame that arranges them. A page makes
 * its back button, fields and actions and hands them to AuthFormFrame, which arranges them at its
 * first resize and again whenever the width crosses the wide limit. Errors reach the screen
 * through syncField for a single field and FormErrorSlot for the whole form. The make functions
 * return widgets without a parent, so the caller must place them in a layout or parent. Several
 * widgets derive their height from their width and must measure and draw by the same rule.
 */
#include "ui/features/auth/auth_views.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "ui/core/theme/theme.h"
#include "ui/features/auth/auth_texts.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::auth {

namespace colors = kit::colors;

// Callbacks may be unset. The location is used when can_pop is unset or answers false.
void AuthNavigation::popOr(const QString& location) const {
  if (can_pop && can_pop()) {
    if (pop) pop();
  } else if (go) {
    go(location);
  }
}

// text_ is copied before the string is moved into block_. Members are initialized in the order of
// their declaration, so text_ must stay declared first or it would copy a moved-from string.
TextView::TextView(QString text, kit::TextStyle style, Qt::Alignment align, QWidget* parent)
    : QWidget(parent), text_(text), block_(std::move(text), style, {.align = align | Qt::AlignTop}) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(text_);
}

// Rounded up so that the last line is not cut: a text 40.2 px high asks for 41.
int TextView::heightForWidth(int width) const { return int(std::ceil(block_.heightForWidth(width))); }

QList<QRect> TextView::lineBoxes() const {
  QList<QRect> out;
  for (const QRectF& r : block_.lineBoxes(width())) out.push_back(kit::wholeRows(r));
  return out;
}

// A text 500 px wide asks for 360 and the height of its wrapped lines; a shorter one asks for its
// own width. An empty text is measured at width 1, not 0.
QSize TextView::sizeHint() const {
  const int w = std::min(360, int(std::ceil(block_.naturalWidth())));
  return {w, heightForWidth(std::max(w, 1))};
}

void TextView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  block_.paint(p, rect());
}

LinkText::LinkText(QString text, kit::TextStyle style, int inset, kit::Action on_tap, QWidget* parent)
    : Pressable(parent), text_(std::move(text)), style_(style), inset_(inset) {
  setPressedScale(0.97);
  setAccessibleName(text_);
  setOnTap(std::move(on_tap));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The inset surrounds a single line and widens the area that takes the tap. At size 14, line
// height 1.35 and inset 4 the height is 19 + 8 = 27.
QSize LinkText::sizeHint() const {
  const kit::TextBlock block(text_, style_);
  return {int(std::ceil(block.naturalWidth())) + 2 * inset_, int(std::ceil(style_.size * style_.height)) + 2 * inset_};
}

void LinkText::paintContent(QPainter& painter) {
  kit::drawText(painter, QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), text_, style_,
                {.align = Qt::AlignCenter, .max_lines = 1});
}

kit::ErrorBanner* makeErrorBanner(const l10n::AppLocalizations& texts, AuthFormError error,
                                  const QString& support_email) {
  // Stays in place for kUnknown, which has no picture of its own.
  kit::Icon icon = kit::Icon::kErrorOutline;
  switch (error) {
    case AuthFormError::kAccountNotFound:
      icon = kit::Icon::kPersonSearch;
      break;
    case AuthFormError::kInvalidCredentials:
      icon = kit::Icon::kLock;
      break;
    case AuthFormError::kNoInternet:
      icon = kit::Icon::kWifiOff;
      break;
    case AuthFormError::kDeviceLimit:
      icon = kit::Icon::kDevices;
      break;
    case AuthFormError::kAccessBlocked:
      icon = kit::Icon::kBlock;
      break;
    case AuthFormError::kEmailTaken:
      icon = kit::Icon::kAtSign;
      break;
    case AuthFormError::kWeakPassword:
      icon = kit::Icon::kPassword;
      break;
    case AuthFormError::kUnknown:
      break;
  }
  const BannerTexts b = bannerTexts(texts, error, support_email);
  return new kit::ErrorBanner(icon, b.title, b.message);
}

kit::RoundIconButton* makeBackButton(const l10n::AppLocalizations& texts, kit::Action on_tap) {
  auto* button = new kit::RoundIconButton(kit::Icon::kBack, texts.commonBack());
  button->setOnPressed(std::move(on_tap));
  button->setFixedSize(40, 40);
  return button;
}

namespace {
constexpr kit::TextStyle kPromptStyle{14, 400, 1.35, colors::kSecondaryText};
constexpr kit::TextStyle kActionStyle{14, 600, 1.35, colors::kPrimaryText};
constexpr int kFooterInset = 4;
constexpr int kFooterGap = 4;
}  // namespace

FooterLink::FooterLink(QString prompt, QString action, kit::Action on_tap, QWidget* parent)
    : QWidget(parent), prompt_(std::move(prompt)) {
  link_ = new LinkText(std::move(action), kActionStyle, kFooterInset, std::move(on_tap), this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Measuring, placing the link and painting the prompt all ask this one question, so they agree on
// the arrangement. A prompt of 150.5 and a link of 60 need 214.5 with the gap: 215 fits, 214 does
// not.
bool FooterLink::fitsOneLine(int width) const {
  return kit::TextBlock(prompt_, kPromptStyle).naturalWidth() + kFooterGap + link_->sizeHint().width() <= width;
}

// On one line the link is the taller part, since its inset is included. Otherwise the prompt,
// wrapped if need be, stands above it.
int FooterLink::heightForWidth(int width) const {
  const int link_h = link_->sizeHint().height();
  if (fitsOneLine(width)) return link_h;
  return int(std::ceil(kit::TextBlock(prompt_, kPromptStyle).heightForWidth(width))) + link_h;
}

// The prompt's width is rounded up, so the hinted width passes fitsOneLine and the hinted height
// is that of one line.
QSize FooterLink::sizeHint() const {
  const int w =
      int(std::ceil(kit::TextBlock(prompt_, kPromptStyle).naturalWidth())) + kFooterGap + link_->sizeHint().width();
  return {w, heightForWidth(w)};
}

void FooterLink::resizeEvent(QResizeEvent*) {
  const QSize link = link_->sizeHint();
  if (fitsOneLine(width())) {
    const int prompt_w = int(std::ceil(kit::TextBlock(prompt_, kPromptStyle).naturalWidth()));
    // Prompt, gap and link are centred as one group. In a width of 300 with a prompt of 150 and a
    // link of 70, start is 38 and the link sits at 192; right to left, the link sits at 38 and the
    // prompt at 112.
    const int start = (width() - prompt_w - kFooterGap - link.width()) / 2;
    // The action follows the prompt in reading order.
    const int x = isRightToLeft() ? start : start + prompt_w + kFooterGap;
    link_->setGeometry(x, 0, link.width(), link.height());
  } else {
    const int prompt_h = int(std::ceil(kit::TextBlock(prompt_, kPromptStyle).heightForWidth(width())));
    link_->setGeometry((width() - link.width()) / 2, prompt_h, link.width(), link.height());
  }
  update();
}

void FooterLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QSize link = link_->sizeHint();
  if (fitsOneLine(width())) {
    const double prompt_w = std::ceil(kit::TextBlock(prompt_, kPromptStyle).naturalWidth());
    const double start = (width() - prompt_w - kFooterGap - link.width()) / 2.0;
    const double x = isRightToLeft() ? start + link.width() + kFooterGap : start;
    // The top inset puts the prompt level with the link's text, which is inset by the same amount.
    // The extra pixel of width keeps rounding from cutting the line.
    kit::drawText(p, QRectF(x, kFooterInset, prompt_w + 1, height() - 2 * kFooterInset), prompt_, kPromptStyle,
                  {.align = Qt::AlignLeading | Qt::AlignTop, .max_lines = 1});
  } else {
    // The height left above the link is the prompt's wrapped height, as heightForWidth added the
    // two.
    kit::drawText(p, QRectF(0, 0, width(), height() - link.height()), prompt_, kPromptStyle,
                  {.align = Qt::AlignHCenter | Qt::AlignTop});
  }
}

kit::AppTextField* makeField(const l10n::AppLocalizations& texts, const QString& label, const QString& hint,
                             const QString& text, bool obscure) {
  return new kit::AppTextField(label, {.hint = hint,
                                       .text = text,
                                       .obscure = obscure,
                                       .show_password_label = texts.commonShowPassword(),
                                       .hide_password_label = texts.commonHidePassword()});
}

void syncField(kit::AppTextField* field, const std::optional<QString>& error, bool enabled) {
  // A null field is allowed, so a caller may sync a field it has not built.
  if (!field) return;
  field->setErrorText(error);
  field->setEnabledInput(enabled);
}

QWidget* makeLegalRow(const l10n::AppLocalizations& texts, bool privacy, bool terms, kit::Action on_privacy,
                      kit::Action on_terms) {
  using Link = kit::LegalLinksRow::Link;
  // A link that is not wanted is passed as nullopt, and its action is then left unused.
  return new kit::LegalLinksRow(
      privacy ? std::optional(Link{texts.consentPrivacyPolicy(), std::move(on_privacy)}) : std::nullopt,
      terms ? std::optional(Link{texts.consentTermsOfUse(), std::move(on_terms)}) : std::nullopt);
}

QWidget* makeSigningInView(const l10n::AppLocalizations& texts) {
  auto* view = new QWidget;
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* dial = new kit::VaultDial(150, kit::VaultDialMotion::kSpin);
  // The dial's glow reaches past its box; the gap is measured from the dial itself.
  column->addWidget(dial, 0, Qt::AlignHCenter);
  // The dial's margin already supplies part of the 48 px gap: a margin of 20 leaves 28 to add, and
  // one of 48 or more leaves none.
  column->addSpacing(std::max(0, 48 - dial->margin()));
  column->addWidget(new TextView(texts.magicLinkSigningIn(), {22, 600, 1.25, colors::kPrimaryText}));
  column->addSpacing(8);
  column->addWidget(new TextView(texts.magicLinkVerifying(), {15, 400, 1.4, colors::kSecondaryText}));
  return view;
}

// env is kept by reference and read whenever an error arrives, so it must outlive the slot.
FormErrorSlot::FormErrorSlot(const AuthPageEnv& env, QWidget* parent) : QWidget(parent), env_(env) {
  switcher_ = new kit::KeySafeSwitcher(250, this);
  switcher_->setChild(QStringLiteral("none"), new QWidget);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void FormErrorSlot::setError(std::optional<AuthFormError> error) {
  // A repeated error keeps the banner that is showing, without a new fade.
  if (error == error_) return;
  error_ = error;
  if (error) {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 16, 0, 0);
    column->addWidget(makeErrorBanner(*env_.texts, *error, env_.support_email));
    // The key comes from the error itself, so a different error counts as a different child of the
    // switcher.
    switcher_->setChild(formErrorText(*error), holder);
  } else {
    switcher_->setChild(QStringLiteral("none"), new QWidget);
  }
  // The height changes with the banner, so the parent layout has to ask for it again.
  updateGeometry();
  // Called directly because Qt sends no resize event when the slot's size stays the same. The
  // handler ignores its argument, so null is fine.
  resizeEvent(nullptr);
}

// Looks only in the switcher's current child, so a banner that is fading out is not found. Null
// when there is no error.
kit::ErrorBanner* FormErrorSlot::banner() const {
  return switcher_->current() ? switcher_->current()->findChild<kit::ErrorBanner*>() : nullptr;
}

// 16 is the holder's top margin and 20 the space below. A banner 80 px high gives 116; without an
// error 20 remain.
int FormErrorSlot::heightForWidth(int width) const {
  const kit::ErrorBanner* b = banner();
  return (b ? 16 + b->heightForWidth(width) : 0) + 20;
}

void FormErrorSlot::resizeEvent(QResizeEvent*) { switcher_->setGeometry(0, 0, width(), height() - 20); }

// Takes over the three parts as children and keeps them hidden. No body exists until the first
// resize, when the width is known.
AuthFormFrame::AuthFormFrame(QWidget* back, QWidget* fields, QWidget* actions, QWidget* parent, bool fill_narrow)
    : QWidget(parent), back_(back), fields_(fields), actions_(actions), fill_narrow_(fill_narrow) {
  background_ = new kit::AuthBackground(this);
  for (QWidget* w : {back_, fields_, actions_}) {
    w->setParent(this);
    w->hide();
  }
}

void AuthFormFrame::resizeEvent(QResizeEvent*) {
  background_->setGeometry(rect());
  const bool wide = kit::isWide(width());
  // An empty built_wide_ differs from both true and false, so the first resize always builds.
  // Later ones build only when the width crosses the limit.
  if (built_wide_ != wide) build(wide);
  if (body_) body_->setGeometry(rect());
}

void AuthFormFrame::reveal(QList<QPointer<QWidget>> widgets) {
  // Before the first layout there is no column yet: it takes the reveal when built.
  if (column_) {
    column_->reveal(std::move(widgets));
  } else {
    // A second call before the first layout replaces the earlier list.
    pending_reveal_ = std::move(widgets);
  }
}

void AuthFormFrame::build(bool wide) {
  // The three parts outlive the arrangement they sit in.
  for (QWidget* w : {back_, fields_, actions_}) {
    w->setParent(this);
    w->hide();
  }
  // Must follow the reparenting above, because a widget deletes its children and would take the
  // three parts with it. On the first build the pointer is null and the delete does nothing.
  // column_ lies inside the body and becomes null with it.
  delete body_.data();
  built_wide_ = wide;
  auto* inner = new QWidget;
  auto* inner_column = new QVBoxLayout(inner);
  inner_column->setSpacing(0);
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setSpacing(0);
  // The actions stay under the fields whatever their length: a long language or an
  // error banner scrolls the fields, never the button and the links out of sight.
  if (wide) {
    inner_column->setContentsMargins(0, 20, 0, 0);
    inner_column->addWidget(fields_);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(back_, 0, Qt::AlignLeading);
    column_ = new kit::ScrollColumn(inner, actions_, 0, kit::ScrollColumn::Place::kCentred);
    column->addWidget(column_, 1);
    column->addSpacing(40);
    body_ = new kit::SplitLayout(new kit::AppLogo(240), pane, this);
  } else {
    inner_column->setContentsMargins(0, 24, 0, 0);
    // With fill_narrow_ the fields take the spare height; otherwise the stretch added below takes
    // it and the fields stay at the top.
    inner_column->addWidget(fields_, fill_narrow_ ? 1 : 0);
    if (!fill_narrow_) inner_column->addStretch(1);
    column->setContentsMargins(24, 0, 24, 0);
    column->addSpacing(8);
    column->addWidget(back_, 0, Qt::AlignLeading);
    column_ = new kit::ScrollColumn(inner, actions_, 0, kit::ScrollColumn::Place::kTop);
    column->addWidget(column_, 1);
    column->addSpacing(16);
    // The side margins count within the 460 px, so the fields get at most 412.
    auto* readable = new kit::ReadableWidth(pane, 460);
    body_ = new kit::ShortScreenScroll(readable, this);
    readable->setAutoFillBackground(false);  // the backdrop shows through
  }
  // The parts were hidden explicitly, so they would stay hidden even inside a visible body.
  for (QWidget* w : {back_, fields_, actions_}) w->show();
  body_->setGeometry(rect());
  // A child added to a parent that is already visible does not appear until it is shown.
  body_->show();
  // Emptied as it is handed over, so a later rebuild does not scroll the form to the same widgets
  // again.
  if (!pending_reveal_.isEmpty()) column_->reveal(std::exchange(pending_reveal_, {}));
}

}  // namespace orv::ui::auth
