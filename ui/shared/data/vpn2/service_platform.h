// The platform on top of the service's socket: each operation is one command
// with its own time-out, its answer turned into a wire record. Beside them it
// keeps one stream of states fed by the service's subscription, opened again
// 2 s after it ends, with an idle state published at each end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/core/clock.h"
#include "ui/shared/data/vpn2/vantle_platform.h"
#include "vantle/records.h"
#include "vantle/transport.h"

namespace orv::ui {

class ServiceVpnPlatform : public VantlePlatform {
 public:
  // `log_folder`: where vpn2LogPath writes the service log's tail.
  ServiceVpnPlatform(vantle::ServiceTransport& transport, Clock& clock, std::string log_folder);
  ~ServiceVpnPlatform() override;

  Task<Outcome<Done>> vpn2Connect(std::string country, bool kill_switch, ConnectWatch watch) override;
  Task<Outcome<Done>> vpn2Disconnect(bool disarm, std::string reason) override;
  Task<Outcome<vantle::Vpn2State>> vpn2State() override;
  std::unique_ptr<Listening> vpn2States(StateListener listener) override;
  Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int flags) override;
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() override;
  Task<Outcome<int64_t>> vpn2Flush() override;
  Task<Outcome<std::string>> vpn2LogPath() override;
  Task<Outcome<std::string>> vpn2ExtensionStatus() override;
  Task<Outcome<Done>> vpn2Release() override;
  Task<Outcome<bool>> killSwitchAvailable() override;
  Task<Outcome<std::optional<std::string>>> killSwitchArmCurrent() override;
  Task<Outcome<std::optional<std::string>>> killSwitchDisarm() override;
  Task<Outcome<KillSwitchStatus>> killSwitchStatus() override;

  vantle::ServiceTransport& transport() { return transport_; }

  // The event form of a state the service sent: "system" from the phase,
  // "hasProfile" true, "holder" the state as text, "blocking" from "ks_holding".
  static Outcome<vantle::Json> wrap(const vantle::Json& service_state);
  // The request line: "cmd", then "args" only when there are any.
  static std::string requestLine(std::string_view cmd, const std::optional<vantle::Json>& args);

 private:
  template <class F>
  struct Listeners;
  class ListeningImpl;

  // The answer's "result" (null when absent), or the failure.
  Task<Outcome<vantle::Json>> rpc(std::string cmd, std::optional<vantle::Json> args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Task<> runConnect(vantle::Json args, std::function<void(const vantle::Vpn2Failure&)> failed);
  Task<> publishCurrent();
  void subscribe();
  void publish(const vantle::Vpn2State& state);

  vantle::ServiceTransport& transport_;
  Clock& clock_;
  const std::string log_folder_;
  // Coroutines still running when the platform goes check this after each wait.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool stream_started_ = false;
  // The current subscription failed because the service could not be reached.
  bool unreachable_ = false;
  std::unique_ptr<vantle::ServiceTransport::Subscription> subscription_;
  std::unique_ptr<Clock::Timer> retry_timer_;
  uint64_t next_listener_ = 0;
  std::shared_ptr<std::map<uint64_t, StateListener>> state_listeners_ =
      std::make_shared<std::map<uint64_t, StateListener>>();
};

// The platform of this system: the service client on the service's socket.
class LinuxVpnPlatform final : public ServiceVpnPlatform {
 public:
  LinuxVpnPlatform(std::unique_ptr<vantle::ServiceTransport> transport, Clock& clock, std::string log_folder);
  // Makes the platform on the service's socket and sets it as the instance.
  static void registerWith(VantleRegistry& registry, Clock& clock);

 private:
  std::unique_ptr<vantle::ServiceTransport> owned_;
};

}  // namespace orv::ui
