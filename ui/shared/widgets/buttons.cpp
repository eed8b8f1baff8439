/*
 * Draws three kinds of button and a busy spinner. A PrimaryButton setter stores its value and
 * calls refresh(), which derives the tap action, height, fill and sheen from the stored state and
 * starts animations where a visible button has to change. Their ticks write fill_, spin_ or the
 * height, and paintContent() draws from those values. ButtonShadow reads the same fill, so shadow
 * and silver fade together. Sheen watches its host through an event filter and ticks just while
 * the host is on screen.
 */
#include "ui/shared/widgets/buttons.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QPainterPath>
#include <cmath>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

// Maps a place in the cycle to the band of light, or to nothing once the sweep's share of the
// cycle is over. The cosine eases the crossing in and out. For a 200 x 50 button e is 80 and the
// band 160 wide: left runs from -160, just outside, through 20 at the halfway point, where the
// band is centred, to 200, just past the right edge.
std::optional<QRectF> sheenBand(double value, QSizeF size) {
  const double p = value / kSweepShare;
  if (p >= 1 || p < 0) return std::nullopt;
  const double c = -(std::cos(M_PI * p) - 1) / 2;
  const double e = 1.6 * size.height();
  const double left = (size.width() + 2 * e) * c - 2 * e;
  return QRectF(left, 0, 2 * e, size.height());
}

Sheen::Sheen(QWidget* host) : QObject(host), host_(host) {
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(4200);
  anim_.setLoopCount(-1);
  // The band crosses in the first share of each cycle and rests out of sight for the
  // rest of it: repainting then would show nothing new.
  // Only the strip the band leaves and enters is repainted: the shadow round the button
  // and what lies under it stay as they are.
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this] {
    const auto band = sheenBand(value(), host_->size());
    // The union with the last band clears the light it left behind. On the first tick after the
    // sweep ends, the old band alone is repainted; after that both are empty and the tick returns
    // early.
    QRectF strip = band.value_or(QRectF()) | shown_band_;
    shown_band_ = band.value_or(QRectF());
    if (strip.isEmpty()) return;
    // Under a press the button is drawn a little smaller about its centre.
    const double slack = 0.03 * host_->width() + 2;
    // The slanted gradient also spills a little past the band, about 5 px at a height of 58. A
    // button 300 px wide gets 11 px of slack on each side.
    strip.adjust(-slack, 0, slack, 0);
    host_->update(QRectF(strip.left(), 0, strip.width(), host_->height()).toAlignedRect() & host_->rect());
  });
  // The filter lets the sheen follow the host's visibility and parent without the host having to
  // forward those events.
  host_->installEventFilter(this);
}

void Sheen::setActive(bool active) {
  active_ = active;
  refresh();
}

void Sheen::refresh() {
  // Looked up again at each refresh because a new parent may bring other settings. The old object
  // is disconnected, or its changes would go on calling refresh().
  MotionSettings* settings = motionSettingsFor(host_);
  if (settings != settings_) {
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) connect(settings_, &MotionSettings::changed, this, &Sheen::refresh);
  }
  const bool want = active_ && !(settings_ && settings_->reduced());
  if (want != running_) running_ = want;
  // A hidden button keeps its state but spends no frames.
  const bool tick = running_ && onScreen(host_);
  if (tick && anim_.state() != QAbstractAnimation::Running) {
    if (anim_.state() == QAbstractAnimation::Paused) {
      // resume() works on a paused animation only; one that has not run yet needs start().
      anim_.resume();
    } else {
      anim_.start();
    }
  } else if (!tick && anim_.state() == QAbstractAnimation::Running) {
    // Paused rather than stopped, so the sweep goes on from the same place when the button is seen
    // again.
    anim_.pause();
  }
  // Once the animation stands still no tick asks for a repaint, so a band left in mid-button is
  // wiped here.
  host_->update();
}

bool Sheen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide || event->type() == QEvent::ParentChange)) {
    refresh();
  }
  // False lets the host handle the event as usual.
  return false;
}

