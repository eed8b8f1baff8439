/*
 * Lets the user confirm by dragging a knob along a track, or by a key or an assistive press.
 * Pointer events become signed deltas for SlideModel, which decides position, completion and
 * feedback. The widget plays that feedback and draws the knob at shown_dx_, which equals the
 * model's dx during a drag and is animated towards it afterwards. Both ways to complete end in
 * finishIfDone(), which reports once. The travel comes from the widget's width, so a drag can
 * complete only after a resize event has set it.
 */
#include "ui/features/onboarding/slide_to_start.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::onboarding {

// A finished knob moves with the end of the track, an unfinished one is only held within it: with
// dx 150, a travel cut from 300 to 100 gives 100. A negative travel acts as 0.
void SlideModel::setTravel(double travel) {
  travel_ = travel;
  if (done_) {
    dx_ = std::max(0.0, travel_);
  } else {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow.
    dx_ = std::clamp(dx_, 0.0, std::max(0.0, travel_));
  }
}

double SlideModel::progress() const { return travel_ > 0 ? std::clamp(dx_ / travel_, 0.0, 1.0) : 0.0; }

std::optional<HapticEvent> SlideModel::dragStart() {
  if (done_) return std::nullopt;
  dragging_ = true;
  return HapticEvent::kTap;
}

std::optional<HapticEvent> SlideModel::dragUpdate(double delta) {
  if (done_ || !dragging_) return std::nullopt;
  dx_ = std::clamp(dx_ + delta, 0.0, std::max(0.0, travel_));
  if (travel_ <= 0) return std::nullopt;
  // Numbers the fifth the knob is in: with a travel of 300, dx 59 gives 0, 60 gives 1, and only
  // the full 300 gives 5. Comparing for inequality ticks in both directions, and one large delta
  // across several fifths ticks once.
  const int bucket = int(std::floor(dx_ / travel_ * 5));
  if (bucket == last_tick_) return std::nullopt;
  last_tick_ = bucket;
  return HapticEvent::kTick;
}

std::optional<HapticEvent> SlideModel::dragEnd() {
  if (done_ || !dragging_) return std::nullopt;
  // With a travel of 300, letting go at 255 completes and at 254 does not. Without the travel
  // test, a mere click on a track with no room would pass as 0 >= 0.
  if (travel_ > 0 && dx_ >= kCompleteAt * travel_) return complete();
  last_tick_ = 0;
  dragging_ = false;
  dx_ = 0;
  return HapticEvent::kSoft;
}

// Needs neither a drag nor any travel, so a key press can complete even where the knob has no room
// to move.
std::optional<HapticEvent> SlideModel::complete() {
  if (done_) return std::nullopt;
  dx_ = std::max(0.0, travel_);
  done_ = true;
  dragging_ = false;
  return HapticEvent::kSuccess;
}

namespace {

constexpr double kKnob = 60;
constexpr double kInset = 4;
constexpr kit::TextStyle kLabel{17, 600, 1.3, kit::colors::kSecondaryText};

// One button named by the label; the texts painted inside are not announced apart.
class SlideAccessible : public QAccessibleWidget {
 public:
  explicit SlideAccessible(SlideToStart* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return slide()->label();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    return slide()->model().done() ? QStringList{} : QStringList{pressAction()};
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) slide()->activate();
  }

 private:
  // The cast holds because the constructor accepts nothing but a SlideToStart.
  SlideToStart* slide() const { return static_cast<SlideToStart*>(widget()); }
};

QAccessibleInterface* slideFactory(const QString&, QObject* object) {
  if (auto* s = qobject_cast<SlideToStart*>(object)) return new SlideAccessible(s);
  // Null tells Qt that this factory does not serve the object, so it can try others.
  return nullptr;
}

}  // namespace

SlideToStart::SlideToStart(QString label, std::function<void()> on_completed, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), on_completed_(std::move(on_completed)) {
  // Qt keeps accessibility factories for the whole process, so one installation serves every
  // slide.
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(slideFactory); });
  setAccessibleName(label_);
  setFixedHeight(68);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  // Moves must arrive without a pressed button too, or the open hand would not show over the knob
  // before a drag.
  setMouseTracking(true);
  motion_.setDuration(300);
  motion_.setEasingCurve(kit::easing(kit::Curve::kEaseOutBack));
  connect(&motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    shown_dx_ = v.toDouble();
    update();
  });
}

// Painting and hit testing share this square. Right-to-left mirrors it: at width 368 with the knob
// at the start, x is 368 - 4 - 60 = 304.
QRectF SlideToStart::knobRect() const {
  const double from_start = kInset + shown_dx_;
  const double x = isRightToLeft() ? width() - from_start - kKnob : from_start;
  return {x, kInset, kKnob, kKnob};
}

void SlideToStart::play(std::optional<HapticEvent> event) {
  if (!event) return;
  switch (*event) {
    case HapticEvent::kTap:
      haptics_.tap();
      break;
    case HapticEvent::kTick:
      haptics_.tick();
      break;
    case HapticEvent::kSoft:
      haptics_.soft();
      break;
    case HapticEvent::kSuccess:
      haptics_.success();
      break;
    default:
      break;
  }
}

