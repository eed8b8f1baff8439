#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <optional>

#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui::kit {

class MotionSettings;

// The band of the light sweep at animation value in 0..1 over an area of size, or none
// while the band rests (the last 3.1 s of each 4.2 s cycle).
inline constexpr double kSweepShare = 1100.0 / 4200.0;
std::optional<QRectF> sheenBand(double value, QSizeF size);

// The light sweep that crosses an active primary button: a repeating 4.2 s animation that
// runs only while active, shown and not asked to reduce motion.
class Sheen : public QObject {
  Q_OBJECT
 public:
  explicit Sheen(QWidget* host);

  void setActive(bool active);
  bool running() const { return running_; }
  double value() const { return anim_.currentValue().toDouble(); }
  QVariantAnimation& animation() { return anim_; }
  // Adds the band to what is painted, clipped to shape.
  void paint(QPainter& painter, const QPainterPath& shape) const;

 public slots:
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* host_;
  QPointer<MotionSettings> settings_;
  QVariantAnimation anim_;
  bool active_ = false;
  bool running_ = false;
  QRectF shown_band_;  // where the last frame drew the band; empty while it rests
};

// The busy indicator: an arc that grows, shrinks and turns, 2.2 px wide with round ends.
void paintSpinner(QPainter& painter, const QRectF& rect, QRgb color, double phase);

class AppSpinner : public QWidget {
  Q_OBJECT
 public:
  explicit AppSpinner(QRgb color, int size = 18, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QRgb color_;
  QVariantAnimation anim_;
};

// The silver call to action with its moving sheen and busy state.
class PrimaryButton : public Pressable {
  Q_OBJECT
 public:
  explicit PrimaryButton(QString label, QWidget* parent = nullptr);

  void setLabel(QString label);
  void setOnPressed(Action on_pressed);
  void setLoading(bool loading, std::optional<QString> loading_label = std::nullopt);
  void setCompact(bool compact);
  void setSubdued(bool subdued);

  bool enabledState() const { return static_cast<bool>(on_pressed_); }
  bool filled() const { return (enabledState() && !subdued_) || loading_; }
  bool sheenWanted() const { return filled() && !loading_; }
  double fill() const { return fill_; }
  QString shownLabel() const;
  Sheen& sheen() { return sheen_; }

  // The content's own width: the label (and the spinner while busy).
  int naturalWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  void refresh();

  QString label_;
  Action on_pressed_;
  bool loading_ = false;
  std::optional<QString> loading_label_;
  bool compact_ = false;
  bool subdued_ = false;
  double fill_ = 0;
  double spin_ = 0;
  QVariantAnimation fill_anim_;
  QVariantAnimation height_anim_;
  QVariantAnimation spin_anim_;
  Sheen sheen_;
};

class SecondaryButton : public Pressable {
  Q_OBJECT
 public:
  explicit SecondaryButton(QString label, QWidget* parent = nullptr);
  void setOnPressed(Action on_pressed);
  void setDestructive(bool destructive);
  int naturalWidth() const;
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  QString label_;
  bool destructive_ = false;
};

class RoundIconButton : public Pressable {
  Q_OBJECT
 public:
  RoundIconButton(Icon icon, QString semantic_label, QWidget* parent = nullptr);
  void setOnPressed(Action on_pressed) { setOnTap(std::move(on_pressed)); }
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintContent(QPainter& painter) override;
  QPainterPath focusShape() const override;

 private:
  Icon icon_;
};

}  // namespace orv::ui::kit
