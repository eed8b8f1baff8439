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

base::WallTime from_unix(int64_t s) { return base::WallTime(std::chrono::seconds(s)); }

// An address as the probe takes it; a tunnel address may carry its prefix length.
std::optional<wg::IpAddr> parse_ip(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  return wg::IpAddr::parse(text);
}

}  // namespace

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

base::Result<wg::PublicKey> decodeKey(std::string_view text) {
  auto raw = base::json::b64decode(text);
  std::optional<wg::PublicKey> key = raw ? wg::publicKeyFromBytes(wg::bytes_of(*raw)) : std::nullopt;
  if (!key) return base::Error("not a 32-byte base64 key");
  return *key;
}

const catalog::Node& nextNode(const std::vector<catalog::Node>& candidates, catalog::KeySet& tried,
                              bool token_present) {
  if (tried.size() >= candidates.size()) tried.clear();
  auto untried = [&](const catalog::Node& n) { return tried.find(n.Key()) == tried.end(); };
  if (token_present && !tried.empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const catalog::Node& n) { return untried(n) && n.tls.has_value(); });
    if (it != candidates.end()) return *it;
  }
  auto it = std::find_if(candidates.begin(), candidates.end(), untried);
  return it != candidates.end() ? *it : candidates.front();
}

WalkResult Session::climb(Engine::CatalogPtr cat, std::vector<catalog::Node> cands, Attempt& att, int64_t deadline,
                          bool recovering) {
  WalkResult w;
  base::Clock& clock = *e.clock_;
  const base::WallTime deadline_at = from_unix(deadline);
  std::string token;
  if (auto g = grant(); g && g->tls) token = g->tls->token;
  catalog::KeySet tried;
  int round = 1;
  bool last_round = false;

  // Waits until the round's spacing has passed; false when the session ended first.
  auto pace = [&](base::MonoTime round_start) {
    auto left = round_start + kRoundSpacing - clock.mono();
    if (left <= 0s) return !ctx.done();
    return clock.sleep(ctx, left).ok();
  };

  {
    const catalog::Node& first = cands.front();
    size_t entries = std::count_if(first.entry_points.begin(), first.entry_points.end(),
                                   [](const catalog::EntryPoint& p) { return p.PathKind() == "wg"; });
    e.rec_->Logf("wg_ladder_start", {{"node", first.id},
                                     {"entries", std::to_string(entries)},
                                     {"window", shortest(cat->path_policy.probe.window_sec)},
                                     {"via", first.Via}});
    std::vector<std::string> ids;
    for (const auto& n : cands) ids.push_back(n.id);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_at - e.now()).count();
    e.log_.Infof("ladder: {} node(s) {}, deadline in {}s, tls_token={} recovering={}", cands.size(),
                 base::list_text(ids), left, !token.empty(), recovering);
  }

  while (!ctx.done()) {
    const catalog::Node node = nextNode(cands, tried, !token.empty());
    const base::MonoTime round_start = clock.mono();
    if (!recovering) e.setState(mutate::Knocking(node.id, node.city, node.Via));

    auto key = decodeKey(node.public_key);
    if (!key.ok()) {
      e.log_.Errorf("Q4V-174: node {} has an unusable public_key in the catalog → skipping it", node.id);
      tried.insert(node.Key());
      const bool all_tried = tried.size() >= cands.size();
      if (!all_tried || e.now() < deadline_at) {
        // A whole pass over unusable keys waits like any round instead of
        // spinning until the deadline.
        if (all_tried && !pace(round_start)) break;
        ++round;
        continue;
      }
      w.lastDetail = "catalog node keys unusable";
      return w;
    }

    auto private_key = tunnelKey();
    if (!private_key.ok()) {
      w.tunnelError = private_key.error();
      return w;
    }
    seeTLS(node);

    ladder::Round in = newRound(node, *key, std::move(*private_key), e.log_.With("ladder"));
    in.token = token;
    in.refresh = [this, node_id = node.id, &token](const base::Context& c, const std::string& stage) {
      return refreshTLS(c, stage, node_id, token);
    };
    in.onlyTLS = req.OnlyTLS;
    ladder::Outcome out = e.run_round_(ctx, in);
    {
      std::lock_guard lock(mu);
      att.trace.insert(att.trace.end(), out.trace.begin(), out.trace.end());
    }

    const std::string reason = out.ProbeReason();
    e.rec_->Lifecycle("probe", "extension", reason, id, uptime());
    e.rec_->Logf("wg_probe", {{"node", node.id}, {"round", std::to_string(round)}, {"result", reason}});
    if (!out.errorText.empty()) w.lastDetail = out.errorText;
    if (ctx.done()) {
      // Stopped during the round: no bring-up, no terminal refresh, and a
      // stop is never reported as an exhausted ladder.
      closeLink(out);
      w.cancelled = true;
      return w;
    }

    if (out.ok) {
      std::string choice = out.reason;
      if (recovering) {
        choice = "alt_entry_after_failover";
      } else if (choice == "probe_pick" && !tried.empty()) {
        choice = "alt_entry_after_n";
      }
      auto [result, err] = bring(*cat, att, node, *key, out);
      if (err) {
        w.tunnelError = std::move(err);
        return w;
      }
      if (result == BringUp::kUp) {
        std::lock_guard lock(mu);
        att.path = out.path;
        att.reason = choice;
        att.endpoint = telemetry::Endpoint{node.id, static_cast<int>(out.port), out.transport, out.path};
        w.established = true;
        return w;
      }
      w.lastResult = bringUpText(result);
      if (ctx.done()) {
        w.cancelled = true;
        return w;
      }
    }

    tried.insert(node.Key());
    {
      std::lock_guard lock(mu);
      if (!att.trace.empty()) {
        const telemetry::TraceStep& last = att.trace.back();
        att.endpoint =
            telemetry::Endpoint{last.node_id, last.port, last.transport.empty() ? "udp" : last.transport, last.path};
      }
    }

    if (e.now() < deadline_at) {
      if (!pace(round_start)) break;
      ++round;
      continue;
    }
    if (!last_round && cat->path_policy.RefreshBeforeTerminal()) {
      e.log_.Warnf("Q4V-174: ready_deadline reached with no answer → forcing a catalog refresh for one last round");
      auto fresh = e.RefreshCatalog(ctx, true);
      if (ctx.done()) break;
      if (!fresh.ok()) {
        e.log_.Warnf("forced catalog refresh failed: {}", fresh.error());
      } else {
        {
          std::lock_guard lock(mu);
          att.refreshed = true;
          att.catalogVersion = (*fresh)->version;
        }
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
      std::lock_guard lock(mu);
      trace = att.trace;
    }
    e.log_.Warnf("Q4V-174: ladder exhausted after {} round(s): {}", round, TraceSummary(trace));
    return w;
  }
  w.cancelled = true;
  return w;
}