void Sheen::paint(QPainter& painter, const QPainterPath& shape) const {
  if (!running_) return;
  const QSizeF size = shape.boundingRect().size();
  const auto band = sheenBand(value(), size);
  if (!band) return;
  const QPointF origin = shape.boundingRect().topLeft();
  const QRectF b = band->translated(origin);
  const double mid = b.center().y();
  const double lift = 0.4 * size.height() / 2;
  // The gradient line drops by 0.4 of the height from left to right, which makes the band lean.
  // Beyond its ends the gradient stays transparent, so filling the whole shape lights up just the
  // band.
  QLinearGradient g(QPointF(b.left(), mid - lift), QPointF(b.right(), mid + lift));
  g.setColorAt(0, Qt::transparent);
  g.setColorAt(0.5, QColor::fromRgba(0x8CFFFFFF));
  g.setColorAt(1, Qt::transparent);
  painter.save();
  painter.setClipPath(shape);
  // Plus adds the light to the colours beneath, and transparent parts add nothing.
  painter.setCompositionMode(QPainter::CompositionMode_Plus);
  painter.fillRect(shape.boundingRect(), g);
  painter.restore();
}

// Draws an arc that turns clockwise twice while phase goes from 0 to 1 and grows from 60 to 270
// degrees and back. At phase 0.25 it starts at -180 and spans about 208 degrees. Phases 0 and 1
// give the same picture, so a looping animation shows no jump.
void paintSpinner(QPainter& painter, const QRectF& rect, QRgb color, double phase) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor::fromRgba(color), 2.2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Inset by half the 2.2 pen width, so the stroke stays inside rect.
  const QRectF r = rect.adjusted(1.1, 1.1, -1.1, -1.1);
  const double sweep = 60 + 210 * std::abs(std::sin(M_PI * phase));
  const double start = -360.0 * 2 * phase;
  // drawArc counts in sixteenths of a degree, with negative angles running clockwise.
  painter.drawArc(r, int(start * 16), int(-sweep * 16));
  painter.restore();
}

AppSpinner::AppSpinner(QRgb color, int size, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(size, size);
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(1400);
  anim_.setLoopCount(-1);
  connect(&anim_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  setMovesOnItsOwn(this);
}

void AppSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSpinner(p, QRectF(rect()), color_, anim_.currentValue().toDouble());
}

// Stopping on hide spends no frames out of sight; the next show starts again at phase 0.
void AppSpinner::showEvent(QShowEvent*) { anim_.start(); }
void AppSpinner::hideEvent(QHideEvent*) { anim_.stop(); }

namespace {

// The filled button's shadow, drawn round the button in its parent's pixels: painted
// by the button itself it would be clipped to the widget and show as a dark plate.
// Only the shadow is added; the button paints itself straight through.
class ButtonShadow final : public QGraphicsEffect {
 public:
  explicit ButtonShadow(PrimaryButton* button) : QGraphicsEffect(button), button_(button) {}

  QRectF boundingRectFor(const QRectF& rect) const override {
    // A repaint of a part inside the button (the sheen's strip) leaves the shadow alone.
    const QRectF whole = sourceBoundingRect(Qt::LogicalCoordinates);
    if (rect != whole && whole.contains(rect)) return rect;
    // Room for three sigmas of blur on each side, and below it for the drop as well; a smaller
    // rectangle would cut the shadow off.
    const double spread = std::ceil(3 * blurSigma(kBlur));
    return rect.adjusted(-spread, -spread, spread, spread + kDrop);
  }

 protected:
  void draw(QPainter* painter) override {
    if (button_->fill() > 0) {
      const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
      painter->save();
      // Multiplied into the painter's own opacity, so that any fade already set on it still
      // counts.
      painter->setOpacity(painter->opacity() * button_->fill());
      paintShadow(*painter, box, box.height() / 2, 0x80000000, QPointF(0, kDrop), kBlur);
      painter->restore();
    }
    drawSource(painter);
  }

 private:
  static constexpr double kBlur = 30;
  static constexpr double kDrop = 10;
  PrimaryButton* button_;
};

}  // namespace

