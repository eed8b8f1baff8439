/*
 * Builds settings-style lists: tappable rows with optional parts, a switch, a bordered card that
 * stacks rows, and a selection mark. A row's height and painting both rest on layoutRow, so the
 * text is measured at the same width at which it is drawn. Rows place only their child widgets and
 * paint text, value and chevron themselves; a change in size reaches the group as a layout
 * request, and it places its rows again. Switches report the wanted value and change only when the
 * owner calls setValue. Animations start from the value now shown, and the switch and the mark
 * jump to the end while hidden.
 */
#include "ui/shared/widgets/rows.h"

#include <QEvent>
#include <QPainterPath>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/painting.h"

namespace orv::ui::kit {

namespace {
constexpr double kRowPadX = 16;
constexpr double kRowPadY = 12;
const TextStyle kValueStyle{15, 400, 1.4, colors::kTertiaryText};
}  // namespace

IconTile::IconTile(Icon icon, QRgb color, int size, int icon_size, int radius, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color), icon_size_(icon_size), radius_(radius) {
  setFixedSize(size, size);
}

void IconTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintRimBox(p, QRectF(rect()), radius_);
  paintIcon(p, icon_, QRectF(rect()), icon_size_, color_);
}

// Works from the end edge inwards: chevron, trailing widget, value, and the title gets what is
// left. Positions are relative to the padded inner area, so callers add kRowPadX. With inner width
// 288, a 36 px leading, a 100 px value and a chevron: the title starts at 48, the chevron at 268,
// the end moves to 264 and then 156, and the title is 108 wide.
RowParts layoutRow(double inner_width, double leading_width, double value_natural, double trailing_width,
                   bool chevron) {
  RowParts parts;
  parts.title_x = leading_width > 0 ? leading_width + 12 : 0;
  // The value may take at most 40% of the inner width, 115.2 of 288, so a long one cannot push the
  // title out.
  parts.value_width = value_natural > 0 ? std::min(value_natural, 0.4 * inner_width) : 0;
  double end = inner_width;
  if (chevron) {
    parts.chevron_x = end - 20;
    // The icon's 20 px plus a 4 px gap.
    end -= 24;
  }
  if (trailing_width > 0) {
    parts.trailing_x = end - trailing_width;
    end -= trailing_width + 12;
  }
  if (parts.value_width > 0) end -= parts.value_width + 8;
  // In a very narrow row the parts can use up more than there is; the title then gets 0 instead of
  // a negative width.
  parts.title_width = std::max(0.0, end - parts.title_x);
  return parts;
}

ListRow::ListRow(QString title, QWidget* parent) : Pressable(parent), title_(std::move(title)) {
  setPressedScale(0.99);
  setAccessibleName(title_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  hover_anim_.setDuration(int(durations::kHover.count()));
  connect(&hover_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hover_ = v.toDouble();
    update();
  });
}

void ListRow::setSubtitle(std::optional<QString> subtitle) {
  subtitle_ = std::move(subtitle);
  // A subtitle raises the minimum height from 62 to 70, so the parent has to ask for the height
  // again.
  updateGeometry();
  update();
}

void ListRow::setValue(std::optional<QString> value) {
  value_ = std::move(value);
  // The value takes width from the title, which may then wrap to another line; place() also
  // announces the new height.
  place();
  update();
}

// The row takes over the widget and deletes the previous one at once, so callers must not keep
// using a pointer to the old one. Null leaves the slot empty.
void ListRow::setLeading(QWidget* leading) {
  delete leading_;
  leading_ = leading;
  if (leading_) {
    leading_->setParent(this);
    leading_->show();
  }
  place();
}

void ListRow::setTrailing(QWidget* trailing) {
  delete trailing_;
  trailing_ = trailing;
  if (trailing_) {
    trailing_->setParent(this);
    trailing_->show();
  }
  place();
}

void ListRow::setShowChevron(bool show) {
  show_chevron_ = show;
  place();
  update();
}

void ListRow::setTitleColor(QRgb color) {
  title_color_ = color;
  update();
}

void ListRow::setTitleFromContent(bool from_content) {
  title_from_content_ = from_content;
  update();
}

