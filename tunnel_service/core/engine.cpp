#include "core/engine.h"

#include <sys/utsname.h>

#include <chrono>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "contract/envelope.h"
#include "core/session.h"

namespace orv::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a stop may run before the engine says so.
constexpr auto kStopWarning = 12s;
// Most bytes of the running-work report logged for a slow stop.
constexpr size_t kDumpLimit = 262'144;

}  // namespace

base::json::Ordered to_json(const TunSettings& t) {
  base::json::Ordered o = base::json::Ordered::object();
  o["address"] = t.Address;
  o["dns"] = t.DNS;
  o["mtu"] = t.MTU;
  return o;
}

std::string OSVersionText() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  return fmt::format("{} {}", u.sysname, u.release);
}

void ApplySettings(Config& cfg, const kit::Settings& s, const logx::Logger& log) {
  cfg.NetworkID = s.network_id;
  cfg.APIBase = s.api_base;
  cfg.TrustRoots = s.trust_roots;
  cfg.TenantKey = base::crypto::Secret();
  if (s.tenant_key_file.empty()) return;
  auto pieces = kit::ReadTenantPieces(s.tenant_key_file);
  if (!pieces.ok()) {
    log.Warnf("tenant key not loaded: {}", pieces.error());
    return;
  }
  if (auto key = kit::TenantKey(pieces->a, pieces->b)) cfg.TenantKey = std::move(*key);
}

const base::Error& ErrSessionRunning() {
  static const base::Error e = base::Error::sentinel("core: a session is already running");
  return e;
}

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg, Runtime rt) {
  if (cfg.StateDir.empty() || cfg.NetworkID.empty() || cfg.APIBase.empty()) {
    return base::Error("core: StateDir, NetworkID and APIBase are required");
  }
  if (!cfg.Secrets) return base::Error("core: no secret store");
  std::vector<std::string> roots;
  for (const std::string& root : cfg.TrustRoots) {
    auto key = base::json::b64decode(root);
    if (!key || key->size() != base::crypto::kEd25519Public) {
      return base::errorf("core: trust root {} is not an Ed25519 key", base::quote(logx::Short(root)));
    }
    roots.push_back(std::move(*key));
  }
  if (roots.empty()) return base::Error("core: no trust roots");
  // Everything below trusts what it finds in the folder: only we may change it.
  if (base::Status s = base::ensure_private_dir("state folder", cfg.StateDir, 0700); !s.ok()) {
    return base::wrap(s.error(), "core");
  }

  std::unique_ptr<Engine> e(new Engine());
  Engine& en = *e;
  en.cfg_ = std::move(cfg);
  en.log_ = en.cfg_.Log;
  en.roots_ = std::move(roots);
  if (rt.Clock != nullptr) {
    en.clock_ = rt.Clock;
  } else {
    en.own_clock_ = std::make_unique<base::SystemClock>();
    en.clock_ = en.own_clock_.get();
  }
  en.tunnel_up_ = rt.TunnelUp ? std::move(rt.TunnelUp) : RealTunnelUp(rt.Clock);
  en.knocks_ = std::make_unique<base::TaskGroup>();
  en.run_round_ = rt.RunRound ? std::move(rt.RunRound) : RunRound(ladder::Run);
  en.tasks_ = std::make_unique<base::TaskGroup>();
  en.intn_ = std::move(rt.Intn);
  en.knock_ = rt.Knock ? std::move(rt.Knock)
                       : [clock = rt.Clock, tasks = en.knocks_.get()](const base::Context& ctx, ladder::KnockParams p) {
                           p.Clock = clock;
                           p.Tasks = tasks;
                           return ladder::Knock(ctx, p);
                         };

  uint64_t seed = 0;
  std::string seed_bytes = base::crypto::random_bytes(sizeof seed);
  for (unsigned char c : seed_bytes) seed = (seed << 8) | c;
  en.rnd_ = std::make_unique<catalog::SeededRand>(seed);

  const fs::path dir(en.cfg_.StateDir);
  const logx::Logger& log = en.log_;
  base::Clock* clock = en.clock_;
  en.ids_ = std::make_shared<identity::Manager>(en.cfg_.Secrets, log);
  en.hclock_ = hub::NewClock((dir / "clock.json").string(), log.With("clock"));
  en.store_ =
      catalog::NewStore(dir, en.cfg_.NetworkID, en.roots_, log,
                        catalog::CorrectedNow(*clock, [hc = en.hclock_](base::WallTime t) { return hc->Now(t); }));
  en.memory_ =
      std::make_unique<ladder::Memory>(dir / ladder::kMemoryFile, [clock] { return base::unixSeconds(clock->now()); });
  en.buffer_ = std::make_shared<telemetry::Buffer>(dir, log);
  en.rec_ = std::make_unique<telemetry::Recorder>(en.buffer_, log);
  en.rec_->AppVersion = en.cfg_.AppVersion;
  en.rec_->OS = en.cfg_.OSVersion;
  en.rec_->Now = [clock] { return clock->now(); };

  hub::Config hc;
  hc.APIBase = en.cfg_.APIBase;
  hc.Endpoints = [&en] { return en.apiEndpoints(); };
  hc.Platform = en.cfg_.Platform;
  hc.AppVersion = en.cfg_.AppVersion;
  hc.OSVersion = en.cfg_.OSVersion;
  hc.TenantKey = en.cfg_.TenantKey;
  hc.Identity = en.ids_;
  hc.Dial = [&en](const base::Context& ctx, const std::string& network, const std::string& address) {
    return en.dialAPI(ctx, network, address);
  };
  hc.Clock = en.hclock_;
  hc.OnEvent = [&en](std::string_view kind, std::string_view text) { en.onHubEvent(kind, text); };
  hc.Log = log;
  hc.Now = clock;
  hc.ExtraCAPem = std::move(rt.ExtraCAPem);
  en.hub_ = hub::New(std::move(hc));

  en.rec_->Upload = [hub = en.hub_.get()](const base::Context& ctx, const std::string& batch,
                                          const std::vector<std::string>& lines) -> base::Result<int> {
    auto accepted = hub->Telemetry(ctx, batch, lines);
    if (!accepted) return accepted.error();
    return static_cast<int>(*accepted);
  };
  en.rec_->IncludeAllNetworks = [&en] { return en.includeAllNetworks(); };

  en.files_ = std::make_unique<StateFiles>(dir, log);
  en.pub_ = std::make_unique<Publisher>(*en.files_, *clock);
  en.attempts_ = std::make_unique<Attempts>(*en.rec_, *clock, log);

  if (auto loaded = en.store_->Load()) {
    log.Infof("engine: cached catalog v{} ({} nodes, expired={})", loaded->Catalog.version,
              loaded->Catalog.nodes.size(), loaded->Expired);
    en.cat_ = std::make_shared<const catalog::Catalog>(std::move(loaded->Catalog));
    en.etag_ = std::move(loaded->ETag);
  } else {
    log.Infof("engine: no cached catalog");
  }

  log.Infof("engine: ready platform={} app={} os={} build={} network={} tenant_key={} state_dir={}", en.cfg_.Platform,
            en.cfg_.AppVersion, en.cfg_.OSVersion, en.cfg_.Build, en.cfg_.NetworkID, !en.cfg_.TenantKey.empty(),
            en.cfg_.StateDir);
  return e;
}

