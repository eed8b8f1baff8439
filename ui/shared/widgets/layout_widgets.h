#pragma once

#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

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

// Gives area the kit's scroll bar and no horizontal one.
void useKitScrollBar(QAbstractScrollArea* area);

// A frameless scroll area over its page's own backdrop, with the kit's scroll bar.
QScrollArea* clearScrollArea(QWidget* content);

}  // namespace orv::ui::kit
