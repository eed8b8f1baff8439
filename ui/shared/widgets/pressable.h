#pragma once

#include <QAccessible>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

namespace orv::ui::kit {

using Action = std::function<void()>;

// The press behaviour of every tappable element: the whole rectangle reacts, the hand
// cursor shows only with a tap action, the content shrinks to the pressed scale while
// held (120 ms, ease-out) and the action runs on release inside. Space and Enter tap
// from the keyboard. Haptics are silent on the desktop, so there is no haptic hook.
class Pressable : public QWidget {
  Q_OBJECT
 public:
  explicit Pressable(QWidget* parent = nullptr);

  void setOnTap(Action on_tap);
  void setOnLongPress(Action on_long_press);
  void setPressedScale(double scale) { pressed_scale_ = scale; }
  // How long a press must be held before the long-press action; the platform's by default.
  void setLongPressInterval(int ms) { long_press_.setInterval(ms); }

  bool tappable() const { return static_cast<bool>(on_tap_); }
  bool pressed() const { return pressed_; }
  double scale() const { return scale_; }
  double targetScale() const { return pressed_ ? pressed_scale_ : 1.0; }
  QVariantAnimation& scaleAnimation() { return scale_anim_; }

  // What assistive technology sees.
  void setAccessibleRole(QAccessible::Role role) { role_ = role; }
  QAccessible::Role accessibleRole() const { return role_; }
  void setAccessibleChecked(std::optional<bool> checked);
  std::optional<bool> accessibleChecked() const { return checked_; }
  void setAccessibleSelected(std::optional<bool> selected);
  std::optional<bool> accessibleSelected() const { return selected_; }
  // False makes the element announce itself disabled while still painting normally.
  void setAccessibleEnabled(bool enabled) { accessible_enabled_ = enabled; }
  bool accessibleEnabled() const { return accessible_enabled_; }

  // Taps as a pointer release inside would.
  void tap();

 protected:
  // Paints the element's look; the painter is already scaled around the centre.
  virtual void paintContent(QPainter& painter) = 0;
  // The outline of the keyboard focus ring.
  virtual QPainterPath focusShape() const;

  void paintEvent(QPaintEvent* event) final;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void setPressed(bool pressed);
  void refreshInteraction();

  Action on_tap_;
  Action on_long_press_;
  double pressed_scale_ = 0.98;
  bool pressed_ = false;
  bool long_fired_ = false;
  bool keyboard_focus_ = false;
  double scale_ = 1.0;
  QVariantAnimation scale_anim_;
  QTimer long_press_;
  QAccessible::Role role_ = QAccessible::Button;
  std::optional<bool> checked_;
  std::optional<bool> selected_;
  bool accessible_enabled_ = true;
};

}  // namespace orv::ui::kit
