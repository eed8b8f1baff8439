// The plug-in's one interface to the tunnel service, with the answers of the
// operations a platform may leave out, and the registry that holds the
// process's instance (the program's start-up fills it once).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/core/async.h"
#include "vantle/error.h"
#include "vantle/records.h"

namespace orv::ui {

using vantle::Done;
using vantle::Error;
using vantle::Outcome;

// The kill switch as the service reports it: the block installed, held
// without a tunnel, and whether a tunnel is open.
struct KillSwitchStatus {
  bool blocking = false;
  bool holding = false;
  bool tunnel = false;
};

class VantlePlatform {
 public:
  using StateListener = std::function<void(const vantle::Vpn2State&)>;
  // Dropping it removes the listener.
  class Listening {
   public:
    virtual ~Listening() = default;
  };

  // What a dial gives the start of its connect.
  struct ConnectWatch {
    // Asked with the probe's state once it has answered, right before
    // "connect" would go: false (a stop or a newer dial came meanwhile) sends
    // nothing and fails the start as cancelled. None: always wanted.
    std::function<bool(const vantle::Vpn2State& probed)> wanted;
    // The service's own failure answer to this connect, such as a refusal
    // because another connect still runs: that one never comes with a state.
    std::function<void(const vantle::Vpn2Failure&)> failed;
  };

  virtual ~VantlePlatform() = default;

  // Completes once the start is handed over.
  virtual Task<Outcome<Done>> vpn2Connect(std::string country, bool kill_switch, ConnectWatch watch) = 0;
  virtual Task<Outcome<Done>> vpn2Disconnect(bool disarm, std::string reason) = 0;
  virtual Task<Outcome<vantle::Vpn2State>> vpn2State() = 0;
  // The service's state on subscribing, every later change, and an idle state
  // whenever the subscription ends.
  virtual std::unique_ptr<Listening> vpn2States(StateListener listener) = 0;
  // Flags: 1 refresh, 2 force, 4 latency.
  virtual Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int flags) = 0;
  virtual Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() = 0;
  virtual Task<Outcome<int64_t>> vpn2Flush() = 0;
  virtual Task<Outcome<std::string>> vpn2LogPath() = 0;
  virtual Task<Outcome<std::string>> vpn2ExtensionStatus() = 0;
  virtual Task<Outcome<std::string>> vpn2ActivateExtension();
  virtual Task<Outcome<Done>> vpn2OpenExtensionSettings();
  virtual Task<Outcome<std::string>> vpn2DisarmProfile();
  virtual Task<Outcome<Done>> vpn2Release() = 0;
  virtual Task<Outcome<std::string>> vpn2Pause(int minutes);
  virtual Task<Outcome<bool>> killSwitchAvailable();
  // None on success, else why not.
  virtual Task<Outcome<std::optional<std::string>>> killSwitchArmCurrent();
  virtual Task<Outcome<std::optional<std::string>>> killSwitchDisarm();
  virtual Task<Outcome<KillSwitchStatus>> killSwitchStatus();
};

// Holds the process's platform. Until one is set, every request fails as
// unreachable, so a start-up that forgot the registration shows at once; a
// state listener taken meanwhile moves to the platform once it is set.
class VantleRegistry {
 public:
  VantleRegistry();
  ~VantleRegistry();
  VantleRegistry(const VantleRegistry&) = delete;
  VantleRegistry& operator=(const VantleRegistry&) = delete;

  VantlePlatform& instance();
  void setInstance(std::unique_ptr<VantlePlatform> platform);

 private:
  class Placeholder;
  std::unique_ptr<VantlePlatform> platform_;
  // The placeholder while no platform is set, else none.
  Placeholder* placeholder_ = nullptr;
};

}  // namespace orv::ui
