/*
 * Lays out and paints the home page: a round connect button with moving parts, a running timer, an
 * account banner that slides open, and a location card with two speeds. HomePage::show() takes a
 * view, hands its parts to the child widgets, then place() computes the rectangles and the canvas
 * is redrawn from them. Text and card are painted into a cached picture, with invisible widgets
 * carrying their accessible names. The dial likewise keeps its still parts in pixmaps and draws
 * only the moving ones each frame. The banner slot reports each change of height, and the page
 * then lays itself out again.
 */
#include "ui/features/home/home_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <functional>
#include <numbers>

#include "ui/core/formatters.h"
#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::home {

using namespace std::chrono_literals;
namespace colors = kit::colors;

// The targets of the dial's animations come from this table. Connecting and disconnecting share
// one look, so going from one to the other leaves the spin running without a jump.
DialLook dialLookOf(VpnStatus status) {
  switch (status) {
    case VpnStatus::kDisconnected:
      return {0xFF8E8E93, 0, false, 0};
    case VpnStatus::kConnecting:
    case VpnStatus::kDisconnecting:
      return {0xFFD1D1D6, 0.5, true, 0};
    case VpnStatus::kConnected:
      return {0xFFFFFFFF, 1, false, 0.25};
    case VpnStatus::kFailed:
      return {0xFFFF6961, 0, false, 0};
  }
  // Reached only by a value outside the enum, which then looks like a disconnected dial.
  return {0xFF8E8E93, 0, false, 0};
}

namespace {

// The dial is drawn in a 288 px square (220 px of dial and its hairline's margin),
// scaled to whatever square the box allows.
void placeDial(QPainter& p, QSize box) {
  // The shorter side decides the scale and the drawing is centred along the longer one. A 300 by
  // 200 box gives a side of 200, a scale of about 0.69 and a shift of 50 px to the right.
  const double side = std::min(box.width(), box.height());
  const double k = side / 288.0;
  // The shift is in widget pixels, so it has to come before the scale; after it, the offset would
  // be scaled too.
  p.translate((box.width() - side) / 2, (box.height() - side) / 2);
  p.scale(k, k);
}

// 34 + 220 + 34 makes the 288 px square, with the centre at (144, 144). The insets used by the
// painters below are taken from this rectangle.
const QRectF kDial(34, 34, 220, 220);

// Drawn at full strength into its own layer. The fade is the painter's opacity in paintContent(),
// so it needs no new gradient.
void paintGlow(QPainter& p) {
  const QPointF c = kDial.center();
  QRadialGradient g(c, 180);
  g.setColorAt(0, QColor::fromRgba(0x33FFFFFF));
  g.setColorAt(0.58, Qt::transparent);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(c, 180.0, 180.0);
}

// The hairline and the disc's shadow: they never move.
void paintBase(QPainter& p) {
  const QRectF& dial = kDial;
  p.setPen(QPen(QColor::fromRgba(0x0FFFFFFF), 1));
  p.setBrush(Qt::NoBrush);
  // Grown by 34 px on every side, the circle fills the whole 288 px square, so the hairline runs
  // along the edge of the dial's box.
  p.drawEllipse(dial.adjusted(-34, -34, 34, 34));
  kit::paintShadow(p, dial, 110, 0xB3000000, {0, 16}, 40);
}

// The metal ring, turned by turns.
void paintRing(QPainter& p, double turns) {
  p.setPen(Qt::NoPen);
  // Turns count whole revolutions and are added to a fixed start of 30 degrees. The first and last
  // stops have the same colour, so the sweep closes without a seam.
  p.setBrush(kit::sweepGradient(kDial.center(), std::numbers::pi / 6 + turns * 2 * std::numbers::pi,
                                {{0, 0xFFE6E6E8},
                                 {0.12, 0xFF6E6E73},
                                 {0.25, 0xFFE6E6E8},
                                 {0.38, 0xFF6E6E73},
                                 {0.5, 0xFFE6E6E8},
                                 {0.63, 0xFF6E6E73},
                                 {0.75, 0xFFE6E6E8},
                                 {0.88, 0xFF6E6E73},
                                 {1, 0xFFE6E6E8}}));
  // A full disc is painted, but the face drawn over it leaves just a 12 px rim in view.
  p.drawEllipse(kDial);
}

// An inset of 12 px gives the face a radius of 98. ringRegion() uses that number to leave out the
// covered middle, so the two must change together.
void paintFace(QPainter& p) { kit::paintDialFace(p, kDial.adjusted(12, 12, -12, -12)); }

// 36 ticks, every ninth a major one, turned by the spin or resting.
void paintTicks(QPainter& p, double turns) {
  const QPointF c = kDial.center();
  const double r = 94;
  for (int i = 0; i < 36; ++i) {
    const double a = i * 2 * std::numbers::pi / 36 + turns * 2 * std::numbers::pi;
    // Major ticks stand 9 × 10 = 90 degrees apart, so after a quarter turn the pattern falls
    // exactly on itself.
    const bool major = i % 9 == 0;
    // Ticks run inwards from radius 94: about 12.2 px for a major one and 8.5 px for the rest.
    // ticksRect() depends on the same 94.
    const double d = major ? r - 0.13 * r : r - 0.09 * r;
    // Angle 0 points up and grows clockwise, as y runs downwards. Tick 9 has an angle of 90
    // degrees and the direction (1, 0), which is to the right.
    const QPointF dir(std::sin(a), -std::cos(a));
    QPen pen(QColor::fromRgba(major ? 0xFFAEAEB2 : 0x59FFFFFF), major ? 2 : 1);
    pen.setCapStyle(major ? Qt::RoundCap : Qt::FlatCap);
    p.setPen(pen);
    p.drawLine(c + dir * d, c + dir * r);
  }
}

// The knob and its icon sit above the ticks. The icon's colour is the one input that varies, so
// renderLayers() can redraw this layer alone during a colour fade.
void paintTop(QPainter& p, QRgb icon) {
  const QRectF& dial = kDial;
  const QPointF c = dial.center();
  const QRectF knob = dial.adjusted(52, 52, -52, -52);
  kit::paintShadow(p, knob, knob.width() / 2, 0x80000000, {0, 10}, 30);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::sweepGradient(
      c, 0, {{0, 0xFFD8D8DB}, {0.25, 0xFF5A5A5F}, {0.5, 0xFFD8D8DB}, {0.75, 0xFF5A5A5F}, {1, 0xFFD8D8DB}}));
  p.drawEllipse(knob);
  const QRectF core = dial.adjusted(57, 57, -57, -57);
  // The knob is 116 px wide and its core 106, leaving a 5 px metal rim. The light's centre lies
  // 0.4 of the core's radius, about 21 px, above the middle.
  QRadialGradient cg(QPointF(c.x(), c.y() - 0.4 * core.height() / 2), core.width() / 2);
  cg.setColorAt(0, QColor(0x2B, 0x2B, 0x2E));
  cg.setColorAt(1, QColor(0x10, 0x10, 0x11));
  p.setBrush(cg);
  p.drawEllipse(core);
  kit::paintIcon(p, kit::Icon::kPower, core, 52, icon);
}

}  // namespace

