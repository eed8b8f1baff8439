#include "ui/shared/widgets/background.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "ui/core/theme/motion.h"

namespace orv::ui::kit {

namespace {
// The spots move at most about 90 px/s, and their light falls off by 6 % over 440 px:
// a step of 83 ms (12 a second) changes no pixel by even half a colour level.
constexpr int kFrameMs = 83;
constexpr int kSpotScale = 4;  // the spots are soft: a quarter-size picture looks the same
}  // namespace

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
    if (std::abs(drift_.currentTime() - frame_ms_) >= kFrameMs) update();
  });
}

void AuthBackground::refresh() {
  MotionSettings* settings = motionSettingsFor(this);
  if (settings != settings_) {
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) connect(settings_, &MotionSettings::changed, this, &AuthBackground::refresh);
  }
  const bool reduced = settings_ && settings_->reduced();
  if (reduced || !isVisible()) {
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
  frame_ = {};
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
  spots_ = QImage(std::max(1, width() / kSpotScale), std::max(1, height() / kSpotScale),
                  QImage::Format_ARGB32_Premultiplied);
  frame_ = QImage(px, QImage::Format_RGB32);
  frame_.setDevicePixelRatio(dpr);
  frame_ms_ = -1000;
}

void AuthBackground::compose() {
  frame_ms_ = drift_.currentTime();
  ++frames_;
  spots_.fill(Qt::transparent);
  {
    QPainter p(&spots_);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(1.0 / kSpotScale, 1.0 / kSpotScale);
    p.setPen(Qt::NoPen);
    for (const Spot& spot : driftSpots(size(), driftValue())) {
      QRadialGradient g(spot.centre, spot.radius);
      g.setColorAt(0, QColor::fromRgba(0x0FFFFFFF));
      g.setColorAt(1, QColor::fromRgba(0x00FFFFFF));
      p.setBrush(g);
      p.drawEllipse(spot.centre, spot.radius, spot.radius);
    }
  }
  std::copy_n(base_.constBits(), base_.sizeInBytes(), frame_.bits());
  QPainter p(&frame_);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(rect(), spots_);
}

void AuthBackground::paintEvent(QPaintEvent* event) {
  renderStill();
  if (std::abs(drift_.currentTime() - frame_ms_) >= kFrameMs || frames_ == 0) compose();
  QPainter p(this);
  const QRect r = event->rect();
  const qreal dpr = frame_.devicePixelRatio();
  p.drawImage(r, frame_, QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr));
}

}  // namespace orv::ui::kit
