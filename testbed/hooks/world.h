// The engine's whole testbed in network namespaces, for the end-to-end tests
// and the connect-time benchmark:
//
//   client 10.201.1.1 --- 10.201.1.2 router (forwards; the backend simulator
//                                     on 10.201.200.1, its loopback)
//                                  |--- 10.201.<subnet>.2 node (wireguard-go,
//                                       dnsmasq, optionally the node bridge)
//
// The client's default route goes through the router, so every node and the
// API sit behind a gateway as on a real network. Each node's WireGuard
// interface carries kNodeInner (also its resolver) and accepts the client's
// tunnel key from kTunnelIP. Needs root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "fakehub/fakehub.h"
#include "netns/netns.h"
#include "nodebridge/nodebridge.h"

namespace orv::testbed {

inline constexpr uint16_t kWorldWgPort = 51820;
inline constexpr uint16_t kWorldTlsPort = 443;
inline constexpr char kWorldToken[] = "tok-testbed-bridge";
inline constexpr char kTunnelIP[] = "10.66.0.2";
inline constexpr char kNodeInner[] = "10.66.0.1";
inline constexpr char kApiIP[] = "10.201.200.1";
inline constexpr char kClientIP[] = "10.201.1.1";

struct NodeSpec {
  std::string id;
  std::string country;
  int subnet = 0;       // 2..99, not 1 (the client's link)
  bool bridge = false;  // the TLS path through the node bridge on :443
};

struct WorldNode {
  NodeSpec spec;
  std::unique_ptr<netns::Namespace> ns;
  netns::Veth veth;  // a = router, b = node
  netns::WgKey key = netns::WgKey::generate();
  std::string ifname;
  std::shared_ptr<netns::Process> wg, dns;
  std::unique_ptr<NodeBridge> bridge;
  std::vector<std::unique_ptr<netns::NftTable>> drops;

  const std::string& ip() const { return veth.b.ip4; }
};

// Starts what serves on the node in its namespace: wireguard-go accepting
// `tunnel_public_b64`, its resolver and, for a bridged node, a bridge with a
// new certificate. For a new node and for one brought back after a kill.
base::Status startNodeServers(WorldNode& n, const std::string& tunnel_public_b64);

class World {
 public:
  // `tunnel_public_b64`: the client device's WireGuard public key, which
  // every node accepts.
  static base::Result<std::unique_ptr<World>> create(const std::vector<NodeSpec>& nodes,
                                                     const std::string& tunnel_public_b64);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  netns::Namespace& client() { return *client_; }
  netns::Namespace& router() { return *router_; }
  FakeHub& hub() { return *hub_; }
  const base::crypto::Ed25519Keys& tenant() const { return tenant_; }
  std::vector<std::unique_ptr<WorldNode>>& nodes() { return nodes_; }
  WorldNode& node(const std::string& id);
  // The addresses that must not go into the tunnel: the API's and every node's.
  std::vector<std::string> bypass() const;

  // The catalogue of every node, plus `extra_nodes` (JSON objects, each
  // preceded by a comma) when given.
  std::string catalogJson(int64_t version, const std::string& extra_nodes = "") const;
  // The grant: the nodes' tunnel network and the bridges' token over the
  // simulator's defaults; `extra` adds members (`"ready_deadline":123`).
  void setGrant(const std::string& extra = "");
  // Drops, on the node's link, UDP to its WireGuard port and/or TCP to its
  // TLS port (the bridge reaches WireGuard over loopback all the same).
  // Undone by clearDrops.
  base::Status dropAt(WorldNode& n, bool udp, bool tls);
  void clearDrops(WorldNode& n) { n.drops.clear(); }

 private:
  World() = default;
  base::Status startNode(WorldNode& n, const NodeSpec& s, const std::string& tunnel_public_b64);

  // Namespaces go last: the processes and threads above live in them.
  std::unique_ptr<netns::Namespace> client_, router_;
  std::vector<std::unique_ptr<WorldNode>> nodes_;
  base::crypto::Ed25519Keys tenant_;
  std::unique_ptr<FakeHub> hub_;
};

}  // namespace orv::testbed
