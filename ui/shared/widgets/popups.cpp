/*
 * Lays out and runs modal popups: dialog cards, bottom sheets and the route that shows them over a
 * window. The static show() functions create a PopupRoute, which takes the card as its child,
 * grabs the window as a backdrop and animates t_ from 0 to 1. During the animation the card is
 * hidden and paintEvent() draws a picture of it; the live card appears when opening ends. Each way
 * of closing ends in PopupRoute::close(), which runs t_ back to 0, after which the route hides,
 * schedules its deletion and calls done with the result.
 */
#include "ui/shared/widgets/popups.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

namespace {
constexpr double kGap = 12;
constexpr double kBreathingRoom = 32;
constexpr int kSheetMaxWidth = 560;

double naturalWidthOf(QWidget* w) {
  // Buttons report their label's width as their size hint.
  return preferredSize(w).width();
}
}  // namespace

// Works on plain numbers, without widgets. Both vectors need one entry per button. At width 276
// two buttons get (276 - 12) / 2 = 132 px each, so labels up to 100 px stay in a row and one of
// 101 px stacks them all.
ActionsLayout layoutPopupActions(const std::vector<double>& natural_widths, const std::vector<double>& heights,
                                 double width) {
  ActionsLayout out;
  const size_t n = natural_widths.size();
  // Without this return, n - 1 would wrap round and the share would be divided by zero.
  if (n == 0) return out;
  const double share = (width - (n - 1) * kGap) / n;
  for (double w : natural_widths) {
    if (w + kBreathingRoom > share) out.row = false;
  }
  if (out.row) {
    for (size_t i = 0; i < n; ++i) {
      out.rects.emplace_back(i * (share + kGap), 0, share, heights[i]);
      out.height = std::max(out.height, heights[i]);
    }
    return out;
  }
  double y = 0;
  for (size_t i = 0; i < n; ++i) {
    // The gap goes between buttons only: two of 48 px start at 0 and 60 and end at 108.
    if (y > 0) y += kGap;
    out.rects.emplace_back(0, y, width, heights[i]);
    y += heights[i];
  }
  out.height = y;
  return out;
}

// The buttons become children of this widget and are deleted with it. None may be null.
PopupActions::PopupActions(QList<QWidget*> actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  for (QWidget* a : actions_) a->setParent(this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Measures the buttons afresh on each call, so the reported height and the placed rectangles
// follow from the same sizes.
ActionsLayout PopupActions::layoutFor(double width) const {
  std::vector<double> widths, heights;
  for (QWidget* a : actions_) {
    widths.push_back(naturalWidthOf(a));
    heights.push_back(preferredSize(a).height());
  }
  return layoutPopupActions(widths, heights, width);
}

int PopupActions::heightForWidth(int width) const { return int(std::ceil(layoutFor(width).height)); }

void PopupActions::resizeEvent(QResizeEvent*) {
  const ActionsLayout l = layoutFor(width());
  for (int i = 0; i < actions_.size(); ++i) {
    QRectF r = l.rects[size_t(i)];
    // Mirrors a row for right-to-left text: in 276 px the first button moves from 0..132 to
    // 144..276. Stacked buttons fill the width and need no mirroring.
    if (isRightToLeft() && l.row) r.moveLeft(width() - r.right());
    actions_[i]->setGeometry(r.toAlignedRect());
  }
}

AppPopup::AppPopup(Content content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
  width_ = content_.width;
  if (content_.leading) content_.leading->setParent(this);
  if (content_.body) content_.body->setParent(this);
  if (!content_.actions.isEmpty()) actions_ = new PopupActions(content_.actions, this);
  setAccessibleName(content_.title);
  if (content_.message) setAccessibleDescription(*content_.message);
  // Comes last because the height depends on the parts attached above.
  resize(width_, heightForWidth(width_));
}

// The single source of the card's layout: heightForWidth(), resizeEvent() and paintEvent() all use
// it, so child widgets and painted text line up. Parts that are absent add neither height nor gap.
// A title 28 px high with actions 48 px high gives 24 + 28 + 24 + 48 + 20 = 144.
AppPopup::Laid AppPopup::lay(int width) const {
  Laid l{};
  const double inner = width - 40;
  double y = 24;
  if (content_.leading) {
    const QSize s = preferredSize(content_.leading);
    // Centres the leading view at its own size: 64 px wide in a 316 px card, it starts at 20 +
    // (276 - 64) / 2 = 126.
    l.leading = QRectF(20 + (inner - s.width()) / 2, y, s.width(), s.height());
    y += s.height() + 16;
  }
  const double th = TextBlock(content_.title, type::kPopupTitle).heightForWidth(inner);
  l.title = QRectF(20, y, inner, th);
  y += th;
  if (content_.message) {
    y += 8;
    const double mh = TextBlock(*content_.message, type::kPopupMessage).heightForWidth(inner);
    l.message = QRectF(20, y, inner, mh);
    y += mh;
  }
  if (content_.body) {
    y += 20;
    const double bh = content_.body->hasHeightForWidth() ? content_.body->heightForWidth(int(inner))
                                                         : preferredSize(content_.body).height();
    l.body = QRectF(20, y, inner, bh);
    y += bh;
  }
  if (actions_) {
    y += 24;
    const double ah = actions_->heightForWidth(int(inner));
    l.actions = QRectF(20, y, inner, ah);
    y += ah;
  }
  l.height = y + 20;
  return l;
}

int AppPopup::heightForWidth(int width) const { return int(std::ceil(lay(width).height)); }

void AppPopup::resizeEvent(QResizeEvent*) {
  const Laid l = lay(width());
  if (content_.leading) content_.leading->setGeometry(l.leading.toAlignedRect());
  if (content_.body) content_.body->setGeometry(l.body.toAlignedRect());
  if (actions_) actions_->setGeometry(l.actions.toAlignedRect());
}

void AppPopup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 px outline on whole pixels and inside the widget.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kLightFill), 1));
  p.setBrush(cardGradient(card));
  p.drawPath(roundedPath(card, 32));
  const Laid l = lay(width());
  drawText(p, l.title, content_.title, type::kPopupTitle, {.align = Qt::AlignHCenter | Qt::AlignTop});
  if (content_.message) {
    drawText(p, l.message, *content_.message, type::kPopupMessage, {.align = Qt::AlignHCenter | Qt::AlignTop});
  }
}

