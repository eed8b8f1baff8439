/*
 * Draws the pages shown when a real screen is not there: a named placeholder, the page for an
 * unmatched location, and the view that replaces a failed build. The placeholder and the
 * failed-build view paint themselves at fixed offsets from the middle of the widget, while the
 * unmatched page uses a scrolling layout over a background. The two pages that lead home run a
 * callback given to them, so they need no knowledge of the router.
 */
#include "ui/app/screens.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/core/theme/text.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {

using namespace kit;

PlaceholderScreen::PlaceholderScreen(QString screen, QString location, QWidget* parent)
    : QWidget(parent), screen_(std::move(screen)), location_(std::move(location)) {
  // Tells Qt not to clear the widget before painting, so paintEvent has to fill the whole
  // rectangle first or old pixels would stay.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(screen_);
}

void PlaceholderScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(colors::kPageBackground));
  const QRectF box = QRectF(rect()).adjusted(24, 0, -24, 0);
  // The texts meet around the middle: at height 600 the title box spans 260 to 296 and the
  // location starts at 304.
  const QRectF title(box.left(), box.center().y() - 40, box.width(), 36);
  drawText(p, title, screen_, type::kPopupTitle, {.align = Qt::AlignHCenter | Qt::AlignBottom});
  drawText(p, QRectF(box.left(), title.bottom() + 8, box.width(), 60),
           QStringLiteral("%1 will stand here").arg(location_), type::kSecondary,
           {.align = Qt::AlignHCenter | Qt::AlignTop});
}

RouteErrorScreen::RouteErrorScreen(const l10n::AppLocalizations& texts, std::function<void()> go_home, QWidget* parent)
    : QWidget(parent) {
  auto* background = new AuthBackground(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The inner widget grows with the viewport, which lets the two stretches centre the content;
  // when the window is too short, it scrolls.
  scroll->setWidgetResizable(true);
  useKitScrollBar(scroll);
  // Neither the scroll area nor its viewport may paint a background, or the one behind them would
  // be hidden.
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  scroll->viewport()->setAutoFillBackground(false);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(24, 24, 24, 24);
  auto* button = new PrimaryButton(texts.routeErrorGoHome());
  button->setOnPressed(std::move(go_home));
  column->addStretch();
  column->addWidget(new EmptyState(Icon::kSearchOff, texts.routeErrorTitle(), texts.routeErrorMessage(), button), 0,
                    Qt::AlignHCenter);
  column->addStretch();
  scroll->setWidget(inner);
  layout->addWidget(scroll);
  // The background lies outside the layout: it lets clicks through, sits below the scroll area and
  // gets its size from resizeEvent.
  background->setAttribute(Qt::WA_TransparentForMouseEvents);
  background->lower();
  background_ = background;
}

void RouteErrorScreen::resizeEvent(QResizeEvent*) { background_->setGeometry(rect()); }

BrokenWidgetView::BrokenWidgetView(std::function<void()> go_home, QWidget* parent)
    : QWidget(parent), go_home_(std::move(go_home)) {
  // Both texts are copied once and the direction is fixed to left-to-right, so the view does not
  // follow the app's language.
  const auto en = l10n::englishAppLocalizations();
  title_ = en.routeErrorTitle();
  go_home_text_ = en.routeErrorGoHome();
  setLayoutDirection(Qt::LeftToRight);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(title_);
}

bool BrokenWidgetView::showsTexts() const { return height() >= kTextsFrom; }

// Adds up the rows painted above it: half the icon up from the middle, then icon 26, gap 12, title
// 22, gap 8. At height 300 that gives 205. Painting and click testing share this result, so a
// changed row height in paintEvent must be changed here too.
QRectF BrokenWidgetView::goHomeRect() const {
  const double top = height() / 2.0 - 13 + 26 + 12 + 22 + 8;
  return {0, top, double(width()), 26};
}

void BrokenWidgetView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(colors::kPageBackground));
  if (!showsTexts()) {
    paintIcon(p, Icon::kErrorOutline, rect(), 26, colors::kTertiaryText);
    return;
  }
  const double icon_top = height() / 2.0 - 13;
  paintIcon(p, Icon::kErrorOutline, QRectF(0, icon_top, width(), 26), 26, colors::kTertiaryText);
  drawText(p, QRectF(8, icon_top + 26 + 12, width() - 16, 22), title_, TextStyle{15, 400, 1.35, colors::kTertiaryText},
           {.align = Qt::AlignHCenter | Qt::AlignTop, .max_lines = 1});
  drawText(p, goHomeRect(), go_home_text_, TextStyle{17, 600, 1.3, colors::kPrimaryText},
           {.align = Qt::AlignHCenter | Qt::AlignTop, .max_lines = 1});
}

void BrokenWidgetView::mouseReleaseEvent(QMouseEvent* event) {
  // The whole width of the text's row reacts. Nothing happens while the texts are hidden or when
  // no callback was given.
  if (showsTexts() && goHomeRect().contains(event->position()) && go_home_) go_home_();
}

}  // namespace orv::ui
