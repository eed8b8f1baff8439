// The connection engine: one object for the life of the service. It owns the
// device identity, the catalogue and its store, the server clock, the API
// client, telemetry, the path memory, the published state and the current
// session (at most one), and reaches the machine only through Hooks.
//
// Where the engine's methods live: engine.cpp (construction, state,
// catalogue, operations), connect.cpp (connect()), dial.cpp (API dialing,
// endpoint resolving, latency()); the session's parts are mapped in session.h,
// the real tunnel seam is in seams.cpp.
//
// Lock order: a session's operation lock, then its field lock; the engine
// lock only while no session field lock is held and never while calling out
// (API, files, listeners). The state lock may be held while taking the
// engine lock, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"
#include "base/task_group.h"
#include "catalog/catalog.h"
#include "catalog/store.h"
#include "core/attempt.h"
#include "core/hooks.h"
#include "core/publisher.h"
#include "core/records.h"
#include "core/seams.h"
#include "core/state_files.h"
#include "hub/hub.h"
#include "hub/server_clock.h"
#include "identity/identity.h"
#include "kit/kit.h"
#include "ladder/memory.h"
#include "logx/logx.h"
#include "telemetry/buffer.h"
#include "telemetry/recorder.h"

namespace orv::core {

struct Config {
  std::string state_dir;                 // required
  std::string network_id;                // required
  std::string api_base;                  // required
  std::vector<std::string> trust_roots;  // base64 Ed25519 public keys; at least one
  std::string platform;                  // sent at registration
  std::string app_version;
  std::string os_version;
  std::string build;
  base::crypto::Secret tenant_key;                 // 64-byte Ed25519 private key, or empty; never logged
  std::shared_ptr<identity::SecretStore> secrets;  // required
  core::Hooks hooks;
  logx::Logger log;  // empty: nothing is logged
};

// The platform word sent at registration.
inline constexpr std::string_view kPlatform = "linux";
// "linux/<release>" from uname; "linux" when uname fails.
std::string osVersionText();

// Fills network_id, api_base and trust_roots from the settings, and tenant_key
// from the settings' tenant key file. A key file that cannot be read leaves
// the key empty (registration then fails as "no tenant key"); the warning
// never carries the file's contents.
void applySettings(Config& cfg, const kit::Settings& s, const logx::Logger& log);

// Parts of the engine that are neither platform nor settings; tests replace them.
struct Runtime {
  base::Clock* clock = nullptr;  // local time and every wait; none = the system clock
  core::TunnelUp tunnel_up;      // none = the real WireGuard tunnel
  core::RunRound run_round;      // none = the real ladder round
  core::KnockOnce knock;         // none = the real knock
  // Uniform in [0, n); none = the engine's own seeded generator.
  std::function<int64_t(int64_t n)> intn;
  std::string extra_ca_pem;  // CAs trusted for the API beside the system's
};

// "core: a session is already running"; compare with Error::is.
const base::Error& errSessionRunning();

class Session;
struct EngineTestPeer;
struct SessionTestPeer;

class Engine {
 public:
  using CatalogPtr = std::shared_ptr<const catalog::Catalog>;

  // Checks the configuration ("core: StateDir, NetworkID and APIBase are
  // required", "core: no secret store", "core: trust root %q is not an
  // Ed25519 key", "core: no trust roots"), makes sure that only root (or this
  // process's user) can change the state folder ("core: state folder %q is a
  // symbolic link", "... is owned by uid %d, not by root"; group and others
  // lose write access), builds the components and loads the cached catalogue.
  static base::Result<std::unique_ptr<Engine>> create(Config cfg, Runtime rt = {});
  // Stops a session that is still running (the service never gets here).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The connect sequence; no error once connected. The error is
  // errSessionRunning(), or carries the Failure (Error::as<Failure>()).
  base::Status connect(const base::Context& ctx, Request req);
  // Stops the current session in the caller's task; "" means "user".
  void disconnect(std::string reason = "");

  // Fetches, verifies and adopts the catalogue; stays on a valid cached one
  // through every failure, and fails only when there is none.
  base::Result<CatalogPtr> refreshCatalog(const base::Context& ctx, bool force);
  // The current catalogue while it has not expired by the corrected clock; null otherwise.
  CatalogPtr catalog() const;

