/*
 * Turns mouse, keyboard and assistive input into one tap action, and paints the pressed and
 * focused looks around content drawn by a subclass. A press shrinks the content and may start the
 * long-press timer; a release inside then calls tap(), unless the long press has fired or the
 * pointer left meanwhile. Key presses and the accessible press action reach the same tap().
 * Whether a tap action is set decides the cursor, the focus policy and whether the element
 * shrinks.
 */
#include "ui/shared/widgets/pressable.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <mutex>

#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

namespace {

// Tells assistive technology the role, states and name a painted element chose.
class PressableAccessible : public QAccessibleWidget {
 public:
  explicit PressableAccessible(Pressable* w) : QAccessibleWidget(w, w->accessibleRole()) {}

  QAccessible::Role role() const override { return pressable()->accessibleRole(); }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const Pressable* p = pressable();
    // Either switch is enough: an element can announce itself disabled while the widget still
    // takes events.
    s.disabled = !p->accessibleEnabled() || !p->isEnabled();
    s.focusable = p->focusPolicy() != Qt::NoFocus;
    // An empty optional means the idea does not apply, so the element is not announced as
    // checkable at all, which differs from unchecked.
    if (p->accessibleChecked()) {
      s.checkable = true;
      s.checked = *p->accessibleChecked();
    }
    if (p->accessibleSelected()) {
      s.selectable = true;
      s.selected = *p->accessibleSelected();
    }
    return s;
  }

  QStringList actionNames() const override {
    return pressable()->tappable() ? QStringList{pressAction()} : QStringList{};
  }

  void doAction(const QString& name) override {
    if (name == pressAction()) pressable()->tap();
  }

 private:
  // The cast holds because pressableFactory creates this interface for Pressable objects only.
  Pressable* pressable() const { return static_cast<Pressable*>(widget()); }
};

// Returning null for other objects lets Qt go on to its other factories.
QAccessibleInterface* pressableFactory(const QString&, QObject* object) {
  if (auto* p = qobject_cast<Pressable*>(object)) return new PressableAccessible(p);
  return nullptr;
}

}  // namespace

Pressable::Pressable(QWidget* parent) : QWidget(parent) {
  static std::once_flag installed;
  // Factories are registered for the whole process, so the first element built installs this one
  // for all later ones.
  std::call_once(installed, [] { QAccessible::installFactory(pressableFactory); });
  setAttribute(Qt::WA_Hover);
  long_press_.setSingleShot(true);
  long_press_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  connect(&long_press_, &QTimer::timeout, this, [this] {
    if (!on_long_press_) return;
    // Marks the press as used up, so the release that follows does not tap as well.
    long_fired_ = true;
    setPressed(false);
    on_long_press_();
  });
  scale_anim_.setDuration(int(durations::kPress.count()));
  scale_anim_.setEasingCurve(easing(Curve::kEaseOut));
  connect(&scale_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toDouble();
    update();
  });
  refreshInteraction();
}

void Pressable::setOnTap(Action on_tap) {
  on_tap_ = std::move(on_tap);
  // Losing the action while held must also end the press, or the element would stay shrunk.
  if (!on_tap_) setPressed(false);
  refreshInteraction();
}

void Pressable::setOnLongPress(Action on_long_press) { on_long_press_ = std::move(on_long_press); }

void Pressable::refreshInteraction() {
  if (on_tap_) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  } else {
    unsetCursor();
    setFocusPolicy(Qt::NoFocus);
  }
}

void Pressable::setAccessibleChecked(std::optional<bool> checked) {
  if (checked == checked_) return;
  checked_ = checked;
  // These flags name which state changed, not its new value; a listener reads the value through
  // state().
  QAccessible::State changed;
  changed.checked = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

void Pressable::setAccessibleSelected(std::optional<bool> selected) {
  if (selected == selected_) return;
  selected_ = selected;
  QAccessible::State changed;
  changed.selected = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

void Pressable::setPressed(bool pressed) {
  // Only a tappable element shrinks, and only on a real change.
  if (!on_tap_ && pressed) return;
  if (pressed == pressed_) return;
  pressed_ = pressed;
  scale_anim_.stop();
  // Starts from the scale now shown, so a release halfway through the shrink, say at 0.99, grows
  // back from 0.99 without a jump. pressed_ must be set before this, since targetScale() reads it.
  scale_anim_.setStartValue(scale_);
  scale_anim_.setEndValue(targetScale());
  scale_anim_.start();
}

void Pressable::tap() {
  if (on_tap_) {
    // The action may delete this element: copy it first.
    Action action = on_tap_;
    action();
  }
}

void Pressable::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (scale_ != 1.0) {
    // Scaling about the centre: at 0.98 a 100 px wide element is drawn from 1 to 99.
    const QPointF c = QRectF(rect()).center();
    painter.translate(c);
    painter.scale(scale_, scale_);
    painter.translate(-c);
  }
  // Undoes the pens, opacity and clips a subclass leaves behind, but keeps the press scale, so the
  // focus ring shrinks with the content.
  painter.save();
  paintContent(painter);
  painter.restore();
  if (keyboard_focus_ && hasFocus()) {
    painter.setPen(QPen(QColor::fromRgba(0x99FFFFFF), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(focusShape());
  }
}

QPainterPath Pressable::focusShape() const {
  // The 1 px inset keeps the 1.5 px ring, which reaches 0.75 px to either side of its path, within
  // the widget.
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  return roundedPath(r, r.height() / 2);
}

void Pressable::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  long_fired_ = false;
  setPressed(true);
  if (on_long_press_) long_press_.start();
  event->accept();
}

void Pressable::mouseMoveEvent(QMouseEvent* event) {
  // A pointer that leaves while held cancels the press.
  if (pressed_ && !rect().contains(event->position().toPoint())) {
    // Coming back inside does not press again, so the release no longer taps.
    setPressed(false);
    long_press_.stop();
  }
  QWidget::mouseMoveEvent(event);
}

void Pressable::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  long_press_.stop();
  // Read before setPressed(false) clears it. The action run by tap() may delete this element, so
  // no member is touched after that call.
  const bool was_pressed = pressed_;
  setPressed(false);
  if (!long_fired_ && was_pressed && rect().contains(event->position().toPoint())) tap();
  event->accept();
}

void Pressable::keyPressEvent(QKeyEvent* event) {
  if (on_tap_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    tap();
    return;
  }
  QWidget::keyPressEvent(event);
}

void Pressable::focusInEvent(QFocusEvent* event) {
  // The ring shows only for focus reached by Tab or Backtab; a mouse click also gives focus but
  // draws no ring.
  keyboard_focus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  update();
  QWidget::focusInEvent(event);
}

void Pressable::focusOutEvent(QFocusEvent* event) {
  keyboard_focus_ = false;
  update();
  QWidget::focusOutEvent(event);
}

}  // namespace orv::ui::kit
