#pragma once

// The slide that ends the onboarding: a knob dragged most of the way along a
// track confirms. The rules live in SlideModel, apart from the widget, so that
// they can be checked without a pointer.
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/core/platform.h"

namespace orv::ui::onboarding {

class SlideModel {
 public:
  // Travel of the knob: the track's width less the knob (60) and its insets (2 × 4).
  static double travelFor(double track_width) { return track_width - 60 - 8; }
  // A release at or beyond this share of the travel completes.
  static constexpr double kCompleteAt = 0.85;

  void setTravel(double travel);
  double travel() const { return travel_; }
  double dx() const { return dx_; }
  bool dragging() const { return dragging_; }
  bool done() const { return done_; }
  int lastTick() const { return last_tick_; }
  // dx over the travel within 0..1; 0 without travel.
  double progress() const;

  // Each step answers the feedback it asks for, if any.
  std::optional<HapticEvent> dragStart();
  // `delta` is already in the track's direction (mirrored for right-to-left).
  std::optional<HapticEvent> dragUpdate(double delta);
  // Completes at 85 % of the travel, else springs back to the start.
  std::optional<HapticEvent> dragEnd();
  // Jumps to the end once; later calls do nothing.
  std::optional<HapticEvent> complete();

 private:
  double travel_ = 0;
  double dx_ = 0;
  bool dragging_ = false;
  bool done_ = false;
  int last_tick_ = 0;
};

class SlideToStart final : public QWidget {
  Q_OBJECT
 public:
  SlideToStart(QString label, std::function<void()> on_completed, QWidget* parent = nullptr);

  const SlideModel& model() const { return model_; }
  const QString& label() const { return label_; }
  // Where the knob is drawn, from the start edge; it trails dx while springing.
  double shownDx() const { return shown_dx_; }
  QVariantAnimation& motion() { return motion_; }
  // The knob's square in widget coordinates.
  QRectF knobRect() const;
  bool focusShown() const { return focus_shown_; }
  // As the keyboard's Enter or Space and assistive technology's press do.
  void activate();

  QSize sizeHint() const override { return {320, 68}; }
  QSize minimumSizeHint() const override { return {140, 68}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void play(std::optional<HapticEvent> event);
  void moveKnob(bool animated);
  void refreshCursor(QPointF at);
  void finishIfDone();

  QString label_;
  std::function<void()> on_completed_;
  SlideModel model_;
  AppHaptics haptics_;
  double shown_dx_ = 0;
  double last_x_ = 0;
  bool focus_shown_ = false;
  bool reported_ = false;
  QVariantAnimation motion_;
};

}  // namespace orv::ui::onboarding
