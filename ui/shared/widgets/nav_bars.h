#pragma once

#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui::kit {

// One top-level page for the navigation bars.
struct AppTabItem {
  Icon icon;
  std::optional<Icon> selected_icon;
  QString label;
  Icon shown(bool selected) const { return selected && selected_icon ? *selected_icon : icon; }
};

using SelectIndex = std::function<void(int)>;

// A bar's button: one tappable unit announced with its label and selected state.
class NavButton : public Pressable {
  Q_OBJECT
 public:
  enum class Look { kTab, kSideTab, kSidebar };
  NavButton(AppTabItem item, Look look, QWidget* parent);
  void setSelected(bool selected);
  void setExtended(bool extended);
  bool selected() const { return selected_; }
  bool hovered() const { return hovered_; }
  double hoverFill() const { return hover_; }
  Icon shownIcon() const { return item_.shown(selected_); }

 protected:
  void paintContent(QPainter& painter) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void refreshHover();

  AppTabItem item_;
  Look look_;
  bool selected_ = false;
  bool extended_ = true;
  bool hovered_ = false;
  double sel_ = 0;
  double hover_ = 0;
  QVariantAnimation sel_anim_;
  QVariantAnimation hover_anim_;
};

// The bottom bar of narrow windows. The page does not reach under the bar, so the bar
// is drawn opaque-ish without a backdrop blur.
class AppTabBar : public QWidget {
  Q_OBJECT
 public:
  AppTabBar(QList<AppTabItem> items, int selected, SelectIndex on_select, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  NavButton* button(int i) const { return buttons_.value(i); }
  QSize sizeHint() const override { return {400, 64}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QList<NavButton*> buttons_;
};

// The floating vertical rail beside a one-sided safe-area strip.
class AppSideTabBar : public QWidget {
  Q_OBJECT
 public:
  AppSideTabBar(QList<AppTabItem> items, int selected, SelectIndex on_select, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  NavButton* button(int i) const { return buttons_.value(i); }
  QSize sizeHint() const override { return {56, 56 * int(buttons_.size())}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QList<NavButton*> buttons_;
};

// The left sidebar of wide windows: extended with the product name and labels, or
// compact with icons and tooltips; the highlight slides to the selected page.
class AppSidebar : public QWidget {
  Q_OBJECT
 public:
  AppSidebar(QString title, QList<AppTabItem> items, int selected, SelectIndex on_select, bool extended,
             QWidget* footer = nullptr, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  void setExtended(bool extended);
  NavButton* button(int i) const { return buttons_.value(i); }
  double highlightTop() const { return highlight_; }  // from the top of the button stack
  QVariantAnimation& highlightAnimation() { return anim_; }
  QSize sizeHint() const override { return {extended_ ? 232 : 84, 600}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  double stackTop() const { return 24 + 36 + 32; }
  void place();

  QString title_;
  QList<NavButton*> buttons_;
  QWidget* logo_;
  QWidget* footer_;
  bool extended_;
  int selected_;
  double highlight_;
  QVariantAnimation anim_;
};

}  // namespace orv::ui::kit