void AppPopup::close(std::optional<QVariant> result) {
  if (route_) route_->close(std::move(result));
}

PopupRoute* AppPopup::show(QWidget* context, AppPopup* popup, std::function<void(std::optional<QVariant>)> done) {
  auto* route = new PopupRoute(context->window(), popup, PopupRoute::Kind::kCard, std::move(done));
  // Set only once the route exists; close() does nothing before that.
  popup->route_ = route;
  return route;
}

AppBottomSheet::AppBottomSheet(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  child_->setParent(this);
}

// Must agree with resizeEvent(). A child 300 px high needs 348 px as a card, with 24 px above and
// below, and 361 px as a sheet, where the grab handle and its spacing take 37 px at the top.
int AppBottomSheet::heightForWidth(int width) const {
  const int inner = width - 48;
  const int ch = child_->hasHeightForWidth() ? child_->heightForWidth(inner) : preferredSize(child_).height();
  return card_ ? ch + 48 : 12 + 5 + 20 + ch + 24;
}

void AppBottomSheet::resizeEvent(QResizeEvent*) {
  const int inner = width() - 48;
  const int ch = child_->hasHeightForWidth() ? child_->heightForWidth(inner) : preferredSize(child_).height();
  child_->setGeometry(24, card_ ? 24 : 12 + 5 + 20, inner, ch);
}

void AppBottomSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A sheet's box runs 32 px past the bottom edge, so its lower rounded corners are cut off and it
  // sits flush with the window.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, card_ ? -0.5 : 32);
  p.setPen(QPen(QColor::fromRgba(colors::kLightFill), 1));
  p.setBrush(cardGradient(QRectF(rect())));
  p.drawPath(roundedPath(box, 32));
  if (!card_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0x2EFFFFFF));
    p.drawRoundedRect(QRectF(width() / 2.0 - 20, 12, 40, 5), 2.5, 2.5);
  }
}

void AppBottomSheet::mousePressEvent(QMouseEvent* e) {
  // Global coordinates are needed because the sheet moves under the pointer, which would shift
  // local ones during the drag. In card mode drag_from_ stays empty, so the move and release
  // handlers do nothing.
  if (!card_) drag_from_ = e->globalPosition().y();
}

void AppBottomSheet::mouseMoveEvent(QMouseEvent* e) {
  // Clamped at 0 so that the sheet cannot be pulled above its resting place.
  if (drag_from_ && route_) route_->setDrag(std::max(0.0, e->globalPosition().y() - *drag_from_));
}

void AppBottomSheet::mouseReleaseEvent(QMouseEvent* e) {
  if (!drag_from_ || !route_) return;
  const double dy = e->globalPosition().y() - *drag_from_;
  drag_from_.reset();
  // A drag past a third of the sheet closes it; a shorter one lets it spring back.
  if (dy > height() / 3.0) {
    route_->close(std::nullopt);
  } else {
    route_->setDrag(0);
  }
}

