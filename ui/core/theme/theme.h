#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPalette>
#include <chrono>

namespace orv::ui::kit {

// The kit's palette: every element picks its colours from here.
namespace colors {
inline constexpr QRgb kPageBackground = 0xFF0B0B0C;
inline constexpr QRgb kPrimaryText = 0xFFFFFFFF;
inline constexpr QRgb kSecondaryText = 0xFFAEAEB2;
inline constexpr QRgb kTertiaryText = 0xFF8E8E93;
inline constexpr QRgb kFlatText = 0xFF7C7C82;
inline constexpr QRgb kChevron = 0xFF636366;
inline constexpr QRgb kTextOnSilver = 0xFF111111;
inline constexpr QRgb kError = 0xFFFF6961;
inline constexpr QRgb kSwitchOn = 0xFF34C759;
inline constexpr QRgb kHairline = 0x14FFFFFF;
inline constexpr QRgb kLightFill = 0x1AFFFFFF;
inline constexpr QRgb kHoverFill = 0x0DFFFFFF;
inline constexpr QRgb kSilverTop = 0xFFF6F6F6;
inline constexpr QRgb kSilverMiddle = 0xFFC9C9CB;
inline constexpr QRgb kSilverBottom = 0xFFA2A2A5;
inline constexpr QRgb kGlassTop = 0x1AFFFFFF;
inline constexpr QRgb kGlassBottom = 0x0AFFFFFF;
inline constexpr QRgb kCardTop = 0xFF252528;
inline constexpr QRgb kCardBottom = 0xFF161618;
// Status colours shared by the header, the dial and the protection facts.
inline constexpr QRgb kStatusGood = 0xFF34C759;
inline constexpr QRgb kStatusBusy = 0xFFFFCC4D;
inline constexpr QRgb kStatusFailed = 0xFFFF453A;
inline constexpr QRgb kStatusOff = 0xFF8E8E93;
}  // namespace colors

// The kit's durations.
namespace durations {
using std::chrono::milliseconds;
inline constexpr milliseconds kPress{120};
inline constexpr milliseconds kHover{150};
inline constexpr milliseconds kColour{200};
inline constexpr milliseconds kButton{250};
inline constexpr milliseconds kPopup{300};
inline constexpr milliseconds kPagePush{300};
inline constexpr milliseconds kPagePop{420};
}  // namespace durations

// The curves the elements animate on, one table for the whole kit.
enum class Curve { kLinear, kEaseOut, kEaseOutCubic, kEaseInCubic, kEaseInOutCubic, kEaseInOutSine, kEaseOutBack };
QEasingCurve easing(Curve curve);
double ease(Curve curve, double t);

// One entry of the type scale; height is the line height as a multiple of the size.
struct TextStyle {
  double size = 16;
  int weight = 400;
  double height = 1.35;
  QRgb color = colors::kPrimaryText;
  double letter_spacing = 0;

  TextStyle withColor(QRgb c) const {
    TextStyle s = *this;
    s.color = c;
    return s;
  }
  TextStyle withWeight(int w) const {
    TextStyle s = *this;
    s.weight = w;
    return s;
  }
};

namespace type {
inline constexpr TextStyle kPopupTitle{22, 600, 1.25, colors::kPrimaryText};
inline constexpr TextStyle kButton{17, 600, 1.3, colors::kPrimaryText};
inline constexpr TextStyle kRowTitle{16, 400, 1.35, colors::kPrimaryText};
inline constexpr TextStyle kPopupMessage{15, 400, 1.4, colors::kSecondaryText};
inline constexpr TextStyle kSecondary{14, 400, 1.35, colors::kSecondaryText};
inline constexpr TextStyle kCaption{13, 400, 1.35, colors::kTertiaryText};
inline constexpr TextStyle kSmallLabel{12, 400, 1.3, colors::kTertiaryText};
// The group header has no line height of its own; its letters are spread by 1.6.
inline constexpr TextStyle kGroupHeader{11, 600, 1.2, colors::kTertiaryText, 1.6};
inline constexpr TextStyle kTabLabel{11, 600, 1.2, colors::kTertiaryText};
}  // namespace type

inline constexpr const char* kFontFamily = "Inter";

// Loads the bundled Inter faces once per process and names the Noto families that
// draw the scripts Inter lacks. Returns false when a face could not be loaded.
bool loadFonts();

// The font of a text style, with Inter first and the fallbacks after it.
QFont fontFor(const TextStyle& style);

// The one dark palette; the same value whatever the desktop's light or dark setting.
QPalette darkPalette();

// Installs the palette and the font on the application. Widgets that paint
// themselves read the palette only for the editors' text, cursor and selection.
void applyDarkTheme();

}  // namespace orv::ui::kit
