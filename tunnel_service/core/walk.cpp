// The node walk: rounds of the ladder over the candidate nodes until one
// answers, the tunnel's bring-up on it, and the node's adoption.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/session.h"

namespace orv::core {

using namespace std::chrono_literals;

namespace {

// The shortest decimal form of a number ("2.5", "6", "0").
std::string shortest(double v) {
  std::string s = fmt::format("{}", v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

base::WallTime fromUnix(int64_t s) { return base::WallTime(std::chrono::seconds(s)); }

// An address as the probe takes it; a tunnel address may carry its prefix length.
std::optional<wg::IpAddr> parseIp(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  return wg::IpAddr::parse(text);
}

}  // namespace

// The walk asks for this text after the first three results only. kUp ends it with success, and
// bring() pairs kFailed with an error that ends it earlier, so the empty text does not reach
// WalkResult from there.
std::string_view bringUpText(BringUp result) {
  switch (result) {
    case BringUp::kNoHandshake:
      return "handshake";
    case BringUp::kNoData:
      return "no_data";
    case BringUp::kDnsFailed:
      return "dns_failed";
    case BringUp::kUp:
    case BringUp::kFailed:
      break;
  }
  return "";
}

// Text that is not base64 and a key of the wrong length give the same error, so callers cannot
// tell the two apart.
base::Result<wg::PublicKey> decodeKey(std::string_view text) {
  auto raw = base::json::b64decode(text);
  std::optional<wg::PublicKey> key = raw ? wg::publicKeyFromBytes(wg::bytesOf(*raw)) : std::nullopt;
  if (!key) return base::Error("not a 32-byte base64 key");
  return *key;
}

// Takes candidates in list order, but once a node has been tried and there is a token, untried
// nodes with a TLS entry go first. With A, B and C, a token and TLS on C alone, the order is A, C,
// B; then the set is cleared and A comes again. The list must not be empty, and the result refers
// into it.
const catalog::Node& nextNode(const std::vector<catalog::Node>& candidates, catalog::KeySet& tried,
                              bool token_present) {
  if (tried.size() >= candidates.size()) tried.clear();
  auto untried = [&](const catalog::Node& n) { return tried.find(n.key()) == tried.end(); };
  if (token_present && !tried.empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const catalog::Node& n) { return untried(n) && n.tls.has_value(); });
    if (it != candidates.end()) return *it;
  }
  auto it = std::find_if(candidates.begin(), candidates.end(), untried);
  // front() answers when nothing is untried although the set is smaller than the list, as when two
  // candidates share a key.
  return it != candidates.end() ? *it : candidates.front();
}

// Tries one node per round. The result is established, cancelled, a tunnel_error for something
// that failed on this side, or none of these, which means that the ladder is exhausted;
// last_detail and last_result then tell what was seen last. cands must not be empty, since its
// first node is logged before the loop starts.
WalkResult Session::climb(Engine::CatalogPtr cat, std::vector<catalog::Node> cands, Attempt& att, int64_t deadline,
                          bool recovering) {
  WalkResult w;
  base::Clock& clock = *e.clock_;
  // The deadline is wall time in unix seconds and is compared with e.now(), while the spacing of
  // rounds uses the monotonic clock and so is not upset when the wall clock is set.
  const base::WallTime deadline_at = fromUnix(deadline);
  std::string token;
  if (auto g = grant(); g && g->tls) token = g->tls->token;
  catalog::KeySet tried;
  int round = 1;
  bool last_round = false;

  // Waits until the round's spacing has passed; false when the session ended first.
  auto pace = [&](base::MonoTime round_start) {
    auto left = round_start + kRoundSpacing - clock.mono();
    // A round that took longer than the spacing is followed by the next one at once, but an ended
    // session must still be noticed here.
    if (left <= 0s) return !ctx.done();
    return clock.sleep(ctx, left).ok();
  };

  {
    const catalog::Node& first = cands.front();
    size_t entries = std::count_if(first.entry_points.begin(), first.entry_points.end(),
                                   [](const catalog::EntryPoint& p) { return p.pathKind() == "wg"; });
    e.rec_->logf("wg_ladder_start", {{"node", first.id},
                                     {"entries", std::to_string(entries)},
                                     {"window", shortest(cat->path_policy.probe.window_sec)},
                                     {"via", first.via}});
    std::vector<std::string> ids;
    for (const auto& n : cands) ids.push_back(n.id);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_at - e.now()).count();
    e.log_.infof("ladder: {} node(s) {}, deadline in {}s, tls_token={} recovering={}", cands.size(),
                 base::listText(ids), left, !token.empty(), recovering);
  }