// Sets up the animations and ties each one to the smallest area it changes. None is started here;
// setStatus() and refreshRing() do that.
ConnectDial::ConnectDial(QWidget* parent) : Pressable(parent) {
  setPressedScale(0.97);
  setAccessibleRole(QAccessible::Button);
  kit::setMovesOnItsOwn(this);  // the ring and the ticks
  // One revolution each 1.6 s without end. The values 1 and 0 are the same angle, so the loop has
  // no visible jump.
  spin_.setStartValue(0.0);
  spin_.setEndValue(1.0);
  spin_.setDuration(1600);
  spin_.setLoopCount(-1);
  connect(&spin_, &QVariantAnimation::valueChanged, this, [this] { update(ticksRect()); });
  glow_.setDuration(1000);
  // Equal start and end values give currentValue() a proper 0 before the first status arrives.
  glow_.setStartValue(0.0);
  glow_.setEndValue(0.0);
  connect(&glow_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  ring_.setStartValue(0.0);
  ring_.setEndValue(1.0);
  ring_.setDuration(14000);
  ring_.setLoopCount(-1);
  // The ring's rim moves about 50 px a second over soft gradients: it steps with the
  // backdrop's drift, so that one repaint a step serves both.
  connect(&ring_, &QVariantAnimation::valueChanged, this, [this] {
    const qint64 step = kit::driftStep();
    if (step == ring_step_) return;
    ring_step_ = step;
    update(ringRegion());
  });
  wave_.setStartValue(0.0);
  wave_.setEndValue(1.0);
  wave_.setDuration(1600);
  connect(&wave_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // The pulse is drawn only while the animation runs, so one more repaint after its end is needed
  // to clear the last frame.
  connect(&wave_, &QAbstractAnimation::finished, this, [this] { update(); });
  ticks_.setDuration(2200);
  ticks_.setEasingCurve(kit::easing(kit::Curve::kEaseInOutCubic));
  ticks_.setStartValue(0.0);
  ticks_.setEndValue(0.0);
  connect(&ticks_, &QVariantAnimation::valueChanged, this, [this] { update(ticksRect()); });
  icon_.setDuration(600);
  icon_.setStartValue(QColor(Qt::white));
  icon_.setEndValue(QColor(Qt::white));
  // The icon lies well inside the ticks' square, so repainting that square covers it.
  connect(&icon_, &QVariantAnimation::valueChanged, this, [this] { update(ticksRect()); });
}

// Moves the dial to a new status by retargeting its animations from the values now on screen, so a
// change in the middle of another does not jump.
void ConnectDial::setStatus(VpnStatus status) {
  // The first status is how the dial is built: shown at once, with no pulse.
  const bool first = !built_;
  built_ = true;
  // The first call counts as built even when it brings the status the dial already has, so the
  // change after it is animated.
  if (status == status_) return;
  const VpnStatus previous = status_;
  // These must be read before status_ changes, because tickTurns() and iconColor() choose their
  // source by the current status.
  const double glow_now = glow_.currentValue().toDouble();
  const double ticks_now = tickTurns();
  const QColor icon_now = iconColor();
  status_ = status;
  const DialLook look = dialLookOf(status);
  glow_.stop();
  glow_.setStartValue(glow_now);
  glow_.setEndValue(look.glow);
  glow_.start();
  if (look.spinning) {
    // A spin already running is left alone, which keeps its phase when connecting turns into
    // disconnecting.
    if (spin_.state() != QAbstractAnimation::Running) spin_.start();
  } else {
    spin_.stop();
  }
  // Out of a spin the ticks stand at once at the new rest; between two rests they turn.
  ticks_.stop();
  if (!first && !look.spinning && !dialLookOf(previous).spinning && ticks_now != look.rest_turns) {
    ticks_.setStartValue(ticks_now);
    ticks_.setEndValue(look.rest_turns);
    ticks_.start();
  }
  icon_.stop();
  if (!first && icon_now != QColor::fromRgba(look.icon)) {
    icon_.setStartValue(icon_now);
    icon_.setEndValue(QColor::fromRgba(look.icon));
    icon_.start();
  }
  if (!first && status == VpnStatus::kConnected) {
    // Stopping first makes a pulse that is still running begin again from 0.
    wave_.stop();
    wave_.start();
  }
  refreshRing();
  update();
}

double ConnectDial::ringTurns() const { return ring_.currentValue().toDouble(); }

// A spinning status follows the endless spin. Otherwise the ticks follow their own turn while it
// lasts, and then the table's resting position.
double ConnectDial::tickTurns() const {
  const DialLook look = dialLookOf(status_);
  if (look.spinning) return spin_.currentValue().toDouble();
  return ticks_.state() != QAbstractAnimation::Stopped ? ticks_.currentValue().toDouble() : look.rest_turns;
}

QColor ConnectDial::iconColor() const {
  if (icon_.state() != QAbstractAnimation::Stopped) return icon_.currentValue().value<QColor>();
  // Once the fade is over, or was never started, the table gives the colour. The animation's own
  // value may be the initial white or an older target.
  return QColor::fromRgba(dialLookOf(status_).icon);
}

// Decides whether the metal ring turns. It must be called after anything that can change the
// answer: status, visibility, parent or the motion setting.
void ConnectDial::refreshRing() {
  kit::MotionSettings* settings = kit::motionSettingsFor(this);
  if (settings != settings_) {
    // Another parent can bring other motion settings. The old ones are let go first, so that their
    // changes no longer reach this dial.
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) connect(settings_, &kit::MotionSettings::changed, this, &ConnectDial::refreshRing);
  }
  const bool turning = status_ == VpnStatus::kConnected && kit::onScreen(this) && !(settings_ && settings_->reduced());
  if (!turning) {
    // Paused and not stopped, so the ring keeps its angle and later goes on from there. The start
    // below therefore serves only the first turn.
    if (ring_.state() == QAbstractAnimation::Running) ring_.pause();
  } else if (ring_.state() == QAbstractAnimation::Paused) {
    ring_.resume();
  } else if (ring_.state() == QAbstractAnimation::Stopped) {
    ring_.start();
  }
}

bool ConnectDial::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange) refreshRing();
  return Pressable::event(e);
}

