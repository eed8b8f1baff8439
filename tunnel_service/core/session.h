// One connection of the engine, from the accepted connect request until its
// teardown. Engine-internal. Its methods live by topic: session.cpp (fields,
// stop and teardown), connect.cpp (the connect sequence), walk.cpp (the node
// walk, rounds and bring-up, with decodeKey and nextNode), session_loop.cpp
// (the loop, watchdog actions and recoveries), wake.cpp (wake and network
// changes), leave.cpp (leaving a drained node).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog/catalog.h"
#include "core/attempt.h"
#include "core/engine.h"
#include "core/records.h"
#include "core/seams.h"
#include "core/watchdog.h"
#include "hub/hub.h"
#include "ladder/bridge.h"

namespace orv::core {

// Timing of the walk and the bring-up.
inline constexpr std::chrono::seconds kRoundSpacing{3};
inline constexpr std::chrono::milliseconds kBringPause{60};
inline constexpr std::chrono::seconds kDefaultHandshakeWindow{6};
inline constexpr std::chrono::milliseconds kHandshakeStep{1500};
inline constexpr std::chrono::seconds kProbeTimeout{4};
inline constexpr int kTunMTU = 1280;

// How bringing the tunnel up on a node's answered path ended.
enum class BringUp {
  kUp,           // up, and the probe found it useful
  kNoHandshake,  // no handshake came, or the tunnel could not be moved to the node
  kNoData,       // the handshake came but nothing came back through the tunnel
  kDnsFailed,    // data came back but the resolver did not answer
  kFailed,       // the tunnel could not be made at all; the error says why
};
// A failed bring-up as the walk reports it: "handshake", "no_data",
// "dns_failed"; empty for kUp and kFailed.
std::string_view bringUpText(BringUp result);

// How a node walk ended.
struct WalkResult {
  bool established = false;
  bool cancelled = false;
  std::optional<base::Error> tunnel_error;
  std::string last_result;  // "handshake", "no_data", "dns_failed" or empty
  std::string last_detail;  // the last error text of a round
};

// "not a 32-byte base64 key" for anything but standard base64 of 32 bytes.
base::Result<wg::PublicKey> decodeKey(std::string_view text);

// The next node to try: the tried set is emptied once it covers every
// candidate; with a TLS token, a node tried already makes untried nodes
// with a TLS entry go first.
const catalog::Node& nextNode(const std::vector<catalog::Node>& candidates, catalog::KeySet& tried, bool token_present);

// True when both nodes have the same WireGuard entry points (address and
// port, in order); transport and the TLS entry are not compared.
bool sameEntries(const catalog::Node& a, const catalog::Node& b);

// A stop reason fit for a log line or telemetry: control characters escaped,
// at most 256 bytes.
std::string cleanReason(std::string_view reason);

// Timing of the session's life.
inline constexpr std::chrono::seconds kAliveAfter{60};
inline constexpr std::chrono::seconds kPeriodicBudget{120};
inline constexpr std::chrono::seconds kWakeRehandshakeAge{180};
inline constexpr std::chrono::seconds kWakeWait{6};
inline constexpr std::chrono::milliseconds kWakeStep{1200};
inline constexpr std::chrono::milliseconds kSwapPause{60};
inline constexpr int kLeaveFailures = 3;
inline constexpr int64_t kLeaveDelayMillis = 120'000;
inline constexpr std::chrono::seconds kQuietWindow{10};
inline constexpr uint64_t kQuietBytes = 20'480;
inline constexpr std::chrono::seconds kQuietLimit{600};
inline constexpr std::chrono::seconds kLeaveWait{5};
inline constexpr std::chrono::milliseconds kLeaveStep{1500};

// Bookkeeping of moves off a node the catalogue drains.
struct LeaveState {
  int failures = 0;
  int64_t catalog_version = 0;
  int64_t reported_none = 0;
  bool running = false;
};

struct SessionTestPeer;

class Session : public std::enable_shared_from_this<Session> {
  friend struct SessionTestPeer;

 public:
  Session(Engine& e, Request req);

  Engine& e;
  const std::string id;
  Request req;
  const base::WallTime started;
  const base::Context ctx;  // cancelled only by requestStop
  // Done once the teardown has let go of the engine: a new session may start.
  const base::Context gone;

  // Serialises everything that changes the tunnel, the link or the node;
  // always taken before mu.
  std::mutex op_mu;

  int64_t uptime() const;
  std::optional<hub::Access> grant() const;
  void setGrant(hub::Access a);
  std::shared_ptr<Attempt> attempt() const;
  // The identity's tunnel key; an error when it is not 32 bytes long.
  base::Result<wg::PrivateKey> tunnelKey() const;
  std::shared_ptr<Tunnel> tunnel() const;
  bool isEstablished() const;
  bool isStopped() const;
  // A stop or death is under way (or a death is on its way to a task): the
  // session only finishes its teardown from here.
  bool isEnding() const;
  // The tunnel is gone and the task that ends the session is starting.
  void markDying(bool dying) { dying_ = dying; }

