/*
 * Paints a metal dial in two parts, one that stays put and one that turns, and drives the turning
 * part from a looping 0..1 animation. New animation values reach onValue, which maps them to
 * turns_ and asks for a repaint once enough time has passed; paintEvent then draws two cached
 * pixmaps and rotates the second by turns_. paintVaultDial draws the same two parts directly,
 * without the cache. After a change of motion_, configure has to run, since it sets the loop
 * length and restarts or stops the animation.
 */
#include "ui/shared/widgets/dial.h"

#include <QPainter>
#include <QRadialGradient>
#include <cmath>

#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

QString toString(VaultDialMotion motion) {
  switch (motion) {
    case VaultDialMotion::kStill:
      return QStringLiteral("VaultDialMotion.still");
    case VaultDialMotion::kTurn:
      return QStringLiteral("VaultDialMotion.turn");
    case VaultDialMotion::kSpin:
      return QStringLiteral("VaultDialMotion.spin");
  }
  return {};
}

std::array<TickLine, 24> tickLines(const QRectF& box, double tick_length) {
  std::array<TickLine, 24> out{};
  const QPointF c = box.center();
  const double r = std::min(box.width(), box.height()) / 2;
  for (int i = 0; i < 24; ++i) {
    const double a = i * 15.0 * M_PI / 180.0;
    const double s = std::sin(a), k = std::cos(a);
    // Sine goes to x and minus cosine to y because y grows downwards: i = 6 (90 degrees) has s = 1
    // and k = 0, so its tick lies level with the centre, at the right.
    out[size_t(i)] = {{c.x() + r * s, c.y() - r * k}, {c.x() + (r - tick_length) * s, c.y() - (r - tick_length) * k}};
  }
  return out;
}

void paintDialFace(QPainter& painter, const QRectF& box) {
  const double r = std::min(box.width(), box.height()) / 2;
  // Keeps the middle stop below above 0: r = 20 puts it at 0.925, while 1.5 or less would put it
  // at or under 0.
  if (r <= 1.5) return;
  const QPointF c = box.center();
  QRadialGradient g(c, r, QPointF(c.x(), c.y() - 0.2 * box.height() / 2));
  g.setColorAt(0, QColor::fromRgba(0xFF1E1E20));
  g.setColorAt(1 - 1.5 / r, QColor::fromRgba(0xFF0A0A0B));
  // The same colour without alpha, so the last 1.5 px fade into a soft edge. Past the radius the
  // gradient repeats this stop, which leaves the box's corners untouched.
  g.setColorAt(1, QColor::fromRgba(0x000A0A0B));
  painter.fillRect(box, g);
}

