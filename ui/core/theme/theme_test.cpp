#include "ui/core/theme/theme.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/transition.h"

namespace orv::ui::kit {
namespace {

TEST(PageTransition, FramesEachWay) {
  struct Case {
    double t;
    bool reverse;
    PageFrame want;
  };
  // Forward runs on ease-out cubic (0.5 -> 0.875), reverse on ease-in cubic (0.5 -> 0.125).
  const Case cases[] = {
      {0, false, {0, 0.025, 0.985}}, {0.5, false, {0.875, 0.003125, 0.998125}}, {1, false, {1, 0, 1}},
      {1, true, {1, 0, 1}},          {0.5, true, {0.125, 0.021875, 0.986875}},  {0, true, {0, 0.025, 0.985}},
  };
  for (const Case& c : cases) {
    const PageFrame f = incomingPageFrame(c.t, c.reverse);
    SCOPED_TRACE(testing::Message() << "t=" << c.t << " reverse=" << c.reverse);
    EXPECT_NEAR(f.opacity, c.want.opacity, 1e-9);
    EXPECT_NEAR(f.offset_y, c.want.offset_y, 1e-9);
    EXPECT_NEAR(f.scale, c.want.scale, 1e-9);
  }
}

TEST(PageTransition, CoveredPageDimsToThirtyFivePercentAndComesBack) {
  EXPECT_DOUBLE_EQ(coveredPageFrame(0).opacity, 1);
  EXPECT_NEAR(coveredPageFrame(0.5).opacity, 0.675, 1e-9);
  EXPECT_NEAR(coveredPageFrame(1).opacity, 0.35, 1e-9);
  EXPECT_DOUBLE_EQ(coveredPageFrame(1).scale, 1);
  EXPECT_DOUBLE_EQ(durations::kPagePush.count(), 300);
  EXPECT_DOUBLE_EQ(durations::kPagePop.count(), 420);
}

TEST(Curves, EndsAndOvershoot) {
  for (Curve c : {Curve::kLinear, Curve::kEaseOut, Curve::kEaseOutCubic, Curve::kEaseInCubic, Curve::kEaseInOutCubic,
                  Curve::kEaseInOutSine, Curve::kEaseOutBack}) {
    EXPECT_NEAR(ease(c, 0), 0, 1e-6);
    EXPECT_NEAR(ease(c, 1), 1, 1e-6);
  }
  // The popup's scale overshoots a little before it settles.
  EXPECT_GT(ease(Curve::kEaseOutBack, 0.7), 1.0);
  // The plain ease-out runs ahead of linear in its first half.
  EXPECT_GT(ease(Curve::kEaseOut, 0.3), 0.3);
}

TEST(Fonts, InterFacesLoadAndResolve) {
  ASSERT_TRUE(loadFonts());
  for (int weight : {400, 600, 700}) {
    QFontInfo info(fontFor(type::kRowTitle.withWeight(weight)));
    EXPECT_EQ(info.family(), "Inter") << weight;
  }
  EXPECT_EQ(fontFor(type::kPopupTitle).pixelSize(), 22);
  EXPECT_NEAR(fontFor(type::kGroupHeader).letterSpacing(), 1.6, 0.01);
}

TEST(TextBlock, LineHeightFollowsTheStyle) {
  loadFonts();
  struct Case {
    TextStyle style;
    double one_line;
  };
  // Heights are rounded up to whole pixels.
  const Case cases[] = {{type::kPopupTitle, 28},
                        {type::kButton, 23},
                        {type::kRowTitle, 22},
                        {type::kPopupMessage, 21},
                        {type::kCaption, 18}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TextBlock("Word", c.style).heightForWidth(400), c.one_line);
}

TEST(TextBlock, WrapsAndElidesOnTheLastAllowedLine) {
  loadFonts();
  const QString text = "one two three four five six seven eight nine ten eleven twelve";
  TextBlock free(text, type::kRowTitle);
  TextBlock two(text, type::kRowTitle, {.max_lines = 2});
  EXPECT_GT(free.lines(80).size(), 2);
  const QStringList lines = two.lines(80);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  EXPECT_DOUBLE_EQ(two.heightForWidth(80), std::ceil(2 * 16 * 1.35));
}

TEST(TextBlock, LineBreaksInTheTextStartNewLines) {
  loadFonts();
  struct Case {
    QString text;
    int max_lines;
    QStringList want;
  };
  const Case cases[] = {
      {"Support code\nAB12CD34", 0, {"Support code", "AB12CD34"}},
      {"one\n\nthree", 0, {"one", "", "three"}},
      // Cut after a whole paragraph: the ellipsis still shows that text was left out.
      {"Support code\nAB12CD34", 1, {QString("Support code") + QChar(0x2026)}},
  };
  for (const Case& c : cases) {
    TextBlock block(c.text, type::kRowTitle, {.max_lines = c.max_lines});
    EXPECT_EQ(block.lines(1000), c.want) << c.text.toStdString();
  }
  EXPECT_DOUBLE_EQ(TextBlock("a\nb", type::kRowTitle).heightForWidth(1000), std::ceil(2 * 16 * 1.35));
  EXPECT_DOUBLE_EQ(TextBlock("Support\nAB", type::kRowTitle).naturalWidth(),
                   TextBlock("Support", type::kRowTitle).naturalWidth());
}

TEST(TextBlock, TextInATallerFallbackFontStaysInsideItsHeight) {
  loadFonts();
  // Arabic is drawn from a fallback font that stands taller than Inter.
  for (const QString& text :
       {QString("Hello"),
        QString::fromUtf8("\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645\n\u0645\u0631\u062d\u0628\u0627")}) {
    const TextBlock block(text, type::kRowTitle);
    const double height = block.heightForWidth(300);
    constexpr int kMargin = 20;
    QImage image(300, int(height) + 2 * kMargin, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      block.paint(p, QRectF(0, kMargin, 300, height));
    }
    int top = image.height();
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) > 0) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    ASSERT_GE(bottom, 0) << text.toStdString();
    // A line as wide as its natural width is not broken.
    EXPECT_EQ(block.lines(block.naturalWidth()).size(), text.count(QLatin1Char('\n')) + 1) << text.toStdString();
    EXPECT_GE(top, kMargin) << text.toStdString();
    EXPECT_LT(bottom, kMargin + height) << text.toStdString();
  }
}

