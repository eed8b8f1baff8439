// The records in which the UI speaks about the tunnel. All are values: every
// change builds a new record.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ui/core/clock.h"
#include "ui/core/result.h"

namespace orv::ui {

// One selectable location: a country of the catalogue.
struct VpnServer {
  QString id;               // lower-case ISO code: the key of favourites and the selection
  QString country_code;     // the same code; latency is looked up under its upper case
  QString name;             // in the app's language
  QString city;             // the country's city names, each once, joined by ", "
  std::optional<int> ping;  // ms; none until measured

  // Only the id and the ping take part: a name in another language is the same server.
  bool operator==(const VpnServer& o) const { return id == o.id && ping == o.ping; }
  // A copy with the ping replaced; an absent ping keeps the old one.
  VpnServer copyWith(std::optional<int> new_ping) const;
};
size_t qHash(const VpnServer& server, size_t seed = 0);

enum class VpnStatus { kDisconnected, kConnecting, kConnected, kDisconnecting, kFailed };

// Rates in Mbit/s, none until two readings of one session were compared.
struct TrafficStats {
  std::optional<double> download;
  std::optional<double> upload;
  int64_t bytes = 0;  // received plus sent in the session so far
  bool operator==(const TrafficStats&) const = default;
};

// What the link last learned of the service itself, beside the tunnel: it
// answers; it is away (its socket refuses or is missing); it is silent (it
// takes requests and answers none, as a stopped process does).
enum class ServiceReach { kAnswers, kAway, kSilent };

// The tunnel as the UI sees it. Publications compare by identity: each is a
// new shared record.
struct VpnConnection {
  VpnStatus status = VpnStatus::kDisconnected;
  std::optional<VpnServer> server;
  std::optional<WallTime> connected_at;
  TrafficStats traffic;
  FailurePtr failure;
  std::optional<WallTime> paused_until;  // always none here
  bool blocking = false;                 // the kill switch holds traffic back with no tunnel
  std::optional<bool> kill_switch;       // the wish the current tunnel started or was updated with
  // The rest of the record is the last known state while this is not kAnswers.
  ServiceReach service = ServiceReach::kAnswers;

  // The link could not reach the service: told so, or a failure that found it so.
  bool serviceAway() const;
  // The service took requests and answered none: told so, or a dial that found it so.
  bool serviceSilent() const;
};
using VpnConnectionPtr = std::shared_ptr<const VpnConnection>;
// Status disconnected, empty figures, nothing else.
VpnConnectionPtr initialConnection();

enum class VpnProtocol { kAutomatic, kWireGuard, kIkev2, kOpenVpn };
// The value whose name equals `name` exactly; anything else is automatic.
VpnProtocol vpnProtocolFromName(const std::optional<QString>& name);

struct VpnSettings {
  bool kill_switch;
  bool auto_connect;
  VpnProtocol protocol;
  bool notifications;
  QStringList excluded_apps;

  struct Changes {
    std::optional<bool> kill_switch = std::nullopt;
    std::optional<bool> auto_connect = std::nullopt;
    std::optional<VpnProtocol> protocol = std::nullopt;
    std::optional<bool> notifications = std::nullopt;
    std::optional<QStringList> excluded_apps = std::nullopt;
  };
  VpnSettings copyWith(const Changes& c) const;
  bool operator==(const VpnSettings&) const = default;
};
// Before anything is loaded: everything off, automatic, no apps.
VpnSettings initialVpnSettings();

struct AutoProtectSettings {
  bool enabled = false;
  QStringList trusted;
  AutoProtectSettings copyWith(std::optional<bool> enabled_now, std::optional<QStringList> trusted_now) const;
  bool operator==(const AutoProtectSettings&) const = default;
};

enum class PingQuality { kFast, kMedium, kSlow };
// Up to 80 ms fast, up to 150 ms medium, above slow.
PingQuality pingQualityOf(int ms);

// A one-shot instruction of the connection state holder to the home screen.
enum class VpnConnectionEffect { kLockdown };

// The system's own always-on VPN; never reported on this platform.
struct SystemKillSwitch {};

// "connected": the value's name, as log lines use it.
QString enumName(VpnStatus v);
QString enumName(VpnProtocol v);
QString enumName(PingQuality v);
QString enumName(VpnConnectionEffect v);
// "VpnStatus.connected": type, a point, the name.
QString enumText(VpnStatus v);
QString enumText(VpnProtocol v);
QString enumText(PingQuality v);
QString enumText(VpnConnectionEffect v);

}  // namespace orv::ui
