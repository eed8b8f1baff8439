#include "ui/core/theme/text.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>
#include <utility>

namespace orv::ui::kit {

TextBlock::TextBlock(QString text, const TextStyle& style, TextOptions options)
    : text_(std::move(text)), style_(style), options_(options) {}

double TextBlock::lineHeight() const { return style_.size * style_.height; }

double TextBlock::naturalWidth() const {
  QFontMetricsF metrics(fontFor(style_));
  return std::ceil(metrics.horizontalAdvance(text_));
}

QStringList TextBlock::lines(double width) const {
  QStringList out;
  if (text_.isEmpty()) return out;
  const QFont font = fontFor(style_);
  QTextLayout layout(text_, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QVector<std::pair<int, int>> spans;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(1.0, width));
    spans.push_back({line.textStart(), line.textLength()});
  }
  layout.endLayout();
  const int keep = options_.max_lines > 0 ? std::min<int>(options_.max_lines, spans.size()) : spans.size();
  for (int i = 0; i < keep; ++i) {
    QString part = text_.mid(spans[i].first, spans[i].second);
    if (i == keep - 1 && keep < spans.size()) {
      // The last allowed line carries the rest of the text, cut with an ellipsis.
      part = QFontMetricsF(font).elidedText(text_.mid(spans[i].first), Qt::ElideRight, std::max(1.0, width));
    }
    while (part.endsWith(QLatin1Char('\n'))) part.chop(1);
    out.push_back(part);
  }
  return out;
}

double TextBlock::heightForWidth(double width) const {
  const auto n = std::max<qsizetype>(1, lines(width).size());
  return std::ceil(n * lineHeight());
}

void TextBlock::paint(QPainter& painter, const QRectF& rect) const {
  const QStringList parts = lines(rect.width());
  if (parts.isEmpty()) return;
  const QFont font = fontFor(style_);
  QFont drawn = font;
  drawn.setUnderline(options_.underline);
  const QFontMetricsF metrics(font);
  const double line_height = lineHeight();
  const double block = parts.size() * line_height;
  double y = rect.top();
  if (options_.align & Qt::AlignVCenter) y = rect.top() + (rect.height() - block) / 2;
  if (options_.align & Qt::AlignBottom) y = rect.bottom() - block;
  // Half of the extra leading above the glyphs, half below, as the line height asks.
  const double leading = (line_height - metrics.height()) / 2;
  painter.save();
  painter.setFont(drawn);
  painter.setPen(QColor::fromRgba(style_.color));
  for (const QString& part : parts) {
    QTextLayout layout(part, drawn);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    const bool rtl = part.isRightToLeft();
    option.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) continue;
    const double w = line.naturalTextWidth();
    double x = rect.left();
    const Qt::Alignment h = options_.align & Qt::AlignHorizontal_Mask;
    // Start alignment follows the text's own direction unless the alignment is absolute.
    const bool to_right = (h & Qt::AlignRight) || (rtl && !(h & Qt::AlignAbsolute));
    if (h & Qt::AlignHCenter) {
      x = rect.left() + (rect.width() - w) / 2;
    } else if (to_right) {
      x = rect.right() - w;
    }
    line.draw(&painter, QPointF(x - line.x(), y + leading));
    y += line_height;
  }
  painter.restore();
}

void drawText(QPainter& painter, const QRectF& rect, const QString& text, const TextStyle& style, TextOptions options) {
  TextBlock(text, style, options).paint(painter, rect);
}

}  // namespace orv::ui::kit
