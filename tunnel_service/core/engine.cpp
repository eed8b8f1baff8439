/*
 * Builds the long-lived parts of the tunnel service and keeps at most one session, to which it
 * forwards outside events. create() wires the parts together through callbacks and raw pointers,
 * so they depend on the engine's address and on the order of construction. mu_ guards the session
 * pointer, the catalogue with its ETag, and the network fields. Methods copy what they need under
 * it and then work unlocked, because a session call may come back into the engine. Catalogue
 * refreshes prefer a cached copy that is still valid over reporting an error.
 */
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

// How long a stop may run before the engine says so; a connect waits as
// long for the teardown of a session that is ending.
constexpr auto kStopWarning = 12s;
// Most bytes of the running-work report logged for a slow stop.
constexpr size_t kDumpLimit = 262'144;

}  // namespace

base::json::Ordered to_json(const TunSettings& t) {
  base::json::Ordered o = base::json::Ordered::object();
  o["address"] = t.address;
  o["dns"] = t.dns;
  o["mtu"] = t.mtu;
  return o;
}

// Falls back to the bare platform name when the kernel gives no answer.
std::string osVersionText() {
  utsname u{};
  if (::uname(&u) != 0) return std::string(kPlatform);
  return fmt::format("{}/{}", kPlatform, u.release);
}

void applySettings(Config& cfg, const kit::Settings& s, const logx::Logger& log) {
  cfg.network_id = s.network_id;
  cfg.api_base = s.api_base;
  cfg.trust_roots = s.trust_roots;
  // Cleared first, so that a missing file, an unreadable one or pieces that form no key leave an
  // empty key and not the one from earlier settings.
  cfg.tenant_key = base::crypto::Secret();
  if (s.tenant_key_file.empty()) return;
  auto pieces = kit::readTenantPieces(s.tenant_key_file);
  if (!pieces.ok()) {
    log.warnf("tenant key not loaded: {}", pieces.error());
    return;
  }
  if (auto key = kit::tenantKey(pieces->a, pieces->b)) cfg.tenant_key = std::move(*key);
}

// One static object, initialised on first use, so each refusal refers to the same error.
const base::Error& errSessionRunning() {
  static const base::Error kE = base::Error::sentinel("core: a session is already running");
  return kE;
}

