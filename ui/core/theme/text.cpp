#include "ui/core/theme/text.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextLayout>
#include <cmath>
#include <utility>

namespace orv::ui::kit {

TextBlock::TextBlock(QString text, const TextStyle& style, TextOptions options)
    : text_(std::move(text)), style_(style), options_(options) {}

double TextBlock::lineHeight() const { return style_.size * style_.height; }

Qt::LayoutDirection TextBlock::directionOf(const QString& paragraph) const {
  if (!options_.from_content) return QGuiApplication::layoutDirection();
  return paragraph.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

double TextBlock::naturalWidth() const {
  // Measured as the line is shaped for painting, fallback fonts included.
  double widest = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
    const Line line = shapeLine(paragraph, directionOf(paragraph));
    if (line.layout->lineCount() > 0) widest = std::max(widest, line.layout->lineAt(0).naturalTextWidth());
  }
  return std::ceil(widest);
}

const std::vector<TextBlock::Line>& TextBlock::layoutLines(double width) const {
  // The font takes part: its families follow the fonts loaded and the language.
  const QFont font = fontFor(style_);
  const Qt::LayoutDirection ui = QGuiApplication::layoutDirection();
  if (laid_ && laid_->width == width && laid_->font == font && laid_->ui == ui) return laid_->lines;
  laid_.reset();
  std::vector<Line> out;
  if (text_.isEmpty()) return laid_.emplace(Laid{width, font, ui, std::move(out)}).lines;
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
    const auto wrap = [&](double w) {
      QVector<Span> lines;
      QTextLayout layout(paragraph, font);
      QTextOption option;
      option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      option.setTextDirection(directionOf(paragraph));
      layout.setTextOption(option);
      layout.beginLayout();
      for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(w);
        lines.push_back({p, line.textStart(), line.textLength()});
      }
      layout.endLayout();
      return lines;
    };
    const auto orphan = [&](const QVector<Span>& lines) {
      return lines.size() >= 2 && paragraph.mid(lines.back().start, lines.back().length).trimmed().size() <= 1;
    };
    QVector<Span> lines = wrap(line_width);
    // A last line of one character (a Japanese title's final kana, say): narrower
    // lines that keep the count give it company.
    if (orphan(lines) && (options_.max_lines == 0 || lines.size() <= options_.max_lines)) {
      for (int step = 1; step <= 8; ++step) {
        const double narrower = line_width - step * style_.size;
        if (narrower < line_width / 2) break;
        const QVector<Span> balanced = wrap(narrower);
        if (balanced.size() != lines.size()) break;
        if (!orphan(balanced)) {
          lines = balanced;
          break;
        }
      }
    }
    spans += lines;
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
    // A wrapped line keeps its paragraph's direction, whatever letter it starts with.
    out.push_back(shapeLine(part, directionOf(paragraph)));
  }
  return laid_.emplace(Laid{width, font, ui, std::move(out)}).lines;
}

TextBlock::Line TextBlock::shapeLine(const QString& text, Qt::LayoutDirection direction) const {
  QFont drawn = fontFor(style_);
  drawn.setUnderline(options_.underline);
  Line out{text, direction, std::make_shared<QTextLayout>(text, drawn), lineHeight()};
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(direction);
  out.layout->setTextOption(option);
  out.layout->beginLayout();
  QTextLine line = out.layout->createLine();
  out.layout->endLayout();
  // A script drawn from a fallback font (Arabic, say) can stand taller than the
  // style's line; the line then grows so that nothing is cut.
  if (line.isValid()) out.height = std::max(out.height, std::ceil(line.ascent() + line.descent()));
  return out;
}

QStringList TextBlock::lines(double width) const {
  QStringList out;
  for (const Line& line : layoutLines(width)) out.push_back(line.text);
  return out;
}

double TextBlock::heightForWidth(double width) const {
  const std::vector<Line>& lines = layoutLines(width);
  if (lines.empty()) return std::ceil(lineHeight());
  double total = 0;
  for (const Line& line : lines) total += line.height;
  return std::ceil(total);
}

void TextBlock::paint(QPainter& painter, const QRectF& rect) const {
  const std::vector<Line>& lines = layoutLines(rect.width());
  if (lines.empty()) return;
  double block = 0;
  for (const Line& line : lines) block += line.height;
  double y = rect.top();
  if (options_.align & Qt::AlignVCenter) y = rect.top() + (rect.height() - block) / 2;
  if (options_.align & Qt::AlignBottom) y = rect.bottom() - block;
  painter.save();
  painter.setPen(QColor::fromRgba(style_.color));
  for (const Line& shaped : lines) {
    const QTextLine line = shaped.layout->lineAt(0);
    if (line.isValid()) {
      // Half of the extra leading above the glyphs, half below, as the line height asks.
      const double leading = (shaped.height - (line.ascent() + line.descent())) / 2;
      const double w = line.naturalTextWidth();
      double x = rect.left();
      const Qt::Alignment h = options_.align & Qt::AlignHorizontal_Mask;
      // Start alignment follows the line's direction unless the alignment is absolute.
      const bool rtl = shaped.direction == Qt::RightToLeft;
      const bool to_right = (h & Qt::AlignRight) || (rtl && !(h & Qt::AlignAbsolute));
      if (h & Qt::AlignHCenter) {
        x = rect.left() + (rect.width() - w) / 2;
      } else if (to_right) {
        x = rect.right() - w;
      }
      line.draw(&painter, QPointF(x - line.x(), y + leading));
    }
    y += shaped.height;
  }
  painter.restore();
}

void drawText(QPainter& painter, const QRectF& rect, const QString& text, const TextStyle& style, TextOptions options) {
  TextBlock(text, style, options).paint(painter, rect);
}

}  // namespace orv::ui::kit
