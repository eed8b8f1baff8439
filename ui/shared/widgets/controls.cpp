/*
 * Paints and drives three input widgets: a strip of tabs, a search box and a labelled text field.
 * Each places its own children by hand, mirrored for right-to-left, and paints the box beneath
 * them. What the user taps or types goes out through callbacks, while the setters a parent calls
 * change the state without calling back. Where a value is animated, its setter starts again from
 * the value now on screen and aims at the new target; a hidden widget takes the target at once.
 */
#include "ui/shared/widgets/controls.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainterPath>
#include <QProxyStyle>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

namespace {

const TextStyle kInputSearch{15, 400, 1.4, colors::kPrimaryText};
const TextStyle kSegmentLabel{14, 600, 1.35, colors::kTertiaryText};
const TextStyle kFieldLabel{13, 400, 1.35, colors::kSecondaryText};
const TextStyle kFieldError{13, 400, 1.35, colors::kError};

// Hidden passwords show the bullet the design asks for, whatever the platform style uses.
class BulletStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

void styleEdit(QLineEdit* edit, const TextStyle& style) {
  edit->setFrame(false);
  edit->setFont(fontFor(style));
  edit->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette p = edit->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, QColor::fromRgba(colors::kPrimaryText));
  p.setColor(QPalette::PlaceholderText, QColor::fromRgba(colors::kFlatText));
  p.setColor(QPalette::Highlight, QColor::fromRgba(colors::kLightFill));
  p.setColor(QPalette::HighlightedText, Qt::white);
  edit->setPalette(p);
  edit->setAutoFillBackground(false);
}

// A small painted icon button for inside fields.
class IconPress : public Pressable {
 public:
  // The widget is 8 px larger than its icon, 4 px on each side, so a 16 px icon gives a 24 px
  // button. The fields' place() methods shift the button by those 4 px to line up the icon itself,
  // so the two must change together.
  IconPress(Icon icon, double size, QRgb color, QWidget* parent)
      : Pressable(parent), icon_(icon), size_(size), color_(color) {
    setPressedScale(0.97);
    setFixedSize(int(size + 8), int(size + 8));
  }
  void setIcon(Icon icon) {
    icon_ = icon;
    update();
  }

 protected:
  void paintContent(QPainter& painter) override { paintIcon(painter, icon_, QRectF(rect()), size_, color_); }
  QPainterPath focusShape() const override {
    QPainterPath p;
    p.addEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    return p;
  }

 private:
  Icon icon_;
  double size_;
  QRgb color_;
};

// Calls `clear` for an Escape pressed in a line edit that holds text, and
// takes the key.
class EscapeClears : public QObject {
 public:
  // The edit is the parent, so the filter is deleted together with the editor it points to.
  EscapeClears(QLineEdit* edit, std::function<void()> clear) : QObject(edit), edit_(edit), clear_(std::move(clear)) {
    edit->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != edit_ || event->type() != QEvent::KeyPress) return false;
    if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape || edit_->text().isEmpty()) return false;
    clear_();
    return true;
  }

 private:
  QLineEdit* edit_;
  std::function<void()> clear_;
};

}  // namespace

// The 8 px taken off are padding and border on both sides: 300 px with three segments leaves 292,
// or 97.33 px each, kept unrounded. A width under 8 gives an inner width of 0, and n = 0 gives a
// segment width of 0 instead of a division by zero.
SegmentGeometry segmentGeometry(double width, int n) {
  const double inner = std::max(0.0, width - 2 * (3 + 1));
  return {4, inner, n > 0 ? inner / n : 0};
}

SegmentButton::SegmentButton(QString label, QWidget* parent) : Pressable(parent), label_(std::move(label)) {
  setPressedScale(1.0);
  setAccessibleName(label_);
  setAccessibleRole(QAccessible::PageTab);
  setAccessibleSelected(false);
  anim_.setDuration(int(durations::kColour.count()));
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toDouble();
    update();
  });
}

void SegmentButton::setSelected(bool selected) {
  // Set before the early return, so the accessible state is written even when the selection stays
  // as it was.
  setAccessibleSelected(selected);
  if (selected == selected_) return;
  selected_ = selected;
  anim_.stop();
  anim_.setStartValue(t_);
  anim_.setEndValue(selected ? 1.0 : 0.0);
  if (isVisible()) {
    anim_.start();
  } else {
    t_ = selected ? 1 : 0;
  }
  update();
}

