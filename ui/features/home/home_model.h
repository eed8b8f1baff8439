#pragma once

#include <QRgb>
#include <QString>
#include <optional>

#include "ui/core/clock.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui::home {

// One direction's speed as the location card shows it.
struct SpeedView {
  bool measuring = false;  // connected and no rate yet: the level meter instead of a number
  QString value{};         // the reading's text, or "—"
  QString unit{};
  bool dimmed = false;  // no reading
  bool operator==(const SpeedView&) const = default;
};

// Everything the home column shows for one connection state.
struct HomeView {
  VpnStatus shown_status = VpnStatus::kDisconnected;
  bool paused = false;
  bool blocked = false;
  QString title;
  QString pill;
  QRgb dot = 0;
  QString hint;
  std::optional<WallTime> timer_start;
  std::optional<WallTime> timer_end;
  bool fastest_mark = false;  // the fastest icon, else the flag of `flag_code`
  QString flag_code;
  QString location_name;
  QString location_subtitle;
  bool connected = false;
  SpeedView download;
  SpeedView upload;
};

inline constexpr QRgb kDotAmber = kit::colors::kStatusBusy;
inline constexpr QRgb kDotGrey = kit::colors::kStatusOff;
inline constexpr QRgb kDotGreen = kit::colors::kStatusGood;
inline constexpr QRgb kDotRed = kit::colors::kStatusFailed;

// `selected_server` is the user's pick; none means the fastest.
HomeView deriveHome(const VpnConnection& connection, const std::optional<VpnServer>& selected_server,
                    const l10n::AppLocalizations& texts);

// The status listener's popup: only a change into failed, with a tunnel failure.
bool opensFailurePopup(const VpnConnection& previous, const VpnConnection& current);

// The account banner: accounts on and no registered account.
bool accountBannerShown(bool accounts_enabled, bool signed_in);

// The dial's box: 220 px with the banner or in a window under 700 px high,
// else the dial's natural 220 px plus its 34 px margin on each side.
int dialBoxHeight(bool banner_shown, int window_height);

}  // namespace orv::ui::home