// The tap action has to be set first, since the lines after it ask tappable(). Without an action
// the row drops its hover fill and chevron and is announced as disabled, though it still paints
// normally.
void ListRow::setOnRowTap(Action on_tap) {
  setOnTap(std::move(on_tap));
  if (!tappable()) setHovered(false);
  setAccessibleEnabled(tappable());
  place();
  update();
}

void ListRow::setCorners(double top, double bottom) {
  top_radius_ = top;
  bottom_radius_ = bottom;
  update();
}

QRectF ListRow::along(const QRectF& r) const {
  // Parts are placed from the start edge; right to left, the start is the right edge.
  if (!isRightToLeft()) return r;
  // In a 320 px row, a part from 16 to 52 lands at 268 to 304.
  return QRectF(width() - r.right(), r.top(), r.width(), r.height());
}

bool ListRow::chevronShown() const { return show_chevron_ && tappable(); }

RowParts ListRow::parts() const {
  const double inner = width() - 2 * kRowPadX;
  // An unset value measures 0, which layoutRow takes as no value. This is what allows the painting
  // code to dereference value_ whenever value_width is above 0.
  const double value_natural = value_ ? TextBlock(*value_, kValueStyle).naturalWidth() : 0;
  return layoutRow(inner, leading_ ? preferredSize(leading_).width() : 0, value_natural,
                   trailing_ ? preferredSize(trailing_).width() : 0, chevronShown());
}

QStringList ListRow::titleLines() const {
  return TextBlock(title_, type::kRowTitle.withColor(title_color_), {.max_lines = 2}).lines(parts().title_width);
}

QString ListRow::shownValue() const {
  if (!value_) return {};
  const RowParts p = parts();
  // value(0) gives an empty string if no line comes back.
  return TextBlock(*value_, kValueStyle, {.max_lines = 1}).lines(p.value_width).value(0);
}

// Repeats the layout for the width asked about instead of the current one, because a parent asks
// before it resizes the row.
int ListRow::heightForWidth(int width) const {
  const double inner = width - 2 * kRowPadX;
  const double value_natural = value_ ? TextBlock(*value_, kValueStyle).naturalWidth() : 0;
  const RowParts p = layoutRow(inner, leading_ ? preferredSize(leading_).width() : 0, value_natural,
                               trailing_ ? preferredSize(trailing_).width() : 0, show_chevron_ && tappable());
  double text = TextBlock(title_, type::kRowTitle, {.max_lines = 2}).heightForWidth(p.title_width);
  if (subtitle_) text += 2 + TextBlock(*subtitle_, type::kCaption).heightForWidth(p.title_width);
  double content = text;
  if (leading_) content = std::max<double>(content, preferredSize(leading_).height());
  if (trailing_) content = std::max<double>(content, preferredSize(trailing_).height());
  const double min = subtitle_ ? 70 : 62;
  // The tallest of text, leading and trailing sets the height, within a minimum. A 60 px leading
  // gives 60 + 24 = 84, while short content stays at 62. Rounding up keeps the last text line from
  // being cut.
  return int(std::ceil(std::max(min, content + 2 * kRowPadY)));
}

QSize ListRow::sizeHint() const { return {320, heightForWidth(320)}; }

// Moves only the two child widgets, centred vertically; the painted parts are worked out again on
// each paint. The closing updateGeometry() lets the parent pick up a changed height.
void ListRow::place() {
  const RowParts p = parts();
  const double cy = height() / 2.0;
  if (leading_) {
    const QSize s = preferredSize(leading_);
    leading_->setGeometry(
        along(QRectF(kRowPadX, std::round(cy - s.height() / 2.0), s.width(), s.height())).toAlignedRect());
  }
  if (trailing_) {
    const QSize s = preferredSize(trailing_);
    trailing_->setGeometry(
        along(QRectF(int(kRowPadX + p.trailing_x), std::round(cy - s.height() / 2.0), s.width(), s.height()))
            .toAlignedRect());
  }
  updateGeometry();
}

void ListRow::resizeEvent(QResizeEvent* event) {
  place();
  Pressable::resizeEvent(event);
}

void ListRow::changeEvent(QEvent* event) {
  // Mirroring moves the child widgets, which a repaint alone would not do.
  if (event->type() == QEvent::LayoutDirectionChange) place();
  Pressable::changeEvent(event);
}