  // Uploads buffered telemetry once the device is registered.
  telemetry::FlushResult flushTelemetry(const base::Context& ctx);
  // Records the platform's network facts; a change while online hands the
  // session its network-change handling in a task of its own.
  void networkChanged(const std::string& key, const std::string& network_type, bool online);
  // The machine woke: the session's wake handling, in a task of its own.
  void wake();
  // The tunnel interface vanished: an established session fails, in a task
  // of its own.
  void tunnelLost(const std::string& why);
  // Upper-case country code to the fastest TCP connect to its nodes' TLS
  // entries, in whole milliseconds; bounded to 2 s and 16 dials at once.
  std::map<std::string, int64_t> latency(const base::Context& ctx, const catalog::Catalog& cat);

  core::State state() const;
  // The state last written to "state.json", by this run or an earlier one.
  std::optional<core::State> holderState() const;
  void onState(Publisher::Listener listener);
  std::optional<Request> lastRequest() const;
  // The tunnel's counters while a session is established.
  std::optional<core::Traffic> traffic() const;

  // An attempt a pipe client reports, closed at once.
  void appAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                  bool kill_switch);
  // A telemetry "log" line.
  void note(std::string_view name, const std::map<std::string, std::string>& params = {});
  // Asks the backend to release the access grant; the answer is ignored.
  void release(const base::Context& ctx);
  // Uniform in [0, n), from the engine's generator.
  int64_t intn(int64_t n);

 private:
  friend class Session;
  friend struct EngineTestPeer;
  friend struct SessionTestPeer;
  Engine() = default;

  base::WallTime now() const;  // server-corrected
  int64_t nowUnix() const;
  CatalogPtr validCatalog() const;
  CatalogPtr anyCatalog() const;
  hub::EndpointLists apiEndpoints() const;
  std::tuple<std::string, std::string, bool> network() const;  // (key, type, offline)
  std::string sessionID() const;
  std::string startedBy() const;
  bool includeAllNetworks() const;
  void onHubEvent(std::string_view kind, std::string_view text);
  base::Result<base::UniqueFd> dialAPI(const base::Context& ctx, const std::string& network,
                                       const std::string& address);
  void prepareResolve(const catalog::Catalog* cat, std::string_view moment);
  // The newest of the current and `cat` becomes current; returns the current.
  CatalogPtr adoptCatalog(CatalogPtr cat, const std::string& etag);
  base::Result<CatalogPtr> refresh(const base::Context& ctx, bool force, bool retried);
  std::optional<hub::Access> cachedGrant() const;
  void setState(const Mutator& m) { pub_->set(m); }
  // Publishes a session's ending unless another session took its place:
  // judged under the state lock, so a connect that starts later publishes
  // after it. `m` may decline by returning false.
  void publishEnding(const Session* s, const std::function<bool(State&)>& m);
  void forgetSession(const Session* s);
  // Waits until `s` has let go of the engine, at most as long as a stop may
  // take, or until `ctx` ends; true when it did.
  bool awaitTeardown(const base::Context& ctx, const Session& s);

  Config cfg_;
  logx::Logger log_;
  std::vector<std::string> roots_;
  std::unique_ptr<base::SystemClock> own_clock_;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<identity::Manager> ids_;
  std::unique_ptr<catalog::Store> store_;
  std::shared_ptr<hub::ServerClock> hclock_;
  std::unique_ptr<hub::Client> hub_;
  std::shared_ptr<telemetry::Buffer> buffer_;
  std::unique_ptr<telemetry::Recorder> rec_;
  std::unique_ptr<ladder::Memory> memory_;
  std::unique_ptr<StateFiles> files_;
  std::unique_ptr<Publisher> pub_;
  std::unique_ptr<Attempts> attempts_;
  std::unique_ptr<catalog::SeededRand> rnd_;  // draws under its own lock
  core::TunnelUp tunnel_up_;
  core::RunRound run_round_;
  core::KnockOnce knock_;
  std::function<int64_t(int64_t)> intn_;
  // The knocks' stragglers; waited for when the engine goes away.
  std::unique_ptr<base::TaskGroup> knocks_;
  // The sessions' tasks (loop, recoveries, wake, checks); waited for when the
  // engine goes away.
  std::unique_ptr<base::TaskGroup> tasks_;
  // Starts a task in tasks_; false when no thread could be had.
  std::function<bool(std::function<void()>)> spawn_;

  // Taken first by connect(), so that the sweep of a previous process's session
  // and the start of a new one cannot interleave with another connect().
  std::mutex connect_entry_mu_;

  mutable std::mutex mu_;  // the engine lock; guards everything below
  CatalogPtr cat_;
  std::string etag_;
  std::shared_ptr<Session> sess_;
  bool offline_ = false;
  std::string net_key_;
  std::string net_type_ = "unknown";
};

}  // namespace orv::core
