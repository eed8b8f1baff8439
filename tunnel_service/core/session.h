// One connection of the engine, from the accepted connect request until its
// teardown. Engine-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog/catalog.h"
#include "core/attempt.h"
#include "core/engine.h"
#include "core/records.h"
#include "core/seams.h"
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

// How a node walk ended.
struct WalkResult {
  bool established = false;
  bool cancelled = false;
  std::optional<base::Error> tunnelError;
  std::string lastResult;  // "handshake", "no_data", "dns_failed" or empty
  std::string lastDetail;  // the last error text of a round
};

// "not a 32-byte base64 key" for anything but standard base64 of 32 bytes.
base::Result<std::string> decodeKey(std::string_view text);

// The next node to try: the tried set is emptied once it covers every
// candidate; with a TLS token, a node tried already makes untried nodes
// with a TLS entry go first.
const catalog::Node& nextNode(const std::vector<catalog::Node>& candidates, catalog::KeySet& tried, bool token_present);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine& e, Request req);

  Engine& e;
  const std::string id;
  Request req;
  const base::WallTime started;
  const base::Context ctx;  // cancelled only by requestStop

  // Serialises everything that changes the tunnel, the link or the node;
  // always taken before mu.
  std::mutex opMu;

  int64_t uptime() const;
  std::optional<hub::Access> grant() const;
  void setGrant(hub::Access a);
  std::shared_ptr<Attempt> attempt() const;
  // The identity's tunnel key: its first 32 bytes, zero-filled when shorter.
  base::Result<base::crypto::Secret> tunnelKey() const;
  std::shared_ptr<Tunnel> tunnel() const;
  bool isEstablished() const;
  bool isStopped() const;

  // Records the first stop reason, then cancels ctx.
  void requestStop(const std::string& reason);
  std::string stopReason() const;
  // Stop on request: teardown, then "idle".
  void stop(const std::string& reason);
  // A failed connect: teardown, then "failed" with the failure.
  void abandon(const Failure& f);
  void saveMarker();

  // The connect sequence after the session was accepted; a Failure or none.
  std::optional<Failure> connect();

  // The node walk and its parts.
  WalkResult climb(Engine::CatalogPtr cat, std::vector<catalog::Node> candidates, Attempt& att, int64_t deadline,
                   bool recovering);
  std::tuple<std::string, std::optional<base::Error>> bring(const catalog::Catalog& cat, Attempt& att,
                                                            const catalog::Node& node, const std::string& node_key,
                                                            RoundResult& outcome);
  void adopt(const catalog::Node& node, RoundResult& outcome);
  TLSRefresh refreshTLS(const base::Context& ctx, const std::string& stage, const std::string& node_id,
                        std::string& token);
  std::optional<catalog::TLSEntry> knownTLS(const std::string& node_id) const;
  base::Result<std::vector<catalog::Node>> candidates(const catalog::Catalog& cat, const catalog::KeySet* excluded,
                                                      bool skip_leaving);

 private:
  void teardown(const std::string& reason, bool requested);
  // Stores a new tunnel; false (and the tunnel closed) once the session stopped.
  bool setTunnel(std::shared_ptr<Tunnel> t);
  void seeTLS(const catalog::Node& node);
  void closeLink(const RoundResult& outcome);
  void rewriteLastStep(Attempt& att, const std::string& result);

  mutable std::mutex mu;  // the field lock; held only for short copies
  std::string stopWhy_;
  bool stopped_ = false;
  std::shared_ptr<Attempt> att_;
  std::optional<hub::Access> access_;
  std::shared_ptr<Tunnel> tunnel_;
  catalog::Node node_;
  std::string path_;
  int port_ = 0;
  std::shared_ptr<ladder::Link> link_;
  bool linkGaveUp_ = false;
  base::WallTime established_{};
  std::map<std::string, catalog::TLSEntry, std::less<>> seenTLS_;
};

}  // namespace orv::core
