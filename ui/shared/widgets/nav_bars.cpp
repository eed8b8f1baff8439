/*
 * Draws and lays out three navigation bars (a bottom tab bar, a side rail and a sidebar) and the
 * button they share. Each bar builds its buttons through makeButtons, which ties a tap to the
 * caller's callback. A tap reports an index and selects nothing here: the owner moves the
 * selection with setSelectedIndex, which passes it on to the buttons. In a button, selection and
 * hover each pair a flag that switches at once with a fraction that an animation moves and
 * paintContent reads. The sidebar slides and paints its own highlight beneath its buttons.
 */
#include "ui/shared/widgets/nav_bars.h"

#include <QPainterPath>
#include <cmath>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::kit {

namespace {
const TextStyle kSidebarLabel{16, 600, 1.35, colors::kPrimaryText};
const TextStyle kSidebarTitle{17, 700, 1.3, colors::kPrimaryText};
// Step from one sidebar button's top to the next: 44 px of button and a 4 px gap. The button
// layout and the highlight both multiply by it, which keeps them aligned.
constexpr double kPitch = 48;
}  // namespace

NavButton::NavButton(AppTabItem item, Look look, QWidget* parent)
    : Pressable(parent), item_(std::move(item)), look_(look) {
  setPressedScale(look_ == Look::kTab ? 0.94 : look_ == Look::kSideTab ? 0.92 : 0.97);
  setAccessibleName(item_.label);
  setAccessibleRole(QAccessible::PageTab);
  setAccessibleSelected(false);
  if (look_ == Look::kSideTab) setToolTip(item_.label);
  // sel_ fades the dot of kTab and the circle of kSideTab; kSidebar does not draw it, as its bar
  // paints the highlight.
  sel_anim_.setDuration(int((look_ == Look::kTab ? durations::kColour : durations::kHover).count()));
  connect(&sel_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    sel_ = v.toDouble();
    update();
  });
  hover_anim_.setDuration(int(durations::kHover.count()));
  connect(&hover_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hover_ = v.toDouble();
    update();
  });
}

// The flag, and with it the icon and its colour, changes at once. The fade starts from the current
// sel_, so a change halfway through turns back without a jump.
void NavButton::setSelected(bool selected) {
  setAccessibleSelected(selected);
  if (selected == selected_) return;
  selected_ = selected;
  sel_anim_.stop();
  sel_anim_.setStartValue(sel_);
  sel_anim_.setEndValue(selected ? 1.0 : 0.0);
  // makeButtons selects before the bar is shown, so the first page's button starts at its end
  // value instead of fading in.
  if (isVisible()) {
    sel_anim_.start();
  } else {
    sel_ = selected ? 1 : 0;
  }
  // The hover target depends on selected_, so a button selected under the pointer must now let its
  // hover fill fade out.
  refreshHover();
  update();
}

void NavButton::setExtended(bool extended) {
  extended_ = extended;
  // Labels show when extended; a compact sidebar tells them in tooltips instead.
  if (look_ == Look::kSidebar) setToolTip(extended_ ? QString() : item_.label);
  update();
}

void NavButton::refreshHover() {
  const double target = hovered_ && !selected_ ? 1 : 0;
  // A fade already heading for this target is left to finish; restarting it would stretch it by a
  // full duration.
  if (hover_anim_.endValue() == QVariant(target) && hover_anim_.state() == QAbstractAnimation::Running) return;
  hover_anim_.stop();
  hover_anim_.setStartValue(hover_);
  hover_anim_.setEndValue(target);
  hover_anim_.start();
}

void NavButton::enterEvent(QEnterEvent* e) {
  if (!hovered_) {
    hovered_ = true;
    refreshHover();
    update();
  }
  Pressable::enterEvent(e);
}

void NavButton::leaveEvent(QEvent* e) {
  if (hovered_) {
    hovered_ = false;
    refreshHover();
    update();
  }
  Pressable::leaveEvent(e);
}