void SlideToStart::moveKnob(bool animated) {
  motion_.stop();
  if (!animated) {
    shown_dx_ = model_.dx();
    update();
    return;
  }
  // The model has already jumped to its target, so the motion starts from where the knob is drawn.
  motion_.setStartValue(shown_dx_);
  motion_.setEndValue(model_.dx());
  motion_.start();
}

void SlideToStart::finishIfDone() {
  if (!model_.done() || reported_) return;
  // Set before the callback runs, so a call that comes back into this widget cannot report twice.
  reported_ = true;
  // Done is final: no more drags, no more focus.
  setFocusPolicy(Qt::NoFocus);
  focus_shown_ = false;
  unsetCursor();
  clearFocus();
  update();
  if (on_completed_) {
    // The call may take this widget away: copy it first.
    auto done = on_completed_;
    // Nothing may touch the widget after this call, which is why activate() and
    // mouseReleaseEvent() call finishIfDone() last.
    done();
  }
}

void SlideToStart::activate() {
  const auto event = model_.complete();
  if (!event) return;
  play(event);
  moveKnob(true);
  finishIfDone();
}

void SlideToStart::resizeEvent(QResizeEvent*) {
  model_.setTravel(SlideModel::travelFor(width()));
  if (motion_.state() != QAbstractAnimation::Running) shown_dx_ = model_.dx();
}

void SlideToStart::refreshCursor(QPointF at) {
  if (model_.done()) {
    unsetCursor();
  } else if (model_.dragging()) {
    setCursor(Qt::ClosedHandCursor);
  } else if (knobRect().contains(at)) {
    setCursor(Qt::OpenHandCursor);
  } else {
    unsetCursor();
  }
}

void SlideToStart::mousePressEvent(QMouseEvent* event) {
  // A press beside the knob goes to the base class, so clicking the track does not move the knob.
  if (event->button() != Qt::LeftButton || model_.done() || !knobRect().contains(event->position())) {
    return QWidget::mousePressEvent(event);
  }
  play(model_.dragStart());
  motion_.stop();
  // The knob follows the pointer from where the model has it.
  shown_dx_ = model_.dx();
  last_x_ = event->position().x();
  refreshCursor(event->position());
  update();
  event->accept();
}

void SlideToStart::mouseMoveEvent(QMouseEvent* event) {
  if (model_.dragging()) {
    const double x = event->position().x();
    // Deltas run from the previous event, so overshoot is not stored: a pointer 50 px past the end
    // moves the knob as soon as it turns back. In right-to-left, going from 300 to 280 gives +20.
    const double delta = isRightToLeft() ? last_x_ - x : x - last_x_;
    last_x_ = x;
    play(model_.dragUpdate(delta));
    shown_dx_ = model_.dx();
    update();
  }
  refreshCursor(event->position());
  QWidget::mouseMoveEvent(event);
}

void SlideToStart::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !model_.dragging()) return QWidget::mouseReleaseEvent(event);
  // dragEnd() has to come first: it sets dx to 0 or the full travel, which moveKnob() takes as its
  // target.
  play(model_.dragEnd());
  moveKnob(true);
  refreshCursor(event->position());
  event->accept();
  finishIfDone();
}

void SlideToStart::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SlideToStart::focusInEvent(QFocusEvent* event) {
  // Only focus reached with Tab or Shift+Tab brightens the border; a mouse click does not.
  focus_shown_ = !model_.done() && (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
  update();
  QWidget::focusInEvent(event);
}

void SlideToStart::focusOutEvent(QFocusEvent* event) {
  focus_shown_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void SlideToStart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, the 1 px outline lies wholly inside the widget.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(focus_shown_ ? 0x33FFFFFF : 0x1AFFFFFF), 1));
  p.setBrush(kit::verticalGradient(track, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
  p.drawPath(kit::roundedPath(track, track.height() / 2));

  // The label fades as the knob advances; it shrinks to stay on one line.
  const QRectF label_box = QRectF(rect()).adjusted(64, 0, -64, 0);
  if (label_box.width() > 0) {
    kit::TextStyle style = kLabel;
    const double natural = kit::TextBlock(label_, style).naturalWidth();
    // The box leaves 64 px, the inset plus the knob, free at both ends. At width 368 it is 240 px
    // wide, so a label of 300 px shrinks from size 17 to 13.6.
    if (natural > label_box.width()) style.size = std::max(1.0, style.size * label_box.width() / natural);
    p.save();
    p.setOpacity(1 - model_.progress());
    kit::drawText(p, label_box, label_, style, {.align = Qt::AlignCenter, .max_lines = 1});
    p.restore();
  }

  const QRectF knob = knobRect();
  kit::paintShadow(p, knob, kKnob / 2, 0x80000000, QPointF(0, 10), 30);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::sweepGradient(
      knob.center(), 0, {{0, 0xFFE9E9E9}, {0.25, 0xFF7A7A7D}, {0.5, 0xFFF2F2F2}, {0.75, 0xFF6C6C70}, {1, 0xFFE9E9E9}}));
  p.drawEllipse(knob);
  // The forward arrow points along the slide: the kit turns it round for a
  // right-to-left painter, which a painter shared down a page need not be.
  p.save();
  p.setLayoutDirection(layoutDirection());
  kit::paintIcon(p, kit::Icon::kArrowForward, knob, 20, 0xFF111111);
  p.restore();
}

}  // namespace orv::ui::onboarding
