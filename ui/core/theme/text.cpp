#include "ui/core/theme/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

namespace orv::ui::kit {

namespace {

constexpr QChar kWordJoiner(0x2060);

bool isKana(char16_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool isHiragana(char16_t c) { return c >= 0x3041 && c <= 0x309F; }
// The one-letter particles a Japanese phrase ends with, and the て of a verb that
// "ください" follows.
bool endsPhrase(char16_t c) {
  return std::u16string_view(u"はがをにでともへのやかて").find(c) != std::u16string_view::npos;
}
bool isIdeograph(char16_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

// Ideographs, kana and their punctuation: where the toolkit would break between any two.
bool isCjk(char16_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// Japanese wraps between phrases ("アカウント", never "アカウ / ント"): ICU's phrase
// breaking finds them, and a word joiner between the characters of a phrase keeps the
// toolkit's own wrapping from splitting it. A phrase wider than the line still breaks
// anywhere. Text without kana is not Japanese and stays as it is.
// ICU cuts some phrases short: inside an inflection ("実行され / ていません",
// "くだ / さい") and after a one-character prefix ("再 / インストール"). Between two
// hiragana a line breaks only after a particle (or a verb's て), and a lone ideograph stays with what
// follows.
QString joinPhrases(const QString& paragraph) {
  if (std::none_of(paragraph.begin(), paragraph.end(), [](QChar c) { return isKana(c.unicode()); })) {
    return paragraph;
  }
  thread_local const std::unique_ptr<icu::BreakIterator> kPhrases = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createLineInstance(icu::Locale("ja@lw=phrase"), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  if (!kPhrases) return paragraph;
  const icu::UnicodeString text(reinterpret_cast<const char16_t*>(paragraph.utf16()), int32_t(paragraph.size()));
  kPhrases->setText(text);
  std::vector<bool> may_break(size_t(paragraph.size()) + 1, false);
  for (int32_t at = kPhrases->first(); at != icu::BreakIterator::DONE; at = kPhrases->next()) {
    if (at >= 0 && at <= paragraph.size()) may_break[size_t(at)] = true;
  }
  const auto code = [&](qsizetype i) { return i >= 0 && i < paragraph.size() ? paragraph[i].unicode() : u'\0'; };
  qsizetype previous = 0;
  for (qsizetype i = 1; i < paragraph.size(); ++i) {
    if (!may_break[size_t(i)]) continue;
    const qsizetype start = previous;
    previous = i;
    const bool goes_on = isHiragana(code(i)) && isHiragana(code(i - 1)) && !endsPhrase(code(i - 1));
    const bool prefix = i - start == 1 && isIdeograph(code(start));
    if (goes_on || prefix) may_break[size_t(i)] = false;
  }
  QString out;
  out.reserve(paragraph.size() * 2);
  for (qsizetype i = 0; i < paragraph.size(); ++i) {
    const char16_t c = paragraph[i].unicode();
    if (i > 0 && !may_break[size_t(i)] && !paragraph[i].isLowSurrogate() &&
        (isCjk(c) || isCjk(paragraph[i - 1].unicode()))) {
      out += kWordJoiner;
    }
    out += paragraph[i];
  }
  return out;
}

QString withoutJoiners(QString text) { return text.remove(kWordJoiner); }

}  // namespace

TextBlock::TextBlock(QString text, const TextStyle& style, TextOptions options)
    : text_(std::move(text)), style_(style), options_(options) {}

double TextBlock::lineHeight() const { return style_.size * style_.height; }

double TextBlock::baseline() const {
  const QFontMetricsF metrics(fontFor(style_));
  return (lineHeight() - metrics.ascent() - metrics.descent()) / 2 + metrics.ascent();
}

std::pair<double, double> TextBlock::inkPadding(const std::vector<Line>& lines) const {
  if (lines.empty()) return {0, 0};
  const double base = baseline();
  return {std::max(0.0, std::ceil(lines.front().ink_above - base - 0.5)),
          std::max(0.0, std::ceil(lines.back().ink_below - (lineHeight() - base) - 0.5))};
}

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
  QStringList joined;
  for (const QString& paragraph : paragraphs) joined.push_back(joinPhrases(paragraph));
  for (int p = 0; p < joined.size(); ++p) {
    const QString& paragraph = joined[p];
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
    // In Japanese a word of two or three kana left alone reads as cut off as one letter.
    const qsizetype lone = paragraph.contains(kWordJoiner) ? 3 : 1;
    const auto orphan = [&](const QVector<Span>& lines) {
      return lines.size() >= 2 &&
             withoutJoiners(paragraph.mid(lines.back().start, lines.back().length)).trimmed().size() <= lone;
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
    const QString& paragraph = joined[span.paragraph];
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
  Line out{text, direction, std::make_shared<QTextLayout>(text, drawn)};
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(direction);
  out.layout->setTextOption(option);
  out.layout->beginLayout();
  QTextLine line = out.layout->createLine();
  out.layout->endLayout();
  if (!line.isValid()) return out;
  // The glyphs' own extent, not the fonts' metrics: a fallback face's ascent and descent
  // (Arabic's stand half as tall again as Inter's) say little about its ink.
  // (A run's own bounding rect is the line's box; each glyph's tells its ink.)
  for (const QGlyphRun& run : line.glyphRuns()) {
    const QRawFont font = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> at = run.positions();
    for (qsizetype i = 0; i < glyphs.size() && i < at.size(); ++i) {
      const QRectF ink = font.boundingRect(glyphs[i]);
      if (ink.isEmpty()) continue;
      // Positions stand on the baseline, line.ascent() below the line's top.
      out.ink_above = std::max(out.ink_above, line.ascent() - (at[i].y() + ink.top()));
      out.ink_below = std::max(out.ink_below, at[i].y() + ink.bottom() - line.ascent());
    }
  }
  return out;
}

QStringList TextBlock::lines(double width) const {
  QStringList out;
  for (const Line& line : layoutLines(width)) out.push_back(withoutJoiners(line.text));
  return out;
}

QList<QRectF> TextBlock::lineBoxes(double width) const {
  const std::vector<Line>& lines = layoutLines(width);
  const double top = inkPadding(lines).first;
  QList<QRectF> out;
  for (size_t i = 0; i < lines.size(); ++i)
    out.push_back(QRectF(0, top + double(i) * lineHeight(), width, lineHeight()));
  return out;
}

double TextBlock::widestLine(double width) const {
  double widest = 0;
  for (const Line& line : layoutLines(width)) {
    if (line.layout->lineCount() > 0) widest = std::max(widest, line.layout->lineAt(0).naturalTextWidth());
  }
  return std::ceil(widest);
}

double TextBlock::heightForWidth(double width) const {
  const std::vector<Line>& lines = layoutLines(width);
  if (lines.empty()) return std::ceil(lineHeight());
  const auto [above, below] = inkPadding(lines);
  return std::ceil(above + double(lines.size()) * lineHeight() + below);
}

void TextBlock::paint(QPainter& painter, const QRectF& rect) const {
  const std::vector<Line>& lines = layoutLines(rect.width());
  if (lines.empty()) return;
  const auto [above, below] = inkPadding(lines);
  const double block = above + double(lines.size()) * lineHeight() + below;
  const double base = baseline();
  double y = rect.top();
  if (options_.align & Qt::AlignVCenter) y = rect.top() + (rect.height() - block) / 2;
  if (options_.align & Qt::AlignBottom) y = rect.bottom() - block;
  y += above;
  painter.save();
  painter.setPen(QColor::fromRgba(style_.color));
  for (const Line& shaped : lines) {
    const QTextLine line = shaped.layout->lineAt(0);
    if (line.isValid()) {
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
      line.draw(&painter, QPointF(x - line.x(), y + base - line.ascent()));
    }
    y += lineHeight();
  }
  painter.restore();
}

void drawText(QPainter& painter, const QRectF& rect, const QString& text, const TextStyle& style, TextOptions options) {
  TextBlock(text, style, options).paint(painter, rect);
}

}  // namespace orv::ui::kit