void NavButton::paintContent(QPainter& p) {
  const QRectF r(rect());
  switch (look_) {
    case Look::kTab: {
      const QColor c = selected_ ? QColor::fromRgba(colors::kPrimaryText) : QColor::fromRgba(colors::kTertiaryText);
      const double label_h = 11 * 1.2;
      // Icon, gap, label, gap and dot come to 51.2 px. In the 64 px bar the block starts at 6.4,
      // the label at 36.4 and the dot at 53.6.
      const double block = 26 + 4 + label_h + 4 + 4;
      double y = (r.height() - block) / 2;
      paintIcon(p, shownIcon(), QRectF(0, y, r.width(), 26), 26, c.rgba());
      y += 30;
      drawText(p, QRectF(2, y, r.width() - 4, label_h + 1), item_.label, type::kTabLabel.withColor(c.rgba()),
               {.align = Qt::AlignHCenter, .max_lines = 1});
      y += label_h + 4;
      // Set after the icon and label are drawn, so that only the dot fades.
      p.setOpacity(sel_);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QRectF(r.center().x() - 2, y, 4, 4));
      break;
    }
    case Look::kSideTab: {
      const QRectF circle(r.center().x() - 22, r.center().y() - 22, 44, 44);
      p.setPen(Qt::NoPen);
      p.setBrush(mix(0x00FFFFFF, colors::kLightFill, sel_));
      p.drawEllipse(circle);
      paintIcon(p, shownIcon(), circle, 26, selected_ ? colors::kPrimaryText : colors::kTertiaryText);
      break;
    }
    case Look::kSidebar: {
      if (hover_ > 0) p.fillPath(roundedPath(r, 11), mix(0x00FFFFFF, colors::kHoverFill, hover_));
      // The colour follows the flags and switches at once, while the fill behind it fades with
      // hover_.
      const QRgb c = selected_ || hovered_ ? colors::kPrimaryText : colors::kTertiaryText;
      if (!extended_) {
        paintIcon(p, shownIcon(), r, 20, c);
        break;
      }
      const bool rtl = isRightToLeft();
      const double icon_x = rtl ? r.width() - 12 - 20 : 12;
      paintIcon(p, shownIcon(), QRectF(icon_x, 0, 20, r.height()), 20, c);
      // Takes off 12 px at each side and 32 for the icon and its gap: a 208 px button leaves 152
      // for the label, from x = 44, or from 12 when mirrored.
      const double label_w = r.width() - 24 - 32;
      const double lx = rtl ? 12 : 12 + 32;
      drawText(p, QRectF(lx, 0, label_w, r.height()), item_.label, kSidebarLabel.withColor(c),
               {.align = Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), .max_lines = 1});
      break;
    }
  }
}

namespace {
QList<NavButton*> makeButtons(QWidget* bar, const QList<AppTabItem>& items, int selected, const SelectIndex& on_select,
                              NavButton::Look look) {
  QList<NavButton*> out;
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new NavButton(items[i], look, bar);
    b->setSelected(i == selected);
    // The lambda holds its own copies of the callback and index, so it outlives this call; an
    // empty callback makes the tap do nothing.
    b->setOnTap([on_select, i] {
      if (on_select) on_select(i);
    });
    out.push_back(b);
  }
  return out;
}
}  // namespace

AppTabBar::AppTabBar(QList<AppTabItem> items, int selected, SelectIndex on_select, QWidget* parent) : QWidget(parent) {
  setFixedHeight(64);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  buttons_ = makeButtons(this, items, selected, on_select, NavButton::Look::kTab);
}

void AppTabBar::setSelectedIndex(int index) {
  for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(i == index);
}

void AppTabBar::resizeEvent(QResizeEvent*) {
  if (buttons_.isEmpty()) return;
  const double w = double(width()) / buttons_.size();
  for (int i = 0; i < buttons_.size(); ++i) {
    const int idx = isRightToLeft() ? int(buttons_.size()) - 1 - i : i;
    // Both edges are rounded, not the width, so neighbours meet without gap or overlap: 400 px
    // over three buttons gives edges 0, 133, 267, 400.
    buttons_[i]->setGeometry(int(std::round(idx * w)), 0, int(std::round((idx + 1) * w)) - int(std::round(idx * w)),
                             64);
  }
}

void AppTabBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(0xDB101012));
  p.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(colors::kHairline));
}

AppSideTabBar::AppSideTabBar(QList<AppTabItem> items, int selected, SelectIndex on_select, QWidget* parent)
    : QWidget(parent) {
  buttons_ = makeButtons(this, items, selected, on_select, NavButton::Look::kSideTab);
  for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setGeometry(0, 56 * i, 56, 56);
  // sizeHint() counts buttons_, so this has to follow makeButtons.
  setFixedSize(sizeHint());
}

