#include "ui/shared/widgets/layout_widgets.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <mutex>
#include <utility>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/layout.h"

namespace orv::ui::kit {

namespace {
int heightOf(const QWidget* w, int width) {
  return w->hasHeightForWidth() ? w->heightForWidth(width) : preferredSize(w).height();
}
}  // namespace

ReadableWidth::ReadableWidth(QWidget* child, int max_width, QWidget* parent)
    : QWidget(parent), child_(child), max_width_(max_width) {
  child_->setParent(this);
}

int ReadableWidth::heightForWidth(int width) const { return heightOf(child_, std::min(width, max_width_)); }

QSize ReadableWidth::sizeHint() const { return {max_width_, heightForWidth(max_width_)}; }

void ReadableWidth::resizeEvent(QResizeEvent*) {
  const int w = std::min(width(), max_width_);
  child_->setGeometry((width() - w) / 2, 0, w, height());
}

ShortScreenScroll::ShortScreenScroll(QWidget* child, QWidget* parent) : QScrollArea(parent), child_(child) {
  setFrameShape(QFrame::NoFrame);
  useKitScrollBar(this);
  viewport()->setAutoFillBackground(false);
  setWidget(child_);
  // setWidget turns on the child's background; the page's own background must show through.
  child_->setAutoFillBackground(false);
  setWidgetResizable(false);
}

void ShortScreenScroll::setKeyboardHeight(int height) {
  keyboard_ = height;
  refresh();
}

void ShortScreenScroll::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  refresh();
}

void ShortScreenScroll::refresh() {
  scrolling_ = shortScreenScrolls(height(), keyboard_);
  setVerticalScrollBarPolicy(scrolling_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  if (!scrolling_) verticalScrollBar()->setValue(0);
  const int w = viewport()->width();
  child_->setFixedSize(w, scrolling_ ? int(kShortScreenHeight) : height());
}

EdgeFade::EdgeFade(QWidget* child, int extent, bool fade_top, QWidget* parent)
    : QWidget(parent), child_(child), extent_(extent), fade_top_(fade_top) {
  child_->setParent(this);
  auto* effect = new QGraphicsOpacityEffect(child_);
  // Only the mask fades; Qt's default opacity of 0.7 would dim the whole child.
  effect->setOpacity(1.0);
  child_->setGraphicsEffect(effect);
}

double EdgeFade::fraction() const { return edgeFadeFraction(extent_, height()); }

void EdgeFade::resizeEvent(QResizeEvent*) {
  child_->setGeometry(rect());
  const double f = fraction();
  auto* effect = static_cast<QGraphicsOpacityEffect*>(child_->graphicsEffect());
  if (f <= 0) {
    effect->setEnabled(false);
    return;
  }
  effect->setEnabled(true);
  QLinearGradient mask(0, 0, 0, height());
  mask.setColorAt(0, fade_top_ ? Qt::transparent : Qt::black);
  mask.setColorAt(f, Qt::black);
  mask.setColorAt(1 - f, Qt::black);
  mask.setColorAt(1, Qt::transparent);
  effect->setOpacityMask(QBrush(mask));
}

SplitLayout::SplitLayout(QWidget* art, QWidget* content, QWidget* parent)
    : QWidget(parent), art_(art), content_(content) {
  art_->setParent(this);
  content_->setParent(this);
}

QRect SplitLayout::contentPane() const {
  const int w = int(trailingPart(DisplayRegions{}, width(), 460, std::nullopt).width);
  return isRightToLeft() ? QRect(0, 0, w, height()) : QRect(width() - w, 0, w, height());
}

namespace {

// Draws a widget scaled and centred on a point, clipped to a rectangle (both in its
// own coordinates); the widget keeps its natural size, so its own painting and
// children stay as they are.
class ScaledDrawing final : public QGraphicsEffect {
 public:
  using QGraphicsEffect::QGraphicsEffect;
  void set(double scale, const QRectF& clip) {
    scale_ = scale;
    clip_ = clip;
    updateBoundingRect();
    update();
  }
  QRectF shown(const QRectF& rect) const {
    const QPointF c = clip_.center();
    return QRectF(c.x() - rect.width() * scale_ / 2, c.y() - rect.height() * scale_ / 2, rect.width() * scale_,
                  rect.height() * scale_);
  }
  // rect is where the widget lies; the drawing is placed from its top left corner.
  QRectF boundingRectFor(const QRectF& rect) const override {
    return shown(rect).intersected(clip_).translated(rect.topLeft());
  }

 protected:
  void draw(QPainter* painter) override {
    // A widget draws itself in device pixels whatever the painter's scale: take its
    // picture and scale that.
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    painter->save();
    painter->setClipRect(clip_, Qt::IntersectClip);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(clip_.center());
    painter->scale(scale_, scale_);
    painter->translate(-source.center());
    painter->drawPixmap(offset, picture);
    painter->restore();
  }

 private:
  double scale_ = 1;
  QRectF clip_;
};

}  // namespace

QRectF SplitLayout::artRect() const {
  const auto* scaled = dynamic_cast<const ScaledDrawing*>(art_->graphicsEffect());
  const QRectF at(art_->geometry());
  if (!scaled) return at;
  return scaled->shown(QRectF(QPointF(0, 0), at.size())).translated(at.topLeft());
}

void SplitLayout::resizeEvent(QResizeEvent*) {
  const QRect pane = contentPane();
  const QRect art_area = isRightToLeft() ? QRect(pane.right() + 1, 0, width() - pane.width(), height())
                                         : QRect(0, 0, width() - pane.width(), height());
  const QRect padded = art_area.adjusted(32, 32, -32, -32);
  const QSize art = preferredSize(art_);
  // The art keeps its own size and is drawn smaller when the pane is short of it
  // (a window 720 to 770 px wide leaves it less than 300 px).
  const double fit = art.isEmpty() ? 1.0
                                   : std::min({1.0, double(std::min(440, std::max(0, padded.width()))) / art.width(),
                                               double(std::max(0, padded.height())) / art.height()});
  const QPoint centre = padded.center();
  art_->setGeometry(centre.x() - art.width() / 2, centre.y() - art.height() / 2, art.width(), art.height());
  if (fit < 1) {
    auto* scaled = dynamic_cast<ScaledDrawing*>(art_->graphicsEffect());
    if (!scaled) {
      scaled = new ScaledDrawing(art_);
      art_->setGraphicsEffect(scaled);
    }
    scaled->set(fit, QRectF(padded.translated(-art_->pos())));
  } else if (art_->graphicsEffect()) {
    art_->setGraphicsEffect(nullptr);
  }
  const QRect inner = pane.adjusted(32, 20, -32, -20);
  const int cw = std::min(380, inner.width());
  content_->setGeometry(inner.x() + (inner.width() - cw) / 2, inner.y(), cw, inner.height());
}

void SplitLayout::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect pane = contentPane();
  p.fillRect(pane, QColor::fromRgba(0xD90B0B0C));
  const int edge = isRightToLeft() ? pane.right() : pane.left();
  p.fillRect(QRect(edge, 0, 1, height()), QColor::fromRgba(colors::kHairline));
}

