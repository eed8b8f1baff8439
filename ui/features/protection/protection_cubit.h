#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/features/protection/protection_ports.h"

namespace orv::ui::protection {

enum class ProtectionCheckPhase { kIdle, kRunning, kDone };
// The verdict of one check: no verdict, the byte counter grew, or it stood still.
enum class TrafficCheck { kUnknown, kFlowing, kQuiet };

QString enumName(ProtectionCheckPhase v);
QString enumName(TrafficCheck v);

struct ProtectionState {
  static constexpr const char* kTypeName = "ProtectionState";

  VpnConnectionPtr connection = initialConnection();
  bool kill_switch = false;
  std::optional<SystemKillSwitch> system_kill_switch;  // never reported on this platform
  std::optional<AutoProtectSettings> auto_protect;     // never read on this platform
  ProtectionStats stats;
  ProtectionCheckPhase phase = ProtectionCheckPhase::kIdle;
  TrafficCheck traffic = TrafficCheck::kUnknown;
  std::optional<WallTime> checked_at;
  bool is_loaded = false;

  bool connected() const { return connection->status == VpnStatus::kConnected; }
  void describe(SummaryFields& fields) const;
};

// The verdict of a check from the byte totals before and after its wait.
TrafficCheck trafficVerdict(bool connected, std::optional<int64_t> before, std::optional<int64_t> after);

// The state of the protection page: follows the connection and the weekly
// statistics, and runs the user's three-second check of the tunnel's bytes.
class ProtectionCubit final : public StateHolder<ProtectionState> {
 public:
  using Log = std::function<void(const QString&)>;
  static constexpr std::chrono::seconds kCheckWait{3};

  // `log` defaults to appLog.
  ProtectionCubit(ProtectionAnalyticsPort& analytics, ProtectionSettingsPort& settings, ProtectionStatsPort& stats,
                  ProtectionVpnPort& vpn, Clock& clock, Log log = {});
  ~ProtectionCubit() override;

  Task<> onInit();
  // One check at a time: a call while one runs returns at once.
  Task<> runCheck();
  // Stops both subscriptions, then closes the holder; a check still waiting ends silently.
  void close();

 private:
  void log(const QString& line) const;

  ProtectionAnalyticsPort& analytics_;
  ProtectionSettingsPort& settings_;
  ProtectionStatsPort& stats_;
  ProtectionVpnPort& vpn_;
  Clock& clock_;
  Log log_;
  Subscription connection_sub_;
  Subscription stats_sub_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::protection