void SegmentButton::paintContent(QPainter& painter) {
  drawText(painter, QRectF(rect()).adjusted(4, 0, -4, 0), label_,
           kSegmentLabel.withColor(mix(colors::kTertiaryText, colors::kPrimaryText, t_).rgba()),
           {.align = Qt::AlignCenter, .max_lines = 1});
}

// Starts with the highlight at rest on the selected tab. A tap only reports: the selection moves
// when the caller answers with setSelectedIndex. An empty on_changed is allowed.
SegmentedControl::SegmentedControl(QStringList labels, int selected, std::function<void(int)> on_changed,
                                   QWidget* parent)
    : QWidget(parent),
      labels_(std::move(labels)),
      selected_(selected),
      on_changed_(std::move(on_changed)),
      pos_(selected) {
  setFixedHeight(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  anim_.setDuration(int(durations::kButton.count()));
  anim_.setEasingCurve(easing(Curve::kEaseOutCubic));
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    pos_ = v.toDouble();
    update();
  });
  for (int i = 0; i < labels_.size(); ++i) {
    auto* b = new SegmentButton(labels_[i], this);
    b->setSelected(i == selected_);
    // Every tap reports, the selected segment's too; the parent decides what changes.
    b->setOnTap([this, i] {
      if (on_changed_) on_changed_(i);
    });
    segments_.push_back(b);
  }
}

void SegmentedControl::setSelectedIndex(int index) {
  if (index == selected_) return;
  selected_ = index;
  for (int i = 0; i < segments_.size(); ++i) segments_[i]->setSelected(i == index);
  anim_.stop();
  anim_.setStartValue(pos_);
  anim_.setEndValue(double(index));
  if (isVisible()) {
    anim_.start();
  } else {
    pos_ = index;
  }
  update();
}

QSize SegmentedControl::sizeHint() const { return {300, 40}; }

// The segments share one width, so the widest label sets it for all. Two labels, the wider one
// 50.5 px, need 8 + 2 * 59.5 = 127 px.
int SegmentedControl::naturalWidth() const {
  double widest = 0;
  for (const QString& label : labels_) widest = std::max(widest, TextBlock(label, kSegmentLabel).naturalWidth());
  // The control's 4 px rim each side; each segment's 4 px text inset each side, and a pixel of slack.
  return int(std::ceil(8 + labels_.size() * (widest + 8 + 1)));
}

void SegmentedControl::resizeEvent(QResizeEvent*) {
  const SegmentGeometry g = segmentGeometry(width(), int(segments_.size()));
  for (int i = 0; i < segments_.size(); ++i) {
    const double start = g.highlightStart(i);
    // Right to left, the start counts from the right end: at 300 px with two segments, segment 1
    // has start 146 and lands at 4 + 292 - 146 - 146 = 4. paintEvent uses the same formula, so the
    // highlight rests under its segment.
    const double x = isRightToLeft() ? g.inner_left + g.inner_width - start - g.segment_width : g.inner_left + start;
    // Position and width are rounded separately, so neighbours may lie a pixel apart: three
    // segments in 300 px start at 4, 101 and 199, each 97 px wide.
    segments_[i]->setGeometry(QRect(int(std::round(x)), 4, int(std::round(g.segment_width)), 32));
  }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(glassGradient(box));
  p.drawPath(roundedPath(box, 16));
  if (segments_.isEmpty()) return;
  const SegmentGeometry g = segmentGeometry(width(), int(segments_.size()));
  const double start = g.highlightStart(pos_);
  const double x = isRightToLeft() ? g.inner_left + g.inner_width - start - g.segment_width : g.inner_left + start;
  // Painted here and not by the buttons, so it can stand between two segments during a slide; the
  // child buttons draw their labels over it.
  const QRectF hl = QRectF(x, 4, g.segment_width, height() - 8).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(QColor::fromRgba(colors::kLightFill));
  p.drawPath(roundedPath(hl, 11));
}

SearchField::SearchField(QString hint, QString clear_label, std::function<void(const QString&)> on_changed,
                         QWidget* parent)
    : QWidget(parent), on_changed_(std::move(on_changed)) {
  setFixedHeight(44);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  edit_ = new QLineEdit(this);
  styleEdit(edit_, kInputSearch);
  edit_->setPlaceholderText(hint);
  edit_->setAccessibleName(hint);
  auto* clear = new IconPress(Icon::kCancel, 16, colors::kTertiaryText, this);
  clear->setAccessibleName(clear_label);
  clear_ = clear;
  clear_->hide();
  // textEdited fires for the user's edits only, so a setText from the parent does not come back
  // through on_changed_. place() comes after setVisible because the editor's width depends on
  // whether the button is hidden.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    place();
    if (on_changed_) on_changed_(text);
  });
  // Shared by the button and Escape. QLineEdit::clear does not emit textEdited, so the button is
  // hidden and the empty text reported by hand.
  auto clear_text = [this] {
    edit_->clear();
    clear_->hide();
    place();
    edit_->setFocus();
    if (on_changed_) on_changed_(QString());
  };
  clear_->setOnTap(clear_text);
  setFocusProxy(edit_);
  // Escape clears a typed search before it can mean anything else (leaving the page).
  new EscapeClears(edit_, clear_text);
}