// Arabic, drawn from a fallback face whose metrics stand half as tall again as Inter's,
// keeps the kit's line height; its baseline is where a Latin line's would be.
TEST(TextBlock, FallbackScriptsKeepTheStyleLineHeightAndBaseline) {
  loadFonts();
  const TextStyle style{15, 400, 1.4, colors::kPrimaryText};
  const QString arabic = QString::fromUtf8(
      "\u0646\u0633\u062a\u062e\u062f\u0645 \u0645\u0639\u0631\u0651\u0641 \u062c\u0647\u0627\u0632 "
      "\u0645\u062c\u0647\u0648\u0644 \u0627\u0644\u0647\u0648\u064a\u0629 \u0644\u0641\u062a\u062d "
      "\u0627\u062a\u0635\u0627\u0644\u0643 \u0627\u0644\u0645\u0634\u0641\u0651\u0631");
  const TextBlock block(arabic, style);
  const QList<QRectF> boxes = block.lineBoxes(160);
  ASSERT_GE(boxes.size(), 3);
  for (int i = 1; i < boxes.size(); ++i) EXPECT_DOUBLE_EQ(boxes[i].top() - boxes[i - 1].top(), 21);
  // Room only for the ink that reaches past the first and the last line, once.
  EXPECT_LE(block.heightForWidth(160), boxes.size() * 21 + 15) << boxes.front().top();
  EXPECT_GE(block.heightForWidth(160), boxes.size() * 21);
  // One Arabic line and one Latin line in the same style stand on the same baseline:
  // painted side by side, their lowest ink of the baseline's letters lines up.
  const auto ink_rows = [&](const QString& text) {
    QImage image(400, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    TextBlock(text, style, {.max_lines = 1}).paint(p, QRectF(0, 10, 400, 40));
    p.end();
    // The lowest row of ink: the baseline, for letters without descenders.
    int lowest = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) > 128) lowest = y;
      }
    }
    return lowest;
  };
  // Arabic letters join on their baseline; Latin "mmmm" stands on its own.
  EXPECT_NEAR(ink_rows(QString::fromUtf8("\u0640\u0640\u0640\u0640\u0640\u0640\u0640\u0640\u0640\u0640")),
              ink_rows(QStringLiteral("mmmmmmmmmm")), 2);
}