  // Records the reason when none is recorded yet, then cancels ctx; true
  // when this call's reason was recorded.
  bool requestStop(const std::string& reason);
  std::string stopReason() const;
  // Stop on request: teardown, then "idle".
  void stop(const std::string& reason);
  // A failed connect: teardown, then "failed" with the failure.
  void abandon(const Failure& f);
  void saveMarker();
  // A running session died: nothing when it is already stopping; else
  // teardown, then "failed" unless a stop already published "idle".
  void fail(const Failure& f, const std::string& why);

  struct Current {
    std::shared_ptr<Tunnel> tunnel;
    catalog::Node node;
    std::string path;
    int port = 0;
    std::shared_ptr<ladder::Link> link;
  };
  Current current() const;
  wg::Stats stats(Tunnel& t) const;
  // Runs `fn` in a task of the engine's that keeps the session alive; false
  // when the task could not be started.
  bool go(std::function<void(Session&)> fn);

  // The session loop: returns when ctx ends.
  void run();
  void confirmAlive();
  void minuteWork(bool with_memory);
  void fiveMinuteWork();
  // The link to watch: none without one or once its repair gave up.
  std::shared_ptr<ladder::Link> linkBroken() const;
  // Repairs `broken` while it is still the session's link and its
  // connection failed; anything else was handled already.
  void onLinkBroken(const std::shared_ptr<ladder::Link>& broken);

  // The watchdog and its recoveries.
  void watchTick();
  void grace();
  void markHealthy();
  void forceHard(const std::string& reason);
  bool beginHard();
  void endHard();
  void softRecover(int n);
  void hardRecover(const std::string& reason);
  std::vector<catalog::Node> recoveryNodes(const catalog::Catalog& cat, const catalog::Node& current);
  void die(const std::string& reason);
  Watch watch() const;

  // Wake, network change, catalogue check and leaving a drained node.
  void onWake(const std::string& reason);
  void onNetworkChange(const std::string& network_type);
  void checkCatalog(const base::Context& c, const std::string& reason);
  std::pair<bool, catalog::Node> sameInCatalog(const catalog::Catalog& cat, const catalog::Node& node);
  void leave(const catalog::Catalog& cat, const catalog::Node& leaving);
  void waitQuiet();
  LeaveState leaveState() const;

  // The connect sequence after the session was accepted; a Failure or none.
  std::optional<Failure> connect();

  // The node walk and its parts.
  WalkResult climb(Engine::CatalogPtr cat, std::vector<catalog::Node> candidates, Attempt& att, int64_t deadline,
                   bool recovering);
  std::tuple<BringUp, std::optional<base::Error>> bring(const catalog::Catalog& cat, Attempt& att,
                                                        const catalog::Node& node, const wg::PublicKey& node_key,
                                                        ladder::Outcome& outcome);
  void adopt(const catalog::Node& node, ladder::Outcome& outcome);
  ladder::Refreshed refreshTLS(const base::Context& ctx, const std::string& stage, const std::string& node_id,
                               std::string& token);
  std::optional<catalog::TLSEntry> knownTLS(const std::string& node_id) const;
  base::Result<std::vector<catalog::Node>> candidates(const catalog::Catalog& cat, const catalog::KeySet* excluded,
                                                      bool skip_leaving);

 private:
  // True when this call ran it (it runs once).
  bool teardown(const std::string& reason, bool requested);
  // After a teardown's ending is published: the memory back, and the stop's
  // upload in a task of the engine's, so that no ending waits on the network.
  void afterEnding();
  // Stores a new tunnel; false (and the tunnel closed) once the session stopped.
  bool setTunnel(std::shared_ptr<Tunnel> t);
  void seeTLS(const catalog::Node& node);
  // A round on `node` with the engine's hooks, path memory, clock and knock tasks.
  ladder::Round newRound(const catalog::Node& node, const wg::PublicKey& node_key, wg::PrivateKey key,
                         logx::Logger log);
  void closeLink(const ladder::Outcome& outcome);
  void rewriteLastStep(Attempt& att, const std::string& result);

  std::mutex marker_mu_;   // orders writes of "session.json" with its removal
  mutable std::mutex mu_;  // the field lock; held only for short copies
  std::string stop_why_;
  bool stopped_ = false;
  std::shared_ptr<Attempt> att_;
  std::optional<hub::Access> access_;
  std::shared_ptr<Tunnel> tunnel_;
  catalog::Node node_;
  std::string path_;
  int port_ = 0;
  std::shared_ptr<ladder::Link> link_;
  bool link_gave_up_ = false;
  base::WallTime established_{};
  std::map<std::string, catalog::TLSEntry, std::less<>> seen_tls_;
  LeaveState leaving_;
  Watch w_;
  // Set by the stop's state change, under the publisher's lock, so that a
  // death racing with a stop cannot publish "failed" after "idle".
  std::atomic<bool> idle_published_{false};
  std::atomic<bool> dying_{false};

  void runActions(std::vector<WatchAction> actions, const Current& cur);
  void reportLeave(const std::string& from, const std::string& to, const std::string& result, int64_t gap_ms);
  void leaveFailed(const catalog::Node& leaving, int64_t gap_ms, const std::string& target);
};

}  // namespace orv::core