void AppBottomSheet::close(std::optional<QVariant> result) {
  if (route_) route_->close(std::move(result));
}

PopupRoute* AppBottomSheet::show(QWidget* context, AppBottomSheet* sheet,
                                 std::function<void(std::optional<QVariant>)> done) {
  QWidget* window = context->window();
  // Must be set before the route is built, because its constructor measures and grabs the sheet
  // and both depend on card_. The mode is not chosen again if the window is resized later.
  sheet->card_ = isWide(window->width());
  auto* route =
      new PopupRoute(window, sheet, sheet->card_ ? PopupRoute::Kind::kCard : PopupRoute::Kind::kSheet, std::move(done));
  sheet->route_ = route;
  return route;
}

namespace {

// Holds a popup card inside the route's scroll area: paints the card's shadow once the
// card is live, and dismisses the popup on a click beside the card.
class CardHolder : public QWidget {
 public:
  CardHolder(PopupRoute* route, QWidget* parent) : QWidget(parent), route_(route) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QWidget* card = route_->card();
    // While the card is hidden, the route paints the shadow together with the card's picture.
    if (!card || !card->isVisible()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintShadow(p, QRectF(card->geometry()), 32, 0xB3000000, QPointF(0, 30), 80);
  }
  void mousePressEvent(QMouseEvent* event) override {
    QWidget* card = route_->card();
    // Both the position and the card's geometry are in the holder's coordinates, so this holds at
    // any scroll offset.
    if (card && !card->geometry().contains(event->position().toPoint())) route_->close(std::nullopt);
    event->accept();
  }

 private:
  PopupRoute* route_;
};

}  // namespace

PopupRoute::PopupRoute(QWidget* window, QWidget* card, Kind kind, std::function<void(std::optional<QVariant>)> done)
    : QWidget(window), card_(card), kind_(kind), done_(std::move(done)) {
  // The window as it looks now, small: blurring a quarter-size copy costs a sixteenth.
  backdrop_ = window->grab().toImage().scaled(std::max(1, window->width() / 4), std::max(1, window->height() / 4),
                                              Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Already in the format gaussianBlur() works in, so repeated blurs need no conversion.
  backdrop_ = backdrop_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  setGeometry(window->rect());
  setFocusPolicy(Qt::StrongFocus);
  // Qt does not resize a child along with its parent; eventFilter() uses this to keep the route
  // covering the window.
  window->installEventFilter(this);
  if (kind_ == Kind::kCard) {
    // A tall popup scrolls inside the window instead of overflowing it.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    useKitScrollBar(scroll_);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    holder_ = new CardHolder(this, nullptr);
    scroll_->setWidget(holder_);
    holder_->setAutoFillBackground(false);  // setWidget turns it on; the backdrop must show
    card_->setParent(holder_);
  } else {
    card_->setParent(this);
  }
  // The card needs its final size before it is grabbed, or the picture would not match the live
  // card.
  placeCard();
  card_shot_ = card_->grab();
  // Hidden explicitly, so showing the route below does not bring the card up before the animation
  // ends.
  card_->hide();
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(int(durations::kPopup.count()));
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toDouble();
    update();
  });
  connect(&anim_, &QVariantAnimation::finished, this, [this] {
    if (closing_) {
      hide();
      // Both are moved to locals before the callback runs. deleteLater() waits for the event loop,
      // so the route still exists while done is running.
      auto done = std::move(done_);
      auto result = std::move(result_);
      deleteLater();
      if (done) done(result);
      return;
    }
    t_ = 1;
    card_->show();
    // The focus chain runs through the whole window, so the next widget counts only if it lies
    // inside the card. Otherwise the route takes the focus and still receives Escape.
    if (QWidget* first = card_->nextInFocusChain(); first && card_->isAncestorOf(first)) {
      first->setFocus(Qt::TabFocusReason);
    } else {
      setFocus();
    }
    update();
  });
  show();
  raise();
  setFocus();
  anim_.start();
}

QRect PopupRoute::cardGeometry() const {
  if (kind_ == Kind::kCard) {
    const int w = card_->sizeHint().width();
    const int h = card_->heightForWidth(w);
    // A card of 900 px in a window 700 px high would start at -100; the minimum keeps it at 16 and
    // the rest is reached by scrolling.
    return QRect((width() - w) / 2, std::max(16, (height() - h) / 2), w, h);
  }
  const int w = std::min(width(), kSheetMaxWidth);
  // A sheet has no scroll area, so its height is capped at the window's.
  const int h = std::min(card_->heightForWidth(w), height());
  return QRect((width() - w) / 2, height() - h, w, h);
}

