#include "ui/shared/widgets/background.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "ui/core/theme/motion.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

namespace {
constexpr int kSpotScale = 4;  // the spots are soft: a quarter-size picture looks the same
constexpr char kMovesProperty[] = "orvMovesOnItsOwn";

// An element above the backdrop drawn from a picture of itself and all it holds. Qt
// keeps the picture a source pixmap gives in its pixmap cache and drops it there as soon
// as anything in the element asks to be repainted: while our copy still shares it,
// nothing has changed, and a step of the drift only copies it.
class HeldPicture final : public QGraphicsEffect {
 public:
  explicit HeldPicture(QWidget* widget) : QGraphicsEffect(widget), widget_(widget) {}

 protected:
  void draw(QPainter* painter) override {
    // A painter whose begin failed (its device is already being painted) draws nothing.
    if (!painter->isActive()) return;
    const qreal dpr = painter->device()->devicePixelRatio();
    const QSize px = (QSizeF(widget_->size()) * dpr).toSize();
    const bool current = !held_.isNull() && !held_.isDetached() && held_.size() == px;
    if (!current) {
      held_ = {};
      if (!paintsWhole(painter)) {
        // Something in it changes: only that part is painted, straight through; the
        // next whole repaint takes a new picture.
        drawSource(painter);
        return;
      }
      held_ = sourcePixmap(Qt::LogicalCoordinates, &offset_, QGraphicsEffect::NoPad);
    }
    painter->drawPixmap(offset_, held_);
  }

 private:
  // Whether this repaint covers the whole element, as a step of the drift does.
  bool paintsWhole(QPainter* painter) const {
    const QRegion clip = painter->paintEngine() ? painter->paintEngine()->systemClip() : QRegion();
    if (clip.isEmpty()) return true;  // a picture of the page, not a repaint
    const QRect device = painter->deviceTransform().mapRect(QRectF(widget_->rect())).toAlignedRect();
    const QRect rest = (QRegion(device) - clip).boundingRect();
    return rest.isEmpty() || rest.width() <= 1 || rest.height() <= 1;
  }

  QWidget* widget_;
  QPixmap held_;
  QPoint offset_;
};

bool holdsMotion(const QWidget* widget) {
  if (movesOnItsOwn(widget)) return true;
  for (const QObject* child : widget->children()) {
    const auto* w = qobject_cast<const QWidget*>(child);
    if (w && !w->isWindow() && holdsMotion(w)) return true;
  }
  return false;
}

// Holds widget still as one picture when nothing in it moves on its own, else each of
// its parts that can be. A widget with an effect of its own (a fade, a shadow) keeps it
// and its parts are held instead.
void holdStill(QWidget* widget) {
  if (widget->isWindow() || movesOnItsOwn(widget)) return;
  QGraphicsEffect* effect = widget->graphicsEffect();
  const bool held = dynamic_cast<HeldPicture*>(effect) != nullptr;
  if (!holdsMotion(widget)) {
    if (effect == nullptr) widget->setGraphicsEffect(new HeldPicture(widget));
    if (effect == nullptr || held) return;
  } else if (held) {
    widget->setGraphicsEffect(nullptr);  // something in it began to move
  }
  for (QObject* child : widget->children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) holdStill(w);
  }
}
}  // namespace

bool onScreen(const QWidget* widget) { return widget->isVisible() && !widget->window()->isMinimized(); }

void setMovesOnItsOwn(QWidget* widget) { widget->setProperty(kMovesProperty, true); }

bool movesOnItsOwn(const QWidget* widget) {
  // A text field's cursor blinks while it has the focus.
  return widget->property(kMovesProperty).toBool() ||
         (widget->hasFocus() && qobject_cast<const QLineEdit*>(widget) != nullptr);
}

bool heldStill(const QWidget* widget) { return dynamic_cast<HeldPicture*>(widget->graphicsEffect()) != nullptr; }

qint64 driftStep() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / kDriftStepMs;
}

