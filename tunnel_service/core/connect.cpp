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

double seconds_since(const base::Clock& clock, base::WallTime t0) {
  return std::chrono::duration<double>(clock.now() - t0).count();
}

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

base::Status Engine::Connect(const base::Context& ctx, Request req) {
  if (req.StartedBy.empty()) req.StartedBy = "app";
  auto s = std::make_shared<Session>(*this, req);
  {
    std::lock_guard entry(connect_entry_mu_);
    auto running = [this] {
      std::lock_guard lock(mu_);
      return sess_ != nullptr;
    };
    // A refused connect must not report the running session as lost: its
    // marker is live, not left over from a previous process.
    if (running()) return ErrSessionRunning();
    attempts_->SweepOpenAttempt(*files_);
    attempts_->ReportLostSession(*files_);
    std::lock_guard lock(mu_);
    sess_ = s;
  }
  files_->SaveRequest(req);

  std::optional<Failure> failed;
  {
    // The caller giving up stops the session; the first stop reason wins.
    auto watch = ctx.on_done([s] { s->requestStop("cancelled"); });
    failed = s->connect();
  }
  if (failed) {
    s->abandon(*failed);
    return failed->error();
  }
  s->go([](Session& ss) { ss.run(); });
  return {};
}

std::optional<Failure> Session::connect() {
  const base::Clock& clock = *e.clock_;
  const base::WallTime t0 = clock.now();
  auto [net_key, net_type, offline] = e.network();
  (void)net_key;
  std::shared_ptr<Attempt> att = e.attempts_->New(net_type, req.KillSwitch);
  {
    std::lock_guard lock(mu);
    att_ = att;
  }
  auto fail = [&](Failure f) { return e.attempts_->FailConnect(*att, t0, std::get<2>(e.network()), std::move(f)); };
  auto cancelled = [&] { return e.attempts_->Cancelled(*att, t0, stopReason(), e.State().Phase); };

  e.rec_->Lifecycle("tunnel-start", req.StartedBy, "", id, -1);
  e.rec_->Logf("wg_connect_start", {{"stealth", "0"},
                                    {"build", e.cfg_.Build},
                                    {"ks", flag(req.KillSwitch)},
                                    {"ian", flag(req.IncludeAllNetworks)},
                                    {"country", req.Country},
                                    {"entry", req.EntryCountry}});
  e.log_.Infof(
      "════ connect: country={} entry={} started_by={} kill_switch={} include_all_networks={} network={} offline={} "
      "only_tls={} attempt={} session={}",
      base::quote(req.Country), base::quote(req.EntryCountry), req.StartedBy, req.KillSwitch, req.IncludeAllNetworks,
      net_type, offline, req.OnlyTLS, logx::Short(att->id), id);
  if (req.IsChain() && req.OnlyTLS) {
    e.log_.Warnf("Q4V-174: only_tls ignored for a Multi Hop chain — pairs have no TLS path");
    req.OnlyTLS = false;
  }
  saveMarker();
  e.setState(mutate::ConnectStarted(req.Country, att->id));
  if (offline) e.log_.Warnf("Q4V-174: the platform reports no network → connecting anyway; the handshake decides");

  e.prepareResolve(e.anyCatalog().get(), "connect");
  auto cat = e.RefreshCatalog(ctx, false);
  if (!cat.ok()) {
    if (ctx.done()) return cancelled();
    return fail(classify(cat.error()).At(stage::kCatalog));
  }
  att->catalogVersion = (*cat)->version;
  e.prepareResolve(cat->get(), "catalog");
  e.setState(mutate::CatalogReady());

  auto identity = e.ids_->Get();
  if (!identity.ok()) return fail(IdentityFailed(identity.error()).At(stage::kAccess));
  const bool had_device = identity->Registered();

  hub::Access grant;
  auto fresh = e.hub_->Access(ctx);
  if (fresh.ok()) {
    grant = std::move(*fresh);
    e.files_->SaveGrant(grant);
    if (!had_device) e.rec_->Logf("wg_registered", {{"platform", e.cfg_.Platform}});
    e.rec_->Logf("wg_access_ok", {{"awg", "0"}, {"tariff", std::to_string(grant.tariff_class)}});
  } else {
    if (ctx.done()) return cancelled();
    std::optional<hub::Access> cached;
    if (hub::IsUnreachable(fresh.error())) cached = e.cachedGrant();
    if (!cached) return fail(classify(fresh.error()).At(stage::kAccess));
    e.log_.Warnf("Q4V-174: access unreachable ({}) → using the cached grant (expires in {}h)", fresh.error(),
                 (cached->expires_at - e.nowUnix()) / 3600);
    grant = std::move(*cached);
  }
  setGrant(grant);
  e.setState(mutate::GrantReady(grant.tariff_class));

  auto nodes = candidates(**cat, nullptr, false);
  if (!nodes.ok()) {
    e.log_.Errorf("Q4V-174: no node to connect to: country={} entry={} → {}", base::quote(req.Country),
                  base::quote(req.EntryCountry), nodes.error());
    return fail(classify(nodes.error()).At(stage::kNode));
  }
  if (req.IsChain()) {
    std::vector<std::string> ids;
    for (const auto& n : *nodes) ids.push_back(n.id);
    e.rec_->Logf("wg_multihop",
                 {{"entry", req.EntryCountry}, {"exit", req.Country}, {"pairs", std::to_string(nodes->size())}});
    e.log_.Infof("multihop: {} pair(s) {} → {}: {}", nodes->size(), req.EntryCountry, req.Country,
                 base::list_text(ids));
  }

  WalkResult walk = climb(*cat, std::move(*nodes), *att, grant.ready_deadline, false);
  if (walk.established) {
    const base::WallTime up = clock.now();
    std::string path;
    int port = 0;
    std::string node_id;
    {
      std::lock_guard lock(mu);
      att->establishedAt = up;
      established_ = up;
      path = path_;
      port = port_;
      node_id = node_.id;
    }
    const double elapsed = seconds_since(clock, t0);
    e.rec_->Lifecycle("tunnel-up", req.StartedBy, fmt::format("{} {}:{}", path, node_id, port), id, 0);
    e.rec_->Logf("wg_connect_ok", {{"node", node_id},
                                   {"path", path},
                                   {"port", std::to_string(port)},
                                   {"elapsed_s", fmt::format("{:.1f}", elapsed)}});
    e.log_.Infof("════ CONNECTED via {} on {}:{} ({}) in {:.1f}s attempt={}", path, node_id, port, att->reason, elapsed,
                 logx::Short(att->id));
    saveMarker();
    e.setState(mutate::Connected(base::unixSeconds(up)));
    return std::nullopt;
  }
  if (walk.cancelled) return cancelled();
  return fail(WalkFailure(walk.tunnelError, walk.lastResult, walk.lastDetail));
}

}  // namespace orv::core