Engine::~Engine() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = sess_ != nullptr;
  }
  if (running) Disconnect("engine-closed");
  tasks_->Wait();
}

base::WallTime Engine::now() const { return hclock_->Now(clock_->now()); }

int64_t Engine::nowUnix() const { return base::unixSeconds(now()); }

Engine::CatalogPtr Engine::validCatalog() const {
  const int64_t t = nowUnix();
  std::lock_guard lock(mu_);
  if (cat_ && cat_->expires_at >= t) return cat_;
  return nullptr;
}

Engine::CatalogPtr Engine::anyCatalog() const {
  std::lock_guard lock(mu_);
  return cat_;
}

Engine::CatalogPtr Engine::Catalog() const { return validCatalog(); }

hub::EndpointLists Engine::apiEndpoints() const {
  CatalogPtr cat = anyCatalog();
  if (!cat) return {};
  return hub::EndpointLists{cat->api.base_urls, cat->api.addresses};
}

std::tuple<std::string, std::string, bool> Engine::network() const {
  std::lock_guard lock(mu_);
  return {net_key_, net_type_, offline_};
}

std::string Engine::sessionID() const {
  std::lock_guard lock(mu_);
  return sess_ ? sess_->id : std::string();
}

std::string Engine::startedBy() const {
  std::lock_guard lock(mu_);
  return sess_ ? "extension" : "app";
}

bool Engine::includeAllNetworks() const {
  {
    std::lock_guard lock(mu_);
    if (sess_) return sess_->req.IncludeAllNetworks;
  }
  auto last = files_->LastRequest();
  return last && last->IncludeAllNetworks;
}

void Engine::onHubEvent(std::string_view kind, std::string_view text) {
  rec_->Lifecycle(kind, startedBy(), text, sessionID(), -1);
}

Engine::CatalogPtr Engine::adoptCatalog(CatalogPtr cat, const std::string& etag) {
  std::lock_guard lock(mu_);
  // Refreshes run from several tasks; one that applied an older version must
  // not replace a newer one adopted meanwhile.
  if (!cat_ || cat->version >= cat_->version) {
    cat_ = std::move(cat);
    etag_ = etag;
  }
  return cat_;
}

base::Result<Engine::CatalogPtr> Engine::RefreshCatalog(const base::Context& ctx, bool force) {
  return refresh(ctx, force, false);
}

