/*
 * Draws the rating sheet and connects it to a RateHolder. Taps go to the holder and come back as a
 * state change, on which the whole body is built anew: question, stars and buttons before the
 * rating, thanks after it. The change to submitted also starts the timer that ends in on_close.
 */
#include "ui/features/settings/rate_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/features/settings/sub_page.h"
#include "ui/features/settings/text_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::settings {

namespace {

constexpr QRgb kUnlitStar = 0xFF636366;

// One star of the row. lit_ is fixed at construction, because a new choice replaces the stars
// through RateAppSheet::rebuild instead of updating them.
class Star final : public kit::Pressable {
 public:
  Star(bool lit, const QString& label, kit::Action on_tap) : lit_(lit) {
    setPressedScale(0.85);
    setOnTap(std::move(on_tap));
    setAccessibleName(label);
    setAccessibleRole(QAccessible::Button);
    setFixedSize(48, 48);
  }

 protected:
  void paintContent(QPainter& painter) override {
    // The 48 px square less 4 px on each side leaves exactly the 40 px of the icon.
    kit::paintIcon(painter, lit_ ? kit::Icon::kStar : kit::Icon::kStarOutline, QRectF(rect()).adjusted(4, 4, -4, -4),
                   40, lit_ ? kit::colors::kPrimaryText : kUnlitStar);
  }

 private:
  bool lit_;
};

// The quiet "not now" link: 17 px semibold grey text with a 12 px margin.
class QuietLink final : public kit::Pressable {
 public:
  QuietLink(QString text, kit::Action on_tap) : text_(std::move(text)) {
    setPressedScale(0.97);
    setOnTap(std::move(on_tap));
    // Reads text_, as the parameter has already been moved from.
    setAccessibleName(text_);
    setAccessibleRole(QAccessible::Link);
  }
  QSize sizeHint() const override {
    const kit::TextBlock block(text_, style());
    // The 24 is the 12 px margin on two sides, which paintContent takes off again.
    return {int(block.naturalWidth()) + 24, int(block.heightForWidth(block.naturalWidth())) + 24};
  }

 protected:
  void paintContent(QPainter& painter) override {
    kit::drawText(painter, QRectF(rect()).adjusted(12, 12, -12, -12), text_, style(),
                  {.align = Qt::AlignCenter, .max_lines = 1});
  }

 private:
  static kit::TextStyle style() { return {17, 600, 1.3, kit::colors::kTertiaryText}; }
  QString text_;
};

}  // namespace

RateAppSheet::RateAppSheet(RateHolder& holder, const l10n::AppLocalizations& texts, Clock& clock,
                           std::function<void()> on_close, QWidget* parent)
    : QWidget(parent), holder_(holder), texts_(texts), clock_(clock), on_close_(std::move(on_close)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // Builds the first body directly; the listener below builds the later ones.
  rebuild(holder.state());
  subscription_ = holder.listen([this](const RateAppState& before, const RateAppState& now) {
    rebuild(now);
    // Comparing with the state before keeps a further emission of a submitted state from starting
    // the delay again.
    if (!before.is_submitted && now.is_submitted) {
      // Destroying the sheet destroys the timer, so a closed sheet is not closed again.
      close_timer_ = clock_.after(kCloseDelay, [this] {
        if (on_close_) on_close_();
      });
    }
  });
}

void RateAppSheet::rebuild(const RateAppState& state) {
  // Stars and buttons belong to one body, so a pointer to them must not be kept across a state
  // change.
  QVBoxLayout* l = freshBody(layout_, body_);
  l->addWidget(kit::IconTile::popup(state.is_submitted ? kit::Icon::kHeartOutline : kit::Icon::kStarOutline), 0,
               Qt::AlignHCenter);
  l->addSpacing(16);
  l->addWidget(new TextView(state.is_submitted ? texts_.rateThanksTitle() : texts_.rateTitle(), kit::type::kPopupTitle,
                            {.align = Qt::AlignHCenter}));
  l->addSpacing(8);
  l->addWidget(new TextView(state.is_submitted ? texts_.rateThanksMessage() : texts_.rateSubtitle(),
                            kit::type::kPopupMessage, {.align = Qt::AlignHCenter}));
  if (state.is_submitted) {
    l->addSpacing(24);
  } else {
    l->addSpacing(20);
    auto* stars = new QHBoxLayout;
    stars->setSpacing(0);
    stars->addStretch(1);
    RateHolder* h = &holder_;
    for (int n = 1; n <= 5; ++n) {
      // With 3 stars chosen, n = 1 to 3 are lit and 4 and 5 are outlines; tapping star 2 then
      // lowers the rating to 2. n is captured by value, so each star sends its own number.
      stars->addWidget(new Star(state.stars >= n, texts_.rateStarLabel(n), [h, n] { h->starsChanged(n); }));
    }
    stars->addStretch(1);
    l->addLayout(stars);
    l->addSpacing(24);
    auto* submit = new kit::PrimaryButton(texts_.rateSubmit());
    // With no star chosen the button gets no handler and a tap does nothing; the first choice
    // rebuilds it with one.
    if (state.stars >= 1)
      submit->setOnPressed([h] { spawnDetached(QStringLiteral("RateAppCubit.submit"), h->submit()); });
    l->addWidget(submit);
    l->addSpacing(8);
    l->addWidget(new QuietLink(texts_.rateNotNow(),
                               [this] {
                                 if (on_close_) on_close_();
                               }),
                 0, Qt::AlignHCenter);
  }
  layout_->addWidget(body_);
  // The thanks and the question can differ in height, so the parent has to ask for the size again.
  updateGeometry();
}

// The layout answers for the current body, and sizeHint builds on this with a width of 440.
int RateAppSheet::heightForWidth(int width) const { return layout_->heightForWidth(width); }

}  // namespace orv::ui::settings