void SearchField::setText(const QString& text) {
  if (text == edit_->text()) return;
  edit_->setText(text);
  clear_->setVisible(!text.isEmpty());
  place();
}

void SearchField::place() {
  const bool rtl = isRightToLeft();
  // isHidden is the button's own flag. isVisible would also be false while the field itself is not
  // shown yet, and the button would get no room.
  const int clear_w = clear_->isHidden() ? 0 : clear_->width();
  const int left = 12 + 16 + 8;
  const int edit_w = width() - left - 12 - clear_w;
  const int ex = rtl ? 12 + clear_w : left;
  edit_->setGeometry(ex, 0, std::max(0, edit_w), height());
  // Left to right at 320 px with the button shown, the editor covers 36 to 284 and the button 288
  // to 312. The 4 px shift makes up for the button's margin, so its icon ends at 308, 12 px from
  // the edge.
  const int cx = rtl ? 12 : width() - 12 - clear_w + 4;
  clear_->move(cx - (rtl ? 4 : 0), (height() - clear_->height()) / 2);
}

void SearchField::resizeEvent(QResizeEvent*) { place(); }

void SearchField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kLightFill), 1));
  p.setBrush(glassGradient(box));
  p.drawPath(roundedPath(box, 11));
  const double ix = isRightToLeft() ? width() - 12 - 16 : 12;
  paintIcon(p, Icon::kSearch, QRectF(ix, 0, 16, height()), 16, colors::kTertiaryText);
}

AppTextField::AppTextField(QString label, Options options, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), options_(std::move(options)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  edit_ = new QLineEdit(this);
  styleEdit(edit_, type::kRowTitle);
  // Made after the editor, so it is destroyed after it too.
  auto* bullets = new BulletStyle;
  bullets->setParent(this);
  edit_->setStyle(bullets);
  edit_->setPlaceholderText(options_.hint);
  edit_->setText(options_.text);
  edit_->setAccessibleName(label_);
  edit_->installEventFilter(this);
  setFocusProxy(edit_);
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (on_changed_) on_changed_(t);
  });
  connect(edit_, &QLineEdit::returnPressed, this, [this] {
    if (on_submitted_) on_submitted_(edit_->text());
  });
  if (options_.obscure) {
    auto* eye = new IconPress(Icon::kEyeOff, 20, colors::kSecondaryText, this);
    eye_ = eye;
  }
  border_anim_.setDuration(int(durations::kColour.count()));
  connect(&border_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    border_ = v.value<QColor>();
    update();
  });
  error_anim_.setDuration(int(durations::kColour.count()));
  connect(&error_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    error_h_ = v.toDouble();
    updateGeometry();
    setFixedHeight(heightForWidth(width()));
    update();
  });
  border_ = QColor::fromRgba(borderColor());
  refresh();
  setFixedHeight(heightForWidth(320));
}

void AppTextField::setOnToggleVisibility(Action on_toggle) {
  on_toggle_ = std::move(on_toggle);
  refresh();
}

void AppTextField::setVisibleText(bool visible) {
  parent_visible_ = visible;
  refresh();
}

void AppTextField::setErrorText(std::optional<QString> error) {
  error_ = std::move(error);
  refresh();
}

void AppTextField::setEnabledInput(bool enabled) {
  options_.enabled = enabled;
  refresh();
}

bool AppTextField::textShown() const { return on_toggle_ ? parent_visible_ : own_visible_; }

QRgb AppTextField::borderColor() const {
  if (error_) return 0xB3FF6961;
  if (edit_->hasFocus()) return 0x33FFFFFF;
  return colors::kLightFill;
}

double AppTextField::labelHeight() const { return TextBlock(label_, kFieldLabel).heightForWidth(1e6); }

// The height the error needs when fully open: an 8 px gap plus the text, wrapped with 4 px free at
// each side.
double AppTextField::errorTarget(int width) const {
  if (!error_) return 0;
  return 8 + TextBlock(*error_, kFieldError).heightForWidth(std::max(1, width - 8));
}

