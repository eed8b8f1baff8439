#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <array>
#include <vector>

namespace orv::ui::kit {

class MotionSettings;

struct Spot {
  QPointF centre;
  double radius;
};
// The two drifting light spots at drift value 0..1 over an area of size.
std::array<Spot, 2> driftSpots(QSizeF size, double drift);

// Slow motion drawn over the backdrop (the home dial's turning ring) steps about 12 times
// a second, on one clock for every widget; the backdrop's drift takes every third of those
// steps, so that one repaint then serves both. The spots move at most about 75 px/s and
// their light falls off by 13 colour levels over their radius (about 400 px at 720 px):
// a drift step of 250 ms changes no pixel by a whole level, and more steps would show
// nothing more.
inline constexpr int kDriftStepMs = 83;
inline constexpr int kStepsPerDrift = 3;
// The number of the current step on the monotonic clock.
qint64 driftStep();

struct GridLines {
  std::vector<double> xs;
  std::vector<double> ys;
};
// The faint 32 px grid: vertical lines centred across the width, horizontal ones from the top.
GridLines gridLines(QSizeF size);

// True while widget can be seen: shown, and its window neither hidden nor minimized. A
// minimized window's widgets stay "visible" to Qt, which only tells them by a spontaneous
// hide event; what runs for the eye alone stops then.
bool onScreen(const QWidget* widget);

// Marks an element that moves on its own (a sweep, a spinner, a turning dial, a cycling
// picture): the backdrop leaves it to paint itself at each step instead of holding its
// picture, which each of its frames would make stale.
void setMovesOnItsOwn(QWidget* widget);
bool movesOnItsOwn(const QWidget* widget);

// Whether widget's painting is held as one picture above a drifting backdrop.
bool heldStill(const QWidget* widget);

// The dark, slowly living backdrop: two soft spots drifting on a 22 s cycle over a
// gradient, under a grid that fades out from the upper middle. The gradient and the grid
// are drawn once per size, and so is each spot; a frame copies the still picture and moves the spots' pictures,
// 4 times a second, as often as the slow, faint drift can show. Repaints in between (an element moving on top)
// draw the spots where the last step put them. The drift stops while off screen or when motion is to be reduced.
//
// Each step repaints the whole page, and with it everything painted above the backdrop.
// The page's elements above it (its later siblings) are therefore held as pictures,
// drawn again only when something in them changes; a step copies them. Elements that
// move on their own are left to paint themselves, and their siblings are held instead.
class AuthBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AuthBackground(QWidget* parent = nullptr);

  QVariantAnimation& drift() { return drift_; }
  double driftValue() const { return drift_.currentValue().toDouble(); }
  bool drifting() const { return drift_.state() == QAbstractAnimation::Running; }
  // Pictures composed so far (each drift step, not each repaint).
  int framesComposed() const { return frames_; }
  // What the drift does at each step: hold the elements above still and repaint.
  void step();

 public slots:
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool event(QEvent* event) override;

 private:
  void renderStill();
  void compose();
  void holdAbove();

  QVariantAnimation drift_;
  QPointer<MotionSettings> settings_;
  QImage base_;
  std::array<QImage, 2> spot_layers_;
  std::array<Spot, 2> shown_{};
  int frame_ms_ = -1000;
  qint64 step_ = -1;
  int frames_ = 0;
};

}  // namespace orv::ui::kit
