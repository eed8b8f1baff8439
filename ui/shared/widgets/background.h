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

// The backdrop's drift steps about 12 times a second, on one clock for every widget:
// slow motion drawn above it (the home dial's turning ring) steps with it, so that one
// repaint serves both. The spots move at most about 90 px/s and their light falls off by
// 6 % over 440 px: a step changes no pixel by even half a colour level.
inline constexpr int kDriftStepMs = 83;
// The number of the current step on the monotonic clock.
qint64 driftStep();

struct GridLines {
  std::vector<double> xs;
  std::vector<double> ys;
};
// The faint 32 px grid: vertical lines centred across the width, horizontal ones from the top.
GridLines gridLines(QSizeF size);

// The dark, slowly living backdrop: two soft spots drifting on a 22 s cycle over a
// gradient, under a grid that fades out from the upper middle. The gradient and the grid
// are drawn once per size, and so is each spot; a frame copies the still picture and moves the spots' pictures,
// at most 12 times a second, more than the slow, faint drift can show. Repaints in between (an element moving on top)
// draw the spots where the last step put them. The drift stops while hidden or when motion is to be reduced.
class AuthBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AuthBackground(QWidget* parent = nullptr);

  QVariantAnimation& drift() { return drift_; }
  double driftValue() const { return drift_.currentValue().toDouble(); }
  bool drifting() const { return drift_.state() == QAbstractAnimation::Running; }
  // Pictures composed so far (each drift step, not each repaint).
  int framesComposed() const { return frames_; }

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