// Showing and hiding both lead here, so the endless animation does not go on repainting a dial
// that is off screen.
void ConnectDial::showEvent(QShowEvent*) { refreshRing(); }
void ConnectDial::hideEvent(QHideEvent*) { refreshRing(); }

// The area to repaint when the ring turns: a square around the dial with the covered middle cut
// out.
QRegion ConnectDial::ringRegion() const {
  const double k = std::min(width(), height()) / 288.0;
  const QPointF c(width() / 2.0, height() / 2.0);
  const auto square = [&c](double half) { return QRectF(c.x() - half, c.y() - half, 2 * half, 2 * half); };
  // Inside the square within the face nothing shows of the ring.
  const QRect outer = square(110 * k + 2).toAlignedRect();
  // The largest square inside a circle of radius 98 has a half side of 98 / √2, about 69.3, less 2
  // px of margin. At full scale this cuts about 135 px out of a 224 px square, over a third of the
  // area.
  const QRect inner = square(98 * k / std::numbers::sqrt2 - 2).toRect();
  return QRegion(outer).subtracted(QRegion(inner));
}

QRect ConnectDial::ticksRect() const {
  const double k = std::min(width(), height()) / 288.0;
  // The ticks end 94 px from the centre; the major ones' round caps and the edge's
  // antialiasing reach a little further.
  const double reach = (94 + 3) * k;
  const QPointF c(width() / 2.0, height() / 2.0);
  return QRectF(c.x() - reach, c.y() - reach, 2 * reach, 2 * reach).toAlignedRect();
}

// Draws the still parts into pixmaps and returns at once when size, pixel ratio and icon colour
// are unchanged. A new colour redraws the top layer alone; a new shape redraws them all.
void ConnectDial::renderLayers(QRgb icon) {
  const qreal dpr = devicePixelRatioF();
  const bool same_shape = size() == layers_size_ && dpr == layers_dpr_ && !base_layers_.isNull();
  if (same_shape && icon == layers_icon_) return;
  const auto render = [&](QPixmap& layer, const std::function<void(QPainter&)>& paint) {
    // Pixmaps are sized in device pixels: 220 px at a ratio of 1.5 makes 330. Setting the ratio on
    // the pixmap lets the painting go on in widget pixels.
    layer = QPixmap((QSizeF(size()) * dpr).toSize());
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    placeDial(p, size());
    paint(p);
  };
  if (!same_shape) {
    render(glow_layer_, paintGlow);
    render(base_layers_, paintBase);
    // Drawn unturned; paintContent() rotates the finished picture.
    render(ring_layer_, [](QPainter& p) { paintRing(p, 0); });
    render(face_layer_, paintFace);
  }
  render(top_layers_, [icon](QPainter& p) { paintTop(p, icon); });
  // Real turns lie between 0 and 1, so -1 matches none of them and forces both composed pictures
  // to be built again.
  under_turns_ = -1;
  over_turns_ = -1;
  layers_size_ = size();
  layers_dpr_ = dpr;
  layers_icon_ = icon;
}

