// The only writer of the published connection: dials the tunnel service,
// follows its states outside a dial, stops the tunnel, applies the kill
// switch and meters the traffic of a connected tunnel. Lives on the GUI
// thread; every timer runs on the injected clock.
#pragma once

#include <QString>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"
#include "ui/shared/data/vpn2/vpn2_tunnel_service.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/vpn/traffic_meter.h"

namespace orv::ui {

class Vpn2VpnRepository {
 public:
  using Log = std::function<void(const QString&)>;
  // The split-tunnelling app ids, read afresh at each dial; it may throw.
  using ExcludedApps = std::function<Task<std::vector<std::string>>()>;
  // The server of a country and city code of a service state, none for an empty country.
  using ServerLookup = std::function<std::optional<VpnServer>(const QString& country, const QString& city)>;
  using Listener = std::function<void(const VpnConnectionPtr&)>;

  // `log` defaults to appLog.
  Vpn2VpnRepository(Vpn2TunnelService& service, ServerLookup servers, ExcludedApps excluded_apps, Clock& clock,
                    Log log = {});
  ~Vpn2VpnRepository();
  Vpn2VpnRepository(const Vpn2VpnRepository&) = delete;
  Vpn2VpnRepository& operator=(const Vpn2VpnRepository&) = delete;

  // Connections published from now on, in order; also the traffic updates.
  [[nodiscard]] Subscription watch(Listener listener);
  const VpnConnectionPtr& current() const { return current_; }

  // Ok when the tunnel came up; Err with a TunnelFailure (also published), or
  // with the "cancelled" failure when a newer dial or a stop superseded it.
  Task<Result<>> connect(bool kill_switch, VpnProtocol protocol, std::optional<VpnServer> server);
  Task<> restore();
  Task<> prepare();
  Task<Result<>> disconnect(bool disarm = false, bool for_switch = false);
  Task<Result<>> applyKillSwitch(bool on);
  // Whether the kill switch works now, as the service says once it answers
  // (a silent service is waited for): the block of a live tunnel, or a hold.
  // None when neither shows it or the service cannot be asked.
  Task<std::optional<bool>> killSwitchInEffect();
  Task<> releaseAccess();
  Task<std::optional<std::string>> holderLogPath();
  Task<> openExtensionSettings();
  bool canConnectUnattended() const { return true; }
  bool canPause() const { return false; }
  Task<Result<>> pause(std::chrono::minutes duration);
  std::optional<SystemKillSwitch> systemKillSwitch() const { return std::nullopt; }
  bool openSystemVpnSettings() const { return false; }
  void setDropAlert(bool) {}

  static constexpr std::chrono::seconds kPollEvery{2};
  static constexpr std::chrono::seconds kStartLimit{120};
  static constexpr std::chrono::seconds kNoStateLimit{15};
  static constexpr std::chrono::seconds kVerdictLimit{170};
  static constexpr std::chrono::seconds kWrongCountryGrace{8};
  static constexpr std::chrono::seconds kFreshMargin{2};
  static constexpr std::chrono::seconds kTrafficEvery{1};
  // A stop not answered by then has the service's state asked alongside.
  static constexpr std::chrono::seconds kStopProbeAfter{1};
  // While a tunnel or a hold is followed, or the service is known silent, a
  // service heard from neither by a state nor by an answer this long is asked
  // for its state: it sends states only on a change, and a stopped process
  // sends nothing at all.
  static constexpr std::chrono::seconds kQuietProbe{5};

 private:
  struct Dial;

  void publish(VpnConnectionPtr connection);
  void emitToListeners(const VpnConnectionPtr& connection);
  void listen();
  void onState(const vantle::Vpn2State& state);
  void rememberFailure(const vantle::Vpn2State& state);
  Task<> unrequestedStop();
  // Tells a service that does not answer while stop `stop` is out.
  Task<> probeDuringStop(uint64_t stop);
  VpnConnectionPtr mapped(const vantle::Vpn2State& state) const;
  VpnConnectionPtr blockingOf(const vantle::Vpn2State& state);
  // While nothing runs: a disconnected connection that says whether the
  // service can be reached.
  void tellReach(const vantle::Vpn2State& state);
  // The last known state, said to be that of a service that answers nothing.
  void tellSilent();
  // The service was heard from: a silence told before ends.
  void heard();
  void watchService();
  Task<> probeQuiet();
  // The tunnel ended because the service went away; `held`: the block may stay.
  VpnConnectionPtr droppedConnection(bool held) const;
  // Disconnected, with the failure that says the service cannot be reached.
  static VpnConnectionPtr awayConnection();
  bool superseded(uint64_t n) const { return dial_counter_ != n || stop_mark_ >= n; }

  Task<FailurePtr> runDial(uint64_t n, std::string asked, std::optional<VpnServer> server, bool kill_switch);
  void consider(const std::shared_ptr<Dial>& dial, const vantle::Vpn2State& state);
  void schedulePoll(const std::shared_ptr<Dial>& dial);
  Task<> pollOnce(std::weak_ptr<Dial> dial);
  void flushLater();

  void followTraffic(bool on);
  void scheduleTrafficTick();
  Task<> readTraffic();

  void log(const QString& line) { log_(line); }

  Vpn2TunnelService& service_;
  ServerLookup servers_;
  ExcludedApps excluded_apps_;
  Clock& clock_;
  Log log_;

  struct Listeners {
    uint64_t next_id = 0;
    std::map<uint64_t, Listener> entries;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  std::deque<VpnConnectionPtr> unheard_;
  bool emitting_ = false;

  std::unique_ptr<VantlePlatform::Listening> state_sub_;
  VpnConnectionPtr current_ = initialConnection();
  uint64_t dial_counter_ = 0;
  uint64_t stop_mark_ = 0;
  bool dialing_ = false;
  bool active_ = false;
  bool stop_requested_ = false;
  uint64_t stop_counter_ = 0;
  std::unique_ptr<Clock::Timer> stop_probe_;
  std::unique_ptr<Clock::Timer> quiet_timer_;
  MonoTime heard_at_{};
  bool probing_quiet_ = false;
  std::optional<bool> kill_switch_wish_;
  bool stopping_for_switch_ = false;
  // The attempt of the latest failed state seen, so a dial started right
  // after it does not take that failure for its own.
  std::string last_failed_attempt_;

  TrafficMeter meter_;
  std::unique_ptr<Clock::Timer> traffic_timer_;
  bool following_traffic_ = false;
  bool reading_traffic_ = false;
  bool counters_seen_ = false;

  // Waiting for a silent service to answer again; resumed also on destruction.
  std::vector<std::coroutine_handle<>> back_waiters_;

  // Cleared on destruction, so coroutines that outlive the repository stop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui
