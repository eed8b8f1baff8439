// The UI's single door to the tunnel service: forwards each request to the
// registered platform, bounds most of them with an outer limit of its own,
// logs one line per outcome and turns failures into plain values. Only
// connect lets failures through, and disconnect only a stuck profile.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/shared/data/vpn2/vantle_platform.h"
#include "vantle/records.h"

namespace orv::ui {

struct KillSwitchResult {
  std::optional<std::string> error;
  bool now = false;
  bool operator==(const KillSwitchResult&) const = default;
};

class Vpn2TunnelService {
 public:
  using Log = std::function<void(const QString&)>;
  // `log` defaults to appLog.
  Vpn2TunnelService(VantleRegistry& registry, Clock& clock, Log log = {});

  Task<std::optional<vantle::Vpn2State>> state();
  // What a failed call says of the service: it answered after all (with
  // something else), it is stopping, its socket refuses or is missing, or it
  // took the request and never answered.
  enum class Reach { kAnswers, kStopping, kAway, kSilent };
  static Reach reachOf(const Error& error);
  // The state query of `state`, with what its failure says of the service.
  struct Probe {
    Reach reach = Reach::kAnswers;
    std::optional<vantle::Vpn2State> state;
  };
  Task<Probe> probe();
  std::unique_ptr<VantlePlatform::Listening> states(VantlePlatform::StateListener listener);
  Task<Outcome<Done>> connect(std::string country, bool kill_switch, std::vector<std::string> excluded_apps,
                              VantlePlatform::ConnectWatch watch = {});
  // True when the service answered; a stuck profile fails.
  Task<Outcome<bool>> disconnect(bool disarm, std::string reason);
  Task<std::optional<vantle::Vpn2Traffic>> traffic();
  // The reading of `traffic` with its failure, which tells a silent service.
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> trafficReading();
  Task<> flush();
  Task<> release();
  struct CatalogAsk {
    bool force = false;
    bool latency = false;
    bool refresh = true;
  };
  Task<vantle::Vpn2Catalog> catalog(CatalogAsk ask);
  Task<vantle::Vpn2Catalog> catalog() { return catalog(CatalogAsk{}); }
  Task<KillSwitchResult> applyKillSwitch(bool on);
  Task<Outcome<KillSwitchStatus>> killSwitchStatus();
  Task<std::string> extensionStatus();
  Task<> activateExtension();
  Task<> openExtensionSettings();
  // The failure's text, or none (never on this platform).
  Task<std::optional<std::string>> pause(int minutes);
  Task<std::optional<std::string>> logPath();

  // The outer limits.
  static constexpr std::chrono::seconds kStateLimit{3};
  static constexpr std::chrono::seconds kTrafficLimit{3};
  static constexpr std::chrono::seconds kFlushLimit{25};
  static constexpr std::chrono::seconds kDisconnectLimit{40};
  static constexpr std::chrono::seconds kReleaseLimit{8};
  static constexpr std::chrono::seconds kCatalogLimit{25};
  static constexpr std::chrono::seconds kLogPathLimit{20};

 private:
  VantlePlatform& platform() { return registry_.instance(); }
  void log(const QString& line) { log_(line); }

  VantleRegistry& registry_;
  Clock& clock_;
  Log log_;
};

}  // namespace orv::ui
