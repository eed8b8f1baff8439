#pragma once

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/theme/theme.h"

namespace orv::ui::kit {

// How a block of text is laid out; the text itself is always plain, never markup.
struct TextOptions {
  Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop;
  int max_lines = 0;  // 0: as many as the text needs
  bool underline = false;
  // Outside data (an address, a server or network name) reads in the direction of its
  // first strong letter; everything else, the catalogue's texts, in the interface's.
  bool from_content = false;
};

// The one text painter of the kit: line height from the style, wrapping at word
// boundaries, an ellipsis on the last allowed line, the direction of the interface
// (or, for outside data, of the text's first strong letter).
// A block keeps its lines as laid out for the last width and font, so a block held
// across repaints shapes its text again only when the width or the font changes.
class TextBlock {
 public:
  TextBlock(QString text, const TextStyle& style, TextOptions options = {});

  // The width the text takes on one line, unbroken.
  double naturalWidth() const;
  // The height the text takes when wrapped to width.
  double heightForWidth(double width) const;
  QSizeF sizeForWidth(double width) const { return {width, heightForWidth(width)}; }
  // Paints the text inside rect, wrapped to its width; vertical alignment inside rect
  // follows the options.
  void paint(QPainter& painter, const QRectF& rect) const;

  // The lines the text breaks into at width, after eliding (for tests and hit tests).
  QStringList lines(double width) const;
  // Where each line lies when painted into a rect of width at (0, 0), top aligned.
  QList<QRectF> lineBoxes(double width) const;
  // The widest of the lines at width: a block that wraps need not take all of it.
  double widestLine(double width) const;

 private:
  // One laid-out line: its text, shaped once for measuring and painting, and how far
  // its ink reaches above and below the baseline (a fallback font's glyphs may stand
  // taller than Inter's).
  struct Line {
    QString text;
    Qt::LayoutDirection direction;
    std::shared_ptr<QTextLayout> layout;
    double ink_above = 0;
    double ink_below = 0;
  };
  // Every line takes the style's height; the baseline sits where Inter's would, so a
  // script drawn from a fallback font keeps the kit's rhythm and its neighbours' baseline.
  double lineHeight() const;
  double baseline() const;
  // Room above the first and below the last line for ink that reaches past them.
  std::pair<double, double> inkPadding(const std::vector<Line>& lines) const;
  Qt::LayoutDirection directionOf(const QString& paragraph) const;
  const std::vector<Line>& layoutLines(double width) const;
  Line shapeLine(const QString& text, Qt::LayoutDirection direction) const;

  QString text_;
  TextStyle style_;
  TextOptions options_;
  // The lines for one width, font and interface direction; the text, style and
  // options never change.
  struct Laid {
    double width;
    QFont font;
    Qt::LayoutDirection ui;
    std::vector<Line> lines;
  };
  mutable std::optional<Laid> laid_;
};

// Paints text in one call; see TextBlock.
void drawText(QPainter& painter, const QRectF& rect, const QString& text, const TextStyle& style,
              TextOptions options = {});

}  // namespace orv::ui::kit