base::Result<Engine::CatalogPtr> Engine::refresh(const base::Context& ctx, bool force, bool retried) {
  std::string etag;
  {
    std::lock_guard lock(mu_);
    etag = etag_;
  }
  if (force || !validCatalog()) etag.clear();

  auto answer = hub_->Bootstrap(ctx, etag);
  // Judged again now that the answer is in: the cached catalogue may have
  // expired while the request ran.
  CatalogPtr valid = validCatalog();
  if (!answer.ok()) {
    if (valid) {
      log_.Warnf("catalog refresh failed ({}) → staying on cached v{}", answer.error(), valid->version);
      return valid;
    }
    log_.Errorf("Q4V-174: catalog refresh failed and nothing usable is cached: {}", answer.error());
    return answer.error();
  }
  if (answer->not_modified) {
    if (valid) return valid;
    if (retried) {
      // Not modified although nothing was asked for, twice: asking again would loop.
      base::Error err("catalog: the hub answered 304 to a request without an ETag");
      log_.Errorf("Q4V-174: catalog refresh failed and nothing usable is cached: {}", err);
      return err;
    }
    // Nothing valid to stay on: ask once for the whole catalogue.
    return refresh(ctx, true, true);
  }

  auto applied = store_->Apply(answer->envelope, answer->etag);
  if (!applied.ok()) {
    if (applied.error().is(catalog::ErrNotNewer())) {
      if (valid) return valid;
      return contract::rejectText(contract::kReasonExpired, "the hub serves nothing newer than an expired catalog");
    }
    if (valid) {
      log_.Errorf("Q4V-174: fresh catalog rejected ({}) → staying on cached v{}", applied.error(), valid->version);
      return valid;
    }
    return applied.error();
  }
  auto fresh = std::make_shared<const catalog::Catalog>(std::move(*applied));
  rec_->Logf("wg_catalog_ok",
             {{"version", std::to_string(fresh->version)}, {"nodes", std::to_string(fresh->nodes.size())}});
  return adoptCatalog(std::move(fresh), answer->etag);
}

std::optional<hub::Access> Engine::cachedGrant() const { return UsableCachedGrant(files_->StoredGrant(), nowUnix()); }

telemetry::FlushResult Engine::FlushTelemetry(const base::Context& ctx) {
  auto id = ids_->Get();
  if (!id.ok() || !id->Registered()) return {};
  return rec_->Flush(ctx);
}

void Engine::NetworkChanged(const std::string& key, const std::string& network_type, bool online) {
  {
    std::lock_guard lock(mu_);
    bool changed = key != net_key_ || network_type != net_type_ || online == offline_;
    net_key_ = key;
    net_type_ = network_type;
    offline_ = !online;
    if (!changed) return;
  }
  log_.Infof("network: type={} online={} key={}", network_type, online, logx::Short(key));
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (s && online) s->go([network_type](Session& ss) { ss.onNetworkChange(network_type); });
}

void Engine::Wake() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (s) s->go([](Session& ss) { ss.onWake("platform"); });
}

void Engine::TunnelLost(const std::string& why) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (!s || !s->isEstablished() || s->isStopped() || s->ctx.done()) return;
  log_.Errorf("Q4V-194: the tunnel interface is gone ({}) → the session ends as failed", why);
  s->go([f = InterfaceLost(why), why](Session& ss) { ss.fail(f, "interface lost: " + why); });
}

core::State Engine::State() const { return pub_->Current(); }

std::optional<core::State> Engine::HolderState() const { return files_->HolderState(); }

void Engine::OnState(Publisher::Listener listener) { pub_->OnState(std::move(listener)); }

std::optional<Request> Engine::LastRequest() const { return files_->LastRequest(); }

std::optional<core::Traffic> Engine::Traffic() const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (!s || s->isStopped() || !s->isEstablished()) return std::nullopt;
  std::shared_ptr<Tunnel> t = s->tunnel();
  if (!t) return std::nullopt;
  wg::Stats st = t->Stats();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  return core::Traffic{st.RxBytes, st.TxBytes, s->id, ms};
}

void Engine::AppAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                        bool kill_switch) {
  std::string type = std::get<1>(network());
  std::optional<int64_t> version;
  if (CatalogPtr cat = validCatalog()) version = cat->version;
  attempts_->AppAttempt(outcome, stage, code, text, kill_switch, type, version);
}

void Engine::Note(std::string_view name, const std::map<std::string, std::string>& params) { rec_->Logf(name, params); }

void Engine::Release(const base::Context& ctx) { hub_->Release(ctx); }

int64_t Engine::Intn(int64_t n) { return intn_ ? intn_(n) : rnd_->Intn(n); }

void Engine::forgetSession(const Session* s) {
  std::lock_guard lock(mu_);
  if (sess_.get() == s) sess_.reset();
}

void Engine::Disconnect(std::string reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (!s) return;
  // The reason may come from a socket client: it reaches log lines and telemetry.
  reason = reason.empty() ? std::string("user") : CleanReason(reason);
  // No stack dump of every thread exists here; what the engine knows of its
  // own running work stands in for it.
  auto warn = clock_->after(kStopWarning, [this, s, reason] {
    std::string dump = fmt::format("session={} phase={} uptime={}s stopped={} stop_reason={}", s->id, State().Phase,
                                   s->uptime(), s->isStopped(), s->stopReason());
    if (dump.size() > kDumpLimit) dump.resize(kDumpLimit);
    log_.Errorf("Q4V-185: stop ({}) still running after {} → {}", reason, base::duration_text(kStopWarning), dump);
  });
  s->stop(reason);
  warn.reset();
}

}  // namespace orv::core
