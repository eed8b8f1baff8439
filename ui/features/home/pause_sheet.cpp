/*
 * Builds a bottom sheet that offers a few pause lengths and a cancel link, and turns the answer
 * into a pause request. A long-press flow first awaits the kill-switch setting, which picks the
 * sheet's message, then opens the sheet. A tapped row or the link doesn't call the caller back
 * directly: it closes the sheet with a result, and the sheet's close handler passes that on as
 * minutes or as none. Two small private widgets draw the wrapped texts and the link.
 */
#include "ui/features/home/pause_sheet.h"

#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "ui/core/app_language.h"
#include "ui/core/theme/text.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::home {

namespace {

namespace colors = kit::colors;

// How far the glyphs of a line reach below the line box the kit's painter gives
// them: the fallback faces of Arabic or Hebrew sit lower and deeper than Inter.
double overflowBelow(const QString& text, const kit::TextStyle& style) {
  if (text.isEmpty()) return 0;
  const QFont font = kit::fontFor(style);
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  if (!line.isValid()) return 0;
  const double line_height = style.size * style.height;
  const double leading = (line_height - QFontMetricsF(font).height()) / 2;
  return std::max(0.0, leading + line.ascent() + line.descent() - line_height);
}

// A painted block of plain text that wraps to its width.
class Text final : public QWidget {
 public:
  Text(const QString& text, const kit::TextStyle& style, kit::TextOptions options)
      : block_(text, style, options), overflow_(overflowBelow(text, style)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  // The overflow is added once, below the last line, however many lines the text wraps to.
  // Rounding up keeps a fraction of a pixel from being cut off.
  int heightForWidth(int width) const override { return int(std::ceil(block_.heightForWidth(width) + overflow_)); }
  QSize sizeHint() const override {
    const int w = int(std::ceil(block_.naturalWidth()));
    return {w, heightForWidth(w)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    block_.paint(p, QRectF(rect()));
  }

 private:
  kit::TextBlock block_;
  double overflow_;
};

// The quiet cancel link: 17 px semibold grey text with 12 px of tap area around it.
class CancelLink final : public kit::Pressable {
 public:
  CancelLink(QString text, kit::Action on_tap) : text_(std::move(text)) {
    setPressedScale(0.97);
    setOnTap(std::move(on_tap));
    setAccessibleName(text_);
    setAccessibleRole(QAccessible::Button);
  }
  QSize sizeHint() const override {
    const kit::TextBlock block(text_, style());
    // The 24 is the 12 px inset of paintContent on both sides, so the two must change together.
    return {int(std::ceil(block.naturalWidth())) + 24, int(std::ceil(block.heightForWidth(block.naturalWidth()))) + 24};
  }

 protected:
  void paintContent(QPainter& painter) override {
    kit::drawText(painter, QRectF(rect()).adjusted(12, 12, -12, -12), text_, style(),
                  {.align = Qt::AlignCenter, .max_lines = 1});
  }

 private:
  static kit::TextStyle style() { return kit::type::kButton.withColor(colors::kSecondaryText); }
  QString text_;
};

}  // namespace

QString pauseRowTitle(const l10n::AppLocalizations& texts, std::chrono::minutes duration) {
  const auto m = static_cast<int>(duration.count());
  // 59 stays minutes and 60 becomes 1 hour. The division drops any remainder, so a choice of 90
  // would read as 1 hour.
  if (m > 59) return texts.homePauseHours(m / 60);
  return texts.homePauseMinutes(m);
}

PauseSheet::PauseSheet(const l10n::AppLocalizations& texts, bool kill_switch, PauseChoice on_choice, QWidget* parent)
    : QWidget(parent),
      message_(OrphanGuard::withoutOrphan(kill_switch ? texts.homePauseKillSwitch() : texts.homePauseMessage())) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->addWidget(kit::IconTile::popup(kit::Icon::kPause), 0, Qt::AlignHCenter);
  layout_->addSpacing(16);
  layout_->addWidget(new Text(texts.homePauseTitle(), kit::type::kPopupTitle, {.align = Qt::AlignHCenter}));
  layout_->addSpacing(8);
  layout_->addWidget(new Text(message_, kit::type::kPopupMessage, {.align = Qt::AlignHCenter}));
  layout_->addSpacing(20);
  auto* group = new kit::ListGroup(std::nullopt);
  for (const std::chrono::minutes duration : kPauseChoices) {
    auto* row = new kit::ListRow(pauseRowTitle(texts, duration));
    row->setShowChevron(true);
    row->setTitleColor(colors::kPrimaryText);
    // Each row keeps its own copy of the callback and its duration, as the tap comes long after
    // the constructor has returned. The check is needed because calling an empty std::function
    // throws.
    row->setOnRowTap([on_choice, duration] {
      if (on_choice) on_choice(duration);
    });
    group->addRow(row);
  }
  layout_->addWidget(group);
  layout_->addSpacing(8);
  layout_->addWidget(new CancelLink(texts.commonCancel(),
                                    [on_choice] {
                                      if (on_choice) on_choice(std::nullopt);
                                    }),
                     0, Qt::AlignHCenter);
}

int PauseSheet::heightForWidth(int width) const { return layout_->heightForWidth(width); }

kit::PopupRoute* showPauseSheet(QWidget* context, const l10n::AppLocalizations& texts, bool kill_switch,
                                PauseChoice done) {
  // The content's callback needs the sheet, yet the sheet is built from the content. The shared
  // holder is filled in afterwards, and its QPointer turns null once the sheet is destroyed, so a
  // late tap does nothing.
  auto holder = std::make_shared<QPointer<kit::AppBottomSheet>>();
  auto* content = new PauseSheet(texts, kill_switch, [holder](std::optional<std::chrono::minutes> duration) {
    if (!*holder) return;
    if (duration) {
      (*holder)->close(QVariant::fromValue(static_cast<int>(duration->count())));
    } else {
      (*holder)->close(std::nullopt);
    }
  });
  auto* sheet = new kit::AppBottomSheet(content);
  *holder = sheet;
  return kit::AppBottomSheet::show(context, sheet, [done = std::move(done)](std::optional<QVariant> result) {
    if (!done) return;
    // The minutes travel through the QVariant as a plain int and become a duration again here.
    if (result) {
      done(std::chrono::minutes(result->toInt()));
    } else {
      done(std::nullopt);
    }
  });
}

// The coroutine ends once the sheet is open, without waiting for a choice. `texts` is held by
// reference across the await, so it must outlive it.
Task<> pauseFromHome(QPointer<QWidget> page, const l10n::AppLocalizations& texts, PauseHooks hooks) {
  bool kill_switch = false;
  // Without this hook the sheet shows the message for a kill switch that is off.
  if (hooks.kill_switch_on) kill_switch = co_await hooks.kill_switch_on();
  // The page may have been destroyed during the await; then no sheet opens and no pause is asked
  // for.
  if (!page) co_return;
  showPauseSheet(page, texts, kill_switch, [pause = hooks.pause](std::optional<std::chrono::minutes> duration) {
    // Cancelling arrives as none and starts nothing. The lambda holds its own copy of `pause`,
    // since `hooks` is gone by the time a row is tapped.
    if (duration && pause) spawnDetached(QStringLiteral("VpnConnectionCubit.pause"), pause(*duration));
  });
}

}  // namespace orv::ui::home