// Outline with separate top and bottom radii, so the hover fill and focus ring follow the card's
// rounded ends. It runs clockwise from the left edge; Qt counts arc angles counter-clockwise,
// hence the sweeps of -90. A zero radius skips its arcs, and the lines then meet in a square
// corner.
QPainterPath ListRow::shape() const {
  const QRectF r(rect());
  QPainterPath path;
  if (top_radius_ <= 0 && bottom_radius_ <= 0) {
    path.addRect(r);
    return path;
  }
  const double t = top_radius_, b = bottom_radius_;
  path.moveTo(r.left(), r.top() + t);
  if (t > 0) path.arcTo(QRectF(r.left(), r.top(), 2 * t, 2 * t), 180, -90);
  path.lineTo(r.right() - t, r.top());
  if (t > 0) path.arcTo(QRectF(r.right() - 2 * t, r.top(), 2 * t, 2 * t), 90, -90);
  path.lineTo(r.right(), r.bottom() - b);
  if (b > 0) path.arcTo(QRectF(r.right() - 2 * b, r.bottom() - 2 * b, 2 * b, 2 * b), 0, -90);
  path.lineTo(r.left() + b, r.bottom());
  if (b > 0) path.arcTo(QRectF(r.left(), r.bottom() - 2 * b, 2 * b, 2 * b), 270, -90);
  path.closeSubpath();
  return path;
}

QPainterPath ListRow::focusShape() const { return shape(); }

void ListRow::paintContent(QPainter& painter) {
  if (hover_ > 0) painter.fillPath(shape(), mix(0x00FFFFFF, colors::kHoverFill, hover_));
  const RowParts p = parts();
  const double inner_h = height() - 2 * kRowPadY;
  double text_h = TextBlock(title_, type::kRowTitle, {.max_lines = 2}).heightForWidth(p.title_width);
  if (subtitle_) text_h += 2 + TextBlock(*subtitle_, type::kCaption).heightForWidth(p.title_width);
  // Centres title and subtitle as one block. In a 62 px row the inner height is 38, so a 20 px
  // text starts at 12 + 9 = 21. The sum must match the one in heightForWidth, or the text would
  // drift or be cut.
  double y = kRowPadY + (inner_h - text_h) / 2;
  const double x = kRowPadX + p.title_x;
  const double title_h = TextBlock(title_, type::kRowTitle, {.max_lines = 2}).heightForWidth(p.title_width);
  // Texts start at the row's start edge whatever their own script's direction.
  const Qt::Alignment start = isRightToLeft() ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute;
  const Qt::Alignment end = isRightToLeft() ? Qt::AlignLeft | Qt::AlignAbsolute : Qt::AlignRight | Qt::AlignAbsolute;
  drawText(painter, along(QRectF(x, y, p.title_width, title_h)), title_, type::kRowTitle.withColor(title_color_),
           {.align = start | Qt::AlignTop, .max_lines = 2, .from_content = title_from_content_});
  if (subtitle_) {
    y += title_h + 2;
    drawText(painter, along(QRectF(x, y, p.title_width, height() - y)), *subtitle_, type::kCaption,
             {.align = start | Qt::AlignTop});
  }
  if (p.value_width > 0) {
    // Steps over the same 8 px gap that layoutRow left between title and value.
    const double vx = x + p.title_width + 8;
    drawText(painter, along(QRectF(vx, 0, p.value_width, height())), *value_, kValueStyle,
             {.align = end | Qt::AlignVCenter, .max_lines = 1});
  }
  if (p.chevron_x >= 0) {
    paintIcon(painter, Icon::kChevronRight, along(QRectF(kRowPadX + p.chevron_x, 0, 20, height())), 20,
              colors::kChevron);
  }
}

void ListRow::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  // A row without a tap action still records the hover but shows no fill.
  const double target = hovered_ && tappable() ? 1 : 0;
  hover_anim_.stop();
  hover_anim_.setStartValue(hover_);
  hover_anim_.setEndValue(target);
  hover_anim_.start();
}

void ListRow::enterEvent(QEnterEvent* event) {
  setHovered(true);
  Pressable::enterEvent(event);
}

void ListRow::leaveEvent(QEvent* event) {
  setHovered(false);
  Pressable::leaveEvent(event);
}