// Checks the configuration before anything is built, so a bad one returns an error with no parts
// started. The callbacks below capture a reference to the heap object; returning the unique_ptr
// moves the pointer and leaves the engine where it is.
base::Result<std::unique_ptr<Engine>> Engine::create(Config cfg, Runtime rt) {
  if (cfg.state_dir.empty() || cfg.network_id.empty() || cfg.api_base.empty()) {
    return base::Error("core: StateDir, NetworkID and APIBase are required");
  }
  if (!cfg.secrets) return base::Error("core: no secret store");
  std::vector<std::string> roots;
  for (const std::string& root : cfg.trust_roots) {
    auto key = base::json::b64decode(root);
    // Decoding alone is not enough: text that is valid base64 but of another length is refused,
    // and one bad root fails the whole creation.
    if (!key || key->size() != base::crypto::kEd25519Public) {
      return base::errorf("core: trust root {} is not an Ed25519 key", base::quote(logx::shortName(root)));
    }
    roots.push_back(std::move(*key));
  }
  if (roots.empty()) return base::Error("core: no trust roots");
  // Everything below trusts what it finds in the folder: only we may change it.
  if (base::Status s = base::ensurePrivateDir("state folder", cfg.state_dir, 0700); !s.ok()) {
    return base::wrap(s.error(), "core");
  }

  std::unique_ptr<Engine> e(new Engine());
  Engine& en = *e;
  en.cfg_ = std::move(cfg);
  en.log_ = en.cfg_.log;
  en.roots_ = std::move(roots);
  // A clock passed in stays the caller's and must outlive the engine. Otherwise the engine owns a
  // system clock, and clock_ points to it.
  if (rt.clock != nullptr) {
    en.clock_ = rt.clock;
  } else {
    en.own_clock_ = std::make_unique<base::SystemClock>();
    en.clock_ = en.own_clock_.get();
  }
  en.tunnel_up_ = rt.tunnel_up ? std::move(rt.tunnel_up) : realTunnelUp(rt.clock);
  en.knocks_ = std::make_unique<base::TaskGroup>();
  en.run_round_ = rt.run_round ? std::move(rt.run_round) : RunRound(ladder::run);
  en.tasks_ = std::make_unique<base::TaskGroup>();
  // Captures the group's raw pointer, so tasks_ has to exist before this line and as long as
  // spawn_ is in use. The knock callback depends on knocks_ in the same way.
  en.spawn_ = [tasks = en.tasks_.get()](std::function<void()> fn) { return tasks->go(std::move(fn)); };
  en.intn_ = std::move(rt.intn);
  en.knock_ = rt.knock ? std::move(rt.knock)
                       : [clock = rt.clock, tasks = en.knocks_.get()](const base::Context& ctx, ladder::KnockParams p) {
                           p.clock = clock;
                           p.tasks = tasks;
                           return ladder::knock(ctx, p);
                         };

  uint64_t seed = 0;
  std::string seed_bytes = base::crypto::randomBytes(sizeof seed);
  // Packs the random bytes into one integer, first byte highest: 0x12 then 0x34 gives 0x1234 after
  // two rounds.
  for (unsigned char c : seed_bytes) seed = (seed << 8) | c;
  en.rnd_ = std::make_unique<catalog::SeededRand>(seed);

  const fs::path dir(en.cfg_.state_dir);
  const logx::Logger& log = en.log_;
  base::Clock* clock = en.clock_;
  en.ids_ = std::make_shared<identity::Manager>(en.cfg_.secrets, log);
  en.hclock_ = hub::newClock((dir / "clock.json").string(), log.with("clock"));
  // The store judges expiry by the hub-corrected time, so hclock_ must be set before this. The
  // lambda holds its own copy of the clock handle.
  en.store_ =
      catalog::newStore(dir, en.cfg_.network_id, en.roots_, log,
                        catalog::correctedNow(*clock, [hc = en.hclock_](base::WallTime t) { return hc->now(t); }));
  // Stamps its entries with the device clock, without the hub correction the store above uses.
  en.memory_ =
      std::make_unique<ladder::Memory>(dir / ladder::kMemoryFile, [clock] { return base::unixSeconds(clock->now()); });
  en.buffer_ = std::make_shared<telemetry::Buffer>(dir, log);
  en.rec_ = std::make_unique<telemetry::Recorder>(en.buffer_, log);
  en.rec_->app_version = en.cfg_.app_version;
  en.rec_->os = en.cfg_.os_version;
  en.rec_->now = [clock] { return clock->now(); };

  hub::Config hc;
  hc.api_base = en.cfg_.api_base;
  // Asked through a callback, so that the hub client sees the addresses of the catalogue adopted
  // last and not those known at start.
  hc.endpoints = [&en] { return en.apiEndpoints(); };
  hc.platform = en.cfg_.platform;
  hc.app_version = en.cfg_.app_version;
  hc.os_version = en.cfg_.os_version;
  hc.tenant_key = en.cfg_.tenant_key;
  hc.identity = en.ids_;
  hc.dial = [&en](const base::Context& ctx, const std::string& network, const std::string& address) {
    return en.dialAPI(ctx, network, address);
  };
  hc.clock = en.hclock_;
  hc.on_event = [&en](std::string_view kind, std::string_view text) { en.onHubEvent(kind, text); };
  hc.log = log;
  hc.now = clock;
  hc.extra_ca_pem = std::move(rt.extra_ca_pem);
  en.hub_ = hub::create(std::move(hc));

  // Set here and not beside the recorder's other fields because it needs hub_. The two use each
  // other: the hub reports its events to the recorder, and the recorder sends its batches through
  // the hub.
  en.rec_->upload = [hub = en.hub_.get()](const base::Context& ctx, const std::string& batch,
                                          const std::vector<std::string>& lines) -> base::Result<int> {
    auto accepted = hub->telemetry(ctx, batch, lines);
    if (!accepted) return accepted.error();
    return static_cast<int>(*accepted);
  };
  en.rec_->include_all_networks = [&en] { return en.includeAllNetworks(); };

  // The publisher and the attempts take references to the parts made before them, so these lines
  // cannot be reordered freely.
  en.files_ = std::make_unique<StateFiles>(dir, log);
  en.pub_ = std::make_unique<Publisher>(*en.files_, *clock);
  en.attempts_ = std::make_unique<Attempts>(*en.rec_, *clock, log);

  // An expired catalogue is loaded as well: anyCatalog() still offers its addresses for reaching
  // the API, while validCatalog() withholds it.
  if (auto loaded = en.store_->load()) {
    log.infof("engine: cached catalog v{} ({} nodes, expired={})", loaded->catalog.version,
              loaded->catalog.nodes.size(), loaded->expired);
    en.cat_ = std::make_shared<const catalog::Catalog>(std::move(loaded->catalog));
    en.etag_ = std::move(loaded->e_tag);
  } else {
    log.infof("engine: no cached catalog");
  }

  log.infof("engine: ready platform={} app={} os={} build={} network={} tenant_key={} state_dir={}", en.cfg_.platform,
            en.cfg_.app_version, en.cfg_.os_version, en.cfg_.build, en.cfg_.network_id, !en.cfg_.tenant_key.empty(),
            en.cfg_.state_dir);
  return e;
}

