#include "ui/shared/widgets/layout_widgets.h"

#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <cmath>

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

void useKitScrollBar(QAbstractScrollArea* area) {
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
