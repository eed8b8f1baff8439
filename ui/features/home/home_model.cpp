/*
 * Works out what the home screen shows from the connection, the user's pick and the texts; it
 * holds no state and draws nothing. deriveHome() fills the view in stages: status and timer,
 * header, hint, location row and speeds, where the hint stage may still overrule the header's dot.
 * The functions after it answer separate questions: when a failure popup opens, whether the
 * account banner shows and how high the dial's box is.
 */
#include "ui/features/home/home_model.h"

#include "ui/core/formatters.h"

namespace orv::ui::home {
namespace {

SpeedView speedOf(std::optional<double> mbps, bool connected, const l10n::AppLocalizations& texts) {
  const std::optional<SpeedReading> reading = SpeedFormatter::reading(mbps);
  // Must come before the next test: a connected tunnel without a reading is still measuring, while
  // the dash stands for one that is not being measured.
  if (connected && !reading) return SpeedView{.measuring = true};
  if (!reading) return SpeedView{.value = QStringLiteral("—"), .unit = texts.homeMbps(), .dimmed = true};
  return SpeedView{.value = reading->text,
                   .unit = reading->unit == SpeedUnit::kKbps ? texts.homeKbps() : texts.homeMbps()};
}

// Only the presence of a ping counts, so a ping of 0 is still shown.
QString pingLine(const QString& text, const VpnServer& server, const l10n::AppLocalizations& texts) {
  return server.ping ? texts.homeLocationPing(text, *server.ping) : text;
}

}  // namespace

HomeView deriveHome(const VpnConnection& connection, const std::optional<VpnServer>& selected_server,
                    const l10n::AppLocalizations& texts) {
  HomeView v;
  // A tunnel on its way down already looks off, so the kDisconnecting cases below only complete
  // the switches.
  v.shown_status = connection.status == VpnStatus::kDisconnecting ? VpnStatus::kDisconnected : connection.status;
  v.paused = connection.paused_until.has_value();
  v.blocked = connection.blocking;
  v.connected = v.shown_status == VpnStatus::kConnected;
  // A service that answers nothing is known to carry nothing: no time counts and no speed is read.
  const bool silent = connection.serviceSilent();
  v.timer_start = v.connected && !silent ? connection.connected_at : std::nullopt;
  v.timer_end = connection.paused_until;

  // A pause takes over the title, pill and dot whatever the status; shown_status itself is left as
  // it was.
  if (v.paused) {
    v.title = texts.homeStatusPausedTitle();
    v.pill = texts.homeStatusPausedPill();
    v.dot = kDotAmber;
  } else {
    switch (v.shown_status) {
      case VpnStatus::kDisconnected:
      case VpnStatus::kDisconnecting:
        v.title = texts.homeStatusOffTitle();
        v.pill = texts.homeStatusOffPill();
        v.dot = kDotGrey;
        break;
      case VpnStatus::kConnecting:
        v.title = texts.homeStatusConnectingTitle();
        v.pill = texts.homeStatusConnectingPill();
        v.dot = kDotAmber;
        break;
      case VpnStatus::kConnected:
        v.title = texts.homeStatusOnTitle();
        v.pill = texts.homeStatusOnPill();
        v.dot = kDotGreen;
        break;
      case VpnStatus::kFailed:
        v.title = texts.homeStatusFailedTitle();
        v.pill = texts.homeStatusFailedPill();
        v.dot = kDotRed;
        break;
    }
  }

  // The header keeps what was known last; the hint says what stands in its way.
  if (silent) {
    // First of the hints in rank: silence, block, absent service, pause, then status. It also
    // repaints the dot, so a connected tunnel turns from green to amber.
    v.dot = kDotAmber;
    v.hint = texts.vpnErrorServiceNotAnswering();
  } else if (v.blocked) {
    // Also while the service is away: the block it left may still hold, and a tap lifts it once it is back.
    v.hint = texts.homeHintBlocked();
  } else if (connection.serviceAway()) {
    // Nothing in the window works while the service is away.
    v.hint = texts.vpnErrorServiceUnavailable();
  } else if (v.paused) {
    v.hint = texts.homeHintPaused();
  } else {
    switch (v.shown_status) {
      case VpnStatus::kDisconnected:
      case VpnStatus::kDisconnecting:
        v.hint = texts.homeHintOff();
        break;
      case VpnStatus::kConnecting:
        v.hint = texts.homeHintConnecting();
        break;
      case VpnStatus::kConnected:
        v.hint = texts.homeHintOn();
        break;
      case VpnStatus::kFailed:
        v.hint = texts.homeHintFailed();
        break;
    }
  }

  // The tunnel's own server comes before the pick. Both branches are existing optionals of one
  // type, so this binds a reference without a copy.
  const std::optional<VpnServer>& server = connection.server ? connection.server : selected_server;
  const bool fastest = !selected_server.has_value();
  if (fastest || !server) {
    v.fastest_mark = true;
    v.location_name = texts.homeFastestLocation();
    v.location_subtitle = v.connected && server ? pingLine(server->name, *server, texts) : texts.homeFastestSubtitle();
  } else {
    v.flag_code = server->country_code;
    v.location_name = server->name;
    v.location_subtitle = pingLine(server->city, *server, texts);
  }

  // A silent service may still have old rates in the connection. Passing none, and false for
  // connected, gives the dimmed dash and not the measuring meter.
  const bool measured = v.connected && !silent;
  v.download = speedOf(measured ? connection.traffic.download : std::nullopt, measured, texts);
  v.upload = speedOf(measured ? connection.traffic.upload : std::nullopt, measured, texts);
  return v;
}

// Asks for a change of status, so a second failure while already failed opens nothing more. The
// pointer is tested before its kind is read.
bool opensFailurePopup(const VpnConnection& previous, const VpnConnection& current) {
  return previous.status != current.status && current.status == VpnStatus::kFailed && current.failure &&
         current.failure->kind() == FailureKind::kTunnel;
}

bool accountBannerShown(bool accounts_enabled, bool signed_in) { return accounts_enabled && !signed_in; }

// A 699 px window gets 220; at 700 without the banner it gets 220 + 2 * 34 = 288.
int dialBoxHeight(bool banner_shown, int window_height) {
  constexpr int kCompact = 220;
  constexpr int kNatural = 220 + 2 * 34;
  return banner_shown || window_height < 700 ? kCompact : kNatural;
}

}  // namespace orv::ui::home