Engine::~Engine() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = sess_ != nullptr;
  }
  // Called without mu_, which disconnect() takes itself. The wait that follows lets the engine's
  // running tasks finish while its members still exist.
  if (running) disconnect("engine-closed");
  tasks_->wait();
}

// Device time corrected by what the hub clock has learnt. Catalogue and grant expiry are judged by
// it, so a wrong device clock matters less.
base::WallTime Engine::now() const { return hclock_->now(clock_->now()); }

int64_t Engine::nowUnix() const { return base::unixSeconds(now()); }

Engine::CatalogPtr Engine::validCatalog() const {
  const int64_t t = nowUnix();
  std::lock_guard lock(mu_);
  // The last second counts as valid: with expires_at 1000 the catalogue is returned at 1000 and
  // withheld at 1001.
  if (cat_ && cat_->expires_at >= t) return cat_;
  return nullptr;
}

// Ignores expiry, so it suits address lookups; code that must rely on the content should ask
// validCatalog().
Engine::CatalogPtr Engine::anyCatalog() const {
  std::lock_guard lock(mu_);
  return cat_;
}

Engine::CatalogPtr Engine::catalog() const { return validCatalog(); }

hub::EndpointLists Engine::apiEndpoints() const {
  CatalogPtr cat = anyCatalog();
  if (!cat) return {};
  return hub::EndpointLists{cat->api.base_urls, cat->api.addresses};
}

// The three values are copied under one lock, so they belong to the same network change.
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

// The held session's request wins over the stored one, which may describe an earlier connect. With
// neither, the answer is false.
bool Engine::includeAllNetworks() const {
  {
    std::lock_guard lock(mu_);
    if (sess_) return sess_->req.include_all_networks;
  }
  auto last = files_->lastRequest();
  return last && last->include_all_networks;
}

void Engine::onHubEvent(std::string_view kind, std::string_view text) {
  rec_->lifecycle(kind, startedBy(), text, sessionID(), -1);
}

Engine::CatalogPtr Engine::adoptCatalog(CatalogPtr cat, const std::string& etag) {
  std::lock_guard lock(mu_);
  // Refreshes run from several tasks; one that applied an older version must
  // not replace a newer one adopted meanwhile.
  if (!cat_ || cat->version >= cat_->version) {
    // An equal version replaces the copy too, which brings in its newer ETag. If v7 is held and v6
    // arrives, v7 stays together with its own ETag, and the caller gets v7 back.
    cat_ = std::move(cat);
    etag_ = etag;
  }
  return cat_;
}

base::Result<Engine::CatalogPtr> Engine::refreshCatalog(const base::Context& ctx, bool force) {
  return refresh(ctx, force, false);
}