// Stacks the dial from back to front: glow, base, ring, face, ticks, knob, and the pulse on top. A
// moving ring or set of ticks is drawn directly; one at rest comes from its composed picture.
void ConnectDial::paintContent(QPainter& p) {
  renderLayers(iconColor().rgba());
  // Under the press scale the layers are drawn scaled.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double glow = glow_.currentValue().toDouble();
  const double ring_turns = ringTurns();
  const double tick_turns = tickTurns();
  const bool ring_moving = ring_.state() == QAbstractAnimation::Running;
  const bool ticks_moving =
      spin_.state() == QAbstractAnimation::Running || ticks_.state() == QAbstractAnimation::Running;
  // Whatever does not move between two frames is one picture, composed when it changes.
  const auto compose = [this](QPixmap& layer, double& key, double turns, const auto& paint) {
    // An exact comparison of doubles works here, since a resting part gives the same stored value
    // on each frame.
    if (turns == key && layer.size() == base_layers_.size()) return;
    layer = QPixmap(base_layers_.size());
    layer.setDevicePixelRatio(base_layers_.devicePixelRatio());
    layer.fill(Qt::transparent);
    QPainter l(&layer);
    l.setRenderHint(QPainter::SmoothPixmapTransform);
    paint(l, turns);
    key = turns;
  };
  const auto under = [this](QPainter& u, double turns) {
    u.drawPixmap(0, 0, base_layers_);
    // The ring's picture is turned, not drawn again: its gradient costs an angle per pixel.
    u.save();
    const QPointF c(width() / 2.0, height() / 2.0);
    // Rotation is about the painter's origin, so the centre is moved there and back again. A turn
    // of 0.25 becomes 90 degrees.
    u.translate(c);
    u.rotate(turns * 360);
    u.translate(-c);
    u.drawPixmap(0, 0, ring_layer_);
    u.restore();
    u.drawPixmap(0, 0, face_layer_);
  };
  const auto over = [this](QPainter& o, double turns) {
    o.save();
    o.setRenderHint(QPainter::Antialiasing);
    placeDial(o, size());
    paintTicks(o, turns);
    o.restore();
    o.drawPixmap(0, 0, top_layers_);
  };
  // Composing a moving part would rebuild a whole pixmap each frame for a single use. When the
  // ring pauses, its picture is built once at the angle where it stopped.
  if (!ring_moving) compose(under_, under_turns_, ring_turns, under);
  if (!ticks_moving) compose(over_, over_turns_, tick_turns, over);
  // A frame of the ring or the ticks repaints a few hundred rows: drawn in bands, so that
  // Qt does not wake its raster pool for each picture.
  kit::drawBanded(p, rect(), [&](QPainter& band) {
    if (glow > 0) {
      band.setOpacity(glow);
      band.drawPixmap(0, 0, glow_layer_);
      // Opacity stays set on the painter, so it goes back to full before the solid layers are
      // drawn.
      band.setOpacity(1);
    }
    if (ring_moving) {
      under(band, ring_turns);
    } else {
      band.drawPixmap(0, 0, under_);
    }
    if (ticks_moving) {
      over(band, tick_turns);
    } else {
      band.drawPixmap(0, 0, over_);
    }
  });
  if (wave_.state() == QAbstractAnimation::Running) {
    // As e goes from 0 to 1 the disc grows to 1.6 times its size and fades out. At 0.5 its radius
    // is 110 × 1.3 = 143, almost at the hairline of 144, and beyond that the clip cuts it.
    const double e = kit::ease(kit::Curve::kEaseOut, wave_.currentValue().toDouble());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    placeDial(p, size());
    // The widget ends at the hairline; a circle there ends the pulse where a square edge would show.
    QPainterPath box;
    box.addEllipse(kDial.adjusted(-34, -34, 34, 34));
    p.setClipPath(box, Qt::IntersectClip);
    p.setOpacity(1 - e);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0x33FFFFFF));
    const QPointF c = kDial.center();
    p.translate(c);
    p.scale(1 + 0.6 * e, 1 + 0.6 * e);
    p.translate(-c);
    p.drawEllipse(kDial);
    p.restore();
  }
}

ConnectionTimer::ConnectionTimer(Clock& clock, QWidget* parent) : QWidget(parent), clock_(clock) {
  setAccessibleName(text());
}

// Takes the moment to count up from, or the one to count down to. With both empty the ticking
// ends.
void ConnectionTimer::setInputs(std::optional<WallTime> connected_at, std::optional<WallTime> paused_until) {
  // The page hands over its times on each show(); unchanged ones must not restart the second now
  // running.
  if (connected_at == connected_at_ && paused_until == paused_until_) return;
  connected_at_ = connected_at;
  paused_until_ = paused_until;
  tick_.reset();
  // The name follows a stop at once, not at a tick that no longer comes.
  setAccessibleName(text());
  schedule();
  update();
}

// Each tick arms the next one, and the chain ends when neither time is set. The pending tick is
// kept in tick_, where setInputs() can drop it.
void ConnectionTimer::schedule() {
  if (!connected_at_ && !paused_until_) return;
  tick_ = clock_.after(1s, [this] {
    setAccessibleName(text());
    update();
    schedule();
  });
}

QString ConnectionTimer::text() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const WallTime now = clock_.now();
  milliseconds shown{0};
  // The end of a pause wins over the start of the connection. With both set the timer counts down
  // to it; with neither it shows zero.
  if (paused_until_) {
    shown = duration_cast<milliseconds>(*paused_until_ - now);
  } else if (connected_at_) {
    shown = duration_cast<milliseconds>(now - *connected_at_);
  }
  return DurationFormatter::clock(shown);
}

void ConnectionTimer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool idle = !connected_at_ && !paused_until_;
  const kit::TextStyle style{26, 600, 1.25, idle ? 0xFF636366 : colors::kPrimaryText};
  kit::drawText(p, rect(), text(), style, {.align = Qt::AlignHCenter | Qt::AlignVCenter});
}

