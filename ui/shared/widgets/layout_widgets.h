#pragma once

#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <vector>

namespace orv::ui::kit {

// Keeps child at most max_width wide, at the top centre of the space (callers use 460 and 560).
class ReadableWidth : public QWidget {
  Q_OBJECT
 public:
  ReadableWidth(QWidget* child, int max_width, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* child_;
  int max_width_;
};

// Short windows scroll a 640 px tall column; taller ones give it exactly their height and
// do not scroll. The keyboard's height (none on the desktop) counts as offered height.
class ShortScreenScroll : public QScrollArea {
  Q_OBJECT
 public:
  explicit ShortScreenScroll(QWidget* child, QWidget* parent = nullptr);
  bool scrolling() const { return scrolling_; }
  void setKeyboardHeight(int height);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();

  QWidget* child_;
  int keyboard_ = 0;
  bool scrolling_ = false;
};

// Fades the bottom edge (and the top with fade_top) of a scrolling child over extent px.
class EdgeFade : public QWidget {
  Q_OBJECT
 public:
  EdgeFade(QWidget* child, int extent = 20, bool fade_top = false, QWidget* parent = nullptr);
  double fraction() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* child_;
  int extent_;
  bool fade_top_;
};

// The wide first-launch and sign-in pages: the art centred in the space left over, and the
// page's column in a 460 px pane on the trailing side.
class SplitLayout : public QWidget {
  Q_OBJECT
 public:
  SplitLayout(QWidget* art, QWidget* content, QWidget* parent = nullptr);
  QRect contentPane() const;
  // Where the art is painted: centred in its pane inside 32 px margins, scaled down
  // when it is larger.
  QRectF artRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* art_;
  QWidget* content_;
};

// The program's one scroll bar: a thin rounded thumb on a clear track, no arrow buttons,
// shown while its view scrolls or the pointer is over it, then faded out.
class ScrollBar : public QScrollBar {
  Q_OBJECT
 public:
  static constexpr int kThickness = 10;
  explicit ScrollBar(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {kThickness, 48}; }
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Where the thumb is drawn; empty when nothing scrolls.
  QRectF thumbRect() const;
  // 0 when faded out, 1 when fully shown.
  double shown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void sliderChange(SliderChange change) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void reveal();
  void valueAt(double y);

  QVariantAnimation fade_;
  QTimer idle_;
  double shown_ = 0;
  bool hovered_ = false;
  std::optional<double> grab_;  // where in the thumb the pointer holds it
};

// A widget that draws lines of text says where they lie (in its own coordinates), so
// that a scrolling column can come to rest between them.
class LineBoxes {
 public:
  virtual ~LineBoxes() = default;
  virtual QList<QRect> lineBoxes() const = 0;
};
// A line's box in whole rows; neighbouring lines share no row.
inline QRect wholeRows(const QRectF& r) {
  return QRect(QPoint(int(r.left()), qRound(r.top())), QPoint(int(r.right()), qRound(r.bottom()) - 1));
}

// Fades a scroll area's view over 20 px at each edge where its content goes on, and
// at neither when it all shows.
class EdgeFader : public QObject {
  Q_OBJECT
 public:
  static constexpr int kExtent = 20;
  explicit EdgeFader(QAbstractScrollArea* area);
  bool fadesTop() const { return top_; }
  bool fadesBottom() const { return bottom_; }
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Turns off (and back on) the opacity that widgets in the view claim.
  void seeThrough(bool on);
  struct Claim {
    QPointer<QWidget> widget;
    bool opaque_paint;
    bool fills;
  };

  QPointer<QWidget> viewport_;
  QPointer<QScrollBar> bar_;
  bool top_ = false;
  bool bottom_ = false;
  bool fading_ = false;
  std::vector<Claim> claims_;
};

// A page's column: a body that scrolls when it does not fit, over actions pinned under
// it that stay on screen whatever the window's size or the language. The body fades
// over 20 px at each edge where it continues. Centred, body and actions stand together
// in the middle while they fit; at the top, the body takes all the height above the
// actions.
class ScrollColumn : public QWidget {
  Q_OBJECT
 public:
  enum class Place { kTop, kCentred };
  static constexpr int kFade = EdgeFader::kExtent;
  static constexpr int kPinnedGap = 12;
  ScrollColumn(QWidget* body, QWidget* actions, int gap, Place place, QWidget* parent = nullptr);
  QScrollArea* area() const { return area_; }
  QWidget* body() const { return body_; }
  bool fadesTop() const { return fader_->fadesTop(); }
  bool fadesBottom() const { return fader_->fadesBottom(); }
  // Scrolls so that the widgets show, the first over the later ones when not all fit,
  // and the top edge falls between two lines; once the layout has taken in what changed.
  void reveal(QList<QPointer<QWidget>> widgets);
  // The same at once, for a layout already settled.
  void revealNow(const QList<QPointer<QWidget>>& widgets);
  // Where the body's lines and blocks lie, in its coordinates: the top edge rests
  // between them.
  QList<QRect> restingUnits() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  int landing(int value, const QRect& keep) const;
  // Where a pinned body that ends at `end` comes to rest: above the line the edge cuts.
  int restingEnd(int end) const;

  QWidget* body_;
  QWidget* actions_;
  int gap_;
  Place place_;
  QScrollArea* area_;
  EdgeFader* fader_;
  bool placing_ = false;
  QList<QPointer<QWidget>> pending_;
};

// Gives area the kit's scroll bar and no horizontal one.
void useKitScrollBar(QAbstractScrollArea* area);

// A frameless scroll area over its page's own backdrop, with the kit's scroll bar.
QScrollArea* clearScrollArea(QWidget* content);

}  // namespace orv::ui::kit