namespace {

void paintGlow(QPainter& p, const QRectF& box) {
  const double reach = 0.38 * box.width();
  const QRectF glow = box.adjusted(-reach, -reach, reach, reach);
  QRadialGradient g(glow.center(), glow.width() / 2);
  g.setColorAt(0, QColor::fromRgba(0x24FFFFFF));
  // The glow's radius is 0.88 of the size, so this stop lies about 0.546 of the size from the
  // centre, just outside the rim at 0.5.
  g.setColorAt(0.62, QColor::fromRgba(0x00FFFFFF));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(glow);
}

void paintStill(QPainter& p, const QRectF& box) {
  const double size = box.width();
  p.setRenderHint(QPainter::Antialiasing);
  paintGlow(p, box);
  paintShadow(p, box, size / 2, 0xB3000000, QPointF(0, 16), 40);
  p.setPen(Qt::NoPen);
  p.setBrush(sweepGradient(box.center(), 0.5236,
                           {{0, 0xFFF5F5F5},
                            {0.12, 0xFF5F5F62},
                            {0.25, 0xFFDADADA},
                            {0.38, 0xFF444446},
                            {0.5, 0xFFECECEC},
                            {0.63, 0xFF58585B},
                            {0.75, 0xFFCFCFCF},
                            {0.88, 0xFF3A3A3C},
                            {1, 0xFFF5F5F5}}));
  p.drawEllipse(box);
  const double inset = 0.068 * size;
  paintDialFace(p, box.adjusted(inset, inset, -inset, -inset));
}

// The ticks run from 0.41 of the size in to 0.34, and the knob's radius is 0.23. turningRect
// repeats the 0.41, the 0.23 and the shadow's numbers, so a change here needs one there.
void paintTurning(QPainter& p, const QRectF& box) {
  const double size = box.width();
  p.setRenderHint(QPainter::Antialiasing);
  const double ring = 0.09 * size;
  QPen tick(QColor::fromRgba(0x59FFFFFF), 1);
  tick.setCapStyle(Qt::RoundCap);
  p.setPen(tick);
  for (const TickLine& t : tickLines(box.adjusted(ring, ring, -ring, -ring), 0.07 * size)) p.drawLine(t.from, t.to);
  const double k = 0.27 * size;
  const QRectF knob = box.adjusted(k, k, -k, -k);
  paintShadow(p, knob, knob.width() / 2, 0x80000000, QPointF(0, 10), 30);
  p.setPen(QPen(QColor::fromRgba(0x66FFFFFF), 1));
  p.setBrush(sweepGradient(
      knob.center(), 0, {{0, 0xFFE9E9E9}, {0.25, 0xFF7A7A7D}, {0.5, 0xFFF2F2F2}, {0.75, 0xFF6C6C70}, {1, 0xFFE9E9E9}}));
  p.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace

// The rotation is set after paintStill, so the metal's highlights stay put while ring and knob
// turn. restore gives the caller back its transform, pen and hints.
void paintVaultDial(QPainter& painter, const QRectF& box, double turns) {
  painter.save();
  paintStill(painter, box);
  const QPointF c = box.center();
  painter.translate(c);
  painter.rotate(turns * 360);
  painter.translate(-c);
  paintTurning(painter, box);
  painter.restore();
}

void DialFace::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintDialFace(p, QRectF(rect()));
}

namespace {
constexpr int kFrameMs = 33;
}  // namespace

VaultDial::VaultDial(int size, VaultDialMotion motion, QWidget* parent)
    : QWidget(parent), size_(size), margin_(int(std::ceil(0.38 * size))), motion_(motion) {
  setFixedSize(sizeHint());
  driver_.setStartValue(0.0);
  driver_.setEndValue(1.0);
  driver_.setLoopCount(-1);
  connect(&driver_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { onValue(v.toDouble()); });
  setMovesOnItsOwn(this);
  configure(0);
}

double VaultDial::driverValue() const {
  const double v = driver_.currentValue().toDouble();
  // Folds one loop into there and back: v = 0.25 and v = 0.75 both give 0.5.
  if (motion_ == VaultDialMotion::kTurn) return v < 0.5 ? 2 * v : 2 - 2 * v;
  return motion_ == VaultDialMotion::kSpin ? v : 0;
}

void VaultDial::setMotion(VaultDialMotion motion) {
  if (motion == motion_) return;
  // Read before motion_ changes, because driverValue interprets the driver by motion_.
  const double from = driverValue();
  motion_ = motion;
  configure(from);
}

void VaultDial::configure(double from_value) {
  driver_.stop();
  switch (motion_) {
    case VaultDialMotion::kStill:
      turns_ = 0;
      update();
      return;
    case VaultDialMotion::kSpin:
      driver_.setDuration(3000);
      break;
    case VaultDialMotion::kTurn:
      // One loop is the swing there (3.5 s) and back (3.5 s).
      driver_.setDuration(7000);
      // The way there fills half the loop: a value of 0.5 becomes 0.25 of 7000 ms, and at 1750 ms
      // driverValue is 0.5 again.
      from_value /= 2;
      break;
  }
  driver_.start();
  // Set after start, which puts a stopped animation back to time 0.
  driver_.setCurrentTime(int(std::lround(from_value * driver_.duration())));
  frame_ms_ = -1000;  // a new motion shows at once
  onValue(driver_.currentValue().toDouble());
  if (!onScreen(this)) driver_.pause();
}

QRect VaultDial::turningRect() const {
  // The ring ends 0.09 of the size inside the dial; the knob's shadow falls 10 px low and
  // fades over three sigmas; whichever reaches further from the centre bounds the group.
  const double reach = std::max(0.41 * size_, 0.23 * size_ + 10 + 3 * blurSigma(30)) + 2;
  const QPointF c = QRectF(dialRect()).center();
  return QRectF(c.x() - reach, c.y() - reach, 2 * reach, 2 * reach).toAlignedRect();
}

// turns_ follows each value while repaints are held back, so a skipped frame loses no movement.
// The time difference is taken as absolute because the driver can also be set backwards.
void VaultDial::onValue(double) {
  if (motion_ == VaultDialMotion::kSpin) {
    turns_ = driverValue();
  } else if (motion_ == VaultDialMotion::kTurn) {
    turns_ = 0.25 * ease(Curve::kEaseInOutCubic, driverValue());
  }
  // The swing turns at most about 80 degrees a second, the spin 120: a frame every
  // 33 ms moves the ticks a few pixels, as smooth to the eye as one per display refresh.
  if (std::abs(driver_.currentTime() - frame_ms_) < kFrameMs) return;
  frame_ms_ = driver_.currentTime();
  update(turningRect());
}

void VaultDial::showEvent(QShowEvent*) {
  // A still dial's driver is stopped, not paused, so showing the widget does not start it.
  if (driver_.state() == QAbstractAnimation::Paused) driver_.resume();
}

void VaultDial::hideEvent(QHideEvent*) {
  if (driver_.state() == QAbstractAnimation::Running) driver_.pause();
}

void VaultDial::renderLayers() {
  const qreal dpr = devicePixelRatioF();
  // The widget's size is fixed in the constructor, so a new pixel ratio is what makes the layers
  // stale.
  if (!still_layers_.isNull() && dpr == layers_dpr_) return;
  layers_dpr_ = dpr;
  const QSize px = (QSizeF(size()) * dpr).toSize();
  const QRectF box(dialRect());
  still_layers_ = QPixmap(px);
  still_layers_.setDevicePixelRatio(dpr);
  still_layers_.fill(Qt::transparent);
  {
    QPainter p(&still_layers_);
    paintStill(p, box);
  }
  // Only the turning group's square is kept, so each frame turns as few pixels as it can.
  const QRect turning = turningRect();
  turning_layers_ = QPixmap((QSizeF(turning.size()) * dpr).toSize());
  turning_layers_.setDevicePixelRatio(dpr);
  turning_layers_.fill(Qt::transparent);
  {
    QPainter p(&turning_layers_);
    p.translate(-turning.topLeft());
    paintTurning(p, box);
  }
}

void VaultDial::paintEvent(QPaintEvent*) {
  // The metal and the face never change: both layers are drawn once, and each frame
  // only turns the ring's picture.
  renderLayers();
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(0, 0, still_layers_);
  const QPointF c = QRectF(dialRect()).center();
  const QRect turning = turningRect();
  drawBanded(p, turning, [&](QPainter& band) {
    band.translate(c);
    band.rotate(turns_ * 360);
    band.translate(-c);
    band.drawPixmap(turning.topLeft(), turning_layers_);
  });
}

}  // namespace orv::ui::kit
