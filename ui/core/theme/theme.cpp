/*
 * Turns the kit's style constants into the Qt objects that draw and animate it: easing curves,
 * fonts and the dark palette. applyDarkTheme is the entry point for the last two, and registers
 * the bundled faces before it installs a font that asks for them by name. The curves stand apart
 * and keep no state. The only lasting state is a pair of function statics, the result of loading
 * the fonts and the list of fallback families.
 */
#include "ui/core/theme/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QStringList>
#include <cmath>

namespace orv::ui::kit {

QEasingCurve easing(Curve curve) {
  switch (curve) {
    case Curve::kLinear:
      return QEasingCurve(QEasingCurve::Linear);
    case Curve::kEaseOut: {
      // The toolkit's plain ease-out is a cubic Bézier that Qt has no name for.
      QEasingCurve c(QEasingCurve::BezierSpline);
      // The start at (0, 0) is implied: the two control points come first, then the end point,
      // which must be (1, 1) for the animation to finish at its target.
      c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
      return c;
    }
    case Curve::kEaseOutCubic:
      return QEasingCurve(QEasingCurve::OutCubic);
    case Curve::kEaseInCubic:
      return QEasingCurve(QEasingCurve::InCubic);
    case Curve::kEaseInOutCubic:
      return QEasingCurve(QEasingCurve::InOutCubic);
    case Curve::kEaseInOutSine:
      return QEasingCurve(QEasingCurve::InOutSine);
    case Curve::kEaseOutBack:
      return QEasingCurve(QEasingCurve::OutBack);
  }
  // Every enumerator returns above, so only a value cast from outside the enum gets here. Without
  // a default label the compiler can warn when a new curve has no case.
  return QEasingCurve(QEasingCurve::Linear);
}

// Only the input is clamped: a t of 1.2 counts as 1, but the result may still leave 0..1, as
// kEaseOutBack does on its way to 1.
double ease(Curve curve, double t) { return easing(curve).valueForProgress(std::clamp(t, 0.0, 1.0)); }

namespace {

constexpr const char* kFaceFiles[] = {":/fonts/Inter-Regular.otf", ":/fonts/Inter-SemiBold.otf",
                                      ":/fonts/Inter-Bold.otf"};

// Families that cover the scripts of the catalogue's languages outside Latin, Cyrillic and Greek.
const QStringList& fallbackFamilies() {
  static const QStringList kFamilies = {
      "Noto Sans",          "Noto Sans Arabic",  "Noto Sans Hebrew",     "Noto Sans Armenian",
      "Noto Sans Georgian", "Noto Sans Bengali", "Noto Sans Devanagari", "Noto Sans Tamil",
      "Noto Sans Thai",     "Noto Sans CJK SC",  "Noto Sans CJK JP",     "Noto Sans CJK KR"};
  return kFamilies;
}

}  // namespace

bool loadFonts() {
  // The font database is per process; loading twice would register the faces twice.
  static const bool kLoaded = [] {
    bool ok = true;
    for (const char* file : kFaceFiles) {
      // addApplicationFont returns -1 on failure. The loop carries on, so one bad file does not
      // keep the other faces from loading; the static then remembers the failure and later calls
      // do not try again.
      if (QFontDatabase::addApplicationFont(QString::fromLatin1(file)) < 0) ok = false;
    }
    return ok;
  }();
  return kLoaded;
}

QFont fontFor(const TextStyle& style) {
  QFont font;
  QStringList families{QString::fromLatin1(kFontFamily)};
  families += fallbackFamilies();
  font.setFamilies(families);
  // QFont takes whole pixels and rejects sizes of 0 or less, so 15.5 becomes 16 and 0.4, which
  // rounds to 0, is raised to 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.size))));
  font.setWeight(static_cast<QFont::Weight>(style.weight));
  font.setHintingPreference(QFont::PreferNoHinting);
  if (style.letter_spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, style.letter_spacing);
  return font;
}

QPalette darkPalette() {
  QPalette p;
  const QColor page = QColor::fromRgba(colors::kPageBackground);
  const QColor white = QColor::fromRgba(colors::kPrimaryText);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, page);
    p.setColor(group, QPalette::Base, page);
    p.setColor(group, QPalette::AlternateBase, QColor::fromRgba(0xFF121212));
    p.setColor(group, QPalette::WindowText, white);
    p.setColor(group, QPalette::Text, white);
    p.setColor(group, QPalette::ButtonText, white);
    p.setColor(group, QPalette::Button, QColor::fromRgba(colors::kPageBackground));
    p.setColor(group, QPalette::BrightText, white);
    // fromRgba keeps the alpha byte, which the QColor(QRgb) constructor would drop: kLightFill is
    // white at 0x1A, 26 of 255, and would turn solid.
    p.setColor(group, QPalette::Highlight, QColor::fromRgba(colors::kLightFill));
    p.setColor(group, QPalette::HighlightedText, white);
    p.setColor(group, QPalette::PlaceholderText, QColor::fromRgba(colors::kFlatText));
    p.setColor(group, QPalette::ToolTipBase, QColor::fromRgba(colors::kCardTop));
    p.setColor(group, QPalette::ToolTipText, white);
    p.setColor(group, QPalette::Link, QColor::fromRgba(colors::kSecondaryText));
  }
  // Has to follow the loop, which gives the disabled group white text like the others.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(colors::kFlatText));
  return p;
}

void applyDarkTheme() {
  loadFonts();
  QApplication::setPalette(darkPalette());
  QApplication::setFont(fontFor(type::kRowTitle));
}

}  // namespace orv::ui::kit
