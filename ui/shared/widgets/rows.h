#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <optional>

#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui::kit {

using Toggle = std::function<void(bool)>;

// The rounded icon square that heads popups, empty states and small list rows.
class IconTile : public QWidget {
  Q_OBJECT
 public:
  IconTile(Icon icon, QRgb color, int size, int icon_size, int radius, QWidget* parent = nullptr);
  static IconTile* popup(Icon icon, QWidget* parent = nullptr) {
    return new IconTile(icon, 0xFFFFFFFF, 56, 26, 18, parent);
  }
  static IconTile* small(Icon icon, QWidget* parent = nullptr) {
    return new IconTile(icon, 0xFFFFFFFF, 32, 18, 9, parent);
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  QRgb color_;
  int icon_size_;
  int radius_;
};

// Where the parts of a list row go for an inner width (after the 16 px side padding).
struct RowParts {
  double title_x = 0;
  double title_width = 0;
  double value_width = 0;  // 0: no value
  double trailing_x = 0;   // start of the trailing view
  double chevron_x = -1;   // <0: no chevron
};
RowParts layoutRow(double inner_width, double leading_width, double value_natural, double trailing_width, bool chevron);

// One row of a list: title, optional subtitle, value, leading and trailing views and a chevron.
class ListRow : public Pressable {
  Q_OBJECT
 public:
  explicit ListRow(QString title, QWidget* parent = nullptr);

  void setSubtitle(std::optional<QString> subtitle);
  void setValue(std::optional<QString> value);
  void setLeading(QWidget* leading);  // takes ownership
  void setTrailing(QWidget* trailing);
  void setShowChevron(bool show);
  void setTitleColor(QRgb color);
  // The title is outside data (an address, a network's name): it reads in the
  // direction of its own first strong letter.
  void setTitleFromContent(bool from_content);
  void setOnRowTap(Action on_tap);
  // Rounds the hover fill to the card's corners when the row is first or last.
  void setCorners(double top, double bottom);

  bool hovered() const { return hovered_; }
  bool chevronShown() const;
  double hoverFill() const { return hover_; }
  RowParts parts() const;
  QStringList titleLines() const;
  QString shownValue() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;
  QPainterPath focusShape() const override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setHovered(bool hovered);
  QPainterPath shape() const;
  void place();
  QRectF along(const QRectF& r) const;

  QString title_;
  std::optional<QString> subtitle_;
  std::optional<QString> value_;
  QPointer<QWidget> leading_;
  QPointer<QWidget> trailing_;
  bool show_chevron_ = false;
  QRgb title_color_ = 0xFFFFFFFF;
  bool title_from_content_ = false;
  bool hovered_ = false;
  double hover_ = 0;
  double top_radius_ = 0;
  double bottom_radius_ = 0;
  QVariantAnimation hover_anim_;
};

// The on/off switch: green track when on, the thumb sliding to the end edge.
class AppSwitch : public Pressable {
  Q_OBJECT
 public:
  AppSwitch(bool value, Toggle on_changed, QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return value_; }
  // A change asked and not yet carried out: the track dims and the thumb
  // spins; the switch still takes taps.
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  double thumbPosition() const { return pos_; }
  QSize sizeHint() const override { return {51, 31}; }

 protected:
  void paintContent(QPainter& painter) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool value_;
  Toggle on_changed_;
  double pos_;
  bool busy_ = false;
  QVariantAnimation pos_anim_;
  QVariantAnimation colour_anim_;
  QVariantAnimation spin_anim_;
  QColor track_;
};

// A list row with a switch: a tap anywhere toggles once.
class SwitchRow : public ListRow {
  Q_OBJECT
 public:
  SwitchRow(QString title, bool value, Toggle on_changed, QWidget* parent = nullptr);
  void setValue(bool value);
  void setBusy(bool busy) { switch_->setBusy(busy); }
  AppSwitch* appSwitch() const { return switch_; }

 private:
  AppSwitch* switch_;
  Toggle on_changed_;
};

// A rounded card of rows with an optional upper-case header and hairlines between rows.
class ListGroup : public QWidget {
  Q_OBJECT
 public:
  // The header is shown as given: callers upper-case it for the current language.
  explicit ListGroup(std::optional<QString> header = std::nullopt, QWidget* parent = nullptr);
  void addRow(QWidget* row);
  int dividerCount() const;
  QRectF cardRect() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, heightForWidth(200)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  double headerHeight() const;
  void place();

  std::optional<QString> header_;
  QList<QPointer<QWidget>> rows_;
};

// The round mark of a choice in a list.
class SelectionMark : public QWidget {
  Q_OBJECT
 public:
  explicit SelectionMark(bool selected, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool selected_;
  double t_;
  QVariantAnimation anim_;
};

}  // namespace orv::ui::kit