AppSwitch::AppSwitch(bool value, Toggle on_changed, QWidget* parent)
    : Pressable(parent), value_(value), on_changed_(std::move(on_changed)), pos_(value ? 1 : 0) {
  setFixedSize(51, 31);
  setPressedScale(0.95);
  setAccessibleRole(QAccessible::CheckBox);
  setAccessibleChecked(value_);
  // Position and colour start at their final values, so the first paint shows no movement.
  track_ = QColor::fromRgba(value_ ? colors::kSwitchOn : 0x52787880);
  pos_anim_.setDuration(220);
  pos_anim_.setEasingCurve(easing(Curve::kEaseOutCubic));
  connect(&pos_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    pos_ = v.toDouble();
    update();
  });
  colour_anim_.setDuration(int(durations::kColour.count()));
  connect(&colour_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    track_ = v.value<QColor>();
    update();
  });
  // A tap only asks for the opposite value. If the owner does not answer with setValue, the switch
  // stays as it is.
  setOnTap([this] {
    if (on_changed_) on_changed_(!value_);
  });
  spin_anim_.setStartValue(0.0);
  spin_anim_.setEndValue(1.0);
  spin_anim_.setDuration(1400);
  // Loops until stopped; paintContent reads the current value, so the signal only needs to trigger
  // a repaint.
  spin_anim_.setLoopCount(-1);
  connect(&spin_anim_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void AppSwitch::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  // The spinner runs only while the switch is visible. If it turns busy while hidden, showEvent
  // starts it, and hideEvent stops it without clearing busy_.
  if (busy_ && isVisible()) {
    spin_anim_.start();
  } else {
    spin_anim_.stop();
  }
  update();
}

void AppSwitch::showEvent(QShowEvent* event) {
  if (busy_) spin_anim_.start();
  Pressable::showEvent(event);
}

void AppSwitch::hideEvent(QHideEvent* event) {
  spin_anim_.stop();
  Pressable::hideEvent(event);
}

// Does not call on_changed_, so an owner can set the value from inside that callback without a
// loop.
void AppSwitch::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  setAccessibleChecked(value_);
  pos_anim_.stop();
  pos_anim_.setStartValue(pos_);
  pos_anim_.setEndValue(value_ ? 1.0 : 0.0);
  colour_anim_.stop();
  colour_anim_.setStartValue(track_);
  colour_anim_.setEndValue(QColor::fromRgba(value_ ? colors::kSwitchOn : 0x52787880));
  if (isVisible()) {
    pos_anim_.start();
    colour_anim_.start();
  } else {
    pos_ = value_ ? 1 : 0;
    track_ = QColor::fromRgba(value_ ? colors::kSwitchOn : 0x52787880);
  }
  update();
}

void AppSwitch::paintContent(QPainter& painter) {
  const QRectF track(0, 0, 51, 31);
  painter.setPen(Qt::NoPen);
  QColor fill = track_;
  if (busy_) fill.setAlphaF(fill.alphaF() * 0.45);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, 15.5, 15.5);
  // The thumb travels between the padded start and end edges; mirrored right to left.
  const double travel = 51 - 4 - 27;
  const double along = isRightToLeft() ? 1 - pos_ : pos_;
  const QRectF thumb(2 + travel * along, 2, 27, 27);
  paintShadow(painter, thumb, 13.5, 0x80000000, QPointF(0, 2), 5);
  painter.setBrush(Qt::white);
  painter.drawEllipse(thumb);
  if (busy_)
    paintSpinner(painter, thumb.adjusted(6, 6, -6, -6), colors::kTertiaryText, spin_anim_.currentValue().toDouble());
}

SwitchRow::SwitchRow(QString title, bool value, Toggle on_changed, QWidget* parent)
    : ListRow(std::move(title), parent), on_changed_(std::move(on_changed)) {
  // The switch and the row hold the same callback. A click on the switch is accepted there and
  // does not reach the row as well, so one click gives one report.
  switch_ = new AppSwitch(value, on_changed_);
  setTrailing(switch_);
  setShowChevron(false);
  setAccessibleRole(QAccessible::CheckBox);
  setAccessibleChecked(value);
  setOnRowTap([this] {
    if (on_changed_) on_changed_(!switch_->value());
  });
}

void SwitchRow::setValue(bool value) {
  switch_->setValue(value);
  // The row announces itself as the check box, so its own state has to follow the switch.
  setAccessibleChecked(value);
}

ListGroup::ListGroup(std::optional<QString> header, QWidget* parent) : QWidget(parent), header_(std::move(header)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (header_) setAccessibleName(*header_);
}