// Japanese wraps between phrases, never inside a word.
TEST(TextBlock, JapaneseWrapsBetweenPhrases) {
  loadFonts();
  struct Case {
    const char* text;
    std::vector<const char*> words;
    TextStyle style;
  };
  const Case cases[] = {
      {"\u3042\u306a\u305f\u306e\u30c7\u30fc\u30bf\u306f\u3042\u306a\u305f\u306e\u3082\u306e",
       {"\u3042\u306a\u305f", "\u30c7\u30fc\u30bf", "\u3082\u306e"},
       {28, 700, 1.25, colors::kPrimaryText}},
      {"\u3059\u3067\u306b\u30a2\u30ab\u30a6\u30f3\u30c8\u3092\u304a\u6301\u3061\u3067\u3059\u304b\uff1f",
       {"\u30a2\u30ab\u30a6\u30f3\u30c8"},
       {14, 400, 1.35, colors::kSecondaryText}},
      // A body text: an inflected verb and a prefixed word stay whole.
      {"Orvane VPN \u306e\u30c8\u30f3\u30cd\u30eb\u30b5\u30fc\u30d3\u30b9\u304c\u5b9f\u884c\u3055\u308c"
       "\u3066\u3044\u307e\u305b\u3093\u3002\u30b3\u30f3\u30d4\u30e5\u30fc\u30bf\u3092\u518d\u8d77\u52d5"
       "\u3057\u3066\u304f\u3060\u3055\u3044\u3002\u7e70\u308a\u8fd4\u3057\u8d77\u3053\u308b\u5834\u5408"
       "\u306f Orvane VPN \u3092\u518d\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb\u3057\u3066\u304f\u3060\u3055"
       "\u3044\u3002",
       {"\u5b9f\u884c\u3055\u308c\u3066\u3044\u307e\u305b\u3093", "\u518d\u8d77\u52d5",
        "\u518d\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb", "\u304f\u3060\u3055\u3044"},
       {15, 400, 1.4, colors::kSecondaryText}},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    const TextBlock block(text, c.style);
    // Down to the widest word: a phrase wider than the line still breaks.
    double widest_word = 0;
    for (const char* word : c.words)
      widest_word = std::max(widest_word, TextBlock(QString::fromUtf8(word), c.style).naturalWidth());
    int broken = 0;
    for (double width = block.naturalWidth() - 1; width > widest_word + c.style.size; width -= 2) {
      const QStringList lines = block.lines(width);
      EXPECT_EQ(lines.join(QString()), text) << width;
      if (lines.size() < 2) continue;
      ++broken;
      int at = 0;
      for (int i = 0; i + 1 < lines.size(); ++i) {
        at += lines[i].size();
        for (const char* word : c.words) {
          const QString w = QString::fromUtf8(word);
          for (qsizetype from = text.indexOf(w); from >= 0; from = text.indexOf(w, from + 1)) {
            EXPECT_FALSE(at > from && at < from + w.size())
                << lines.join(QStringLiteral(" / ")).toStdString() << " at " << width;
          }
        }
      }
    }
    EXPECT_GT(broken, 0);
  }
}

