#pragma once

#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "ui/core/theme/transition.h"

namespace orv::ui::kit {

// The pages of one navigator. Only the top page is live; a push or pop paints both
// pages from snapshots while the transition runs (300 ms in, 420 ms out), then shows
// the live top page again. Under reduced motion pages change at once.
class PageStack : public QWidget {
  Q_OBJECT
 public:
  explicit PageStack(QWidget* parent = nullptr);

  void push(QWidget* page);
  // Removes the top page (deleted once its transition ends); false when only one is left.
  bool pop();
  QWidget* top() const { return pages_.isEmpty() ? nullptr : pages_.back().data(); }
  int depth() const { return int(pages_.size()); }

  bool transitioning() const { return anim_.state() != QAbstractAnimation::Stopped; }
  QVariantAnimation& transition() { return anim_; }
  // The frames the running transition paints now: the upper page and the page beneath.
  PageFrame upperFrame() const;
  PageFrame lowerFrame() const;

 signals:
  void popped();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void start(QWidget* lower, QWidget* upper, bool reverse);
  void finish();

  QList<QPointer<QWidget>> pages_;
  QPointer<QWidget> leaving_;
  QPixmap lower_shot_;
  QPixmap upper_shot_;
  bool reverse_ = false;
  double t_ = 1;
  QVariantAnimation anim_;
};

}  // namespace orv::ui::kit