void ListGroup::addRow(QWidget* row) {
  row->setParent(this);
  rows_.push_back(row);
  row->show();
  place();
}

int ListGroup::dividerCount() const { return std::max<int>(0, rows_.size() - 1); }

double ListGroup::headerHeight() const {
  if (!header_) return 0;
  // The huge width keeps the header on one line; the 12 px are the gap between it and the card.
  return std::ceil(TextBlock(*header_, type::kGroupHeader).heightForWidth(1e6)) + 12;
}

QRectF ListGroup::cardRect() const { return QRectF(0, headerHeight(), width(), height() - headerHeight()); }

// Must add up exactly as place() does. Two 62 px rows without a header give 2 + 124 + 1 = 127: the
// rows sit at 1 and 64, with the divider at 63 and the lower border at 126.
int ListGroup::heightForWidth(int width) const {
  double h = headerHeight() + 2;  // the border above and below
  for (const auto& row : rows_) {
    if (!row) continue;
    h += row->hasHeightForWidth() ? row->heightForWidth(width - 2) : preferredSize(row).height();
  }
  h += dividerCount();
  return int(std::ceil(h));
}

QSize ListGroup::sizeHint() const { return {320, heightForWidth(320)}; }

void ListGroup::place() {
  double y = headerHeight() + 1;
  const int w = width() - 2;
  for (int i = 0; i < rows_.size(); ++i) {
    QWidget* row = rows_[i];
    if (!row) continue;
    const int h = row->hasHeightForWidth() ? row->heightForWidth(w) : preferredSize(row).height();
    row->setGeometry(1, int(y), w, h);
    if (auto* list_row = qobject_cast<ListRow*>(row)) {
      // One less than the card's radius of 20, since rows lie inside its 1 px border. Inner rows
      // stay square, and a single row is rounded at both ends.
      list_row->setCorners(i == 0 ? 19 : 0, i == rows_.size() - 1 ? 19 : 0);
    }
    y += h + 1;
  }
  updateGeometry();
  update();
}

void ListGroup::resizeEvent(QResizeEvent*) { place(); }

bool ListGroup::event(QEvent* event) {
  // Qt posts this when a child calls updateGeometry(), for example after a row's subtitle changes,
  // and the rows below it then have to move.
  if (event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

void ListGroup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (header_) {
    const bool rtl = isRightToLeft();
    drawText(
        p, QRectF(8, 0, width() - 16, headerHeight() - 12), *header_, type::kGroupHeader,
        {.align = rtl ? (Qt::AlignRight | Qt::AlignAbsolute) : (Qt::AlignLeft | Qt::AlignAbsolute), .max_lines = 1});
  }
  // Half a pixel inwards puts the 1 px pen on whole pixels, which keeps the border sharp.
  const QRectF card = cardRect().adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(QColor::fromRgba(colors::kHoverFill));
  p.drawPath(roundedPath(card, 20));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(colors::kHairline));
  for (int i = 0; i + 1 < rows_.size(); ++i) {
    if (!rows_[i]) continue;
    // QRect::bottom() is the row's last pixel, so one more is the pixel place() leaves free
    // between rows.
    p.drawRect(QRectF(1, rows_[i]->geometry().bottom() + 1, width() - 2, 1));
  }
}

SelectionMark::SelectionMark(bool selected, QWidget* parent)
    : QWidget(parent), selected_(selected), t_(selected ? 1 : 0) {
  setFixedSize(22, 22);
  anim_.setDuration(int(durations::kColour.count()));
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toDouble();
    update();
  });
}

void SelectionMark::setSelected(bool selected) {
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

void SelectionMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half the 1.5 px pen, so the ring is not clipped at the widget's edge.
  const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  // One value drives the whole change: as t_ goes from 0 to 1, the ring turns from faint to solid
  // white, the disc fills in and the check mark fades in on top.
  p.setPen(QPen(mix(0x33FFFFFF, 0xFFFFFFFF, t_), 1.5));
  p.setBrush(mix(0x00FFFFFF, 0xFFFFFFFF, t_));
  p.drawEllipse(r);
  if (t_ > 0) {
    p.setOpacity(t_);
    paintIcon(p, Icon::kCheck, QRectF(rect()), 16, colors::kTextOnSilver);
  }
}

}  // namespace orv::ui::kit
