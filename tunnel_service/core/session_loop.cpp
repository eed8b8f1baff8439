// The running session: its loop, the alive mark, the minute report and the
// periodic work, the repair of a broken TLS link, and the watchdog's
// recoveries and death.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "core/engine.h"
#include "core/session.h"

namespace orv::core {

using namespace std::chrono_literals;

namespace {

int64_t secs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

constexpr uint64_t kMiB = 1'048'576;
constexpr std::chrono::seconds kLinkWaits[] = {1s, 2s, 4s};

// What the loop waits for; set from timer and context callbacks.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool tick = false;
  bool minute = false;
  bool link = false;
  bool ended = false;

  void set(bool Events::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// The next due time after `due` that lies ahead of `now`: ticks missed while
// the loop was busy are dropped.
base::MonoTime nextDue(base::MonoTime due, base::MonoTime now, std::chrono::nanoseconds period) {
  due += period;
  while (due <= now) due += period;
  return due;
}

}  // namespace

void Session::run() {
  base::Clock& clock = *e.clock_;
  auto ev = std::make_shared<Events>();
  base::MonoTime tick_due = clock.mono() + kWatchTick;
  base::MonoTime minute_due = clock.mono() + kMinuteTick;
  auto tick_timer = clock.after(kWatchTick, [ev] { ev->set(&Events::tick); });
  auto minute_timer = clock.after(kMinuteTick, [ev] { ev->set(&Events::minute); });
  auto ended = ctx.on_done([ev] { ev->set(&Events::ended); });

  minuteWork(true);
  int minutes = 0;
  while (!ctx.done()) {
    base::Context::Registration link_watch;
    if (auto l = linkBroken()) link_watch = l->Done().on_done([ev] { ev->set(&Events::link); });
    bool tick = false, minute = false, link = false;
    {
      std::unique_lock lock(ev->mu);
      ev->cv.wait(lock, [&] { return ev->tick || ev->minute || ev->link || ev->ended; });
      if (ev->ended) break;
      std::swap(tick, ev->tick);
      std::swap(minute, ev->minute);
      std::swap(link, ev->link);
    }
    link_watch = {};
    if (link) onLinkBroken();
    if (minute) {
      minute_due = nextDue(minute_due, clock.mono(), kMinuteTick);
      minute_timer = clock.after(minute_due - clock.mono(), [ev] { ev->set(&Events::minute); });
      ++minutes;
      minuteWork(minutes % 5 == 0);
      if (minutes % 5 == 0) go([](Session& s) { s.fiveMinuteWork(); });
    }
    if (tick) {
      tick_due = nextDue(tick_due, clock.mono(), kWatchTick);
      tick_timer = clock.after(tick_due - clock.mono(), [ev] { ev->set(&Events::tick); });
      confirmAlive();
      watchTick();
    }
  }
}

void Session::confirmAlive() {
  std::shared_ptr<Attempt> att;
  base::WallTime up{};
  {
    std::lock_guard lock(mu);
    att = att_;
    up = established_;
  }
  if (!att || att->done || up == base::WallTime{} || e.clock_->now() - up < kAliveAfter) return;
  e.attempts_->Finish(att.get(), outcome::kOK, "", "", "");
  saveMarker();
}

void Session::minuteWork(bool with_memory) {
  std::shared_ptr<Tunnel> t = tunnel();
  if (!t) return;
  uint64_t footprint = 0, available = 0;
  if (e.cfg_.Hooks.Memory) std::tie(footprint, available) = e.cfg_.Hooks.Memory();
  const wg::Stats st = stats(*t);
  const int64_t up = uptime();
  if (with_memory) e.rec_->Mem(footprint, available, up, st.RxBytes, st.TxBytes, id);
  const base::WallTime now = e.clock_->now();
  const int64_t age = st.LastHandshake == base::WallTime{} ? 0 : secs(now - st.LastHandshake);
  e.log_.Infof("tick: uptime={}s rx={} tx={} handshake_age={}s footprint={}MB available={}MB", up, st.RxBytes,
               st.TxBytes, age, footprint / kMiB, available / kMiB);
  saveMarker();
}

void Session::fiveMinuteWork() {
  auto limited = base::Context::with_timeout(ctx, *e.clock_, kPeriodicBudget);
  telemetry::FlushResult flushed = e.FlushTelemetry(limited);
  if (flushed.error) {
    e.log_.Warnf("periodic telemetry upload failed: {}", *flushed.error);
  } else if (flushed.uploaded > 0) {
    e.log_.Infof("periodic telemetry upload: {} lines", flushed.uploaded);
  }
  checkCatalog(limited, "periodic");
  limited.cancel();
}

std::shared_ptr<ladder::Link> Session::linkBroken() const {
  std::lock_guard lock(mu);
  if (!link_ || linkGaveUp_) return nullptr;
  return link_;
}

void Session::onLinkBroken() {
  std::lock_guard op(opMu);
  Current cur = current();
  if (!cur.link || ctx.done()) return;
  const std::optional<base::Error> why = cur.link->Err();
  e.log_.Warnf("tls link to {} broke ({}) → reconnecting on the same local port", cur.node.id,
               why ? why->text() : std::string("<nil>"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!e.clock_->sleep(ctx, kLinkWaits[attempt - 1]).ok()) return;
    base::Status s = cur.link->Reconnect(ctx);
    std::string stage;
    if (!s.ok()) {
      if (const auto* se = s.error().as<ladder::StageError>()) stage = se->Stage;
    }
    const std::string result = s.ok() ? "ok" : (stage.empty() ? "error" : stage);
    e.rec_->Logf("wg_tls_reconnect", {{"node", cur.node.id}, {"try", std::to_string(attempt)}, {"result", result}});
    if (s.ok()) {
      e.log_.Infof("tls link to {} reopened on try {}", cur.node.id, attempt);
      grace();
      return;
    }
    e.log_.Warnf("Q4V-174: tls link reconnect try {} failed: {}", attempt, s.error());
    std::string token;
    if (auto g = grant(); g && g->tls) token = g->tls->token;
    ladder::Refreshed fresh = refreshTLS(ctx, stage, cur.node.id, token);
    if (fresh.tls) {
      std::string address = fresh.tls->HostPort();
      if (e.cfg_.Hooks.Resolve) address = e.cfg_.Hooks.Resolve(address);
      ladder::BridgeConfig bc;
      bc.Address = address;
      bc.PinSHA256 = fresh.tls->sha256;
      bc.Token = fresh.token;
      bc.Control = e.cfg_.Hooks.Control;
      bc.Clock = e.clock_;
      cur.link->UpdateConfig(std::move(bc));
    }
  }
  e.log_.Errorf("Q4V-174: tls link to {} did not come back after 3 tries → handing over to the watchdog", cur.node.id);
  {
    std::lock_guard lock(mu);
    linkGaveUp_ = true;
  }
  forceHard("tls link lost after 3 reconnects");
}

Watch Session::watch() const {
  std::lock_guard lock(mu);
  return w_;
}

void Session::grace() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu);
  w_.graceUntil = now + kGrace;
}