QRect PopupRoute::cardOnScreen() const {
  if (!scroll_) return cardGeometry();
  return cardGeometry().translated(0, -scroll_->verticalScrollBar()->value());
}

void PopupRoute::placeCard() {
  if (!card_) return;
  const QRect g = cardGeometry();
  if (scroll_) {
    scroll_->setGeometry(rect());
    // QRect::bottom() is the last row inside, hence the + 1. A 900 px card at 16 needs a holder of
    // 932 px, which leaves 16 px below it too.
    holder_->resize(width(), std::max(height(), g.bottom() + 1 + 16));
  }
  card_->setGeometry(g);
}

void PopupRoute::resizeEvent(QResizeEvent*) { placeCard(); }

bool PopupRoute::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // The event is only observed; the window must still handle it.
  return false;
}

void PopupRoute::setDrag(double dy) {
  drag_ = dy;
  // dy counts from the resting place, not from the last position, so repeated calls do not add up.
  if (card_) card_->move(cardGeometry().topLeft() + QPoint(0, int(dy)));
  update();
}

void PopupRoute::close(std::optional<QVariant> result) {
  // The first close decides the result; later ones are ignored while the card animates out.
  if (closing_) return;
  closing_ = true;
  result_ = std::move(result);
  if (card_) {
    // Grabbed again because the card may have changed since it opened.
    card_shot_ = card_->grab();
    card_->hide();
  }
  anim_.stop();
  // Starts from the current progress, so closing at 0.4 during the opening runs from 0.4 to 0
  // without a jump.
  anim_.setStartValue(t_);
  anim_.setEndValue(0.0);
  anim_.start();
}

// Serves sheets. For a card the scroll area covers the route, and CardHolder handles the clicks
// beside it.
void PopupRoute::mousePressEvent(QMouseEvent* event) {
  // The backdrop itself never acts on a click; a click outside the card dismisses.
  if (card_ && !card_->geometry().contains(event->position().toPoint())) close(std::nullopt);
  event->accept();
}

void PopupRoute::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close(std::nullopt);
    return;
  }
  QWidget::keyPressEvent(event);
}

void PopupRoute::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double fade = ease(closing_ ? Curve::kEaseInCubic : Curve::kEaseOutCubic, t_);
  if (kind_ == Kind::kCard) {
    // Blur in the small copy's pixels; re-blur only when sigma moved noticeably.
    const double sigma = 12 * fade / 4;
    if (std::abs(sigma - blurred_sigma_) > 0.2 || blurred_.isNull()) {
      // Starts from the sharp copy each time, so blurs do not pile up. The images share pixels
      // until gaussianBlur() writes, which detaches blurred_ and leaves backdrop_ intact.
      blurred_ = backdrop_;
      gaussianBlur(blurred_, sigma);
      blurred_sigma_ = sigma;
    }
    p.drawImage(rect(), blurred_);
  }
  p.fillRect(rect(), QColor(0, 0, 0, int(std::lround(0xB3 * fade))));
  if (!card_) return;
  const QRect g = cardOnScreen();
  if (kind_ == Kind::kCard) {
    // Grows the card about its centre from 0.92 to 1; an eased value of 0.5 gives 0.96.
    const double scale = 0.92 + 0.08 * ease(closing_ ? Curve::kEaseInCubic : Curve::kEaseOutBack, t_);
    p.save();
    p.setOpacity(fade);
    const QPointF c = QRectF(g).center();
    p.translate(c);
    p.scale(scale, scale);
    p.translate(-c);
    p.setRenderHint(QPainter::Antialiasing);
    // The live card's shadow is the holder's to paint, so it scrolls with the card.
    if (!card_->isVisible()) {
      paintShadow(p, QRectF(g), 32, 0xB3000000, QPointF(0, 30), 80);
      p.drawPixmap(g.topLeft(), card_shot_);
    }
    p.restore();
    return;
  }
  const double slide = ease(closing_ ? Curve::kEaseInCubic : Curve::kEaseOutCubic, t_);
  // In a window 800 px high, a 300 px sheet at slide 0.5 has its top at 650 and at slide 1 rests
  // at 500. Adding drag_ lets a dragged sheet leave from where it was released.
  const QPoint at(g.left(), int(height() - g.height() * slide + drag_));
  p.setRenderHint(QPainter::Antialiasing);
  paintShadow(p, QRectF(QRect(at, g.size())), 32, 0xB3000000, QPointF(0, 30), 80);
  // Once live, the sheet paints itself as a child and only its shadow is drawn here.
  if (!card_->isVisible()) p.drawPixmap(at, card_shot_);
}

}  // namespace orv::ui::kit