  while (!ctx.done()) {
    const catalog::Node node = nextNode(cands, tried, !token.empty());
    const base::MonoTime round_start = clock.mono();
    // During a recovery the published state is left as it is here, instead of going back to
    // knocking for each node.
    if (!recovering) e.setState(mutate::knocking(node.id, node.city, node.via));

    auto key = decodeKey(node.public_key);
    if (!key.ok()) {
      e.log_.errorf("Q4V-174: node {} has an unusable public_key in the catalog → skipping it", node.id);
      tried.insert(node.key());
      const bool all_tried = tried.size() >= cands.size();
      // One bad key costs no waiting: the next node is tried at once. The wait applies when the
      // whole set has been tried.
      if (!all_tried || e.now() < deadline_at) {
        // A whole pass over unusable keys waits like any round instead of
        // spinning until the deadline.
        if (all_tried && !pace(round_start)) break;
        ++round;
        continue;
      }
      w.last_detail = "catalog node keys unusable";
      return w;
    }

    // This key belongs to the session, not to the node, so another node would not help and the
    // walk ends.
    auto private_key = tunnelKey();
    if (!private_key.ok()) {
      w.tunnel_error = private_key.error();
      return w;
    }
    // Must come before the round: refreshTLS() compares a refreshed catalogue with the entry noted
    // here to see whether the node's TLS details have changed.
    seeTLS(node);

    ladder::Round in = newRound(node, *key, *private_key, e.log_.with("ladder"));
    in.token = token;
    // node_id is copied, but token is held by reference. An upgrade during the round therefore
    // changes the walk's own token, and later rounds and nextNode() use the new one. The callback
    // must not outlive this call.
    in.refresh = [this, node_id = node.id, &token](const base::Context& c, const std::string& stage) {
      return refreshTLS(c, stage, node_id, token);
    };
    in.only_tls = req.only_tls;
    ladder::Outcome out = e.run_round_(ctx, in);
    {
      // Steps pile up over all rounds, and they must be in the attempt before bring() runs,
      // because rewriteLastStep() corrects the last of them.
      std::lock_guard lock(mu_);
      att.trace.insert(att.trace.end(), out.trace.begin(), out.trace.end());
    }

    const std::string reason = out.probeReason();
    e.rec_->lifecycle("probe", "extension", reason, id, uptime());
    e.rec_->logf("wg_probe", {{"node", node.id}, {"round", std::to_string(round)}, {"result", reason}});
    if (!out.error_text.empty()) w.last_detail = out.error_text;
    if (ctx.done()) {
      // Stopped during the round: no bring-up, no terminal refresh, and a
      // stop is never reported as an exhausted ladder.
      closeLink(out);
      w.cancelled = true;
      return w;
    }
    if (out.start_error) {
      // Not an unanswered node: what we could not start fails the walk now,
      // as a tunnel that could not start.
      closeLink(out);
      w.tunnel_error = std::move(out.start_error);
      return w;
    }

    if (out.ok) {
      std::string choice = out.reason;
      if (recovering) {
        choice = "alt_entry_after_failover";
      } else if (choice == "probe_pick" && !tried.empty()) {
        // tried is empty again at the start of a new pass. With two nodes, success on the second
        // in the first pass is relabelled, while success on the first node in the second pass
        // keeps "probe_pick".
        choice = "alt_entry_after_n";
      }
      // An error here ends the walk. A plain result other than kUp counts like a node that did not
      // answer, and the walk goes on.
      auto [result, err] = bring(*cat, att, node, *key, out);
      if (err) {
        w.tunnel_error = std::move(err);
        return w;
      }
      if (result == BringUp::kUp) {
        std::lock_guard lock(mu_);
        att.path = out.path;
        att.reason = choice;
        att.endpoint = telemetry::Endpoint{node.id, static_cast<int>(out.port), out.transport, out.path};
        w.established = true;
        return w;
      }
      // Kept through later rounds, so the caller learns of the last failed bring-up even if no
      // node answered after it.
      w.last_result = bringUpText(result);
      if (ctx.done()) {
        w.cancelled = true;
        return w;
      }
    }

    // Reached both when no path answered and when the bring-up failed, so neither kind of node is
    // picked again in this pass while another is untried.
    tried.insert(node.key());
    {
      std::lock_guard lock(mu_);
      // Until a node is established, the attempt names the last step taken as its endpoint. A step
      // without a transport is reported as "udp".
      if (!att.trace.empty()) {
        const telemetry::TraceStep& last = att.trace.back();
        att.endpoint =
            telemetry::Endpoint{last.node_id, last.port, last.transport.empty() ? "udp" : last.transport, last.path};
      }
    }

    // The deadline is looked at between rounds, not within one, so a round that begins just before
    // it still runs to its end.
    if (e.now() < deadline_at) {
      if (!pace(round_start)) break;
      ++round;
      continue;
    }
    // Allows one more round after the deadline, and does so even if the refresh fails. last_round
    // then keeps the walk from refreshing and extending itself again.
    if (!last_round && cat->path_policy.refreshBeforeTerminal()) {
      e.log_.warnf("Q4V-174: ready_deadline reached with no answer → forcing a catalog refresh for one last round");
      auto fresh = e.refreshCatalog(ctx, true);
      if (ctx.done()) break;
      if (!fresh.ok()) {
        e.log_.warnf("forced catalog refresh failed: {}", fresh.error());
      } else {
        {
          std::lock_guard lock(mu_);
          att.refreshed = true;
          att.catalog_version = (*fresh)->version;
        }
        // The new catalogue replaces the list just when it yields candidates; tried is then
        // cleared and the last round starts at the head of the new order. Otherwise the old list
        // and the old set stay, and the last round goes on with the next node.
        if (auto again = candidates(**fresh, nullptr, false); again.ok()) {
          cat = *fresh;
          cands = std::move(*again);
          tried.clear();
        }
      }
      last_round = true;
      ++round;
      continue;
    }
    std::vector<telemetry::TraceStep> trace;
    {
      std::lock_guard lock(mu_);
      trace = att.trace;
    }
    e.log_.warnf("Q4V-174: ladder exhausted after {} round(s): {}", round, traceSummary(trace));
    return w;
  }
  // Every break out of the loop comes from an ended session, so this is reported as cancelled and
  // not as exhausted.
  w.cancelled = true;
  return w;
}