PrimaryButton::PrimaryButton(QString label, QWidget* parent)
    : Pressable(parent), label_(std::move(label)), sheen_(this) {
  setPressedScale(0.98);
  setAccessibleName(label_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setGraphicsEffect(new ButtonShadow(this));
  setMovesOnItsOwn(this);  // the sheen
  fill_anim_.setDuration(int(durations::kButton.count()));
  connect(&fill_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fill_ = v.toDouble();
    update();
  });
  height_anim_.setDuration(int(durations::kButton.count()));
  connect(&height_anim_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setFixedHeight(v.toInt()); });
  spin_anim_.setStartValue(0.0);
  spin_anim_.setEndValue(1.0);
  spin_anim_.setDuration(1400);
  spin_anim_.setLoopCount(-1);
  connect(&spin_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    spin_ = v.toDouble();
    update();
  });
  fill_ = filled() ? 1 : 0;
  refresh();
}

void PrimaryButton::setLabel(QString label) {
  label_ = std::move(label);
  refresh();
}

// The action is kept apart from the installed tap handler: one set while loading takes effect when
// loading ends.
void PrimaryButton::setOnPressed(Action on_pressed) {
  on_pressed_ = std::move(on_pressed);
  refresh();
}

// Without a loading_label the normal label stays, and one from an earlier call is dropped. An
// empty string still counts as a label.
void PrimaryButton::setLoading(bool loading, std::optional<QString> loading_label) {
  loading_ = loading;
  loading_label_ = std::move(loading_label);
  refresh();
}

void PrimaryButton::setCompact(bool compact) {
  compact_ = compact;
  refresh();
}

void PrimaryButton::setSubdued(bool subdued) {
  subdued_ = subdued;
  refresh();
}

QString PrimaryButton::shownLabel() const { return loading_ && loading_label_ ? *loading_label_ : label_; }

void PrimaryButton::refresh() {
  setOnTap(loading_ ? Action{} : on_pressed_);
  // A busy button keeps keyboard focus where it was, so the person does not lose their place.
  if (loading_ && on_pressed_) setFocusPolicy(Qt::StrongFocus);
  setAccessibleEnabled(enabledState() && !loading_);
  setAccessibleName(shownLabel());
  const int height = compact_ ? 52 : 58;
  if (!isVisible()) {
    setFixedHeight(height);
  } else if (this->height() != height && height_anim_.endValue() != QVariant(height)) {
    // A run already heading for this height is left alone by the test above. A new one starts from
    // the height of the moment, so a change in mid-run does not jump.
    height_anim_.stop();
    height_anim_.setStartValue(this->height());
    height_anim_.setEndValue(height);
    height_anim_.start();
  }
  const double target = filled() ? 1 : 0;
  if (!isVisible()) {
    // Nothing to animate before the button is first shown.
    fill_anim_.stop();
    // The run is stopped first, as a later tick would overwrite this value.
    fill_ = target;
  } else if (fill_anim_.state() == QAbstractAnimation::Running ? fill_anim_.endValue() != QVariant(target)
                                                               : fill_ != target) {
    // A run towards the other look is turned round even when the fill has not left the target yet.
    fill_anim_.stop();
    fill_anim_.setStartValue(fill_);
    fill_anim_.setEndValue(target);
    fill_anim_.start();
  }
  if (loading_) {
    if (spin_anim_.state() != QAbstractAnimation::Running) spin_anim_.start();
  } else {
    spin_anim_.stop();
  }
  sheen_.setActive(sheenWanted());
  // Label, loading and compact state all feed sizeHint(), so the layout has to ask for it again.
  updateGeometry();
  update();
}

int PrimaryButton::naturalWidth() const {
  int w = int(TextBlock(shownLabel(), type::kButton).naturalWidth());
  // The spinner's 18 px and a gap of 12 px, the same 30 px that paintContent() sets aside.
  if (loading_) w += 18 + 12;
  return w;
}

QSize PrimaryButton::sizeHint() const { return {naturalWidth(), compact_ ? 52 : 58}; }
// A minimum width of 0 lets a layout make the button narrower than its label.
QSize PrimaryButton::minimumSizeHint() const { return {0, compact_ ? 52 : 58}; }