ladder::Round Session::newRound(const catalog::Node& node, const wg::PublicKey& node_key, wg::PrivateKey key,
                                logx::Logger log) {
  auto prober = std::make_shared<ladder::WGProber>();
  prober->PrivateKey = std::move(key);
  prober->NodePublicKey = node_key;
  prober->Sockets = e.cfg_.Hooks.Sockets;
  prober->Control = e.cfg_.Hooks.Control;
  prober->Clock = e.clock_;
  prober->Tasks = e.knocks_.get();

  ladder::Round r;
  r.node = node;
  r.memory = node.IsChain() ? nullptr : e.memory_.get();
  r.networkKey = std::get<0>(e.network());
  r.prober = std::move(prober);
  r.resolve = e.cfg_.Hooks.Resolve;
  r.onEvent = [rec = e.rec_.get()](std::string_view name, const std::map<std::string, std::string>& params) {
    rec->Logf(name, params);
  };
  r.log = std::move(log);
  r.clock = e.clock_;
  return r;
}

void Session::closeLink(const ladder::Outcome& outcome) {
  if (outcome.link) outcome.link->Close();
}

void Session::rewriteLastStep(Attempt& att, const std::string& result) {
  std::lock_guard lock(mu);
  if (!att.trace.empty()) att.trace.back().result = result;
}

