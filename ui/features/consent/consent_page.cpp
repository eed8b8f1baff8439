/*
 * Builds the consent page from three blocks made once in the constructor: the logo, the texts and
 * the actions. arrange() packs them into a new scroll column for the narrow or the wide form, and
 * place() runs on each resize to choose the form, create or remove the split and set the geometry.
 * Presses go out through the cubit or the close action; answers come back as cubit states, which
 * drive the button's loading look and the navigation once an exit appears.
 */
#include "ui/features/consent/consent_page.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::consent {
namespace {

namespace colors = kit::colors;

// One statement of the agreement on its own faint card.
class Point final : public QWidget {
 public:
  Point(kit::Icon icon, const QString& text, QWidget* parent = nullptr) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    row->addWidget(new kit::IconTile(icon, 0xFFFFFFFF, 32, 18, 9), 0, Qt::AlignTop);
    row->addWidget(new kit::WrappedText(text, {15, 400, 1.4, colors::kPrimaryText}, Qt::AlignLeading | Qt::AlignTop),
                   1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so half a pixel of inset keeps the whole border inside
    // the widget, where it would otherwise be clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(0x14FFFFFF), 1));
    p.setBrush(QColor::fromRgba(0x0DFFFFFF));
    p.drawPath(kit::roundedPath(r, 20));
  }
};

}  // namespace

ConsentPage::ConsentPage(ConsentCubit& cubit, const l10n::AppLocalizations& texts, Actions actions, QWidget* parent)
    : QWidget(parent), cubit_(cubit), actions_(std::move(actions)) {
  background_ = new kit::AuthBackground(this);
  content_ = new QWidget(this);
  logo_ = new kit::AppLogo(80);

  texts_block_ = new QWidget;
  auto* t = new QVBoxLayout(texts_block_);
  t->setContentsMargins(0, 0, 0, 0);
  t->setSpacing(0);
  t->addWidget(new kit::WrappedText(texts.consentTitle(), {28, 700, 1.25, colors::kPrimaryText}, Qt::AlignHCenter));
  t->addSpacing(8);
  t->addWidget(new kit::WrappedText(texts.consentIntro(), {15, 400, 1.4, colors::kSecondaryText}, Qt::AlignHCenter));
  t->addSpacing(24);
  const std::pair<kit::Icon, QString> points[] = {{kit::Icon::kFingerprint, texts.consentPointDeviceId()},
                                                  {kit::Icon::kEyeOff, texts.consentPointNoLogs()},
                                                  {kit::Icon::kTrendingUp, texts.consentPointAnalytics()},
                                                  {kit::Icon::kBlock, texts.consentPointNoAds()}};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) t->addSpacing(12);
    t->addWidget(new Point(points[i].first, points[i].second));
  }

  // Read once: the footer, the button's caption and what a press does are fixed here, so a later
  // change of read_only in the state would not reach them.
  const bool read_only = cubit_.state().read_only;
  actions_block_ = new QWidget;
  auto* a = new QVBoxLayout(actions_block_);
  a->setContentsMargins(0, 0, 0, 0);
  a->setSpacing(0);
  if (!read_only) {
    a->addWidget(new kit::WrappedText(texts.consentFooter(), {13, 400, 1.35, colors::kTertiaryText}, Qt::AlignHCenter));
    a->addSpacing(12);
  }
  button_ = new kit::PrimaryButton(read_only ? texts.commonClose() : texts.consentAccept());
  button_->setOnPressed([this, read_only] {
    if (read_only) {
      if (actions_.close) actions_.close();
    } else {
      spawnDetached(QStringLiteral("consent accept"), cubit_.accept());
    }
  });
  a->addWidget(button_);
  a->addSpacing(16);
  a->addWidget(new kit::LegalLinksRow(
      cubit_.state().show_privacy_policy ? std::optional(kit::LegalLinksRow::Link{
                                               texts.consentPrivacyPolicy(), [this] { cubit_.openPrivacyPolicy(); }})
                                         : std::nullopt,
      cubit_.state().show_terms_of_use
          ? std::optional(kit::LegalLinksRow::Link{texts.consentTermsOfUse(), [this] { cubit_.openTermsOfUse(); }})
          : std::nullopt));
  // Needs the three blocks built above. The narrow start matches arranged_wide_ being false, so
  // place() re-arranges only when the width crosses the limit.
  arrange(false);

  // Navigates on the step from no exit to an exit, so further states that still carry the exit do
  // not navigate again.
  subscription_ = cubit_.listen([this](const ConsentState& previous, const ConsentState& current) {
    button_->setLoading(current.is_accepting);
    if (!previous.exit && current.exit && actions_.navigate) actions_.navigate(*current.exit);
  });
}

void ConsentPage::resizeEvent(QResizeEvent*) { place(); }

void ConsentPage::arrange(bool wide) {
  // The blocks outlive the arrangement they sit in.
  for (QWidget* w : {logo_, texts_block_, actions_block_}) w->setParent(content_);
  // A widget takes one layout at a time, so the old one must go before the new QVBoxLayout is set.
  delete content_->layout();
  // Deletes what is left of the old column; the blocks were moved to content_ first, or they would
  // be deleted with it.
  delete column_.data();
  auto* column_holder = new QWidget;
  auto* column = new QVBoxLayout(column_holder);
  column->setSpacing(0);
  auto* outer = new QVBoxLayout(content_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The texts scroll and fade at the edge where they go on; the terms line, the button
  // and the links stay under them, so the way on is always in sight.
  if (wide) {
    logo_->hide();
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(texts_block_);
    column_ = new kit::ScrollColumn(column_holder, actions_block_, 32, kit::ScrollColumn::Place::kCentred);
    outer->addWidget(column_, 1);
  } else {
    logo_->show();
    column->setContentsMargins(0, 48, 0, 20);
    column->addWidget(logo_, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(texts_block_);
    column->addStretch(1);
    column_ = new kit::ScrollColumn(column_holder, actions_block_, 0, kit::ScrollColumn::Place::kTop);
    outer->addWidget(column_, 1);
    outer->addSpacing(16);
  }
  // setParent() hides a widget, so the moved blocks must be shown again; the logo was handled in
  // its branch.
  for (QWidget* w : {texts_block_, actions_block_}) w->show();
  arranged_wide_ = wide;
}

// arrange() comes first so that a new split receives content already in its wide form, and the
// geometry comes last because it depends on whether a split exists.
void ConsentPage::place() {
  background_->setGeometry(rect());
  const bool wide = width() >= 720;
  if (wide != arranged_wide_) arrange(wide);
  if (wide && !split_) {
    split_ = new kit::SplitLayout(new kit::AppLogo(240), content_, this);
    split_->show();
  } else if (!wide && split_) {
    content_->setParent(this);  // keep it when the split goes
    content_->show();
    // split_ is a QPointer and turns null with this delete, so the code below takes the narrow
    // branch and a later widening makes a new split.
    delete split_;
  }
  if (split_) {
    split_->setGeometry(rect());
    // The split gives the content pane; leave 20 px above and below.
    content_->setGeometry(content_->geometry().adjusted(0, 20, 0, -20));
  } else {
    // At most 460 px, with at least 24 px on each side: a 400 px page gives 352 px at x = 24, a
    // 700 px page 460 px at x = 120.
    const int w = std::min(460, width() - 48);
    content_->setGeometry((width() - w) / 2, 0, w, height());
  }
}

}  // namespace orv::ui::consent
