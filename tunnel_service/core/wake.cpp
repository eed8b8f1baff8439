// What makes a running session look at itself again: the machine woke, the
// physical network changed, or the catalogue may have changed its node.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/engine.h"
#include "core/session.h"

namespace orv::core {

using namespace std::chrono_literals;

// Compares the lists in their given order, so the same entries in another order count as a change.
// Passing both end iterators makes a list that is merely longer or shorter unequal too.
bool sameEntries(const catalog::Node& a, const catalog::Node& b) {
  const auto x = a.wgEntries();
  const auto y = b.wgEntries();
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const catalog::EntryPoint& p, const catalog::EntryPoint& q) {
                      return p.address == q.address && p.port == q.port;
                    });
}

// Holds op_mu to the end, including the wait for a handshake, so a network change reported
// meanwhile is handled afterwards. It does nothing without a tunnel or once the session has ended.
void Session::onWake(const std::string& reason) {
  std::lock_guard op(op_mu);
  Current cur = current();
  if (!cur.tunnel || ctx.done()) return;
  base::Clock& clock = *e.clock_;
  const base::WallTime now = clock.now();
  const base::MonoTime start = clock.mono();
  const wg::Stats st = stats(*cur.tunnel);
  std::string text;
  {
    // mu_ covers just the update of w_. The tunnel's figures are fetched before it is taken and
    // the logging is done after it is released.
    std::lock_guard lock(mu_);
    text = rebase(w_, st.last_handshake, st.rx_bytes, st.tx_bytes, now);
  }
  grace();
  e.rec_->lifecycle("sleep-wake", "extension", reason, id, uptime());
  e.log_.infof("Q4V-174: wake ({}): {}", reason, text);
  // An unset handshake time gives age 0; subtracting it from now would give the whole time since
  // the clock's epoch and look like a very old handshake.
  const auto age = st.last_handshake == base::WallTime{} ? std::chrono::nanoseconds(0) : now - st.last_handshake;
  e.log_.infof("wake ({}): tunnel on {} [{}], handshake {}s old → forcing a fresh handshake", reason, cur.node.id,
               cur.path, base::wholeSeconds(age));
  if (age < kWakeRehandshakeAge) return;
  if (base::Status s = cur.tunnel->rehandshake(); !s.ok()) {
    e.log_.warnf("wake: rehandshake failed: {}", s.error());
    return;
  }
  // The wait ends after kWakeWait or with the session, whichever is first. Its outcome is logged
  // and nothing more: a missing handshake causes no move from here.
  auto limited = base::Context::withTimeout(ctx, clock, kWakeWait);
  const bool seen = cur.tunnel->awaitHandshake(limited, now, kWakeStep);
  e.log_.infof("wake: handshake after sleep: {} ({}ms)", seen,
               std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start).count());
}