void Session::seeTLS(const catalog::Node& node) {
  if (!node.tls) return;
  std::lock_guard lock(mu);
  seenTLS_[node.id] = *node.tls;
}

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
  const base::WallTime t_start = clock.now();
  const base::MonoTime t_mono = clock.mono();

  std::shared_ptr<Tunnel> t = tunnel();
  if (t) {
    if (base::Status moved = t->ReplacePeer(outcome.endpoint, node_key); !moved.ok()) {
      closeLink(outcome);
      e.log_.Errorf("Q4V-174: moving the tunnel to {}:{} failed: {}", node.id, outcome.port, moved.error());
      rewriteLastStep(att, "error");
      return {BringUp::kNoHandshake, std::nullopt};
    }
  } else {
    e.setState(mutate::Starting(outcome.path, outcome.port));
    if (!e.cfg_.Hooks.OpenTUN) {
      closeLink(outcome);
      return {BringUp::kFailed, base::Error("the platform supplied no way to create the tunnel interface")};
    }
    hub::Access g = grant().value_or(hub::Access{});
    TunSettings settings{g.tunnel_ip, g.dns, kTunMTU};
    auto dev = e.cfg_.Hooks.OpenTUN(settings);
    if (!dev.ok()) {
      closeLink(outcome);
      e.log_.Errorf("Q4V-174: the tunnel interface could not be created (address={} dns={} mtu={}): {}",
                    settings.Address, base::list_text(settings.DNS), settings.MTU, dev.error());
      return {BringUp::kFailed, dev.error()};
    }
    auto private_key = tunnelKey();
    if (!private_key.ok()) {
      (void)(*dev)->close();
      closeLink(outcome);
      return {BringUp::kFailed, private_key.error()};
    }
    wg::TunnelConfig tc;
    tc.PrivateKey = std::move(*private_key);
    tc.PeerPublicKey = node_key;
    tc.Endpoint = outcome.endpoint;
    tc.Keepalive = cat.persistent_keepalive_sec;
    tc.Fwmark = e.cfg_.Hooks.Sockets.Fwmark;
    if (e.cfg_.Hooks.Sockets.NewBind) tc.Bind = e.cfg_.Hooks.Sockets.NewBind();
    tc.Protect = e.cfg_.Hooks.Sockets.Protect;
    tc.DisableRoaming = true;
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
  if (window_sec > 0) window = std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(window_sec * 1e9)));
  {
    auto limited = base::Context::with_timeout(ctx, clock, window);
    const bool handshake = t->AwaitHandshake(limited, t_start, kHandshakeStep);
    if (ctx.done()) {
      // A stop, not a node that failed to answer: nothing to count or publish.
      closeLink(outcome);
      return {BringUp::kNoHandshake, std::nullopt};
    }
    if (!handshake) {
      e.log_.Warnf("Q4V-174: {}:{} [{}] answered the knock but the tunnel got no handshake in {}", node.id,
                   outcome.port, outcome.path, base::duration_text(window));
      {
        std::lock_guard lock(mu);
        att.retries++;
      }
      rewriteLastStep(att, "timeout");
      closeLink(outcome);
      return {BringUp::kNoHandshake, std::nullopt};
    }
  }
  e.setState(mutate::Verifying(node.country_iso, node.id, node.city, outcome.path, outcome.port));

  hub::Access g = grant().value_or(hub::Access{});
  std::optional<wg::IpAddr> tunnel_ip = parse_ip(g.tunnel_ip);
  std::optional<wg::IpAddr> dns = g.dns.empty() ? std::nullopt : parse_ip(g.dns.front());
  if (!tunnel_ip || !dns) {
    e.log_.Warnf("usefulness probe skipped: tunnel_ip={} dns={}", base::quote(g.tunnel_ip), base::list_text(g.dns));
  } else {
    const wg::ProbeVerdict verdict = t->Probe(ctx, *tunnel_ip, *dns, kProbeTimeout);
    if (ctx.done()) {
      closeLink(outcome);
      return {BringUp::kNoData, std::nullopt};
    }
    switch (verdict) {
      case wg::ProbeVerdict::kSilent:
        e.log_.Warnf("Q4V-174: {}:{} [{}] handshake ok but NOTHING came back through the tunnel", node.id, outcome.port,
                     outcome.path);
        rewriteLastStep(att, "no_data");
        closeLink(outcome);
        return {BringUp::kNoData, std::nullopt};
      case wg::ProbeVerdict::kNoDns:
        e.log_.Warnf("Q4V-174: {}:{} [{}] tunnel carries data but its resolver {} does not answer", node.id,
                     outcome.port, outcome.path, dns->text());
        rewriteLastStep(att, "dns_failed");
        closeLink(outcome);
        return {BringUp::kDnsFailed, std::nullopt};
      case wg::ProbeVerdict::kUseful:
        break;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - t_mono).count();
  e.log_.Infof("tunnel useful on {}:{} [{}] — handshake and an answer through it in {}ms", node.id, outcome.port,
               outcome.path, ms);
  adopt(node, outcome);
  return {BringUp::kUp, std::nullopt};
}