void Session::markHealthy() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu);
  w_.staleSince = {};
  w_.soft = 0;
  w_.graceUntil = now + kGrace;
}

void Session::forceHard(const std::string& reason) {
  std::lock_guard lock(mu);
  w_.forceHard = reason;
}

bool Session::beginHard() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu);
  w_.hardQueued = false;
  if (w_.hardRunning) return false;
  w_.hardRunning = true;
  w_.lastHard = now;
  return true;
}

void Session::endHard() {
  std::lock_guard lock(mu);
  w_.hardRunning = false;
}

void Session::watchTick() {
  Current cur = current();
  if (!cur.tunnel) return;
  WatchInput in;
  in.now = e.clock_->now();
  in.stats = stats(*cur.tunnel);
  in.offline = std::get<2>(e.network());
  in.node = cur.node.id;
  in.path = cur.path;
  std::vector<WatchAction> actions;
  {
    std::lock_guard lock(mu);
    in.established = established_ != base::WallTime{};
    actions = Decide(w_, in);
  }
  runActions(std::move(actions), cur);
}

void Session::runActions(std::vector<WatchAction> actions, const Current& cur) {
  using Kind = WatchAction::Kind;
  for (WatchAction& a : actions) {
    if (!a.log.empty()) e.log_(a.level, a.log);
    switch (a.kind) {
      case Kind::Asleep:
        go([reason = a.reason](Session& s) { s.onWake(reason); });
        break;
      case Kind::Hard:
        go([reason = a.reason](Session& s) { s.hardRecover(reason); });
        break;
      case Kind::Healthy: {
        // A tunnel that heals after a failed hard recovery is the session's
        // tunnel again: established anew, and "connected" from whatever the
        // ladder left published.
        // A running hard recovery publishes its own outcome.
        base::WallTime now = e.clock_->now();
        bool adopted = false;
        {
          std::lock_guard lock(mu);
          if (w_.hardBusy()) break;
          if (established_ == base::WallTime{} && !stopped_) {
            established_ = now;
            if (att_) att_->establishedAt = now;
            adopted = true;
          }
        }
        if (adopted) {
          e.log_.Infof("watchdog: tunnel on {} [{}] works again → connected", cur.node.id, cur.path);
          e.setState([at = base::unixSeconds(now)](State& st) {
            if (st.Phase == phase::kRecovering || st.Phase == phase::kVerifying) mutate::Recovered(at)(st);
          });
          saveMarker();
        } else {
          e.setState([](State& st) {
            if (st.Phase == phase::kRecovering) mutate::Recovered(std::nullopt)(st);
          });
        }
        break;
      }
      case Kind::Suspicion:
        go([](Session& s) {
          auto limited = base::Context::with_timeout(s.ctx, *s.e.clock_, kSuspicionBudget);
          s.checkCatalog(limited, "suspicion");
        });
        break;
      case Kind::Recovering:
        e.setState(mutate::Recovering());
        break;
      case Kind::Soft:
        e.rec_->Lifecycle("soft-recover", "extension", a.reason, id, uptime());
        go([n = a.soft](Session& s) { s.softRecover(n); });
        break;
      case Kind::Idle:
        break;
      case Kind::Death:
        go([reason = a.reason](Session& s) { s.die(reason); });
        break;
    }
  }
}

