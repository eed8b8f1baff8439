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
  double widest = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n')))
    widest = std::max(widest, metrics.horizontalAdvance(paragraph));
  return std::ceil(widest);
}

QStringList TextBlock::lines(double width) const {
  QStringList out;
  if (text_.isEmpty()) return out;
  const QFont font = fontFor(style_);
  const double line_width = std::max(1.0, width);
  // A line break in the text starts a new line; each paragraph wraps on its own.
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  struct Span {
    int paragraph;
    int start;
    int length;
  };
  QVector<Span> spans;
  for (int p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    if (paragraph.isEmpty()) {
      spans.push_back({p, 0, 0});
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(paragraph.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(line_width);
      spans.push_back({p, line.textStart(), line.textLength()});
    }
    layout.endLayout();
  }
  const int keep = options_.max_lines > 0 ? std::min<int>(options_.max_lines, spans.size()) : spans.size();
  for (int i = 0; i < keep; ++i) {
    const Span& span = spans[i];
    const QString& paragraph = paragraphs[span.paragraph];
    QString part = paragraph.mid(span.start, span.length);
    if (i == keep - 1 && keep < spans.size()) {
      // The last allowed line carries the rest of its paragraph, cut with an ellipsis;
      // when only later paragraphs are cut, the ellipsis still says so.
      QString rest = paragraph.mid(span.start);
      if (spans[i + 1].paragraph != span.paragraph) rest = rest.trimmed() + QChar(0x2026);
      part = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, line_width);
    }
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