std::array<Spot, 2> driftSpots(QSizeF size, double drift) {
  const double w = size.width(), h = size.height();
  const double s = std::min(w, h);
  const double v = drift * 2 * M_PI;
  return {Spot{{(0.30 + 0.18 * std::sin(v)) * w, (0.28 + 0.12 * std::sin(2 * v)) * h}, 0.55 * s},
          Spot{{(0.72 + 0.16 * std::cos(v)) * w, (0.70 + 0.12 * std::sin(v + M_PI / 3)) * h}, 0.44 * s}};
}

GridLines gridLines(QSizeF size) {
  GridLines g;
  for (double x = std::fmod(size.width(), 32.0) / 2; x <= size.width(); x += 32) g.xs.push_back(x);
  for (double y = 0; y <= size.height(); y += 32) g.ys.push_back(y);
  return g;
}

AuthBackground::AuthBackground(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  drift_.setStartValue(0.0);
  drift_.setEndValue(1.0);
  drift_.setDuration(22000);
  drift_.setLoopCount(-1);
  connect(&drift_, &QVariantAnimation::valueChanged, this, [this] {
    const qint64 step = driftStep() / kStepsPerDrift;
    if (step == step_) return;
    step_ = step;
    this->step();
  });
}

void AuthBackground::step() {
  holdAbove();
  update();
}

void AuthBackground::holdAbove() {
  QWidget* parent = parentWidget();
  if (parent == nullptr) return;
  // Later siblings are painted above the backdrop; earlier ones lie under it.
  const QObjectList& siblings = parent->children();
  for (qsizetype i = siblings.indexOf(this) + 1; i < siblings.size(); ++i) {
    if (auto* w = qobject_cast<QWidget*>(siblings[i])) holdStill(w);
  }
}

void AuthBackground::refresh() {
  MotionSettings* settings = motionSettingsFor(this);
  if (settings != settings_) {
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) connect(settings_, &MotionSettings::changed, this, &AuthBackground::refresh);
  }
  const bool reduced = settings_ && settings_->reduced();
  if (reduced || !onScreen(this)) {
    if (drift_.state() == QAbstractAnimation::Running) drift_.pause();
    return;
  }
  if (drift_.state() == QAbstractAnimation::Paused) {
    drift_.resume();
  } else if (drift_.state() == QAbstractAnimation::Stopped) {
    drift_.start();
  }
}

bool AuthBackground::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) refresh();
  return QWidget::event(event);
}

void AuthBackground::showEvent(QShowEvent*) { refresh(); }
void AuthBackground::hideEvent(QHideEvent*) { refresh(); }

void AuthBackground::resizeEvent(QResizeEvent*) {
  base_ = {};
  spot_layers_ = {};
}

