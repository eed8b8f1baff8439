/*
 * Builds a routed test network out of namespaces and produces the JSON that describes it.
 * World::create joins client and router, prepares the router, starts the hub inside it, then hands
 * each NodeSpec to startNode, which links a node to the router and calls startNodeServers for what
 * runs on it. Routes and addresses come before the servers that use them, and the grant comes last
 * because setGrant needs the hub. Later calls work on the same nodes_: catalogJson and bypass read
 * them, and dropAt adds filter tables to one.
 */
#include "hooks/world.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orv::testbed {

namespace {

using netns::check;

int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

World::~World() = default;

base::Result<std::unique_ptr<World>> World::create(const std::vector<NodeSpec>& nodes,
                                                   const std::string& tunnel_public_b64) {
  // The World owns each part as soon as it is made, so an early error return also tears down what
  // already exists.
  std::unique_ptr<World> w(new World());
  auto c = netns::Namespace::create();
  if (!c) return c.error();
  w->client_ = std::move(*c);
  auto r = netns::Namespace::create();
  if (!r) return r.error();
  w->router_ = std::move(*r);
  auto v = netns::connect(*w->client_, *w->router_, 1);
  if (!v) return v.error();
  // The list runs all three commands before the loop looks at a status, so the first failure in
  // list order is reported even though the later commands ran too. kApiIP has to be on the
  // router's loopback before the hub listens on it.
  for (const auto& st : {check(*w->client_, {"ip", "route", "add", "default", "via", v->b.ip4}),
                         check(*w->router_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}),
                         check(*w->router_, {"ip", "addr", "add", std::string(kApiIP) + "/32", "dev", "lo"})}) {
    if (!st) return st.error();
  }

  w->tenant_ = base::crypto::ed25519Generate();
  std::optional<base::Error> hub_error;
  // The callback cannot return a value, so a failed start leaves through hub_error. `entered`
  // covers the other case, where the namespace could not be entered and the callback never ran.
  auto entered = w->router_->within([&] {
    FakeHub::Options o;
    o.listen_address = kApiIP;
    o.server_names = {kApiIP};
    o.tenant_public_key = w->tenant_.public_key;
    auto h = FakeHub::start(o);
    if (h) {
      w->hub_ = std::move(*h);
    } else {
      hub_error = h.error();
    }
  });
  if (!entered) return entered.error();
  if (hub_error) return *hub_error;

  for (const NodeSpec& s : nodes) {
    w->nodes_.push_back(std::make_unique<WorldNode>());
    if (auto st = w->startNode(*w->nodes_.back(), s, tunnel_public_b64); !st) return st.error();
  }
  w->setGrant();
  return w;
}

base::Status World::startNode(WorldNode& n, const NodeSpec& s, const std::string& tunnel_public_b64) {
  n.spec = s;
  auto ns = netns::Namespace::create();
  if (!ns) return ns.error();
  n.ns = std::move(*ns);
  auto v = netns::connect(*router_, *n.ns, s.subnet);
  if (!v) return v.error();
  n.veth = *v;
  if (auto st = check(*n.ns, {"ip", "route", "add", "default", "via", n.veth.a.ip4}); !st) return st;
  return startNodeServers(n, tunnel_public_b64);
}

base::Status startNodeServers(WorldNode& n, const std::string& tunnel_public_b64) {
  // A repeated call takes a fresh interface name but keeps n.key, so the node's public key in an
  // earlier catalogue still matches.
  netns::WgGoConfig c;
  c.ifname = n.ifname = netns::uniqueIfname();
  c.key = &n.key;
  c.listen_port = kWorldWgPort;
  c.peer_public_b64 = tunnel_public_b64;
  c.allowed_ips = {std::string(kTunnelIP) + "/32"};
  c.addresses = {std::string(kNodeInner) + "/24"};
  auto p = netns::startWireguardGo(*n.ns, c);
  if (!p) return p.error();
  n.wg = *p;
  // kNodeInner is an address of the WireGuard interface, so the resolver can start only after that
  // interface is up.
  auto d = netns::startDns(*n.ns, kNodeInner);
  if (!d) return d.error();
  n.dns = *d;
  if (!n.spec.bridge) return {};

  auto pki = makeTestPki({n.ip()});
  if (!pki) return pki.error();
  std::optional<base::Error> err;
  // Its listener and threads belong to the node's namespace.
  auto entered = n.ns->within([&] {
    NodeBridge::Options o;
    o.listen_address = n.ip();
    o.listen_port = kWorldTlsPort;
    o.target = fmt::format("127.0.0.1:{}", kWorldWgPort);
    o.token = kWorldToken;
    o.pki = *pki;
    auto b = NodeBridge::start(o);
    if (b) {
      n.bridge = std::move(*b);
    } else {
      err = b.error();
    }
  });
  if (!entered) return entered;
  if (err) return *err;
  return {};
}

WorldNode& World::node(const std::string& id) {
  for (auto& n : nodes_) {
    if (n->spec.id == id) return *n;
  }
  throw std::out_of_range("no node " + id);
}

std::vector<std::string> World::bypass() const {
  std::vector<std::string> out = {kApiIP};
  for (const auto& n : nodes_) out.push_back(n->ip());
  return out;
}

std::string World::catalogJson(int64_t version, const std::string& extra_nodes) const {
  std::string list;
  for (const auto& n : nodes_) {
    if (!list.empty()) list += ",";
    list += fmt::format(
        R"({{"id":"{}","country_iso":"{}","city":"c{}","public_key":"{}","entry_points":[{{"address":"{}","port":{}}}])",
        n->spec.id, n->spec.country, n->spec.subnet, n->key.publicB64(), n->ip(), kWorldWgPort);
    // The node object is still open here, so a node without a bridge simply closes it with no
    // "tls" member.
    if (n->bridge) {
      list +=
          fmt::format(R"(,"tls":{{"address":"{}","port":{},"sha256":"{}"}})", n->ip(), kWorldTlsPort, n->bridge->pin());
    }
    list += "}";
  }
  list += extra_nodes;
  return fmt::format(R"({{"fmt":"catalog/1","network_id":"orvane","version":{},"issued_at":{},"expires_at":{},)"
                     R"("api":{{"base_urls":[],"addresses":[]}},"persistent_keepalive_sec":25,)"
                     R"("path_policy":{{}},"nodes":[{}]}})",
                     version, unixNow(), unixNow() + 86400, list);
}

void World::setGrant(const std::string& extra) {
  hub_->setGrant(fmt::format(R"({{"tunnel_ip":"{}/32","dns":["{}"],"tls":{{"token":"{}"}}{}}})", kTunnelIP, kNodeInner,
                             kWorldToken, extra.empty() ? "" : "," + extra));
}

base::Status World::dropAt(WorldNode& n, bool udp, bool tls) {
  std::string rules;
  if (udp) rules += fmt::format("iifname \"{}\" udp dport {} drop; ", n.veth.b.ifname, kWorldWgPort);
  if (tls) rules += fmt::format("iifname \"{}\" tcp dport {} drop; ", n.veth.b.ifname, kWorldTlsPort);
  // The table number is the count of drops held, so successive calls make orvdrop0, then orvdrop1.
  // Each call adds to the earlier rules and does not replace them.
  auto t = netns::nft(*n.ns, "inet", fmt::format("orvdrop{}", n.drops.size()),
                      "chain in { type filter hook input priority 0; " + rules + "}");
  if (!t) return t.error();
  n.drops.push_back(std::move(*t));
  return {};
}

}  // namespace orv::testbed