void AppSideTabBar::setSelectedIndex(int index) {
  for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(i == index);
}

void AppSideTabBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, the 1 px outline falls on whole pixels and stays inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(QColor::fromRgba(0xDB101012));
  p.drawPath(roundedPath(box, 28));
}

AppSidebar::AppSidebar(QString title, QList<AppTabItem> items, int selected, SelectIndex on_select, bool extended,
                       QWidget* footer, QWidget* parent)
    : QWidget(parent),
      title_(std::move(title)),
      footer_(footer),
      extended_(extended),
      selected_(selected),
      highlight_(selected * kPitch) {
  logo_ = new AppLogo(36, this);
  buttons_ = makeButtons(this, items, selected, on_select, NavButton::Look::kSidebar);
  if (footer_) footer_->setParent(this);
  anim_.setDuration(int(durations::kPopup.count()));
  anim_.setEasingCurve(easing(Curve::kEaseOutCubic));
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    highlight_ = v.toDouble();
    update();
  });
  // Lays everything out through place(), which uses logo_ and buttons_, so both must exist by now.
  setExtended(extended);
}

void AppSidebar::setExtended(bool extended) {
  extended_ = extended;
  setFixedWidth(extended_ ? 232 : 84);
  for (NavButton* b : buttons_) b->setExtended(extended_);
  place();
  update();
}

void AppSidebar::setSelectedIndex(int index) {
  if (index == selected_) return;
  selected_ = index;
  for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(i == index);
  anim_.stop();
  // Jumps straight to the new place; otherwise the slide starts from wherever the highlight
  // stands, even in mid-move.
  if (reducedMotion(this) || !isVisible()) {
    highlight_ = index * kPitch;
    update();
    return;
  }
  anim_.setStartValue(highlight_);
  anim_.setEndValue(index * kPitch);
  anim_.start();
}

void AppSidebar::place() {
  const int inner = width() - 24;
  // The logo's glow reaches beyond its 36 px, so it is placed by the logo's own box.
  const auto* logo = static_cast<AppLogo*>(logo_);
  // Extended, the logo starts at x = 20, or at 176 of 232 when mirrored; compact, it is centred at
  // 24 of 84.
  const int logo_x = extended_ ? (isRightToLeft() ? width() - 12 - 8 - 36 : 12 + 8) : (width() - 36) / 2;
  logo_->move(logo_x - logo->margin(), 24 - logo->margin());
  for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setGeometry(12, int(stackTop() + i * kPitch), inner, 44);
  if (footer_) {
    // A footer whose height depends on its width, such as wrapped text, is measured at the width
    // it will get.
    const int fh = footer_->hasHeightForWidth() ? footer_->heightForWidth(inner) : preferredSize(footer_).height();
    footer_->setGeometry(12, height() - 16 - fh, inner, fh);
  }
  // Keeps the part of the logo that reaches beyond its box behind the buttons and footer.
  logo_->lower();
}

void AppSidebar::resizeEvent(QResizeEvent*) { place(); }

void AppSidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(0xF20E0E10));
  const int edge = isRightToLeft() ? 0 : width() - 1;
  p.fillRect(QRect(edge, 0, 1, height()), QColor::fromRgba(colors::kHairline));
  if (extended_) {
    const bool rtl = isRightToLeft();
    // Starts 12 px past the logo (20 + 36 + 12 = 68). Mirrored, the 144 px title runs from 20 to
    // 164, 12 px short of the logo.
    const double tx = rtl ? 12 + 8 : 12 + 8 + 36 + 12;
    drawText(p, QRectF(tx, 24, width() - 24 - 16 - 48, 36), title_, kSidebarTitle,
             {.align = Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), .max_lines = 1});
  }
  if (!buttons_.isEmpty()) {
    // Uses the same top, inset and height as the buttons: at index 2 both start at 92 + 96 = 188.
    // Child widgets paint after their parent, so icons and labels land on top.
    const QRectF hl = QRectF(12, stackTop() + highlight_, width() - 24, 44).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
    p.setBrush(glassGradient(hl));
    p.drawPath(roundedPath(hl, 11));
  }
}

}  // namespace orv::ui::kit
