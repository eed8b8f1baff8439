#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/shared/data/log_sink.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/vpn/protection_stats.h"

namespace orv::ui {

class PreferencesService;

// What the statistics follow of the VPN repository: its published
// connections.
class ConnectionFeed {
 public:
  virtual ~ConnectionFeed() = default;
  virtual VpnConnectionPtr current() const = 0;
  [[nodiscard]] virtual Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) = 0;
};

class ProtectionStatsRepository {
 public:
  virtual ~ProtectionStatsRepository() = default;
  virtual Task<> start() = 0;
  // Figures computed after the call, delivered after the step that made them.
  [[nodiscard]] virtual Subscription watch(std::function<void(const ProtectionStats&)> listener) = 0;
  virtual const ProtectionStats& currentStats() const = 0;
};

// Records the periods in which the tunnel was up, keyed by the connection's
// start, in the preference "protection_sessions" for 60 days. A period is
// saved when it begins, then at most once a minute while it lasts, and at
// the first event after the tunnel went down. GUI thread only.
class ProtectionStatsRepositoryImpl final : public ProtectionStatsRepository {
 public:
  ProtectionStatsRepositoryImpl(PreferencesService& prefs, ConnectionFeed& vpn, Clock& clock,
                                LogSink log = defaultLogSink());
  ~ProtectionStatsRepositoryImpl() override;

  // Once per process. A failing read of the preferences ends it with that
  // error, and the repository then follows nothing.
  Task<> start() override;
  Subscription watch(std::function<void(const ProtectionStats&)> listener) override;
  const ProtectionStats& currentStats() const override { return current_; }

  const std::vector<ProtectionSession>& sessions() const { return sessions_; }

  static constexpr std::chrono::seconds kSaveEvery{60};
  static constexpr std::chrono::seconds kKeepFor{60LL * 24 * 3600};

 private:
  void onConnection(const VpnConnection& connection);
  void save();
  void recompute();

  PreferencesService& prefs_;
  ConnectionFeed& vpn_;
  Clock& clock_;
  LogSink log_;

  std::vector<ProtectionSession> sessions_;
  ProtectionStats current_;
  std::optional<WallTime> last_save_;
  bool started_ = false;
  Subscription vpn_sub_;

  struct Listeners {
    uint64_t next_id = 0;
    std::map<uint64_t, std::function<void(const ProtectionStats&)>> entries;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  // Queued deliveries die with it.
  std::unique_ptr<QObject> anchor_ = std::make_unique<QObject>();
};

}  // namespace orv::ui
