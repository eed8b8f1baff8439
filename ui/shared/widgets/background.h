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

struct GridLines {
  std::vector<double> xs;
  std::vector<double> ys;
};
// The faint 32 px grid: vertical lines centred across the width, horizontal ones from the top.
GridLines gridLines(QSizeF size);

// The dark, slowly living backdrop: two soft spots drifting on a 22 s cycle over a
// gradient, under a grid that fades out from the upper middle. The gradient and the grid
// are drawn once per size; the spots are drawn small and scaled up, and the whole picture is composed at
// most 12 times a second, more than the slow, faint drift can show. Repaints in between (an element moving on top) only
// copy from it. The drift stops while hidden or when motion is to be reduced.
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
  QImage spots_;
  QImage frame_;
  int frame_ms_ = -1000;
  int frames_ = 0;
};

}  // namespace orv::ui::kit