// Puts together what one round on one node needs. The prober and the event callback hold plain
// pointers to the engine's task set and recorder, so the engine has to outlive the round.
ladder::Round Session::newRound(const catalog::Node& node, const wg::PublicKey& node_key, wg::PrivateKey key,
                                logx::Logger log) {
  auto prober = std::make_shared<ladder::WGProber>();
  prober->private_key = key;
  prober->node_public_key = node_key;
  prober->sockets = e.cfg_.hooks.sockets;
  prober->control = e.cfg_.hooks.control;
  prober->clock = e.clock_;
  prober->tasks = e.knocks_.get();

  ladder::Round r;
  r.node = node;
  // A chain gets no port memory, so its rounds neither use nor change what is remembered for a
  // network.
  r.memory = node.isChain() ? nullptr : e.memory_.get();
  r.network_key = std::get<0>(e.network());
  r.prober = std::move(prober);
  r.resolve = e.cfg_.hooks.resolve;
  r.on_event = [rec = e.rec_.get()](std::string_view name, const std::map<std::string, std::string>& params) {
    rec->logf(name, params);
  };
  r.log = std::move(log);
  r.clock = e.clock_;
  return r;
}

// An outcome without a link is accepted, so the failure paths can call this whichever path had
// answered.
void Session::closeLink(const ladder::Outcome& outcome) {
  if (outcome.link) outcome.link->close();
}

