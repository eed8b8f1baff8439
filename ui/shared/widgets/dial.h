#pragma once

#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>
#include <array>

namespace orv::ui::kit {

enum class VaultDialMotion { kStill, kTurn, kSpin };
QString toString(VaultDialMotion motion);

struct TickLine {
  QPointF from;
  QPointF to;
};
// The 24 ticks of a ring in a box, clockwise from 12 o'clock, each tick_length long.
std::array<TickLine, 24> tickLines(const QRectF& box, double tick_length);

// The dark face lit from slightly above; nothing when the box is 3 px or smaller.
void paintDialFace(QPainter& painter, const QRectF& box);
// The whole dial at rest or turned by turns, in a box of side size at the box's place.
void paintVaultDial(QPainter& painter, const QRectF& box, double turns);

class DialFace : public QWidget {
  Q_OBJECT
 public:
  explicit DialFace(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The safe's combination dial: still, swinging a quarter turn and back (3.5 s each way)
// or spinning (one turn per 3 s). The glow and shadow reach beyond the dial, so the
// widget is larger than the dial by margin() on every side.
class VaultDial : public QWidget {
  Q_OBJECT
 public:
  VaultDial(int size, VaultDialMotion motion, QWidget* parent = nullptr);

  void setMotion(VaultDialMotion motion);
  VaultDialMotion motion() const { return motion_; }
  double turns() const { return turns_; }
  // The driver's value: 0..1 of a spin, or the swing's phase 0..1..0.
  double driverValue() const;
  QVariantAnimation& driver() { return driver_; }
  int margin() const { return margin_; }
  QRect dialRect() const { return {margin_, margin_, size_, size_}; }
  QSize sizeHint() const override { return {size_ + 2 * margin_, size_ + 2 * margin_}; }
  // The square the turning ring and knob (with the knob's shadow) can reach in any position:
  // each frame repaints only this, at most 30 times a second.
  QRect turningRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void configure(double from_value);
  void onValue(double v);
  void renderLayers();

  int size_;
  int margin_;
  VaultDialMotion motion_;
  double turns_ = 0;
  int frame_ms_ = -1000;  // the driver's time at the last frame asked for
  QVariantAnimation driver_;
  QPixmap still_layers_;
  QPixmap turning_layers_;
  qreal layers_dpr_ = 0;
};

}  // namespace orv::ui::kit
