/*
 * Keeps a stack of full-size child pages and animates between the top two. push() and pop() settle
 * a running transition before they change pages_, then either swap the pages at once or hand both
 * to start(), which grabs and hides them. While anim_ runs, t_ decides what paintEvent() draws
 * from the two snapshots. finish() drops them, shows the live top page and, after a pop, emits
 * popped().
 */
#include "ui/shared/widgets/page_stack.h"

#include <QPainter>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"

namespace orv::ui::kit {

PageStack::PageStack(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // A pop plays the same frames backwards: at animation value 0.25, t_ is 0.75.
    t_ = reverse_ ? 1 - v.toDouble() : v.toDouble();
    update();
  });
  connect(&anim_, &QVariantAnimation::finished, this, &PageStack::finish);
}

PageFrame PageStack::upperFrame() const { return incomingPageFrame(t_, reverse_); }
PageFrame PageStack::lowerFrame() const { return coveredPageFrame(t_); }

void PageStack::push(QWidget* page) {
  if (transitioning()) {
    // Stopping midway does not emit finished, so finish() has to be called by hand.
    anim_.stop();
    finish();
  }
  QWidget* lower = top();
  page->setParent(this);
  page->setGeometry(rect());
  pages_.push_back(page);
  if (lower == nullptr || reducedMotion(this) || !isVisible()) {
    if (lower) lower->hide();
    page->show();
    return;
  }
  start(lower, page, false);
}

bool PageStack::pop() {
  if (pages_.size() < 2) return false;
  if (transitioning()) {
    anim_.stop();
    finish();
  }
  leaving_ = pages_.takeLast();
  QWidget* lower = top();
  // resizeEvent() sizes only the top page, so a covered page may still have an old size here.
  lower->setGeometry(rect());
  if (reducedMotion(this) || !isVisible()) {
    lower->show();
    leaving_->deleteLater();
    leaving_ = nullptr;
    emit popped();
    return true;
  }
  start(lower, leaving_, true);
  return true;
}

void PageStack::start(QWidget* lower, QWidget* upper, bool reverse) {
  reverse_ = reverse;
  lower_shot_ = lower->grab();
  upper_shot_ = upper->grab();
  // Children paint over their parent, so both pages must be hidden for the snapshots to show.
  lower->hide();
  upper->hide();
  t_ = reverse ? 1 : 0;
  anim_.setDuration(int((reverse ? durations::kPagePop : durations::kPagePush).count()));
  anim_.start();
  update();
}

void PageStack::finish() {
  t_ = reverse_ ? 0 : 1;
  lower_shot_ = {};
  upper_shot_ = {};
  if (leaving_) {
    leaving_->deleteLater();
    leaving_ = nullptr;
  }
  if (QWidget* page = top()) {
    page->setGeometry(rect());
    page->show();
  }
  update();
  if (reverse_) emit popped();
}

void PageStack::resizeEvent(QResizeEvent*) {
  if (QWidget* page = top()) page->setGeometry(rect());
}

void PageStack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(colors::kPageBackground));
  if (!transitioning()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  auto draw = [&](const QPixmap& shot, const PageFrame& f) {
    p.save();
    p.setOpacity(f.opacity);
    const QPointF c = QRectF(rect()).center();
    // offset_y is a share of the height: 0.5 in a stack 800 px high moves the page 400 px down.
    p.translate(0, f.offset_y * height());
    p.translate(c);
    p.scale(f.scale, f.scale);
    p.translate(-c);
    p.drawPixmap(rect(), shot);
    p.restore();
  };
  draw(lower_shot_, lowerFrame());
  draw(upper_shot_, upperFrame());
}

}  // namespace orv::ui::kit