// The ladder noted its last step as answered. When the tunnel then fails on it, the result is
// overwritten so that the trace shows the real end of that step.
void Session::rewriteLastStep(Attempt& att, const std::string& result) {
  std::lock_guard lock(mu_);
  if (!att.trace.empty()) att.trace.back().result = result;
}

// A newer entry replaces the older one; a node without TLS leaves an earlier entry in place.
void Session::seeTLS(const catalog::Node& node) {
  if (!node.tls) return;
  std::lock_guard lock(mu_);
  seen_tls_[node.id] = *node.tls;
}

// Points the tunnel at the node that answered and checks that data really passes. From here on the
// outcome's link is this method's to settle: the returns without success close it, and success
// hands it to adopt(). An error comes with kFailed alone, and it stops the walk instead of moving
// it to another node.
std::tuple<BringUp, std::optional<base::Error>> Session::bring(const catalog::Catalog& cat, Attempt& att,
                                                               const catalog::Node& node, const wg::PublicKey& node_key,
                                                               ladder::Outcome& outcome) {
  base::Clock& clock = *e.clock_;
  if (!clock.sleep(ctx, kBringPause).ok()) {
    // Stopped during the pause: nothing may be opened or published after
    // the teardown; the walk sees the ended context next.
    closeLink(outcome);
    return {BringUp::kNoHandshake, std::nullopt};
  }
  // Taken before the peer is changed, so that a handshake made during the change still falls after
  // t_start. The monotonic time is for the duration logged at the end.
  const base::WallTime t_start = clock.now();
  const base::MonoTime t_mono = clock.mono();

  std::shared_ptr<Tunnel> t = tunnel();
  // An existing tunnel is moved to the new peer, so the interface stays up. A failed move counts
  // as this node's failure and the walk goes on, whereas a failure to create the first tunnel
  // below ends it.
  if (t) {
    if (base::Status moved = t->replacePeer(outcome.endpoint, node_key); !moved.ok()) {
      closeLink(outcome);
      e.log_.errorf("Q4V-174: moving the tunnel to {}:{} failed: {}", node.id, outcome.port, moved.error());
      rewriteLastStep(att, "error");
      return {BringUp::kNoHandshake, std::nullopt};
    }
  } else {
    e.setState(mutate::starting(outcome.path, outcome.port));
    if (!e.cfg_.hooks.open_tun) {
      closeLink(outcome);
      return {BringUp::kFailed, base::Error("the platform supplied no way to create the tunnel interface")};
    }
    hub::Access g = grant().value_or(hub::Access{});
    TunSettings settings{g.tunnel_ip, g.dns, kTunMTU};
    auto dev = e.cfg_.hooks.open_tun(settings);
    if (!dev.ok()) {
      closeLink(outcome);
      e.log_.errorf("Q4V-174: the tunnel interface could not be created (address={} dns={} mtu={}): {}",
                    settings.address, base::listText(settings.dns), settings.mtu, dev.error());
      return {BringUp::kFailed, dev.error()};
    }
    auto private_key = tunnelKey();
    // No tunnel owns the new device yet, so it has to be closed here along with the link.
    if (!private_key.ok()) {
      (void)(*dev)->close();
      closeLink(outcome);
      return {BringUp::kFailed, private_key.error()};
    }
    wg::TunnelConfig tc;
    tc.private_key = *private_key;
    tc.peer_public_key = node_key;
    tc.endpoint = outcome.endpoint;
    tc.keepalive = cat.persistent_keepalive_sec;
    tc.fwmark = e.cfg_.hooks.sockets.fwmark;
    if (e.cfg_.hooks.sockets.new_bind) tc.bind = e.cfg_.hooks.sockets.new_bind();
    tc.protect = e.cfg_.hooks.sockets.protect;
    // WireGuard roaming would let the peer's address follow the source of incoming packets. With
    // it off, the endpoint stays the one set through replacePeer() or setEndpoint().
    tc.disable_roaming = true;
    auto up = e.tunnel_up_(*dev, e.log_, std::move(tc));
    if (!up.ok()) {
      closeLink(outcome);
      return {BringUp::kFailed, up.error()};
    }
    t = *up;
    if (!setTunnel(t)) {
      // Stopped meanwhile; the walk sees the ended context next.
      closeLink(outcome);
      return {BringUp::kNoHandshake, std::nullopt};
    }
  }

  const double window_sec = cat.path_policy.probe.window_sec;
  std::chrono::nanoseconds window = kDefaultHandshakeWindow;
  // The catalogue gives seconds with a fraction: 2.5 becomes 2500000000 ns. Zero or a negative
  // value keeps the default window.
  if (window_sec > 0) window = std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(window_sec * 1e9)));
  {
    auto limited = base::Context::withTimeout(ctx, clock, window);
    const bool handshake = t->awaitHandshake(limited, t_start, kHandshakeStep);
    if (ctx.done()) {
      // A stop, not a node that failed to answer: nothing to count or publish.
      closeLink(outcome);
      return {BringUp::kNoHandshake, std::nullopt};
    }
    // The knock and the tunnel's handshake are separate exchanges, so an answer to the first does
    // not promise the second. Of the failures in this method, this is the one that adds to the
    // attempt's retries.
    if (!handshake) {
      e.log_.warnf("Q4V-174: {}:{} [{}] answered the knock but the tunnel got no handshake in {}", node.id,
                   outcome.port, outcome.path, base::durationText(window));
      {
        std::lock_guard lock(mu_);
        att.retries++;
      }
      rewriteLastStep(att, "timeout");
      closeLink(outcome);
      return {BringUp::kNoHandshake, std::nullopt};
    }
  }
  e.setState(mutate::verifying(node.country_iso, node.id, node.city, outcome.path, outcome.port));

  hub::Access g = grant().value_or(hub::Access{});
  std::optional<wg::IpAddr> tunnel_ip = parseIp(g.tunnel_ip);
  std::optional<wg::IpAddr> dns = g.dns.empty() ? std::nullopt : parseIp(g.dns.front());
  // Without a readable tunnel address and first resolver there is nothing to probe with, and the
  // node is adopted on its handshake alone.
  if (!tunnel_ip || !dns) {
    e.log_.warnf("usefulness probe skipped: tunnel_ip={} dns={}", base::quote(g.tunnel_ip), base::listText(g.dns));
  } else {
    const wg::ProbeVerdict verdict = t->probe(ctx, *tunnel_ip, *dns, kProbeTimeout);
    if (ctx.done()) {
      closeLink(outcome);
      return {BringUp::kNoData, std::nullopt};
    }
    // Both bad verdicts send the walk to another node although the handshake succeeded. They are
    // kept apart so that the trace and last_result show whether nothing came back or just the
    // resolver was silent.
    switch (verdict) {
      case wg::ProbeVerdict::kSilent:
        e.log_.warnf("Q4V-174: {}:{} [{}] handshake ok but NOTHING came back through the tunnel", node.id, outcome.port,
                     outcome.path);
        rewriteLastStep(att, "no_data");
        closeLink(outcome);
        return {BringUp::kNoData, std::nullopt};
      case wg::ProbeVerdict::kNoDns:
        e.log_.warnf("Q4V-174: {}:{} [{}] tunnel carries data but its resolver {} does not answer", node.id,
                     outcome.port, outcome.path, dns->text());
        rewriteLastStep(att, "dns_failed");
        closeLink(outcome);
        return {BringUp::kDnsFailed, std::nullopt};
      case wg::ProbeVerdict::kUseful:
        break;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - t_mono).count();
  e.log_.infof("tunnel useful on {}:{} [{}] — handshake and an answer through it in {}ms", node.id, outcome.port,
               outcome.path, ms);
  adopt(node, outcome);
  return {BringUp::kUp, std::nullopt};
}