// A block held across paints keeps its lines for one width; each other width lays
// them out again, and going back gives the first lines once more.
TEST(TextBlock, HeldBlockFollowsEachWidthAsAFreshOne) {
  loadFonts();
  const QString text = "one two three four five six seven eight nine ten";
  const TextBlock held(text, type::kRowTitle, {.max_lines = 2});
  auto painted = [](const TextBlock& block, double width) {
    QImage image(400, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    {
      QPainter p(&image);
      block.paint(p, QRectF(0, 0, width, 60));
    }
    return image;
  };
  for (const double width : {80.0, 400.0, 80.0, 30.0, 400.0}) {
    const TextBlock fresh(text, type::kRowTitle, {.max_lines = 2});
    EXPECT_EQ(held.lines(width), fresh.lines(width)) << width;
    EXPECT_EQ(painted(held, width), painted(fresh, width)) << width;
    EXPECT_DOUBLE_EQ(held.heightForWidth(width), fresh.heightForWidth(width)) << width;
  }
  EXPECT_EQ(held.lines(400).size(), 1);
  EXPECT_EQ(held.lines(80).size(), 2);
}

// Where a sentence's closing full stop is painted: on the left (the end of a
// right-to-left line) or on the right. The stop is the short ink at one end.
enum class Stop { kLeft, kRight };
Stop stopSide(const TextBlock& block) {
  QImage image(400, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    block.paint(p, QRectF(0, 0, 400, 40));
  }
  // The ink's height in the outermost two inked columns at each end.
  const auto height_at = [&](int from, int step) {
    int x = from;
    while (x >= 0 && x < image.width()) {
      bool inked = false;
      for (int y = 0; y < image.height() && !inked; ++y) inked = qAlpha(image.pixel(x, y)) > 64;
      if (inked) break;
      x += step;
    }
    int top = image.height(), bottom = -1;
    for (int c = x; c != x + 2 * step; c += step) {
      for (int y = 0; y < image.height(); ++y) {
        if (qAlpha(image.pixel(c, y)) > 64) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    return bottom - top;
  };
  return height_at(0, 1) < height_at(image.width() - 1, -1) ? Stop::kLeft : Stop::kRight;
}

// Catalogue texts take the interface's direction, so a right-to-left sentence that
// starts with a Latin name still ends on the left; outside data (addresses, server
// and network names) keeps the direction of its first strong letter.
TEST(TextBlock, CatalogueTextsTakeTheInterfaceDirectionDataItsOwn) {
  loadFonts();
  const QString arabic_after_latin = QString::fromUtf8("VPN \u064a\u0639\u0645\u0644.");
  const QString arabic = QString::fromUtf8("\u0639\u0642\u062f\u0629 1.");
  struct Case {
    QString text;
    Qt::LayoutDirection ui;
    bool data;
    Stop stop;
  };
  const Case cases[] = {
      {arabic_after_latin, Qt::RightToLeft, false, Stop::kLeft},
      {arabic_after_latin, Qt::LeftToRight, false, Stop::kRight},
      {QStringLiteral("Node 1."), Qt::RightToLeft, true, Stop::kRight},
      {QStringLiteral("Node 1."), Qt::RightToLeft, false, Stop::kLeft},
      {arabic, Qt::LeftToRight, true, Stop::kLeft},
      {arabic, Qt::LeftToRight, false, Stop::kRight},
  };
  for (const Case& c : cases) {
    QGuiApplication::setLayoutDirection(c.ui);
    const TextBlock block(c.text, type::kRowTitle, {.from_content = c.data});
    EXPECT_EQ(stopSide(block), c.stop) << c.text.toStdString() << " ui rtl " << (c.ui == Qt::RightToLeft) << " data "
                                       << c.data;
  }
  // A block held across a change of the interface's direction follows it.
  const TextBlock held(arabic_after_latin, type::kRowTitle);
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(stopSide(held), Stop::kLeft);
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(stopSide(held), Stop::kRight);
}

// A wrapped text never leaves one character alone on its last line when narrower
// lines, as many, can give it company.
TEST(TextBlock, NoLoneCharacterOnTheLastLine) {
  loadFonts();
  const QString title =
      QString::fromUtf8("\u3042\u306a\u305f\u306e\u30c7\u30fc\u30bf\u306f\u3042\u306a\u305f\u306e\u3082\u306e");
  const TextBlock block(title, {28, 700, 1.25, colors::kPrimaryText});
  const double one_line = block.naturalWidth();
  // Every width that breaks the title into two lines.
  int checked = 0;
  for (double width = one_line - 1; width > one_line / 2 + 28; width -= 3) {
    const QStringList lines = block.lines(width);
    if (lines.size() != 2) continue;
    ++checked;
    EXPECT_GE(lines.back().trimmed().size(), 2) << width;
    EXPECT_EQ(lines.join(QString()), title) << width;
  }
  EXPECT_GT(checked, 0);
}

TEST(TextBlock, MarkupStaysPlainText) {
  loadFonts();
  const QString text = "<b>Cafe</b> &amp;";
  TextBlock block(text, type::kRowTitle);
  EXPECT_EQ(block.lines(1000), QStringList{text});
  EXPECT_GT(block.naturalWidth(), TextBlock("Cafe &", type::kRowTitle).naturalWidth());
}

TEST(TextBlock, PaintsInTheStyleColour) {
  loadFonts();
  QImage image(120, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  {
    QPainter p(&image);
    drawText(p, QRectF(0, 0, 120, 40), "HHHH", type::kButton.withColor(colors::kError));
  }
  bool found = false;
  for (int y = 0; y < image.height() && !found; ++y)
    for (int x = 0; x < image.width() && !found; ++x)
      found = image.pixel(x, y) == QColor::fromRgba(colors::kError).rgba();
  EXPECT_TRUE(found);
}

TEST(ReducedMotion, FoundAboveTheElementElseFalse) {
  QWidget window;
  auto* inner = new QWidget(&window);
  auto* leaf = new QWidget(inner);
  EXPECT_FALSE(reducedMotion(leaf));
  auto* settings = new MotionSettings(&window, true);
  EXPECT_TRUE(reducedMotion(leaf));
  int changes = 0;
  QObject::connect(settings, &MotionSettings::changed, [&](bool) { ++changes; });
  settings->setReduced(true);
  settings->setReduced(false);
  EXPECT_FALSE(reducedMotion(leaf));
  EXPECT_EQ(changes, 1);
}

TEST(ReducedMotion, EnvironmentOverride) {
  qputenv("ORV_REDUCED_MOTION", "1");
  EXPECT_TRUE(MotionSettings::fromEnvironment());
  qputenv("ORV_REDUCED_MOTION", "0");
  EXPECT_FALSE(MotionSettings::fromEnvironment());
  qunsetenv("ORV_REDUCED_MOTION");
  qputenv("XDG_CONFIG_HOME", "/nonexistent-orv");
  EXPECT_FALSE(MotionSettings::fromEnvironment());
}

}  // namespace
}  // namespace orv::ui::kit