// Asks the hub for a catalogue and returns the best usable one. While a valid copy is cached, a
// failed request or a rejected answer gives that copy; without one, the error goes to the caller.
// The retried flag limits the repeat request to one.
base::Result<Engine::CatalogPtr> Engine::refresh(const base::Context& ctx, bool force, bool retried) {
  std::string etag;
  {
    std::lock_guard lock(mu_);
    etag = etag_;
  }
  // An ETag invites a "not modified" answer, which helps only if there is a valid copy to stay on.
  // Without one, or when forced, the full catalogue is requested.
  if (force || !validCatalog()) etag.clear();

  auto answer = hub_->bootstrap(ctx, etag);
  // Judged again now that the answer is in: the cached catalogue may have
  // expired while the request ran.
  CatalogPtr valid = validCatalog();
  if (!answer.ok()) {
    if (valid) {
      log_.warnf("catalog refresh failed ({}) → staying on cached v{}", answer.error(), valid->version);
      return valid;
    }
    log_.errorf("Q4V-174: catalog refresh failed and nothing usable is cached: {}", answer.error());
    return answer.error();
  }
  if (answer->not_modified) {
    if (valid) return valid;
    if (retried) {
      // Not modified although nothing was asked for, twice: asking again would loop.
      base::Error err("catalog: the hub answered 304 to a request without an ETag");
      log_.errorf("Q4V-174: catalog refresh failed and nothing usable is cached: {}", err);
      return err;
    }
    // Nothing valid to stay on: ask once for the whole catalogue.
    return refresh(ctx, true, true);
  }

  auto applied = store_->apply(answer->envelope, answer->etag);
  if (!applied.ok()) {
    // "Not newer" is an ordinary result while the cached copy is valid, so it is not logged as a
    // rejection. With an expired copy it becomes an expiry error, since the hub has nothing better
    // to offer.
    if (applied.error().is(catalog::errNotNewer())) {
      if (valid) return valid;
      return contract::rejectText(contract::kReasonExpired, "the hub serves nothing newer than an expired catalog");
    }
    if (valid) {
      log_.errorf("Q4V-174: fresh catalog rejected ({}) → staying on cached v{}", applied.error(), valid->version);
      return valid;
    }
    return applied.error();
  }
  auto fresh = std::make_shared<const catalog::Catalog>(std::move(*applied));
  rec_->logf("wg_catalog_ok",
             {{"version", std::to_string(fresh->version)}, {"nodes", std::to_string(fresh->nodes.size())}});
  // The result may be newer than what was just downloaded, if another refresh finished first.
  return adoptCatalog(std::move(fresh), answer->etag);
}

// The stored grant passes through a usability check at the corrected time, so callers get nullopt
// and not a stale grant.
std::optional<hub::Access> Engine::cachedGrant() const { return usableCachedGrant(files_->storedGrant(), nowUnix()); }

telemetry::FlushResult Engine::flushTelemetry(const base::Context& ctx) {
  auto id = ids_->get();
  // Without a registered identity nothing is sent, and the caller gets an empty result.
  if (!id.ok() || !id->registered()) return {};
  return rec_->flush(ctx);
}

void Engine::networkChanged(const std::string& key, const std::string& network_type, bool online) {
  {
    std::lock_guard lock(mu_);
    // offline_ holds the opposite of online, so equal values mean a difference: online true with
    // offline_ true is a device that has just come back.
    bool changed = key != net_key_ || network_type != net_type_ || online == offline_;
    net_key_ = key;
    net_type_ = network_type;
    offline_ = !online;
    if (!changed) return;
  }
  log_.infof("network: type={} online={} key={}", network_type, online, logx::shortName(key));
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  // Going offline updates the stored fields and the log but does not disturb the session. It hears
  // of a change once there is a network to use.
  if (s && online) s->go([network_type](Session& ss) { ss.onNetworkChange(network_type); });
}

void Engine::wake() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (s) s->go([](Session& ss) { ss.onWake("platform"); });
}

// Ends an established session whose interface has disappeared. The session is marked as dying
// before the work is queued, so that a connect arriving in between waits for it.
void Engine::tunnelLost(const std::string& why) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  // A session still connecting, or one already stopping, is left to its own path, so a late report
  // cannot turn a normal stop into a failure.
  if (!s || !s->isEstablished() || s->isStopped() || s->ctx.done()) return;
  log_.errorf("Q4V-194: the tunnel interface is gone ({}) → the session ends as failed", why);
  // From here a connect waits for this session's end instead of being refused.
  s->markDying(true);
  // If the session takes no more work, fail() will not run from here, so the mark is withdrawn.
  if (!s->go([f = interfaceLost(why), why](Session& ss) { ss.fail(f, "interface lost: " + why); })) {
    s->markDying(false);
  }
}