void Session::softRecover(int n) {
  std::lock_guard op(opMu);
  std::shared_ptr<Tunnel> t = tunnel();
  if (!t || ctx.done()) return;
  base::Status s = n < 2 ? t->Kick() : t->Rehandshake();
  if (!s.ok()) e.log_.Warnf("soft recovery {} failed to apply: {}", n, s.error());
}

std::vector<catalog::Node> Session::recoveryNodes(const catalog::Catalog& cat, const catalog::Node& cur) {
  std::vector<catalog::Node> out;
  if (cur.IsChain()) {
    if (auto all = candidates(cat, nullptr, false); all.ok()) {
      for (const auto& n : *all) {
        if (n.Key() == cur.Key()) {
          out.push_back(n);
          break;
        }
      }
    }
  } else if (const catalog::Node* n = cat.Node(cur.id)) {
    out.push_back(*n);
  }
  catalog::KeySet excluded{cur.Key()};
  if (auto others = candidates(cat, &excluded, true); others.ok()) {
    out.insert(out.end(), others->begin(), others->end());
  }
  return out;
}

void Session::hardRecover(const std::string& reason) {
  std::lock_guard op(opMu);
  Current cur = current();
  if (!cur.tunnel || ctx.done()) {
    std::lock_guard lock(mu);
    w_.hardQueued = false;
    return;
  }
  if (!beginHard()) return;
  struct EndHard {
    Session* s;
    ~EndHard() { s->endHard(); }
  } end_hard{this};

  base::Clock& clock = *e.clock_;
  e.rec_->Lifecycle("session-lost", "extension", reason, id, uptime());
  e.log_.Errorf("Q4V-174: watchdog: {} on {} → re-reading the catalog and walking the ladder again", reason,
                cur.node.id);
  e.setState(mutate::Recovering());
  if (auto old = attempt(); old && !old->done) {
    e.attempts_->Finish(old.get(), outcome::kDiedWithin60s, stage::kHandshake, "", reason);
  }
  std::shared_ptr<Attempt> att = e.attempts_->New(std::get<1>(e.network()), req.KillSwitch);
  att->reason = "alt_entry_after_failover";
  {
    std::lock_guard lock(mu);
    att_ = att;
    established_ = {};
  }
  // Where the tunnel pointed before: it goes back there when nothing is found.
  const std::string before = cur.tunnel->Endpoint();
  auto before_key = decodeKey(cur.node.public_key);

  auto limited = base::Context::with_timeout(ctx, clock, kHardBudget);
  auto cat = e.RefreshCatalog(limited, false);
  if (!cat.ok()) {
    Classified c = classify(cat.error());
    e.attempts_->Finish(att.get(), c.Outcome, stage::kCatalog, c.Code, c.Text);
    return;
  }
  {
    std::lock_guard lock(mu);  // the marker reads the attempt meanwhile
    att->catalogVersion = (*cat)->version;
  }
  e.prepareResolve(cat->get(), "recovery");
  std::vector<catalog::Node> nodes = recoveryNodes(**cat, cur.node);
  if (nodes.empty()) {
    Failure f = NoNodeLeft();
    e.attempts_->Finish(att.get(), f.Outcome, f.Stage, f.Code, f.Text);
    return;
  }
  WalkResult walk = climb(*cat, std::move(nodes), *att, e.nowUnix() + secs(kHardDeadline), true);
  if (walk.established) {
    const base::WallTime up = clock.now();
    Current now_on;
    {
      std::lock_guard lock(mu);
      att->establishedAt = up;
      established_ = up;
    }
    markHealthy();
    now_on = current();
    e.log_.Infof("watchdog: recovered on {}:{} [{}]", now_on.node.id, now_on.port, now_on.path);
    e.setState(mutate::Recovered(base::unixSeconds(up)));
    saveMarker();
    return;
  }
  Failure f;
  if (walk.cancelled || ctx.done()) {
    f = Failure{std::string(outcome::kCancelled), std::string(stage::kHandshake), "", stopReason(), ""};
  } else {
    f = WalkFailure(walk.tunnelError, walk.lastResult, walk.lastDetail);
  }
  e.attempts_->Finish(att.get(), f.Outcome, f.Stage, "", f.Text);
  std::vector<telemetry::TraceStep> trace;
  {
    std::lock_guard lock(mu);
    trace = att->trace;
  }
  e.log_.Errorf("Q4V-174: hard recovery found nothing: {}", TraceSummary(trace));
  if (ctx.done()) return;
  // The walk left the tunnel on the last node it tried while the session
  // still names the old one: point it back, so that node, path and link agree
  // with the tunnel when it heals by itself.
  std::shared_ptr<Tunnel> t = tunnel();
  if (t && before_key.ok() && t->Endpoint() != before) {
    if (base::Status back = t->ReplacePeer(before, *before_key); !back.ok()) {
      e.log_.Warnf("hard recovery: moving the tunnel back to {} failed: {}", cur.node.id, back.error());
    }
  }
}

void Session::die(const std::string& reason) {
  e.log_.Errorf("Q4V-174: watchdog: the tunnel is dead ({}) → stopping it", reason);
  fail(RekeyFailed(reason), reason);
}

}  // namespace orv::core
