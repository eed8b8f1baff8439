// The connect sequence: catalogue, access grant, candidate nodes, the node
// walk, "connected".
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.h"
#include "core/engine.h"
#include "core/session.h"

namespace orv::core {

namespace {

using base::secondsSince;

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Admits one session at a time, then runs the whole connect sequence before returning. The caller
// gets errSessionRunning while another session holds sess_, the failure's error when the sequence
// breaks off, and an empty status once the tunnel is up.
base::Status Engine::connect(const base::Context& ctx, Request req) {
  if (req.started_by.empty()) req.started_by = "app";
  auto s = std::make_shared<Session>(*this, req);
  // One wait per call at most: if the second round still finds a session in sess_, another connect
  // got in first, and this one is refused even if that session is ending too.
  for (bool waited = false;; waited = true) {
    std::shared_ptr<Session> ending;
    {
      // Held from the look at sess_ to the assignment, so two connects cannot both find it empty.
      // mu_ is taken just for the short accesses, which leaves the attempt clean-up between them
      // free of it.
      std::lock_guard entry(connect_entry_mu_);
      std::shared_ptr<Session> current;
      {
        std::lock_guard lock(mu_);
        current = sess_;
      }
      // A refused connect must not report the running session as lost: its
      // marker is live, not left over from a previous process.
      if (current && (waited || !current->isEnding())) return errSessionRunning();
      if (!current) {
        attempts_->sweepOpenAttempt(*files_);
        attempts_->reportLostSession(*files_);
        std::lock_guard lock(mu_);
        sess_ = s;
        break;
      }
      ending = std::move(current);
    }
    // The previous session is only finishing its teardown (its ending and
    // the hold may be out already): a person's tap right after it must not
    // be refused. Waited for outside the entry lock, so that another connect
    // is still refused at once meanwhile.
    if (!awaitTeardown(ctx, *ending)) return errSessionRunning();
  }
  // Written after admission, so a refused connect leaves the stored request alone.
  // includeAllNetworks() falls back on this copy when no session is held.
  files_->saveRequest(req);

  std::optional<Failure> failed;
  {
    // The caller giving up stops the session; the first stop reason wins.
    auto watch = ctx.onDone([s] { s->requestStop("cancelled"); });
    failed = s->connect();
  }
  // A failed session is abandoned here and does not reach run(); the caller receives the same
  // failure as an error.
  if (failed) {
    s->abandon(*failed);
    return failed->error();
  }
  s->go([](Session& ss) { ss.run(); });
  return {};
}

// Returns nullopt when connected. The other exits go through the fail and cancelled helpers below,
// which hand the attempt and its start time t0 to Attempts, so that each ending is recorded
// against the same attempt.
std::optional<Failure> Session::connect() {
  const base::Clock& clock = *e.clock_;
  const base::WallTime t0 = clock.now();
  auto [net_key, net_type, offline] = e.network();
  (void)net_key;
  std::shared_ptr<Attempt> att = e.attempts_->create(net_type, req.kill_switch);
  {
    // att_ is shared with other users of the session, hence the lock. The local pointer keeps the
    // attempt alive through the sequence whatever happens to att_.
    std::lock_guard lock(mu_);
    att_ = att;
  }
  // Asks for the network again instead of using the offline value captured above: the failure is
  // judged by the connection as it is when the step fails.
  auto fail = [&](Failure f) { return e.attempts_->failConnect(*att, t0, std::get<2>(e.network()), std::move(f)); };
  auto cancelled = [&] { return e.attempts_->cancelled(*att, t0, stopReason(), e.state().phase); };

  e.rec_->lifecycle("tunnel-start", req.started_by, "", id, -1);
  e.rec_->logf("wg_connect_start", {{"stealth", "0"},
                                    {"build", e.cfg_.build},
                                    {"ks", flag(req.kill_switch)},
                                    {"ian", flag(req.include_all_networks)},
                                    {"country", req.country},
                                    {"entry", req.entry_country}});
  e.log_.infof(
      "════ connect: country={} entry={} started_by={} kill_switch={} include_all_networks={} network={} offline={} "
      "only_tls={} attempt={} session={}",
      base::quote(req.country), base::quote(req.entry_country), req.started_by, req.kill_switch,
      req.include_all_networks, net_type, offline, req.only_tls, logx::shortName(att->id), id);
  // Dropped before the candidates are picked, so the steps below see a chain request without the
  // TLS restriction.
  if (req.isChain() && req.only_tls) {
    e.log_.warnf("Q4V-174: only_tls ignored for a Multi Hop chain — pairs have no TLS path");
    req.only_tls = false;
  }
  // Saved before the first network request and once more after the tunnel is up, when established_
  // has its value.
  saveMarker();
  e.setState(mutate::connectStarted(req.country, att->id));
  if (offline) e.log_.warnf("Q4V-174: the platform reports no network → connecting anyway; the handshake decides");

  // The refresh may dial the API's fallback addresses, so the host prepares them from whatever
  // catalogue is cached, expired or not. With none cached the call does nothing; the second call
  // below covers the addresses of the refreshed catalogue.
  e.prepareResolve(e.anyCatalog().get(), "connect");
  auto cat = e.refreshCatalog(ctx, false);
  if (!cat.ok()) {
    // Tested before the error is classified: a request cut off by a stop counts as cancelled and
    // not as a catalogue failure. The access step does the same.
    if (ctx.done()) return cancelled();
    return fail(classify(cat.error()).at(stage::kCatalog));
  }
  att->catalog_version = (*cat)->version;
  e.prepareResolve(cat->get(), "catalog");
  e.setState(mutate::catalogReady());

  auto identity = e.ids_->get();
  if (!identity.ok()) return fail(identityFailed(identity.error()).at(stage::kAccess));
  // Read before access(), which may register the device; afterwards the two cases could not be
  // told apart for the wg_registered event.
  const bool had_device = identity->registered();

  hub::Access grant;
  auto fresh = e.hub_->access(ctx);
  if (fresh.ok()) {
    grant = std::move(*fresh);
    e.files_->saveGrant(grant);
    if (!had_device) e.rec_->logf("wg_registered", {{"platform", e.cfg_.platform}});
    e.rec_->logf("wg_access_ok", {{"awg", "0"}, {"tariff", std::to_string(grant.tariff_class)}});
  } else {
    if (ctx.done()) return cancelled();
    std::optional<hub::Access> cached;
    // The cached grant stands in just for an unreachable hub. An answer that refuses access fails
    // the connect even when a usable grant is stored.
    if (hub::isUnreachable(fresh.error())) cached = e.cachedGrant();
    if (!cached) return fail(classify(fresh.error()).at(stage::kAccess));
    // Whole hours, rounded down: 7000 seconds left are logged as 1h.
    e.log_.warnf("Q4V-174: access unreachable ({}) → using the cached grant (expires in {}h)", fresh.error(),
                 (cached->expires_at - e.nowUnix()) / 3600);
    grant = std::move(*cached);
  }
  setGrant(grant);
  e.setState(mutate::grantReady(grant.tariff_class));

  auto nodes = candidates(**cat, nullptr, false);
  if (!nodes.ok()) {
    e.log_.errorf("Q4V-174: no node to connect to: country={} entry={} → {}", base::quote(req.country),
                  base::quote(req.entry_country), nodes.error());
    return fail(classify(nodes.error()).at(stage::kNode));
  }
  if (req.isChain()) {
    std::vector<std::string> ids;
    for (const auto& n : *nodes) ids.push_back(n.id);
    e.rec_->logf("wg_multihop",
                 {{"entry", req.entry_country}, {"exit", req.country}, {"pairs", std::to_string(nodes->size())}});
    e.log_.infof("multihop: {} pair(s) {} → {}: {}", nodes->size(), req.entry_country, req.country,
                 base::listText(ids));
  }

  // Takes over the candidate list and tries to bring a tunnel up within the grant's ready
  // deadline. The result separates three cases: established, cancelled, or failed with the last
  // error and detail seen.
  WalkResult walk = climb(*cat, std::move(*nodes), *att, grant.ready_deadline, false);
  if (walk.established) {
    const base::WallTime up = clock.now();
    std::string path;
    int port = 0;
    std::string node_id;
    {
      // Path, port and node are copied under one lock, so the event, the telemetry and the log
      // line below describe the same connection. The attempt and the session get the same time.
      std::lock_guard lock(mu_);
      att->established_at = up;
      established_ = up;
      path = path_;
      port = port_;
      node_id = node_.id;
    }
    const double elapsed = secondsSince(clock, t0);
    e.rec_->lifecycle("tunnel-up", req.started_by, fmt::format("{} {}:{}", path, node_id, port), id, 0);
    e.rec_->logf("wg_connect_ok", {{"node", node_id},
                                   {"path", path},
                                   {"port", std::to_string(port)},
                                   {"elapsed_s", fmt::format("{:.1f}", elapsed)}});
    e.log_.infof("════ CONNECTED via {} on {}:{} ({}) in {:.1f}s attempt={}", path, node_id, port, att->reason, elapsed,
                 logx::shortName(att->id));
    saveMarker();
    e.setState(mutate::connected(base::unixSeconds(up)));
    return std::nullopt;
  }
  // Comes before walkFailure(), so a stop in the middle of the walk is not blamed on the last node
  // tried.
  if (walk.cancelled) return cancelled();
  return fail(walkFailure(walk.tunnel_error, walk.last_result, walk.last_detail));
}

}  // namespace orv::core