core::State Engine::state() const { return pub_->current(); }

std::optional<core::State> Engine::holderState() const { return files_->holderState(); }

void Engine::onState(Publisher::Listener listener) { pub_->onState(std::move(listener)); }

std::optional<Request> Engine::lastRequest() const { return files_->lastRequest(); }

// Gives nullopt unless an established, unstopped session has a tunnel, so callers can tell "no
// tunnel" from zero bytes.
std::optional<core::Traffic> Engine::traffic() const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (!s || s->isStopped() || !s->isEstablished()) return std::nullopt;
  // The shared pointer keeps the tunnel alive while its counters are read, even if the session
  // lets go of it meanwhile.
  std::shared_ptr<Tunnel> t = s->tunnel();
  if (!t) return std::nullopt;
  wg::Stats st = t->stats();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  return core::Traffic{st.rx_bytes, st.tx_bytes, s->id, ms};
}

void Engine::appAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                        bool kill_switch) {
  std::string type = std::get<1>(network());
  std::optional<int64_t> version;
  // The version is left empty when no valid catalogue is held; an expired one is not reported as
  // the version in use.
  if (CatalogPtr cat = validCatalog()) version = cat->version;
  attempts_->appAttempt(outcome, stage, code, text, kill_switch, type, version);
}

void Engine::note(std::string_view name, const std::map<std::string, std::string>& params) { rec_->logf(name, params); }

void Engine::release(const base::Context& ctx) { hub_->release(ctx); }

// A generator supplied at creation takes precedence, which makes choices repeatable; otherwise the
// seeded one is used.
int64_t Engine::intn(int64_t n) { return intn_ ? intn_(n) : rnd_->intn(n); }

// Waits for whichever comes first: the session is gone, the caller gives up, or kStopWarning
// passes. Cancelling the inner context from the session's side wakes the wait early.
bool Engine::awaitTeardown(const base::Context& ctx, const Session& s) {
  auto limited = base::Context::withTimeout(ctx, *clock_, kStopWarning);
  auto either = base::Context::withCancel(limited);
  auto gone = s.gone.onDone([either] { either.cancel(); });
  either.wait();
  // Asks the session itself and not the wait, which ends the same way in all three cases. A
  // timeout gives false, and a session that finished right at the limit still gives true.
  return s.gone.done();
}

void Engine::forgetSession(const Session* s) {
  std::lock_guard lock(mu_);
  // Compares before clearing, so a session that finishes late cannot remove its successor from
  // sess_.
  if (sess_.get() == s) sess_.reset();
}

// Lets an ending session publish its last state unless another has taken its place. The test runs
// inside the publisher's callback, right before the change, so it is not decided on an older look
// at sess_.
void Engine::publishEnding(const Session* s, const std::function<bool(State&)>& m) {
  pub_->setIf([this, s, &m](State& st) {
    {
      std::lock_guard lock(mu_);
      // An empty sess_ is accepted: the session may already have been forgotten when its final
      // state goes out.
      if (sess_ && sess_.get() != s) return false;
    }
    return m(st);
  });
}

// Returns after the session's stop() has returned, and does nothing without a session. The local
// pointer keeps the session alive even if forgetSession() clears sess_ during the stop.
void Engine::disconnect(std::string reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (!s) return;
  // The reason may come from a socket client: it reaches log lines and telemetry.
  reason = reason.empty() ? std::string("user") : cleanReason(reason);
  // No stack dump of every thread exists here; what the engine knows of its
  // own running work stands in for it.
  auto warn = clock_->after(kStopWarning, [this, s, reason] {
    // Runs if the stop outlasts the warning time. The callback holds its own pointer to the
    // session, so it can still read the uptime and stop reason.
    std::string dump = fmt::format("session={} phase={} uptime={}s stopped={} stop_reason={}", s->id, state().phase,
                                   s->uptime(), s->isStopped(), s->stopReason());
    if (dump.size() > kDumpLimit) dump.resize(kDumpLimit);
    log_.errorf("Q4V-185: stop ({}) still running after {} → {}", reason, base::durationText(kStopWarning), dump);
  });
  s->stop(reason);
  // The warning is tied to the duration of stop(), so it is dropped as soon as that returns.
  warn.reset();
}

}  // namespace orv::core