namespace {
constexpr int kScrollIdleMs = 900;
constexpr int kScrollFadeMs = 300;
constexpr double kThumbMin = 32;
}  // namespace

ScrollBar::ScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAttribute(Qt::WA_Hover);
  setContextMenuPolicy(Qt::NoContextMenu);
  fade_.setDuration(kScrollFadeMs);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shown_ = v.toDouble();
    update();
  });
  idle_.setSingleShot(true);
  idle_.setInterval(kScrollIdleMs);
  connect(&idle_, &QTimer::timeout, this, [this] {
    if (hovered_ || grab_) return;
    if (reducedMotion(this)) {
      shown_ = 0;
      update();
      return;
    }
    fade_.stop();
    fade_.setStartValue(shown_);
    fade_.setEndValue(0.0);
    fade_.start();
  });
}

QRectF ScrollBar::thumbRect() const {
  const double range = double(maximum()) - minimum();
  if (range <= 0) return {};
  const double track = height() - 4;
  const double length = std::clamp(track * pageStep() / (range + pageStep()), kThumbMin, track);
  const double top = 2 + (track - length) * (value() - minimum()) / range;
  const double w = hovered_ || grab_ ? 6 : 4;
  // Against the view's trailing edge, whichever side that is.
  const double x = isRightToLeft() ? 2 : width() - 2 - w;
  return {x, top, w, length};
}

void ScrollBar::paintEvent(QPaintEvent*) {
  const QRectF thumb = thumbRect();
  if (thumb.isEmpty() || shown_ <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(shown_);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(hovered_ || grab_ ? 0x80FFFFFF : 0x59FFFFFF));
  p.drawRoundedRect(thumb, thumb.width() / 2, thumb.width() / 2);
}

void ScrollBar::reveal() {
  fade_.stop();
  if (shown_ != 1) {
    shown_ = 1;
    update();
  }
  idle_.start();
}