// On the TLS path this first tries to get back to UDP and, failing that, reopens the link. On
// another path it keeps the node and port, applies the endpoint again and kicks the tunnel.
void Session::onNetworkChange(const std::string& network_type) {
  std::lock_guard op(op_mu);
  Current cur = current();
  if (!cur.tunnel || ctx.done()) return;
  grace();
  e.rec_->lifecycle("network-change", "extension", network_type, id, uptime());
  e.log_.infof("network change → {}: tunnel on {}:{} [{}]", network_type, cur.node.id, cur.port, cur.path);
  e.prepareResolve(e.validCatalog().get(), "network-change");
  // Without a platform resolver the host and port are passed on as they are.
  auto resolve = [this](std::string hp) { return e.cfg_.hooks.resolve ? e.cfg_.hooks.resolve(hp) : hp; };
  const std::vector<catalog::EntryPoint> entries = cur.node.wgEntries();

  if (cur.path == "tls") {
    const std::string net_key = std::get<0>(e.network());
    const int64_t remembered = e.memory_->get(net_key).port;
    const catalog::EntryPoint* pick = nullptr;
    for (const auto& p : entries) {
      if (remembered != 0 && p.port == remembered) {
        pick = &p;
        break;
      }
    }
    // With entries on ports 51820 and 443, a remembered 443 picks the second. A remembered 0, or a
    // port no longer listed, falls back to the first.
    if (pick == nullptr && !entries.empty()) pick = &entries.front();
    auto key = decodeKey(cur.node.public_key);
    auto private_key = tunnelKey();
    if (pick != nullptr && key.ok() && private_key.ok()) {
      const std::string endpoint = resolve(pick->hostPort());
      ladder::KnockParams kp;
      kp.private_key = *private_key;
      kp.node_public_key = *key;
      kp.endpoint = endpoint;
      kp.sockets = e.cfg_.hooks.sockets;
      // The knock tests UDP without touching the tunnel, so when there is no answer the TLS path
      // is still in place for the reconnect below.
      ladder::KnockResult answer = e.knock_(ctx, kp);
      if (answer.answered) {
        e.log_.infof("network change: UDP {} answers in {}ms → leaving the TLS path", pick->port,
                     std::chrono::duration_cast<std::chrono::milliseconds>(answer.took).count());
        (void)e.clock_->sleep(ctx, kSwapPause);
        // The port is remembered and the new path adopted after the peer has moved. If the move
        // fails, neither happens and control falls through to the link.
        if (base::Status moved = cur.tunnel->replacePeer(endpoint, *key); moved.ok()) {
          e.memory_->rememberUdp(net_key, pick->port);
          ladder::Outcome udp;
          udp.path = "wg";
          udp.port = static_cast<int>(pick->port);
          udp.transport = "udp";
          udp.endpoint = endpoint;
          // This outcome carries no link, which makes adopt() close the TLS link that was in use.
          adopt(cur.node, udp);
          e.rec_->lifecycle("path-switch", "extension", "tls->udp", id, uptime());
          return;
        }
      }
    }
    if (cur.link) {
      if (base::Status s = cur.link->reconnect(ctx); !s.ok()) {
        e.log_.warnf("network change: tls link reconnect failed ({}) → the link's own retries take over", s.error());
      } else {
        e.log_.infof("network change: tls link reopened");
        std::lock_guard lock(mu_);
        link_gave_up_ = false;
      }
    }
    return;
  }

  auto same_port =
      std::find_if(entries.begin(), entries.end(), [&](const catalog::EntryPoint& p) { return p.port == cur.port; });
  // If the node has no entry on the current port, the tunnel keeps its endpoint and is still
  // kicked.
  if (same_port != entries.end()) {
    if (base::Status s = cur.tunnel->setEndpoint(resolve(same_port->hostPort())); !s.ok()) {
      e.log_.warnf("network change: re-applying the endpoint failed: {}", s.error());
    }
  }
  if (base::Status s = cur.tunnel->kick(); !s.ok()) e.log_.warnf("network change: kick failed: {}", s.error());
}

std::pair<bool, catalog::Node> Session::sameInCatalog(const catalog::Catalog& cat, const catalog::Node& node) {
  if (node.isChain()) {
    // A chain is matched by its whole key among the request's candidates, because the lookup by id
    // covers a single node. Leaving nodes are included, so that checkCatalog() can tell leaving
    // from gone.
    auto all = candidates(cat, nullptr, false);
    if (!all.ok()) return {false, {}};
    for (const auto& n : *all) {
      if (n.key() == node.key()) return {true, n};
    }
    return {false, {}};
  }
  if (const catalog::Node* n = cat.node(node.id)) return {true, *n};
  return {false, {}};
}

void Session::checkCatalog(const base::Context& c, const std::string& reason) {
  auto cat = e.refreshCatalog(c, false);
  if (!cat.ok()) {
    e.log_.warnf("catalog check ({}) failed: {}", reason, cat.error());
    return;
  }
  // Read after the refresh, which may take a while, so the comparison uses the node the session is
  // on now. An empty id means there is no node to check.
  const catalog::Node node = current().node;
  if (node.id.empty()) return;
  auto [found, fresh] = sameInCatalog(**cat, node);
  const int64_t version = (*cat)->version;
  if (!found) {
    e.log_.warnf("Q4V-174: catalog v{} no longer has {} → moving to another node of {} now", version, node.key(),
                 node.country_iso);
    forceHard("node " + node.key() + " left the catalog");
    return;
  }
  const bool key_changed = fresh.public_key != node.public_key;
  // Tested before leaving(): a node that has changed and is also leaving gets the hard move, since
  // the session's copy of its key or entries is already out of date.
  if (key_changed || !sameEntries(fresh, node)) {
    e.log_.warnf("Q4V-174: catalog v{} changed {} (key_changed={}) → re-walking the ladder on it", version, node.id,
                 key_changed);
    forceHard("node " + node.id + " changed in the catalog");
    return;
  }
  if (fresh.leaving()) {
    leave(**cat, fresh);
    return;
  }
  e.log_.debugf("catalog check ({}): {} unchanged in v{}", reason, node.id, version);
}

}  // namespace orv::core
