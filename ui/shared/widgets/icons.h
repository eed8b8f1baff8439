#pragma once

#include <QPainter>
#include <QRectF>

namespace orv::ui::kit {

// The pictures the screens name, drawn from the bundled Material Icons font
// (fonts-material-design-icons-iconfont, Apache-2.0; see licences/).
enum class Icon : char16_t {
  kBack = 0xe2ea,
  kChevronRight = 0xe5cc,
  kSearch = 0xe8b6,
  kCancel = 0xe5c9,
  kEye = 0xe8f4,
  kEyeOff = 0xe8f5,
  kStar = 0xe838,
  kStarOutline = 0xe83a,
  kBolt = 0xea0b,
  kPower = 0xe8ac,
  kWifiOff = 0xe648,
  kErrorOutline = 0xe001,
  kSearchOff = 0xea76,
  kShield = 0xe9e0,
  kLock = 0xe897,
  kLockClock = 0xef57,
  kGlobe = 0xe80b,
  kUpDown = 0xe8d5,
  kDns = 0xe875,
  kWifiLock = 0xe1e1,
  kFingerprint = 0xe90d,
  kTrendingUp = 0xe8e5,
  kBlock = 0xe14b,
  kPersonSearch = 0xf106,
  kDevices = 0xe1b1,
  kAtSign = 0xe0e6,
  kPassword = 0xf042,
  kPremium = 0xe7af,
  kArrowDown = 0xe5db,
  kArrowUp = 0xe5d8,
  kPause = 0xe034,
  kSystemUpdate = 0xe62a,
  kMail = 0xe158,
  kBug = 0xe868,
  kLogout = 0xe9ba,
  kPersonRemove = 0xef66,
  kBellOff = 0xe7f6,
  kShare = 0xe80d,
  kDocument = 0xe873,
  kInfo = 0xe88e,
  kVerifiedUser = 0xe8e8,
  kSplit = 0xe0b6,
  kTune = 0xe429,
  kHome = 0xe88a,
  kLinkOff = 0xe16f,
  kHeartOutline = 0xe87e,
  kApps = 0xe5c3,
  kRemoveCircle = 0xe15c,
  kManageAccounts = 0xf02e,
  kPerson = 0xe7fd,
  kCheckCircle = 0xe86c,
  kArrowForward = 0xe5c8,
  kCheck = 0xe5ca,
  kSettings = 0xe8b8,
};

// Loads the icon font once per process; false when it could not be loaded.
bool loadIconFont();

// True for the arrows that follow the reading direction (mirrored right to left).
bool pointsAlongTheText(Icon icon);

// Paints icon at size px, centred in rect, in color; mirrored when the painter's layout runs
// right to left and the icon points along the text.
void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, double size, QRgb color);

// True when the icon font has a glyph for icon.
bool hasGlyph(Icon icon);

}  // namespace orv::ui::kit
