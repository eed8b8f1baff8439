/*
 * Turns a ProtectionState into what the page shows: rows of facts with a tone each, and texts for
 * durations, byte counts and the time of the last check. The functions keep no state and take
 * their wording from the localizations passed in, so the same input gives the same rows. The page
 * calls them again on each state change and compares the results with what it already shows.
 */
#include "ui/features/protection/protection_model.h"

#include <QDateTime>

#include "ui/core/formatters.h"
#include "ui/core/theme/theme.h"

namespace orv::ui::protection {

namespace colors = kit::colors;

QRgb toneColor(FactTone tone) {
  switch (tone) {
    case FactTone::kGood:
      return colors::kStatusGood;
    case FactTone::kWarning:
      return colors::kStatusBusy;
    case FactTone::kUnknown:
      return colors::kStatusOff;
  }
  // Reached only by a value outside the enum, which gets the neutral colour.
  return colors::kStatusOff;
}

FactValue onOffValue(const l10n::AppLocalizations& t, bool on) {
  return on ? FactValue{t.protectionOn(), FactTone::kGood} : FactValue{t.protectionOff(), FactTone::kWarning};
}

std::vector<ProtectionFact> protectionFacts(const ProtectionState& state, const l10n::AppLocalizations& t) {
  const VpnConnection& c = *state.connection;
  const bool connected = state.connected();
  const FactValue unknown{t.protectionUnknown(), FactTone::kUnknown};
  std::vector<ProtectionFact> facts;

  FactValue tunnel;
  // The pause is tested before the status, because a paused connection can be disconnected at the
  // same time and would otherwise read as off. A failed connection matches none of the first three
  // cases and reads as off.
  if (c.paused_until) {
    tunnel = {t.protectionPaused(), FactTone::kWarning};
  } else if (connected) {
    tunnel = {t.protectionOn(), FactTone::kGood};
  } else if (c.status == VpnStatus::kConnecting) {
    tunnel = {t.protectionConnecting(), FactTone::kWarning};
  } else {
    tunnel = {t.protectionOff(), FactTone::kWarning};
  }
  facts.push_back({kit::Icon::kLock, t.protectionTunnel(), std::nullopt, tunnel});

  FactValue location = unknown;
  // A connection still being dialled may already name its server, so being connected is required
  // too. Berlin in Germany gives "Berlin, Germany"; without a city the name stands alone.
  if (connected && c.server) {
    const QString text =
        c.server->city.isEmpty() ? c.server->name : c.server->city + QStringLiteral(", ") + c.server->name;
    location = {text, FactTone::kGood};
  }
  facts.push_back({kit::Icon::kGlobe, t.protectionLocation(), std::nullopt, location});

  FactValue traffic = unknown;
  if (connected) {
    traffic = {state.traffic == TrafficCheck::kFlowing ? t.protectionTrafficFlowing() : t.protectionTrafficVerified(),
               FactTone::kGood};
  }
  facts.push_back({kit::Icon::kUpDown, t.protectionTraffic(), t.protectionTrafficSubtitle(), traffic});

  facts.push_back({kit::Icon::kDns, t.protectionDns(), t.protectionDnsSubtitle(),
                   connected ? FactValue{t.protectionDnsInside(), FactTone::kGood} : unknown});

  // A tunnel dialled with the other setting keeps it until the next connect.
  const bool differs = connected && c.kill_switch && *c.kill_switch != state.kill_switch;
  // Dialled with false while the setting is true, a live tunnel shows the "next connection" text
  // in the neutral tone. When the dialled value is missing or the tunnel is down, the stored
  // setting is shown.
  facts.push_back(
      {kit::Icon::kShield, t.protectionKillSwitch(), t.protectionKillSwitchSubtitle(),
       differs ? FactValue{t.protectionKillSwitchNext(), FactTone::kUnknown} : onOffValue(t, state.kill_switch)});

  // This row and the next exist only when their value is present, so the list has five to seven
  // entries. The first five keep their positions.
  if (state.system_kill_switch) {
    facts.push_back({kit::Icon::kLockClock, t.settingsAlwaysOn(), std::nullopt, onOffValue(t, false)});
  }
  if (state.auto_protect) {
    facts.push_back(
        {kit::Icon::kWifiLock, t.protectionAutoProtect(), std::nullopt, onOffValue(t, state.auto_protect->enabled)});
  }
  return facts;
}

QString durationText(const l10n::AppLocalizations& t, std::chrono::milliseconds duration) {
  const auto total_minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  const auto h = static_cast<int>(total_minutes / 60);
  // The minutes left over after whole hours: 61 minutes give 1 and 1. Multiplying in 64 bits keeps
  // the product from overflowing int.
  const auto m = static_cast<int>(total_minutes - 60 * static_cast<int64_t>(h));
  if (h < 1) return t.protectionMinutes(m);
  return t.protectionHoursMinutes(h, m);
}

QString dataText(const l10n::AppLocalizations& t, int64_t bytes) {
  const DataSizeReading r = DataSizeFormatter::reading(bytes);
  switch (r.unit) {
    case DataSizeUnit::kKb:
      return t.protectionDataKb(r.text);
    case DataSizeUnit::kMb:
      return t.protectionDataMb(r.text);
    case DataSizeUnit::kGb:
      return t.protectionDataGb(r.text);
  }
  return t.protectionDataKb(r.text);
}

QString checkedAtText(const l10n::AppLocalizations& t, WallTime at, const QLocale& locale) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // The instant is converted to the machine's local time zone here.
  const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
  // Hour and minute only: some locales' short form carries the seconds too.
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // A pattern such as HH:mm:ss becomes HH:mm, while one without seconds is left alone.
  format.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
  return t.protectionCheckedAt(locale.toString(QTime(time.hour(), time.minute()), format));
}

// Without the is_loaded test the hint would flash up while the settings are still being read.
bool showsNotProtectedHint(const ProtectionState& state) { return state.is_loaded && !state.connected(); }

}  // namespace orv::ui::protection