// Makes the node, path, port and link the session's current ones in a single locked step, so a
// reader holding mu_ does not see the new node with the old link. Closing links and publishing the
// state are done after mu_ is released.
void Session::adopt(const catalog::Node& node, ladder::Outcome& outcome) {
  std::shared_ptr<ladder::Link> previous;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the store below, so a stop cannot slip in between the check
    // and the new link taking its place.
    if (stopped_) {
      gone = true;
    } else {
      previous = link_;
      node_ = node;
      path_ = outcome.path;
      port_ = outcome.port;
      link_ = outcome.link;
      link_gave_up_ = false;
      if (node.tls) seen_tls_[node.id] = *node.tls;
    }
  }
  if (gone) {
    // The teardown already ran and would never close this link.
    closeLink(outcome);
    return;
  }
  // The comparison matters when the link already in use is adopted again: closing it would cut the
  // path just chosen.
  if (previous && previous != outcome.link) previous->close();
  e.setState(mutate::adopted(node.id, node.city, node.via, outcome.path, outcome.port));
}

std::optional<catalog::TLSEntry> Session::knownTLS(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  auto it = seen_tls_.find(node_id);
  if (it == seen_tls_.end()) return std::nullopt;
  return it->second;
}

// Called back from the ladder during a round. The "pin" stage looks for changed TLS details in a
// forced catalogue refresh, and "upgrade" asks the hub for a new token. An empty result means that
// there is nothing new to try.
ladder::Refreshed Session::refreshTLS(const base::Context& c, const std::string& stage, const std::string& node_id,
                                      std::string& token) {
  if (stage == "pin") {
    auto fresh = e.refreshCatalog(c, true);
    if (!fresh.ok()) return {};
    const catalog::Node* n = (*fresh)->node(node_id);
    if (n == nullptr || !n->tls) return {};
    auto known = knownTLS(node_id);
    // Unchanged details would fail in the same way again, so they give an empty result. A new
    // sha256 at the same address and port is enough to return the entry.
    if (known && known->address == n->tls->address && known->port == n->tls->port && known->sha256 == n->tls->sha256) {
      return {};
    }
    return ladder::Refreshed{n->tls, token, true};
  }
  if (stage == "upgrade") {
    auto g = e.hub_->access(c);
    if (!g.ok() || !g->tls || g->tls->token == token) return {};
    // The new grant is saved, set on the session and its token passed to the walk before the
    // catalogue is consulted. A missing node or TLS entry then yields no retry now, but later
    // rounds already use the new token.
    e.files_->saveGrant(*g);
    setGrant(*g);
    token = g->tls->token;
    Engine::CatalogPtr cat = e.validCatalog();
    if (!cat) return {};
    const catalog::Node* n = cat->node(node_id);
    if (n == nullptr || !n->tls) return {};
    return ladder::Refreshed{n->tls, token, true};
  }
  return {};
}

// Gives the nodes to try, in order. Whether excluded is null matters as well as what it holds: a
// set, even an empty one, means a move away from the present node, so for a single node the
// country is taken from there instead of from the request. Chains use the requested pair of
// countries in both cases.
base::Result<std::vector<catalog::Node>> Session::candidates(const catalog::Catalog& cat,
                                                             const catalog::KeySet* excluded, bool skip_leaving) {
  static const catalog::KeySet kNone;
  const catalog::KeySet& ex = excluded != nullptr ? *excluded : kNone;
  if (req.isChain()) return cat.chainOrder(req.entry_country, req.country, ex, skip_leaving, *e.rnd_);
  std::string country = req.country;
  if (excluded != nullptr) {
    // mu_ guards node_ and is released before the catalogue does the ordering.
    std::lock_guard lock(mu_);
    if (!node_.id.empty()) country = node_.country_iso;
  }
  return cat.order(country, ex, skip_leaving, *e.rnd_);
}

}  // namespace orv::core