void PrimaryButton::paintContent(QPainter& painter) {
  const QRectF box = QRectF(rect());
  const QPainterPath shape = roundedPath(box, box.height() / 2);
  // Silver and flat looks are cross-faded: at fill_ 0.25 the silver is laid on at 0.25 and the
  // flat white at 0.75. At either end just one of them is drawn.
  if (fill_ > 0) {
    painter.save();
    painter.setOpacity(fill_);
    painter.fillPath(shape, silverGradient(box));
    painter.restore();
  }
  if (fill_ < 1) {
    painter.save();
    painter.setOpacity(1 - fill_);
    painter.fillPath(shape, QColor::fromRgba(0x14FFFFFF));
    painter.restore();
  }
  // Painted after the background and before the text, so the light does not wash over the label.
  sheen_.paint(painter, shape);
  const QColor flat = QColor::fromRgba(colors::kFlatText);
  const QColor dark = QColor::fromRgba(colors::kTextOnSilver);
  // Each channel moves from the flat text colour to the dark one in step with fill_, which keeps
  // the label matched to the background during the fade.
  const QColor text_color = QColor::fromRgbF(flat.redF() + (dark.redF() - flat.redF()) * fill_,
                                             flat.greenF() + (dark.greenF() - flat.greenF()) * fill_,
                                             flat.blueF() + (dark.blueF() - flat.blueF()) * fill_);
  const QString text = shownLabel();
  const double text_w = std::min<double>(TextBlock(text, type::kButton).naturalWidth(), box.width());
  const double content_w = text_w + (loading_ ? 30 : 0);
  // Spinner and label are centred as one group. In a box 200 wide, a label of 80 gives a content
  // width of 110, so the spinner starts at 45 and the text at 75.
  double x = box.center().x() - content_w / 2;
  if (loading_) {
    paintSpinner(painter, QRectF(x, box.center().y() - 9, 18, 18), colors::kTextOnSilver, spin_);
    x += 30;
  }
  // x is already worked out from the left, so AlignAbsolute keeps Qt from mirroring the alignment
  // in right-to-left layouts.
  drawText(painter, QRectF(x, 0, text_w + 1, box.height()), text, type::kButton.withColor(text_color.rgba()),
           {.align = Qt::AlignLeft | Qt::AlignVCenter | Qt::AlignAbsolute, .max_lines = 1});
}

SecondaryButton::SecondaryButton(QString label, QWidget* parent) : Pressable(parent), label_(std::move(label)) {
  setPressedScale(0.98);
  setAccessibleName(label_);
  setFixedHeight(52);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Without an action there is nothing to press; setOnPressed() reports the button as enabled once
  // it gets one.
  setAccessibleEnabled(false);
}

void SecondaryButton::setOnPressed(Action on_pressed) {
  // Must come before the move below, which may leave on_pressed empty.
  setAccessibleEnabled(static_cast<bool>(on_pressed));
  setOnTap(std::move(on_pressed));
}

void SecondaryButton::setDestructive(bool destructive) {
  destructive_ = destructive;
  update();
}

int SecondaryButton::naturalWidth() const { return int(TextBlock(label_, type::kButton).naturalWidth()); }
QSize SecondaryButton::sizeHint() const { return {naturalWidth(), 52}; }

void SecondaryButton::paintContent(QPainter& painter) {
  // The half-pixel inset puts the 1 px outline on whole pixels and keeps it inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(QColor::fromRgba(colors::kLightFill), 1));
  painter.setBrush(QColor::fromRgba(0x12FFFFFF));
  painter.drawPath(roundedPath(box, box.height() / 2));
  drawText(painter, QRectF(rect()), label_,
           type::kButton.withColor(destructive_ ? colors::kError : colors::kPrimaryText),
           {.align = Qt::AlignCenter, .max_lines = 1});
}

RoundIconButton::RoundIconButton(Icon icon, QString semantic_label, QWidget* parent) : Pressable(parent), icon_(icon) {
  setPressedScale(0.94);
  // The button shows just an icon, so this name is the text assistive tools have for it.
  setAccessibleName(semantic_label);
  setFixedSize(40, 40);
}

void RoundIconButton::paintContent(QPainter& painter) {
  paintRimBox(painter, QRectF(0, 0, 40, 40), -1);
  paintIcon(painter, icon_, QRectF(0, 0, 40, 40), 20, colors::kPrimaryText);
}

QPainterPath RoundIconButton::focusShape() const {
  QPainterPath p;
  // A circle to match the round button, 1 px inside its edge.
  p.addEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  return p;
}

}  // namespace orv::ui::kit
