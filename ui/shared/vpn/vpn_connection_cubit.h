// The app-wide state of the connection: turns the dial, a server pick and a
// stop into calls of the VPN repository, remembers the chosen server, keeps
// the connection timer across a server switch and records the connection's
// analytics events.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/vpn/vpn2_servers_repository.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"

namespace orv::ui {

// The connection's analytics events; the analytics service implements them
// (server: an id or "fastest").
class VpnConnectionEvents {
 public:
  virtual ~VpnConnectionEvents() = default;
  virtual void connectStart(const QString& protocol, const QString& server) = 0;
  virtual void connected(const QString& protocol, int64_t seconds, const QString& server) = 0;
  virtual void connectFailed(const QString& protocol, const FailurePtr& failure) = 0;
  virtual void serverSelected(bool is_switch, const QString& server) = 0;
  virtual void disconnected(int64_t seconds) = 0;
};

struct VpnConnectionState {
  static constexpr const char* kTypeName = "VpnConnectionState";
  VpnConnectionPtr connection;
  std::optional<VpnServer> selected_server;  // none: the fastest
  std::optional<VpnConnectionEffect> effect;

  VpnStatus status() const { return connection->status; }
  void describe(SummaryFields& fields) const;
};

class VpnConnectionCubit final : public StateHolder<VpnConnectionState> {
 public:
  using LoadSettings = std::function<Task<VpnSettings>()>;
  using Log = std::function<void(const QString&)>;

  // `log` defaults to appLog.
  VpnConnectionCubit(VpnConnectionEvents& events, Vpn2ServersRepository& servers, LoadSettings settings,
                     Vpn2VpnRepository& vpn, Clock& clock, Log log = {});
  ~VpnConnectionCubit() override;

  Task<> onInit();
  Task<> connect();
  Task<> selectServer(std::optional<VpnServer> server);
  Task<> toggle();
  Task<> disconnect();
  Task<> autoConnect();
  Task<bool> killSwitchOn();
  Task<> pause(std::chrono::minutes duration);
  bool canPause() const { return false; }
  void effectHandled();
  bool openSystemVpnSettings() const { return vpn_.openSystemVpnSettings(); }
  Task<> openExtensionSettings();
  // Stops following the repository, then closes the holder.
  void close();

 private:
  void onConnection(const VpnConnectionPtr& connection);
  VpnConnectionPtr keepSession(const VpnConnectionPtr& connection);
  void log(const QString& line) { log_(line); }
  QString selectedId() const;

  VpnConnectionEvents& events_;
  Vpn2ServersRepository& servers_;
  LoadSettings settings_;
  Vpn2VpnRepository& vpn_;
  Clock& clock_;
  Log log_;

  std::optional<WallTime> connect_started_at_;
  QString protocol_name_;
  std::optional<WallTime> period_start_;
  bool switching_ = false;
  // Numbers each connect, so a late end of an older one leaves the newer one's timing alone.
  uint64_t connect_generation_ = 0;
  Subscription connection_sub_;
  bool subscribed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui
