#pragma once

#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QVariant>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace orv::ui::kit {

// The buttons of a popup: side by side in equal shares when every label fits its share
// with 32 px to spare, else stacked full width 12 px apart, in the given order.
struct ActionsLayout {
  bool row = true;
  std::vector<QRectF> rects;
  double height = 0;
};
ActionsLayout layoutPopupActions(const std::vector<double>& natural_widths, const std::vector<double>& heights,
                                 double width);

class PopupActions : public QWidget {
  Q_OBJECT
 public:
  explicit PopupActions(QList<QWidget*> actions, QWidget* parent = nullptr);
  ActionsLayout layoutFor(double width) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {276, heightForWidth(276)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QList<QWidget*> actions_;
};

class PopupRoute;

// The centred dark card of every dialog: optional leading view, title, message, body, actions.
class AppPopup : public QWidget {
  Q_OBJECT
 public:
  struct Content {
    QString title;
    std::optional<QString> message{};
    QWidget* leading = nullptr;
    QWidget* body = nullptr;
    QList<QWidget*> actions{};
    int width = 316;
  };
  explicit AppPopup(Content content, QWidget* parent = nullptr);

  // Closes the popup's route with a result; a popup not shown yet ignores it.
  void close(std::optional<QVariant> result);
  PopupActions* actions() const { return actions_; }
  int cardWidth() const { return width_; }

  // Opens popup over the whole window of context; done gets the result, or none when the
  // popup is dismissed by a click outside the card or Escape.
  static PopupRoute* show(QWidget* context, AppPopup* popup, std::function<void(std::optional<QVariant>)> done = {});

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {width_, heightForWidth(width_)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Laid {
    QRectF leading, title, message, body, actions;
    double height;
  };
  Laid lay(int width) const;

  Content content_;
  int width_;
  PopupActions* actions_ = nullptr;
  friend class PopupRoute;
  QPointer<PopupRoute> route_;
};

// Sheet content: a 440 px card on wide windows (the popup route), else a sheet that
// slides up from the bottom with a grab handle and closes on a downward drag.
class AppBottomSheet : public QWidget {
  Q_OBJECT
 public:
  explicit AppBottomSheet(QWidget* child, QWidget* parent = nullptr);
  bool cardMode() const { return card_; }
  void close(std::optional<QVariant> result);
  static PopupRoute* show(QWidget* context, AppBottomSheet* sheet,
                          std::function<void(std::optional<QVariant>)> done = {});
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {440, heightForWidth(440)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  friend class PopupRoute;
  QWidget* child_;
  bool card_ = true;
  std::optional<double> drag_from_;
  QPointer<PopupRoute> route_;
};

// One open popup or sheet: the input-blocking backdrop (the window grabbed once,
// downscaled, blurred by 12·t and darkened by 70 %·t) and the card, brought in over 300 ms.
class PopupRoute : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { kCard, kSheet };
  PopupRoute(QWidget* window, QWidget* card, Kind kind, std::function<void(std::optional<QVariant>)> done);

  void close(std::optional<QVariant> result);
  QWidget* card() const { return card_; }
  double progress() const { return t_; }
  QVariantAnimation& animation() { return anim_; }
  bool closing() const { return closing_; }
  // Moves a sheet down by dy while it is dragged.
  void setDrag(double dy);
  // What assistive technology reads for the backdrop: the catalogue's text for dismissing.
  void setBarrierLabel(const QString& label) { setAccessibleName(label); }
  // A card taller than the window scrolls inside it; none for a sheet.
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QRect cardGeometry() const;  // in the card's parent: the scrolled holder, or the route for a sheet
  QRect cardOnScreen() const;  // in the route
  void placeCard();

  QPointer<QWidget> card_;
  Kind kind_;
  QScrollArea* scroll_ = nullptr;
  QWidget* holder_ = nullptr;
  std::function<void(std::optional<QVariant>)> done_;
  QImage backdrop_;
  QImage blurred_;
  double blurred_sigma_ = -1;
  QPixmap card_shot_;
  double t_ = 0;
  double drag_ = 0;
  bool closing_ = false;
  std::optional<QVariant> result_;
  QVariantAnimation anim_;
};

}  // namespace orv::ui::kit