// The width does not matter here, since error_h_ already holds the height of the wrapped error as
// far as it has opened. A label 18 px high gives 18 + 8 + 54 = 80 px without an error.
int AppTextField::heightForWidth(int) const { return int(std::ceil(labelHeight() + 8 + 54 + error_h_)); }

// Applies the whole state to the editor, the eye, the border and the error; the setters store
// their value and then call it. A repeated call restarts no animation, because one starts only
// when its target differs from the last.
void AppTextField::refresh() {
  edit_->setEnabled(options_.enabled);
  if (options_.obscure) {
    const bool shown = textShown();
    edit_->setEchoMode(shown ? options_.plain_echo : QLineEdit::Password);
    edit_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    auto* eye = static_cast<IconPress*>(eye_);
    eye->setIcon(shown ? Icon::kEye : Icon::kEyeOff);
    eye->setAccessibleName(shown ? options_.hide_password_label : options_.show_password_label);
    if (options_.enabled) {
      eye->setOnTap([this] {
        // With a toggle set, the tap only asks; the eye and the echo mode change once the parent
        // calls setVisibleText.
        if (on_toggle_) {
          on_toggle_();
        } else {
          own_visible_ = !own_visible_;
          refresh();
        }
      });
    } else {
      eye->setOnTap({});
    }
  } else {
    edit_->setEchoMode(options_.plain_echo);
  }
  const QColor target = QColor::fromRgba(borderColor());
  // Compared with where the animation is heading, not with border_, which is still on its way
  // during a fade.
  if (target != border_anim_.endValue().value<QColor>()) {
    border_anim_.stop();
    border_anim_.setStartValue(border_);
    border_anim_.setEndValue(target);
    if (isVisible()) {
      border_anim_.start();
    } else {
      border_ = target;
    }
  }
  const double error_target = errorTarget(width() > 0 ? width() : 320);
  // Before the first run the end value is invalid and reads as 0, the same as the target without
  // an error. The second test makes sure an end value gets set then too.
  if (error_target != error_anim_.endValue().toDouble() || !error_anim_.endValue().isValid()) {
    error_anim_.stop();
    error_anim_.setStartValue(error_h_);
    error_anim_.setEndValue(error_target);
    if (isVisible()) {
      error_anim_.start();
    } else {
      error_h_ = error_target;
      setFixedHeight(heightForWidth(width()));
    }
  }
  place();
  update();
}

void AppTextField::place() {
  const double box_top = labelHeight() + 8;
  const bool rtl = isRightToLeft();
  int eye_w = 0;
  // Left to right at 320 px, the 28 px eye sits at 280 to 308, so its 20 px icon ends 16 px from
  // the edge, and the editor covers 16 to 268.
  if (eye_) {
    eye_w = eye_->width();
    const int ex = rtl ? 16 - 4 : width() - 16 - eye_w + 4;
    eye_->move(ex, int(box_top + (54 - eye_->height()) / 2.0));
  }
  const int gap = eye_ ? 12 - 4 : 0;
  const int ew = width() - 32 - eye_w - gap;
  edit_->setGeometry(rtl ? 16 + eye_w + gap : 16, int(box_top), std::max(0, ew), 54);
}

void AppTextField::resizeEvent(QResizeEvent*) { place(); }

bool AppTextField::eventFilter(QObject* watched, QEvent* event) {
  // The border colour depends on focus, which the editor receives and not this widget, so its
  // focus events are watched here.
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) refresh();
  return QWidget::eventFilter(watched, event);
}

void AppTextField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double lh = labelHeight();
  const bool rtl = isRightToLeft();
  const Qt::Alignment start = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
  drawText(p, QRectF(4, 0, width() - 8, lh), label_, kFieldLabel, {.align = start, .max_lines = 1});
  const QRectF box = QRectF(0, lh + 8, width(), 54).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(border_, 1));
  p.setBrush(glassGradient(box));
  p.drawPath(roundedPath(box, 16));
  // Up to 8 px only the gap is open, so there is no text to draw; beyond that the clip uncovers
  // the message as the height grows. Once the error is cleared its text is gone at once, while the
  // height still shrinks.
  if (error_ && error_h_ > 8) {
    p.setClipRect(QRectF(0, lh + 8 + 54, width(), error_h_));
    drawText(p, QRectF(4, lh + 8 + 54 + 8, width() - 8, error_h_), *error_, kFieldError, {.align = start});
  }
}

}  // namespace orv::ui::kit
