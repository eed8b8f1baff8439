#pragma once

#include <QScrollArea>
#include <QWidget>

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

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* art_;
  QWidget* content_;
};

}  // namespace orv::ui::kit