namespace {

constexpr kit::TextStyle kOverline{11, 600, 1.2, 0xFF8E8E93, 1.6};
constexpr kit::TextStyle kTitle{34, 600, 1.2, colors::kPrimaryText};
constexpr kit::TextStyle kHint{14, 400, 1.35, 0xFF8E8E93};
// Measuring and painting share this limit; if they differed, a hint would be cut off or given
// empty room.
constexpr int kHintLines = 3;
constexpr kit::TextStyle kName{17, 600, 1.3, colors::kPrimaryText};
constexpr kit::TextStyle kSubtitle{13, 400, 1.35, colors::kSecondaryText};
constexpr kit::TextStyle kLabel{12, 400, 1.3, 0xFF8E8E93};
constexpr kit::TextStyle kValue{22, 600, 1.2, colors::kPrimaryText};
constexpr kit::TextStyle kUnit{13, 400, 1.3, colors::kSecondaryText};
// The location row, the divider and the speeds, 159 px together. The offsets 74 and 75 in place()
// and paintContent() follow from these parts.
constexpr int kCardHeight = 74 + 1 + 84;
constexpr int kPillHeight = 32;
constexpr int kLeastDialBox = 150;

// The painted parts of the page, above the background and below the controls. They
// change only when the page shows something new, so they are laid out and drawn into a
// picture then, and the background's drift below only copies it.
class Canvas final : public QWidget {
 public:
  Canvas(std::function<void(QPainter&)> paint, QWidget* parent) : QWidget(parent), paint_(std::move(paint)) {
    // Clicks fall through to the page, which does its own hit tests in mouseReleaseEvent().
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  // Needed whenever the content changes at the same size; a plain update() would copy the old
  // picture once more.
  void redraw() {
    stale_ = true;
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { stale_ = true; }
  // A new direction, font or palette changes what the picture would show.
  void changeEvent(QEvent*) override { stale_ = true; }

  void paintEvent(QPaintEvent* e) override {
    const qreal dpr = devicePixelRatioF();
    // The ratio is compared as well, as moving to another screen can change it without a resize.
    if (stale_ || picture_.devicePixelRatio() != dpr) {
      picture_ = QPixmap((QSizeF(size()) * dpr).toSize());
      picture_.setDevicePixelRatio(dpr);
      picture_.fill(Qt::transparent);
      QPainter p(&picture_);
      p.setRenderHint(QPainter::Antialiasing);
      paint_(p);
      stale_ = false;
    }
    QPainter p(this);
    const QRect r = e->rect();
    // Under the dial's turning ring: in bands, as the dial draws itself.
    kit::drawBanded(p, r, [&](QPainter& band) {
      // The source rectangle is in the picture's own pixels. At a ratio of 2, a 100 by 50 area at
      // (10, 20) is copied from (20, 40) with a size of 200 by 100.
      band.drawPixmap(r, picture_, QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr));
    });
  }

 private:
  std::function<void(QPainter&)> paint_;
  QPixmap picture_;
  bool stale_ = true;
};

// The banner with its gap below: the gap is no part of the button.
class BannerWithGap final : public QWidget {
 public:
  explicit BannerWithGap(CreateAccountBanner* banner, QWidget* parent = nullptr) : QWidget(parent), banner_(banner) {
    // From here the wrapper owns the banner and deletes it along with itself.
    banner->setParent(this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    banner_->setGeometry(0, 0, width(), std::max(0, height() - AccountBannerSlot::kGap));
  }

 private:
  CreateAccountBanner* banner_;
};

}  // namespace

CreateAccountBanner::CreateAccountBanner(const l10n::AppLocalizations& texts, kit::Action on_tap, QWidget* parent)
    : kit::Pressable(parent),
      title_(texts.registerAfterPurchaseTitle()),
      subtitle_(texts.settingsPremiumNoAccountSubtitle()) {
  setPressedScale(0.99);
  setOnTap(std::move(on_tap));
  setAccessibleName(title_);
  setAccessibleDescription(subtitle_);
  tile_ = kit::IconTile::small(kit::Icon::kPremium, this);
  pill_ = new kit::SilverPill(texts.settingsSignUp(), this);
  // The tile and the pill let the mouse through, so a tap on either one reaches the banner and the
  // whole card acts as one button.
  tile_->setAttribute(Qt::WA_TransparentForMouseEvents);
  pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The one source of the banner's geometry: heightForWidth(), resizeEvent() and paintContent() all
// call it, so the children, the text and the height agree.
CreateAccountBanner::Laid CreateAccountBanner::lay(int width) const {
  Laid l;
  const double pill_w = pill_->sizeHint().width();
  const double text_left = 16 + 32 + 12;
  // At a width of 400 with a 100 px pill the text gets 400 - 60 - 12 - 100 - 16 = 212 px. A banner
  // too narrow for that gets 0 and not a negative width.
  const double text_w = std::max(0.0, width - text_left - 12 - pill_w - 16);
  // A title too long for one line (Japanese, say) wraps onto a second, as its subtitle does.
  const double title_h = kit::TextBlock(title_, kName, {.max_lines = 2}).heightForWidth(text_w);
  const double sub_h = kit::TextBlock(subtitle_, kSubtitle, {.max_lines = 2}).heightForWidth(text_w);
  // The tallest of tile, pill and text sets the height, and the others are centred in it. A 22 px
  // title with an 18 px subtitle makes 42, so the tile starts at 17 and the pill at 15.
  const double content = std::max({32.0, 36.0, title_h + 2 + sub_h});
  const double top = 12;
  const double text_top = top + (content - title_h - 2 - sub_h) / 2;
  l.tile = QRectF(16, top + (content - 32) / 2, 32, 32);
  l.title = QRectF(text_left, text_top, text_w, title_h);
  l.subtitle = QRectF(text_left, text_top + title_h + 2, text_w, sub_h);
  l.pill = QRectF(width - 16 - pill_w, top + (content - 36) / 2, pill_w, 36);
  // Laid out for left to right; mirrored for right-to-left languages.
  if (layoutDirection() == Qt::RightToLeft) {
    // The distance to the right edge becomes the distance to the left one. In a width of 400 the
    // tile at 16 to 48 moves to 352.
    for (QRectF* r : {&l.tile, &l.title, &l.subtitle, &l.pill}) r->moveLeft(width - r->right());
  }
  return l;
}

int CreateAccountBanner::heightForWidth(int width) const {
  const Laid l = lay(width);
  return int(std::ceil(std::max({l.tile.bottom(), l.subtitle.bottom(), l.pill.bottom()}) + 12));
}

void CreateAccountBanner::resizeEvent(QResizeEvent*) {
  const Laid l = lay(width());
  tile_->setGeometry(l.tile.toRect());
  pill_->setGeometry(l.pill.toRect());
}

void CreateAccountBanner::paintContent(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel of inset puts the 1 px outline on whole pixels and keeps it within the widget.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(0x1AFFFFFF), 1));
  p.setBrush(kit::verticalGradient(card, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
  p.drawPath(kit::roundedPath(card, 26));
  const Laid l = lay(width());
  const Qt::Alignment start = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  kit::drawText(p, l.title, title_, kName, {.align = start, .max_lines = 2});
  kit::drawText(p, l.subtitle, subtitle_, kSubtitle, {.align = start, .max_lines = 2});
}

AccountBannerSlot::AccountBannerSlot(const l10n::AppLocalizations& texts, kit::Action on_tap, QWidget* parent)
    : QWidget(parent), texts_(texts), on_tap_(std::move(on_tap)) {
  switcher_ = new kit::KeySafeSwitcher(kDurationMs, this);
  // This copy stays hidden and has no action. It answers for the height even while the slot shows
  // no banner.
  measure_ = new CreateAccountBanner(texts_, kit::Action(), this);
  measure_->hide();
  grow_.setDuration(kDurationMs);
  grow_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&grow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // This fraction, 0 closed and 1 open, drives both the slot's height and the switcher's place.
    // The signal comes last, so a listener reads the new value.
    openness_ = v.toDouble();
    placeSwitcher();
    emit heightChanged();
  });
}

// Gives null while the empty child is the current one, so callers have to check.
CreateAccountBanner* AccountBannerSlot::banner() const {
  auto* current = static_cast<kit::KeySafeSwitcher*>(switcher_)->current();
  return current ? current->findChild<CreateAccountBanner*>() : nullptr;
}

int AccountBannerSlot::fullHeight(int width) const {
  // Measured on a hidden banner of the same texts; the shown one may be fading out.
  return measure_->heightForWidth(width) + kGap;
}

int AccountBannerSlot::currentHeight(int width) const { return int(std::lround(openness_ * fullHeight(width))); }

// Changes the child at once and lets the height follow. Repeating the present choice does nothing,
// so the page can call this on each show().
void AccountBannerSlot::setShown(bool shown) {
  // The first choice is what the page opens with: nothing to fade from.
  if (placed_ && shown == shown_) return;
  placed_ = true;
  shown_ = shown;
  auto* switcher = static_cast<kit::KeySafeSwitcher*>(switcher_);
  if (shown) {
    switcher->setChild(QStringLiteral("account-banner"), new BannerWithGap(new CreateAccountBanner(texts_, on_tap_)));
  } else {
    // The closed state is an empty widget under its own key, which takes the banner's place in the
    // switcher.
    switcher->setChild(QStringLiteral("no-banner"), new QWidget);
  }
  grow_.stop();
  const double target = shown ? 1 : 0;
  if (kit::reducedMotion(this) || !isVisible()) {
    // Nothing on screen to move from: take the new height at once.
    openness_ = target;
    placeSwitcher();
    emit heightChanged();
    return;
  }
  // Starts from the present opening, so a change of mind halfway turns back from there.
  grow_.setStartValue(openness_);
  grow_.setEndValue(target);
  grow_.start();
}

void AccountBannerSlot::resizeEvent(QResizeEvent*) { placeSwitcher(); }

void AccountBannerSlot::placeSwitcher() {
  // Bottom-anchored: the top of the banner is what the slot cuts off.
  const int full = fullHeight(width());
  // With a full height of 80 and a slot of 30 the switcher starts at -50, and only its lowest 30
  // px can be seen.
  switcher_->setGeometry(0, height() - full, width(), full);
}

HomePage::HomePage(Clock& clock, const l10n::AppLocalizations& texts, Actions actions, QWidget* parent)
    : QWidget(parent), clock_(clock), texts_(texts), actions_(std::move(actions)) {
  background_ = new kit::AuthBackground(this);
  // Siblings stack in the order they are made, so the canvas has to come after the background and
  // before the controls.
  canvas_ = new Canvas([this](QPainter& p) { paintContent(p); }, this);
  pill_ = new kit::StatusPill(QString(), colors::kStatusOff, this);
  dial_ = new ConnectDial(this);
  dial_->setAccessibleName(texts_.homeDialAction());
  dial_->setOnTap([this] {
    if (actions_.toggle) actions_.toggle();
  });
  timer_ = new ConnectionTimer(clock_, this);
  slot_ = new AccountBannerSlot(
      texts_,
      [this] {
        if (actions_.create_account) actions_.create_account();
      },
      this);
  // Fires on every step of the banner's animation. The hint and title may have moved, so the
  // canvas must be drawn again as well as laid out.
  connect(slot_, &AccountBannerSlot::heightChanged, this, [this] {
    place();
    static_cast<Canvas*>(canvas_)->redraw();
  });
  // Painted text is invisible to screen readers. These empty widgets lie over it, carry its words
  // as accessible names and let the mouse through.
  const auto said = [this] {
    auto* w = new QWidget(this);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    return w;
  };
  title_said_ = said();
  hint_said_ = said();
  location_said_ = said();
  subtitle_said_ = said();
  download_said_ = said();
  upload_said_ = said();
  setMinimumWidth(320);
}

// Reads column_, so place() must set that first. With one-line texts of least height and no banner
// it comes to 24 + 116 + 150 + 73 + 159 + 16 = 538 px.
int HomePage::contentHeight() const {
  // Header, the compact dial box, timer, hint, the banner's slot and the card,
  // inside the column's margins: below this the page scrolls.
  const int header = 14 + 12 + titleHeight(column_.width()) + 16 + kPillHeight;
  const int below_dial = 34 + 4 + hintHeight(column_.width()) + 16;
  return 24 + header + kLeastDialBox + below_dial + slot_->currentHeight(column_.width()) + kCardHeight + 16;
}

// The view is stored before anything else because the slot may signal a new height from within
// this call, and place() then measures the new title and hint.
void HomePage::show(const HomeView& view, bool banner_shown) {
  view_ = view;
  banner_shown_ = banner_shown;
  pill_->setStatus(view.pill, view.dot);
  dial_->setStatus(view.shown_status);
  // An empty action takes the long press away again once the connection ends or when pausing is
  // not offered.
  dial_->setOnLongPress(view.connected && actions_.pause ? actions_.pause : kit::Action());
  timer_->setInputs(view.timer_start, view.timer_end);
  slot_->setShown(banner_shown);
  const QString key = view.fastest_mark ? QStringLiteral("fastest") : view.flag_code;
  // The mark is made anew only when it would look different, so repeated updates keep the same
  // widget.
  if (key != mark_key_) {
    delete mark_;
    mark_ = view.fastest_mark ? static_cast<QWidget*>(new kit::FastestIcon(40, this))
                              : static_cast<QWidget*>(new kit::Flag(view.flag_code, 40, this));
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    mark_->show();
    mark_key_ = key;
  }
  title_said_->setAccessibleName(view.title);
  hint_said_->setAccessibleName(view.hint);
  location_said_->setAccessibleName(view.location_name);
  subtitle_said_->setAccessibleName(view.location_subtitle);
  const auto reading = [this](const QString& label, const SpeedView& s) {
    return label + QStringLiteral(": ") +
           (s.measuring ? texts_.homeSpeedMeasuring() : s.value + QLatin1Char(' ') + s.unit);
  };
  download_said_->setAccessibleName(reading(texts_.homeDownload(), view.download));
  upload_said_->setAccessibleName(reading(texts_.homeUpload(), view.upload));
  place();
  // New words may leave every size as it was, and then no resize would mark the canvas as stale.
  static_cast<Canvas*>(canvas_)->redraw();
}

void HomePage::resizeEvent(QResizeEvent*) { place(); }

int HomePage::hintHeight(int width) const {
  // One line, or up to three for a message that must be read whole.
  const double laid = kit::TextBlock(view_.hint, kHint, {.max_lines = kHintLines}).heightForWidth(width);
  return std::max(19, int(std::ceil(laid)));
}

int HomePage::titleHeight(int width) const {
  // 42 px, or what a script drawn from a taller fallback font takes.
  const double laid = kit::TextBlock(view_.title, kTitle, {.max_lines = 1}).heightForWidth(width);
  return std::max(42, int(std::ceil(laid)));
}

// Computes every rectangle from the top down and stores those that painting and hit tests need
// later. It runs on each resize, on new content and while the banner moves.
void HomePage::place() {
  background_->setGeometry(rect());
  canvas_->setGeometry(rect());
  // The column keeps 16 px on each side and stops growing at 440. A 400 px window gives 368 at x =
  // 16, one of 1100 gives 440 at x = 330.
  const int w = std::min(440, width() - 32);
  const int x = (width() - w) / 2;
  column_ = QRect(x, 24, w, height() - 24 - 16);
  int y = column_.top();
  y += 14 + 12;
  title_rect_ = QRect(x, y, w, titleHeight(w));
  y += title_rect_.height() + 16;
  const QSize pill = pill_->sizeHint();
  pill_->setGeometry(x + (w - pill.width()) / 2, y, pill.width(), kPillHeight);
  y += kPillHeight;

  const int hint = hintHeight(w);
  // A hint of more than one line takes its room from the dial, as the banner does.
  const double one_line = kit::TextBlock(view_.hint, kHint, {.max_lines = 1}).heightForWidth(w);
  // Compared with the height of this same hint on one line, so a tall fallback font alone does not
  // count as a second line.
  const bool long_hint = hint > std::max(19, int(std::ceil(one_line)));
  // The dial is square, so its box may not be higher than the column is wide.
  const int wanted_box = std::min(dialBoxHeight(banner_shown_ || long_hint, height()), w);
  const int timer_h = 34;
  const int hint_h = 4 + hint + 16;
  const int slot_h = slot_->currentHeight(w);
  const int fixed_below = timer_h + hint_h + slot_h + kCardHeight;
  // A window too short for the dial's box gives it less, down to the least, before the
  // page scrolls: the location card and its speeds stay whole on screen.
  const int box = std::clamp(column_.bottom() + 1 - y - fixed_below, std::min(kLeastDialBox, wanted_box), wanted_box);
  // Zero when the content does not fit. The division by three drops up to 2 px, which end up above
  // the card because the card is placed from the bottom.
  const int free = std::max(0, column_.bottom() - y - box - fixed_below);
  // The three flexible spaces share what is left.
  y += free / 3;
  dial_->setGeometry(x + (w - box) / 2, y, box, box);
  y += box + free / 3;
  timer_->setGeometry(x, y, w, timer_h);
  y += timer_h + 4;
  hint_rect_ = QRect(x, y, w, hint);
  y += hint + 16 + free / 3;
  // The card keeps to the bottom; the banner's slot grows upwards from it.
  card_ = QRect(x, std::max(y + slot_h, column_.bottom() - kCardHeight), w, kCardHeight);
  // The slot's lower edge stays on the card's top, so a growing banner opens upwards.
  slot_->setGeometry(x, card_.top() - slot_h, w, slot_h);
  setMinimumHeight(contentHeight());
  location_row_ = QRect(card_.left(), card_.top(), w, 74);
  title_said_->setGeometry(title_rect_);
  hint_said_->setGeometry(hint_rect_);
  const auto in_card = [this](QRect r) {
    // Whole-number rectangles end one pixel before their true edge on both sides of this sum, so
    // no correction is needed. In a card from 0 to 367, a box from 68 to 323 moves to 44.
    if (layoutDirection() == Qt::RightToLeft) r.moveLeft(card_.left() + card_.right() - r.right());
    return r;
  };
  // The same insets as in paintContent(): 68 is 16 + 40 + 12 before the text, and 44 is 16 + 20 +
  // 8 for the chevron after it.
  location_said_->setGeometry(in_card(QRect(card_.left() + 68, card_.top() + 16, w - 68 - 44, 22)));
  subtitle_said_->setGeometry(in_card(QRect(card_.left() + 68, card_.top() + 39, w - 68 - 44, 18)));
  download_said_->setGeometry(in_card(QRect(card_.left(), card_.top() + 75, w / 2, 84)));
  // Taking the rest and not a second half keeps the last pixel of an odd width.
  upload_said_->setGeometry(in_card(QRect(card_.left() + w / 2, card_.top() + 75, w - w / 2, 84)));
  if (mark_) {
    QRect mark(card_.left() + 16, card_.top() + 17, 40, 40);
    if (layoutDirection() == Qt::RightToLeft) mark.moveLeft(card_.left() + card_.right() + 1 - mark.right() - 1);
    mark_->setGeometry(mark);
  }
}

// Runs inside the canvas, which covers the whole page, so the rectangles from place() serve as
// they are. place() must have run before.
void HomePage::paintContent(QPainter& p) {
  const int x = column_.left();
  const int w = column_.width();
  kit::drawText(p, QRect(x, column_.top(), w, 14), texts_.homeOverline().toUpper(), kOverline,
                {.align = Qt::AlignHCenter});
  kit::drawText(p, title_rect_, view_.title, kTitle, {.align = Qt::AlignHCenter, .max_lines = 1});
  kit::drawText(p, hint_rect_, view_.hint, kHint, {.align = Qt::AlignHCenter, .max_lines = kHintLines});

  // Location card: row, divider, two speed halves.
  const QRectF card = QRectF(card_).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(0x1AFFFFFF), 1));
  p.setBrush(kit::verticalGradient(card, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
  p.drawPath(kit::roundedPath(card, 26));
  // Laid out for left to right; a right-to-left page mirrors every box of the card.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const auto at = [&](QRectF r) {
    // Here r.right() is the true edge while card_.right() is the last pixel inside, hence the + 1
    // that in_card() in place() does without.
    if (rtl) r.moveLeft(card_.left() + card_.right() + 1 - r.right());
    return r;
  };
  const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
  const double text_left = card_.left() + 16 + 40 + 12;
  const double text_width = w - 16 - 40 - 12 - 16 - 20 - 8;
  // A chosen server's name is data; "fastest location" is the catalogue's.
  kit::drawText(p, at(QRectF(text_left, card_.top() + 16, text_width, 22)), view_.location_name, kName,
                {.align = start, .max_lines = 1, .from_content = !view_.fastest_mark});
  kit::drawText(p, at(QRectF(text_left, card_.top() + 39, text_width, 18)), view_.location_subtitle, kSubtitle,
                {.align = start, .max_lines = 1});
  // The kit turns the chevron round itself in a right-to-left painter.
  kit::paintIcon(p, kit::Icon::kChevronRight, at(QRectF(card_.right() - 16 - 20, card_.top() + 27, 20, 20)), 20,
                 colors::kSecondaryText);
  p.setPen(QPen(QColor::fromRgba(0x14FFFFFF), 1));
  p.drawLine(card_.left() + 16, card_.top() + 74, card_.right() - 16, card_.top() + 74);
  const int speeds_top = card_.top() + 75;
  p.drawLine(card_.center().x(), speeds_top + 20, card_.center().x(), speeds_top + 64);

  // Paints one half of the speed row, either as a measuring meter or as a value with its unit. All
  // its boxes go through at(), so the halves change sides on a right-to-left page.
  const auto speed = [&](int left, kit::Icon icon, const QString& label, const SpeedView& s) {
    const QRectF ring = at(QRectF(left + 16, speeds_top + 26, 32, 32));
    p.setPen(QPen(QColor::fromRgba(0x33FFFFFF), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    kit::paintIcon(p, icon, ring, 18, colors::kPrimaryText);
    const double tx = left + 16 + 32 + 12;
    const double room = w / 2.0 - 16 - 32 - 12 - 8;
    kit::drawText(p, at(QRectF(tx, speeds_top + 18, room, 16)), label, kLabel, {.align = start, .max_lines = 1});
    if (s.measuring) {
      // Level meter until the first rate arrives.
      const QRectF bars = at(QRectF(tx, speeds_top + 42, 22, 16));
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(0xB3FFFFFF));
      for (int i = 0; i < 4; ++i) {
        // Gives heights of 8, 20, 16 and 12. The bars stand on the lower edge of their box, and
        // the second one rises 4 px above its top.
        const double h = 8 + 4 * ((i * 3) % 4);
        p.drawRoundedRect(QRectF(bars.left() + i * 6, bars.bottom() - h, 4, h), 2, 2);
      }
      return;
    }
    // Value and unit always read left to right, as one group at the start edge.
    const kit::TextStyle value = s.dimmed ? kValue.withColor(colors::kSecondaryText) : kValue;
    const double unit_w = QFontMetricsF(kit::fontFor(kUnit)).horizontalAdvance(s.unit) + 1;
    // The unit keeps its full width, and a long value is the one to give way. The extra pixel in
    // both measures leaves room for rounding.
    const double vw = std::min(QFontMetricsF(kit::fontFor(value)).horizontalAdvance(s.value) + 1, room - unit_w - 4);
    // The group is mirrored as one box, while value and unit are placed from its left edge, so
    // their order stays the same in both directions.
    const QRectF group = at(QRectF(tx, speeds_top + 34, vw + 4 + unit_w, 28));
    kit::drawText(p, QRectF(group.left(), group.top(), vw, 28), s.value, value, {.max_lines = 1});
    kit::drawText(p, QRectF(group.left() + vw + 4, group.top() + 8, unit_w, 18), s.unit, kUnit, {.max_lines = 1});
  };
  speed(card_.left(), kit::Icon::kArrowDown, texts_.homeDownload(), view_.download);
  speed(card_.left() + w / 2, kit::Icon::kArrowUp, texts_.homeUpload(), view_.upload);
}

// The location row is paint and not a widget, so its taps are found by position in the rectangle
// that place() left. An action that was not given makes the tap do nothing.
void HomePage::mouseReleaseEvent(QMouseEvent* event) {
  if (location_row_.contains(event->position().toPoint()) && actions_.open_servers) actions_.open_servers();
  if (pill_->geometry().contains(event->position().toPoint()) && actions_.open_protection) {
    actions_.open_protection();
  }
}

}  // namespace orv::ui::home