void Session::adopt(const catalog::Node& node, ladder::Outcome& outcome) {
  std::shared_ptr<ladder::Link> previous;
  bool gone = false;
  {
    std::lock_guard lock(mu);
    if (stopped_) {
      gone = true;
    } else {
      previous = link_;
      node_ = node;
      path_ = outcome.path;
      port_ = outcome.port;
      link_ = outcome.link;
      linkGaveUp_ = false;
      if (node.tls) seenTLS_[node.id] = *node.tls;
    }
  }
  if (gone) {
    // The teardown already ran and would never close this link.
    closeLink(outcome);
    return;
  }
  if (previous && previous != outcome.link) previous->Close();
  e.setState(mutate::Adopted(node.id, node.city, node.Via, outcome.path, outcome.port));
}

std::optional<catalog::TLSEntry> Session::knownTLS(const std::string& node_id) const {
  std::lock_guard lock(mu);
  auto it = seenTLS_.find(node_id);
  if (it == seenTLS_.end()) return std::nullopt;
  return it->second;
}

ladder::Refreshed Session::refreshTLS(const base::Context& c, const std::string& stage, const std::string& node_id,
                                      std::string& token) {
  if (stage == "pin") {
    auto fresh = e.RefreshCatalog(c, true);
    if (!fresh.ok()) return {};
    const catalog::Node* n = (*fresh)->Node(node_id);
    if (n == nullptr || !n->tls) return {};
    auto known = knownTLS(node_id);
    if (known && known->address == n->tls->address && known->port == n->tls->port && known->sha256 == n->tls->sha256) {
      return {};
    }
    return ladder::Refreshed{n->tls, token, true};
  }
  if (stage == "upgrade") {
    auto g = e.hub_->Access(c);
    if (!g.ok() || !g->tls || g->tls->token == token) return {};
    e.files_->SaveGrant(*g);
    setGrant(*g);
    token = g->tls->token;
    Engine::CatalogPtr cat = e.validCatalog();
    if (!cat) return {};
    const catalog::Node* n = cat->Node(node_id);
    if (n == nullptr || !n->tls) return {};
    return ladder::Refreshed{n->tls, token, true};
  }
  return {};
}

base::Result<std::vector<catalog::Node>> Session::candidates(const catalog::Catalog& cat,
                                                             const catalog::KeySet* excluded, bool skip_leaving) {
  static const catalog::KeySet kNone;
  const catalog::KeySet& ex = excluded != nullptr ? *excluded : kNone;
  if (req.IsChain()) return cat.ChainOrder(req.EntryCountry, req.Country, ex, skip_leaving, *e.rnd_);
  std::string country = req.Country;
  if (excluded != nullptr) {
    std::lock_guard lock(mu);
    if (!node_.id.empty()) country = node_.country_iso;
  }
  return cat.Order(country, ex, skip_leaving, *e.rnd_);
}

}  // namespace orv::core