void ScrollBar::sliderChange(SliderChange change) {
  QScrollBar::sliderChange(change);
  if (change == SliderValueChange) reveal();
  update();
}

void ScrollBar::enterEvent(QEnterEvent*) {
  hovered_ = true;
  reveal();
}

void ScrollBar::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
  idle_.start();
}

void ScrollBar::valueAt(double y) {
  const QRectF thumb = thumbRect();
  const double travel = height() - 4 - thumb.height();
  if (travel <= 0) return;
  const double t = std::clamp((y - 2) / travel, 0.0, 1.0);
  setValue(minimum() + int(std::lround(t * (double(maximum()) - minimum()))));
}

void ScrollBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  const QRectF thumb = thumbRect();
  if (thumb.isEmpty()) return;
  const double y = event->position().y();
  // A press beside the thumb brings the thumb's middle there; the pointer then holds it.
  grab_ = thumb.contains(QPointF(thumb.center().x(), y)) ? y - thumb.top() : thumb.height() / 2;
  setSliderDown(true);
  valueAt(y - *grab_);
  reveal();
}

void ScrollBar::mouseMoveEvent(QMouseEvent* event) {
  if (!grab_) return event->ignore();
  valueAt(event->position().y() - *grab_);
}

void ScrollBar::mouseReleaseEvent(QMouseEvent* event) {
  if (!grab_) return event->ignore();
  grab_.reset();
  setSliderDown(false);
  update();
  idle_.start();
}

ScrollColumn::ScrollColumn(QWidget* body, QWidget* actions, int gap, Place place, QWidget* parent)
    : QWidget(parent), body_(body), actions_(actions), gap_(gap), place_(place) {
  area_ = clearScrollArea(body_);
  area_->setParent(this);
  if (actions_) actions_->setParent(this);
  fader_ = new EdgeFader(area_);
  // A body or actions that change their height (an error shown) take their new room.
  body_->installEventFilter(this);
  if (actions_) actions_->installEventFilter(this);
}

