/*
 * Lets a painted text block take part in Qt layouts by reporting its size and its height for a
 * given width. Fractions are rounded up so that the last line is not cut.
 */
#include "ui/features/settings/text_view.h"

#include <QPainter>
#include <cmath>

namespace orv::ui::settings {

TextView::TextView(QString text, const kit::TextStyle& style, kit::TextOptions options, QWidget* parent)
    : QWidget(parent), block_(std::move(text), style, options) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int TextView::heightForWidth(int width) const { return int(std::ceil(block_.heightForWidth(width))); }

QSize TextView::sizeHint() const {
  // A natural width of 80.3 cut to 80 could wrap the last word.
  const int w = int(std::ceil(block_.naturalWidth()));
  return {w, heightForWidth(w)};
}

void TextView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  block_.paint(p, QRectF(rect()));
}

}  // namespace orv::ui::settings