void AuthBackground::renderStill() {
  const qreal dpr = devicePixelRatioF();
  const QSize px = (QSizeF(size()) * dpr).toSize();
  if (!base_.isNull() && base_.size() == px) return;
  const double w = width(), h = height();
  const double s = std::min(w, h);
  // Opaque pictures: copying them to the window needs no blending.
  base_ = QImage(px, QImage::Format_RGB32);
  base_.setDevicePixelRatio(dpr);
  QPainter p(&base_);
  const QPointF c1(w / 2, h / 2 - 0.30 * h / 2);
  QRadialGradient g1(c1, 1.2 * s);
  g1.setColorAt(0, QColor::fromRgba(0xFF1B1C1F));
  g1.setColorAt(0.7, QColor::fromRgba(0xFF0A0A0B));
  g1.setColorAt(1, QColor::fromRgba(0xFF0A0A0B));
  p.fillRect(rect(), g1);
  const QPointF c2(w / 2, h / 2 - 0.36 * h / 2);
  QRadialGradient g2(c2, 0.7 * s);
  g2.setColorAt(0, QColor::fromRgba(0x12FFFFFF));
  g2.setColorAt(1, QColor::fromRgba(0x00FFFFFF));
  p.fillRect(rect(), g2);
  // The grid goes into the still picture too. Spots and grid are both white laid over
  // what is beneath, and two such layers give the same result in either order, so
  // the grid need not be drawn again above each frame's spots.
  QImage grid(px, QImage::Format_ARGB32_Premultiplied);
  grid.setDevicePixelRatio(dpr);
  grid.fill(Qt::transparent);
  {
    QPainter g(&grid);
    g.setPen(QPen(QColor::fromRgba(0x0DFFFFFF), 1));
    const GridLines lines = gridLines(size());
    for (double x : lines.xs) g.drawLine(QPointF(x, 0), QPointF(x, h));
    for (double y : lines.ys) g.drawLine(QPointF(0, y), QPointF(w, y));
    // Fully visible near the upper middle, fading out towards the edges.
    g.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    QRadialGradient mask(QPointF(w / 2, h / 2 - 0.30 * h / 2), 0.8 * s);
    mask.setColorAt(0, Qt::white);
    mask.setColorAt(0.2, Qt::white);
    mask.setColorAt(1, Qt::transparent);
    g.fillRect(rect(), mask);
  }
  p.drawImage(0, 0, grid);
  // Each spot keeps its size as it drifts: it is drawn once, small, and each frame only
  // moves its picture.
  const auto spots = driftSpots(size(), 0);
  for (size_t i = 0; i < spots.size(); ++i) {
    const double r = spots[i].radius / kSpotScale;
    const int side = std::max(1, int(std::ceil(2 * r)));
    QImage spot(side, side, QImage::Format_ARGB32_Premultiplied);
    spot.fill(Qt::transparent);
    QPainter sp(&spot);
    sp.setRenderHint(QPainter::Antialiasing);
    sp.setPen(Qt::NoPen);
    QRadialGradient g(QPointF(side / 2.0, side / 2.0), r);
    g.setColorAt(0, QColor::fromRgba(0x0FFFFFFF));
    g.setColorAt(1, QColor::fromRgba(0x00FFFFFF));
    sp.setBrush(g);
    sp.drawEllipse(QPointF(side / 2.0, side / 2.0), r, r);
    sp.end();
    // Scaled up once, to the window's pixels, so that a frame copies without scaling.
    spot_layers_[i] =
        spot.scaled((QSizeF(side, side) * kSpotScale * dpr).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    spot_layers_[i].setDevicePixelRatio(dpr);
  }
}

void AuthBackground::compose() {
  frame_ms_ = drift_.currentTime();
  ++frames_;
  shown_ = driftSpots(size(), driftValue());
}

void AuthBackground::paintEvent(QPaintEvent* event) {
  renderStill();
  // A repaint of the whole backdrop takes the drift as it stands; one under an element
  // moving on top draws the spots where the whole one put them, so no seam shows.
  if (frames_ == 0 || (event->rect() == rect() && drift_.currentTime() != frame_ms_)) compose();
  // Straight onto the window: the still picture, then each spot's picture moved to where
  // it stands. Repaints in between draw the spots where the last step put them.
  QPainter p(this);
  const QRect r = event->rect();
  const qreal dpr = base_.devicePixelRatio();
  const auto paint = [&](QPainter& band) {
    band.drawImage(r, base_, QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr));
    for (size_t i = 0; i < shown_.size(); ++i) {
      const QImage& spot = spot_layers_[i];
      const QSizeF side = QSizeF(spot.size()) / dpr;
      const QPointF at = shown_[i].centre - QPointF(side.width() / 2, side.height() / 2);
      // Whole device pixels: the copy then needs no filtering.
      const QPointF snapped(std::round(at.x() * dpr) / dpr, std::round(at.y() * dpr) / dpr);
      if (QRectF(snapped, side).intersects(r)) band.drawImage(snapped, spot);
    }
  };
  // A whole frame gains from Qt's raster pool; the repaint under a small moving element
  // (the dial's ring) costs less drawn in bands than waking the pool.
  if (r.height() < height() / 2) {
    drawBanded(p, r, paint);
  } else {
    paint(p);
  }
}

}  // namespace orv::ui::kit