bool ScrollColumn::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::LayoutRequest && !placing_ && (watched == body_ || watched == actions_)) {
    QTimer::singleShot(0, this, [self = QPointer<ScrollColumn>(this)] {
      if (self) self->place();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void ScrollColumn::resizeEvent(QResizeEvent*) { place(); }

// Shown, the body is laid out at its width: where it rests, and a reveal asked for
// while hidden, follow from that.
void ScrollColumn::showEvent(QShowEvent*) { place(); }

void ScrollColumn::place() {
  placing_ = true;
  const int w = width();
  const int h = height();
  const auto height_of = [w](QWidget* widget) {
    if (!widget) return 0;
    const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(w) : preferredSize(widget).height();
    return std::clamp(wanted, widget->minimumHeight(), widget->maximumHeight());
  };
  const int actions_h = actions_ ? height_of(actions_) : 0;
  const int gap = actions_ ? gap_ : 0;
  const int body_h = height_of(body_);
  if (place_ == Place::kCentred && body_h + gap + actions_h <= h) {
    const int top = (h - body_h - gap - actions_h) / 2;
    area_->setGeometry(0, top, w, body_h);
    if (actions_) actions_->setGeometry(0, top + body_h + gap, w, actions_h);
  } else {
    // Pinned, the faded edge keeps clear of the actions.
    const int pinned_gap = actions_ ? std::max(gap, kPinnedGap) : 0;
    const int area_h = std::max(0, h - pinned_gap - actions_h);
    area_->setGeometry(0, 0, w, area_h);
    // At rest the body ends between two lines, as a reveal comes to rest: the line
    // the edge would slice goes below it whole. The actions keep their place.
    if (const int rest = restingEnd(area_h); rest != area_h) area_->setGeometry(0, 0, w, rest);
    if (actions_) actions_->setGeometry(0, area_h + pinned_gap, w, actions_h);
  }
  placing_ = false;
  fader_->refresh();
  // A reveal asked for before the column had its size (an error shown as the page
  // opens) is done once it has one.
  if (!pending_.isEmpty() && isVisible() && area_->viewport()->height() > 0) revealNow(std::exchange(pending_, {}));
}

EdgeFader::EdgeFader(QAbstractScrollArea* area)
    : QObject(area), viewport_(area->viewport()), bar_(area->verticalScrollBar()) {
  auto* effect = new QGraphicsOpacityEffect(viewport_);
  effect->setOpacity(1.0);  // only the mask fades
  effect->setEnabled(false);
  viewport_->setGraphicsEffect(effect);
  connect(bar_, &QScrollBar::valueChanged, this, &EdgeFader::refresh);
  connect(bar_, &QScrollBar::rangeChanged, this, &EdgeFader::refresh);
  viewport_->installEventFilter(this);
}

bool EdgeFader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport_ && event->type() == QEvent::Resize) refresh();
  // A page set into the area while it fades is seen through too, once the area has
  // made it fill its background.
  if (watched == viewport_ && event->type() == QEvent::ChildAdded && fading_) {
    QTimer::singleShot(0, this, [this] {
      if (fading_ && viewport_) seeThrough(true);
    });
  }
  return QObject::eventFilter(watched, event);
}

void EdgeFader::seeThrough(bool on) {
  // The toolkit paints nothing under a widget that says it is opaque, even one under a
  // masked view: the faded edge would then show whatever the window held there before
  // (another size's picture, the rows a scroll moved). While the view fades, nothing in
  // it claims to cover what lies beneath; once it stops, each claim comes back.
  if (!on) {
    for (const Claim& claim : std::exchange(claims_, {})) {
      if (!claim.widget) continue;
      claim.widget->setAttribute(Qt::WA_OpaquePaintEvent, claim.opaque_paint);
      claim.widget->setAutoFillBackground(claim.fills);
    }
    return;
  }
  for (QWidget* widget : viewport_->findChildren<QWidget*>()) {
    const bool opaque_paint = widget->testAttribute(Qt::WA_OpaquePaintEvent);
    const bool fills = widget->autoFillBackground();
    if (!opaque_paint && !fills) continue;
    claims_.push_back({widget, opaque_paint, fills});
    widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
    widget->setAutoFillBackground(false);
  }
}

void EdgeFader::refresh() {
  // The area may be going: only its parts, while they last, are asked.
  if (!viewport_ || !bar_) return;
  top_ = bar_->value() > bar_->minimum();
  bottom_ = bar_->value() < bar_->maximum();
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(viewport_->graphicsEffect());
  if (!effect) return;
  const int h = viewport_->height();
  const double f = edgeFadeFraction(kExtent, h);
  if ((!top_ && !bottom_) || f <= 0) {
    effect->setEnabled(false);
    if (fading_) seeThrough(false);
    fading_ = false;
    return;
  }
  if (!fading_) seeThrough(true);
  fading_ = true;
  QLinearGradient mask(0, 0, 0, h);
  mask.setColorAt(0, top_ ? Qt::transparent : Qt::black);
  mask.setColorAt(f, Qt::black);
  mask.setColorAt(1 - f, Qt::black);
  mask.setColorAt(1, bottom_ ? Qt::transparent : Qt::black);
  effect->setOpacityMask(QBrush(mask));
  effect->setEnabled(true);
}

namespace {

// The blocks of a column from the top: a text's lines, a stacked holder's parts, any
// other widget whole.
void collectUnits(const QWidget* widget, const QWidget* body, QList<QRect>& out) {
  if (!widget->isVisibleTo(body)) return;
  const QPoint at = widget->mapTo(body, QPoint(0, 0));
  if (const auto* lines = dynamic_cast<const LineBoxes*>(widget)) {
    for (const QRect& r : lines->lineBoxes()) out.push_back(r.translated(at));
    return;
  }
  if (const auto* stack = qobject_cast<const QVBoxLayout*>(widget->layout()); stack && widget != body) {
    for (int i = 0; i < stack->count(); ++i) {
      if (const QWidget* part = stack->itemAt(i)->widget()) collectUnits(part, body, out);
    }
    return;
  }
  if (widget == body) {
    for (const QObject* child : widget->children()) {
      if (const auto* part = qobject_cast<const QWidget*>(child)) collectUnits(part, body, out);
    }
    return;
  }
  out.push_back(QRect(at, widget->size()));
}

}  // namespace

QList<QRect> ScrollColumn::restingUnits() const {
  QList<QRect> out;
  collectUnits(body_, body_, out);
  return out;
}

int ScrollColumn::restingEnd(int end) const {
  // Only a body that goes on past the edge, laid out at its width (once shown).
  if (!isVisible() || body_->height() <= end) return end;
  int rest = end;
  for (const QWidget* widget : body_->findChildren<QWidget*>()) {
    const auto* lines = dynamic_cast<const LineBoxes*>(widget);
    if (!lines || !widget->isVisibleTo(body_)) continue;
    const QPoint at = widget->mapTo(body_, QPoint(0, 0));
    for (const QRect& line : lines->lineBoxes()) {
      const QRect r = line.translated(at);
      if (r.top() < end && end <= r.bottom() && r.top() > 0) rest = std::min(rest, r.top());
    }
  }
  return rest;
}

int ScrollColumn::landing(int value, const QRect& keep) const {
  const QScrollBar* bar = area_->verticalScrollBar();
  const int view = area_->viewport()->height();
  const auto fits = [&](int v) {
    return v >= bar->minimum() && v <= bar->maximum() && keep.top() >= v && keep.bottom() < v + view;
  };
  const QList<QRect> units = restingUnits();
  for (const QRect& u : units) {
    if (u.height() <= 0 || !(u.top() < value && value <= u.bottom())) continue;
    // The top edge cuts this line or block: show it whole when that keeps the rest,
    // else leave it out of view.
    if (fits(u.top())) {
      value = u.top();
      // Into the gap above it, so the faded edge falls on no line.
      int gap_top = std::max(bar->minimum(), value - kFade);
      for (const QRect& other : units) {
        if (other.bottom() < value && other.bottom() >= gap_top) gap_top = other.bottom() + 1;
      }
      if (fits(gap_top)) value = gap_top;
    } else if (fits(u.bottom() + 1)) {
      value = u.bottom() + 1;
    }
    break;
  }
  return value;
}

void ScrollColumn::revealNow(const QList<QPointer<QWidget>>& widgets) {
  QScrollBar* bar = area_->verticalScrollBar();
  const int view = area_->viewport()->height();
  int value = bar->value();
  QRect keep;
  // The last first, so that the first is shown when they do not all fit.
  for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
    const QWidget* w = *it;
    if (!w || !body_->isAncestorOf(w) || !w->isVisibleTo(body_)) continue;
    const QRect r(w->mapTo(body_, QPoint(0, 0)), w->size());
    const QRect wanted = r.adjusted(0, -16, 0, 16);
    if (wanted.bottom() >= value + view) value = wanted.bottom() + 1 - view;
    if (wanted.top() < value) value = wanted.top();
    value = std::clamp(value, bar->minimum(), bar->maximum());
    keep = keep.isNull() ? r : keep;
    if (it + 1 == widgets.rend()) keep = r;
  }
  if (keep.isNull()) return;
  bar->setValue(landing(value, keep));
}

