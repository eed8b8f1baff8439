// What the host needs of the engine and of the network side. The program
// plugs in the real engine through one adapter; tests plug in fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "core/records.h"
#include "telemetry/recorder.h"

namespace orv::host {

class EngineApi {
 public:
  using CatalogPtr = std::shared_ptr<const catalog::Catalog>;
  using StateListener = std::function<void(const core::State&)>;

  virtual ~EngineApi() = default;
  // The error carries a core::Failure, or is the busy error.
  virtual base::Status connect(const base::Context& ctx, core::Request req) = 0;
  // The error connect gives while another connect runs.
  virtual const base::Error& busyError() = 0;
  virtual void disconnect(const std::string& reason) = 0;
  virtual base::Result<CatalogPtr> refreshCatalog(const base::Context& ctx, bool force) = 0;
  virtual CatalogPtr catalog() = 0;
  virtual std::map<std::string, int64_t> latency(const base::Context& ctx, const catalog::Catalog& cat) = 0;
  virtual telemetry::FlushResult flushTelemetry(const base::Context& ctx) = 0;
  virtual core::State state() = 0;
  virtual std::optional<core::State> holderState() = 0;
  virtual std::optional<core::Request> lastRequest() = 0;
  virtual std::optional<core::Traffic> traffic() = 0;
  virtual void onState(StateListener listener) = 0;
  virtual void appAttempt(std::string_view outcome, std::string_view stage, std::string_view code,
                          std::string_view text, bool kill_switch) = 0;
  virtual void note(std::string_view name, const std::map<std::string, std::string>& params) = 0;
  virtual void release(const base::Context& ctx) = 0;
  // A resume from sleep or a clock jump.
  virtual void wake() = 0;
};

struct KillSwitchStatus {
  bool blocking = false;  // the block is in force
  bool holding = false;   // the block is held without a tunnel
  bool tunnel = false;    // a tunnel is up
};

// The network side: the physical network watch and the kill switch.
class NetworkSide {
 public:
  virtual ~NetworkSide() = default;
  virtual void watch() = 0;
  virtual void refresh(std::string_view reason) = 0;
  virtual KillSwitchStatus killSwitchStatus() = 0;
  virtual base::Status setKillSwitch(bool on) = 0;
  virtual void releaseHold(std::string_view why) = 0;
  virtual void close() = 0;
};

// Until the firewall exists: keeps the calls it gets, applies nothing and
// reports no block, no hold and no tunnel.
class RecordingNetwork final : public NetworkSide {
 public:
  void watch() override {}
  void refresh(std::string_view) override {}
  KillSwitchStatus killSwitchStatus() override { return {}; }
  base::Status setKillSwitch(bool on) override {
    std::lock_guard lock(mu_);
    wish_ = on;
    return {};
  }
  void releaseHold(std::string_view) override {}
  void close() override {}
  bool wish() const {
    std::lock_guard lock(mu_);
    return wish_;
  }

 private:
  mutable std::mutex mu_;
  bool wish_ = false;
};

// What the build fixes.
struct BuildInfo {
  std::string version;    // "1.0.2+3"
  std::string build;      // the build id
  std::string wireguard;  // the WireGuard implementation and its version
  std::string network_id;
  bool kit = false;  // the settings carry a network id, an API base and a trust root
};

}  // namespace orv::host