void ScrollColumn::reveal(QList<QPointer<QWidget>> widgets) {
  QTimer::singleShot(0, this, [self = QPointer<ScrollColumn>(this), widgets] {
    if (!self) return;
    // Where the widgets lie once the layout has taken in the change: each nested
    // layout asks its parent's in turn.
    for (int depth = 0; depth < 4; ++depth) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    self->pending_ = widgets;
    self->place();
  });
}

namespace {

// What a screen reader is told of a scroll area: its view, the bars' frames while they
// show, and the corner. The toolkit's own version takes a child's index on trust, and a
// reader that asks by an index it learnt before a bar went reads past the list's end.
class ScrollAreaAccessible : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return int(parts().size()); }

  QAccessibleInterface* child(int index) const override {
    const QWidgetList list = parts();
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object()) return -1;
    return int(parts().indexOf(qobject_cast<QWidget*>(child->object())));
  }

 private:
  QWidgetList parts() const {
    const auto* area = static_cast<const QAbstractScrollArea*>(widget());
    QWidgetList out;
    if (area == nullptr) return out;
    if (QWidget* view = area->viewport()) out << view;
    for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      // A bar is shown inside a frame of the area's own.
      if (bar && bar->isVisible() && bar->parentWidget() && bar->parentWidget()->parentWidget() == area) {
        out << bar->parentWidget();
      }
    }
    if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible()) out << corner;
    return out;
  }
};

QAccessibleInterface* scrollAreaFactory(const QString&, QObject* object) {
  if (auto* area = qobject_cast<QScrollArea*>(object)) return new ScrollAreaAccessible(area);
  return nullptr;
}

}  // namespace

void useKitScrollBar(QAbstractScrollArea* area) {
  // Installed after the toolkit's own, so asked first.
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(scrollAreaFactory); });
  area->setVerticalScrollBar(new ScrollBar);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QScrollArea* clearScrollArea(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  useKitScrollBar(scroll);
  QPalette clear = scroll->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  clear.setColor(QPalette::Window, Qt::transparent);
  scroll->setPalette(clear);
  scroll->viewport()->setAutoFillBackground(false);
  content->setAttribute(Qt::WA_TranslucentBackground);
  scroll->setWidget(content);
  content->setAutoFillBackground(false);  // setWidget turns it on; the backdrop must show
  return scroll;
}

}  // namespace orv::ui::kit
