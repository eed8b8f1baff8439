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

constexpr uint64_t kMiB = 1'048'576;
// Waits before try 1, 2 and 3 in onLinkBroken, indexed by try minus one: a link is given up only
// after at least 7 s of waiting, and more tries there would need more entries here.
constexpr std::chrono::seconds kLinkWaits[] = {1s, 2s, 4s};

// What the loop waits for; set from timer and context callbacks.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool tick = false;
  bool minute = false;
  bool link = false;
  // Unlike the flags above, this one is not cleared when the loop reads it: once set, the loop
  // ends.
  bool ended = false;

  // The flag changes under the mutex the waiter holds while testing its condition, so a wake-up
  // cannot fall between that test and the wait.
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
  // Steps from the old due time, not from `now`, so the schedule keeps its phase. With a period of
  // 10, due 10 and now 37, it goes 20, 30, 40 and returns 40; a due time equal to `now` is passed
  // over too.
  due += period;
  while (due <= now) due += period;
  return due;
}

}  // namespace

// Waits for a tick, a minute, a broken link or the end of the context, and handles them on this
// one thread. Work that may take long goes to tasks through go(); only the link repair runs here,
// so ticks that fall due during it shrink to one.
void Session::run() {
  base::Clock& clock = *e.clock_;
  // Shared with the callbacks, each of which holds its own copy, so a timer that fires late still
  // finds the flags alive.
  auto ev = std::make_shared<Events>();
  base::MonoTime tick_due = clock.mono() + kWatchTick;
  base::MonoTime minute_due = clock.mono() + kMinuteTick;
  auto tick_timer = clock.after(kWatchTick, [ev] { ev->set(&Events::tick); });
  auto minute_timer = clock.after(kMinuteTick, [ev] { ev->set(&Events::minute); });
  auto ended = ctx.onDone([ev] { ev->set(&Events::ended); });

  minuteWork(true);
  int minutes = 0;
  while (!ctx.done()) {
    base::Context::Registration link_watch;
    // Looked up anew on each pass, so a link put in place by a recovery or a move is watched from
    // the next pass on.
    std::shared_ptr<ladder::Link> watched = linkBroken();
    if (watched) link_watch = watched->done().onDone([ev] { ev->set(&Events::link); });
    bool tick = false, minute = false, link = false;
    {
      std::unique_lock lock(ev->mu);
      ev->cv.wait(lock, [&] { return ev->tick || ev->minute || ev->link || ev->ended; });
      // The end goes before all other flags: no further report or recovery starts once the session
      // is over.
      if (ev->ended) break;
      // Takes and clears the flags in one locked step. An event raised during the work below stays
      // set for the next pass, and repeats of the same event count once.
      std::swap(tick, ev->tick);
      std::swap(minute, ev->minute);
      std::swap(link, ev->link);
    }
    link_watch = {};
    // The flag may stem from a link watched earlier. That does no harm, as onLinkBroken returns
    // unless the link it gets is the current one and reports an error.
    if (link) onLinkBroken(watched);
    if (minute) {
      minute_due = nextDue(minute_due, clock.mono(), kMinuteTick);
      // Armed again before the work, so a slow report does not shift the next minute.
      minute_timer = clock.after(minute_due - clock.mono(), [ev] { ev->set(&Events::minute); });
      ++minutes;
      // The memory line comes at the start and in minutes 5, 10 and so on: eleven minutes give
      // three of them.
      minuteWork(minutes % 5 == 0);
      if (minutes % 5 == 0) go([](Session& s) { s.fiveMinuteWork(); });
    }
    if (tick) {
      tick_due = nextDue(tick_due, clock.mono(), kWatchTick);
      tick_timer = clock.after(tick_due - clock.mono(), [ev] { ev->set(&Events::tick); });
      // Goes before the watchdog: an attempt that has just passed the alive mark is recorded as OK
      // before a recovery could finish it as an early death.
      confirmAlive();
      watchTick();
    }
  }
}

// Records the current attempt as OK once the session has been established for kAliveAfter. An
// attempt that is done is skipped, and so is one without an established time, as during a hard
// recovery.
void Session::confirmAlive() {
  std::shared_ptr<Attempt> att;
  base::WallTime up{};
  {
    std::lock_guard lock(mu_);
    att = att_;
    up = established_;
  }
  if (!att || att->done || up == base::WallTime{} || e.clock_->now() - up < kAliveAfter) return;
  e.attempts_->finish(att.get(), outcome::kOK, "", "", "");
  saveMarker();
}

void Session::minuteWork(bool with_memory) {
  std::shared_ptr<Tunnel> t = tunnel();
  if (!t) return;
  // Both stay 0 without a memory hook; the lines are written all the same.
  uint64_t footprint = 0, available = 0;
  if (e.cfg_.hooks.memory) std::tie(footprint, available) = e.cfg_.hooks.memory();
  const wg::Stats st = stats(*t);
  const int64_t up = uptime();
  if (with_memory) e.rec_->mem(footprint, available, up, st.rx_bytes, st.tx_bytes, id);
  const base::WallTime now = e.clock_->now();
  // Without any handshake the age is 0, so 0 in the log does not prove a fresh one.
  const int64_t age = st.last_handshake == base::WallTime{} ? 0 : base::wholeSeconds(now - st.last_handshake);
  e.log_.infof("tick: uptime={}s rx={} tx={} handshake_age={}s footprint={}MB available={}MB", up, st.rx_bytes,
               st.tx_bytes, age, footprint / kMiB, available / kMiB);
  saveMarker();
}

// The upload and the catalog check share one budget, so a slow upload leaves less time for the
// check. A failed upload does not skip it.
void Session::fiveMinuteWork() {
  auto limited = base::Context::withTimeout(ctx, *e.clock_, kPeriodicBudget);
  telemetry::FlushResult flushed = e.flushTelemetry(limited);
  if (flushed.error) {
    e.log_.warnf("periodic telemetry upload failed: {}", *flushed.error);
  } else if (flushed.uploaded > 0) {
    e.log_.infof("periodic telemetry upload: {} lines", flushed.uploaded);
  }
  checkCatalog(limited, "periodic");
  limited.cancel();
}

// Returns the link to watch for a break, which need not be broken now. Null means there is no
// link, or onLinkBroken gave it up.
std::shared_ptr<ladder::Link> Session::linkBroken() const {
  std::lock_guard lock(mu_);
  if (!link_ || link_gave_up_) return nullptr;
  return link_;
}

// Holds op_mu through the waits and tries, so soft and hard recoveries cannot change the tunnel or
// the link meanwhile; they wait their turn.
void Session::onLinkBroken(const std::shared_ptr<ladder::Link>& broken) {
  std::lock_guard op(op_mu);
  Current cur = current();
  // A link that was replaced meanwhile (a move, a network change) was closed
  // on purpose, and one whose connection works again needs nothing.
  if (!broken || cur.link != broken || ctx.done()) return;
  const std::optional<base::Error> why = broken->err();
  if (!why) return;
  e.log_.warnf("tls link to {} broke ({}) → reconnecting on the same local port", cur.node.id, why->text());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The sleep fails when the session's context ends; the repair then stops without handing over.
    if (!e.clock_->sleep(ctx, kLinkWaits[attempt - 1]).ok()) return;
    base::Status s = cur.link->reconnect(ctx);
    std::string stage;
    if (!s.ok()) {
      if (const auto* se = s.error().as<ladder::StageError>()) stage = se->stage;
    }
    // For the telemetry: "ok", the stage that failed such as "tls", or "error" when the error
    // names no stage.
    const std::string result = s.ok() ? "ok" : (stage.empty() ? "error" : stage);
    e.rec_->logf("wg_tls_reconnect", {{"node", cur.node.id}, {"try", std::to_string(attempt)}, {"result", result}});
    if (s.ok()) {
      e.log_.infof("tls link to {} reopened on try {}", cur.node.id, attempt);
      grace();
      return;
    }
    e.log_.warnf("Q4V-174: tls link reconnect try {} failed: {}", attempt, s.error());
    std::string token;
    if (auto g = grant(); g && g->tls) token = g->tls->token;
    ladder::Refreshed fresh = refreshTLS(ctx, stage, cur.node.id, token);
    // Without fresh TLS data the link keeps its configuration and the next try uses the old one.
    if (fresh.tls) {
      std::string address = fresh.tls->hostPort();
      if (e.cfg_.hooks.resolve) address = e.cfg_.hooks.resolve(address);
      ladder::BridgeConfig bc;
      bc.address = address;
      bc.pin_sh_a256 = fresh.tls->sha256;
      bc.token = fresh.token;
      bc.control = e.cfg_.hooks.control;
      bc.clock = e.clock_;
      cur.link->updateConfig(std::move(bc));
    }
  }
  e.log_.errorf("Q4V-174: tls link to {} did not come back after 3 tries → handing over to the watchdog", cur.node.id);
  {
    std::lock_guard lock(mu_);
    // Makes linkBroken return null, so the loop does not start another round of tries on the same
    // dead link.
    link_gave_up_ = true;
  }
  forceHard("tls link lost after 3 reconnects");
}

Watch Session::watch() const {
  std::lock_guard lock(mu_);
  return w_;
}

void Session::grace() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu_);
  w_.grace_until = now + kGrace;
}

void Session::markHealthy() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu_);
  w_.stale_since = {};
  w_.soft = 0;
  w_.grace_until = now + kGrace;
}

// Only leaves a request, which the next watchTick hands to decide. A second call before that
// replaces the first reason.
void Session::forceHard(const std::string& reason) {
  std::lock_guard lock(mu_);
  w_.force_hard = reason;
}

// Claims the one hard recovery that may run; false means another holds it. The queued mark goes in
// both cases, since the task it stood for has arrived. Each true needs an endHard.
bool Session::beginHard() {
  const base::WallTime now = e.clock_->now();
  std::lock_guard lock(mu_);
  w_.hard_queued = false;
  if (w_.hard_running) return false;
  w_.hard_running = true;
  w_.last_hard = now;
  return true;
}

void Session::endHard() {
  std::lock_guard lock(mu_);
  w_.hard_running = false;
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
    std::lock_guard lock(mu_);
    in.established = established_ != base::WallTime{};
    // Decided under the lock because the watch state is shared, but carried out after it, since
    // runActions takes mu_ itself.
    actions = decide(w_, in);
  }
  runActions(std::move(actions), cur);
}

// Carries out the decisions in order. Recoveries, checks and death go to tasks because they can
// wait long for op_mu or the network, which would hold up the loop; their reasons are copied, as
// the actions are gone by then.
void Session::runActions(std::vector<WatchAction> actions, const Current& cur) {
  using Kind = WatchAction::Kind;
  for (WatchAction& a : actions) {
    if (!a.log.empty()) e.log_(a.level, a.log);
    switch (a.kind) {
      case Kind::kAsleep:
        go([reason = a.reason](Session& s) { s.onWake(reason); });
        break;
      case Kind::kHard:
        if (!go([reason = a.reason](Session& s) { s.hardRecover(reason); })) {
          // Nothing will begin it: a later decision may ask again.
          std::lock_guard lock(mu_);
          w_.hard_queued = false;
        }
        break;
      case Kind::kHealthy: {
        // A tunnel that heals after a failed hard recovery is the session's
        // tunnel again: established anew, and "connected" from whatever the
        // ladder left published.
        // A running hard recovery publishes its own outcome.
        base::WallTime now = e.clock_->now();
        bool adopted = false;
        {
          std::lock_guard lock(mu_);
          // Leaves the switch only; the actions after this one still run.
          if (w_.hardBusy()) break;
          // hardRecover clears the established time, so an empty one here marks a session to
          // adopt. A stopped session is not revived.
          if (established_ == base::WallTime{} && !stopped_) {
            established_ = now;
            if (att_) att_->established_at = now;
            adopted = true;
          }
        }
        if (adopted) {
          e.log_.infof("watchdog: tunnel on {} [{}] works again → connected", cur.node.id, cur.path);
          e.setState([at = base::unixSeconds(now)](State& st) {
            // The phase is tested inside the change, so a state such as "idle" or "failed"
            // published meanwhile is not overwritten.
            if (st.phase == phase::kRecovering || st.phase == phase::kVerifying) mutate::recovered(at)(st);
          });
          saveMarker();
        } else {
          e.setState([](State& st) {
            if (st.phase == phase::kRecovering) mutate::recovered(std::nullopt)(st);
          });
        }
        break;
      }
      case Kind::kSuspicion:
        go([](Session& s) {
          auto limited = base::Context::withTimeout(s.ctx, *s.e.clock_, kSuspicionBudget);
          s.checkCatalog(limited, "suspicion");
        });
        break;
      case Kind::kRecovering:
        e.setState(mutate::recovering());
        break;
      case Kind::kSoft:
        e.rec_->lifecycle("soft-recover", "extension", a.reason, id, uptime());
        go([n = a.soft](Session& s) { s.softRecover(n); });
        break;
      case Kind::kIdle:
        break;
      case Kind::kDeath:
        go([reason = a.reason](Session& s) { s.die(reason); });
        break;
    }
  }
}

void Session::softRecover(int n) {
  std::lock_guard op(op_mu);
  std::shared_ptr<Tunnel> t = tunnel();
  // Checked after op_mu is held: the session may have ended while this task waited.
  if (!t || ctx.done()) return;
  base::Status s = n < 2 ? t->kick() : t->rehandshake();
  if (!s.ok()) e.log_.warnf("soft recovery {} failed to apply: {}", n, s.error());
}

// Lists the nodes for the ladder, the session's own first if the catalog still offers it, then the
// other candidates. On de1 with de2 as the other candidate this gives de1, de2; once de1 has left
// the catalog, only de2. The result may be empty, which the caller must handle.
std::vector<catalog::Node> Session::recoveryNodes(const catalog::Catalog& cat, const catalog::Node& cur) {
  std::vector<catalog::Node> out;
  if (cur.isChain()) {
    if (auto all = candidates(cat, nullptr, false); all.ok()) {
      for (const auto& n : *all) {
        if (n.key() == cur.key()) {
          out.push_back(n);
          break;
        }
      }
    }
  } else if (const catalog::Node* n = cat.node(cur.id)) {
    out.push_back(*n);
  }
  // The current node is already placed above; leaving it out here keeps it from being tried twice.
  catalog::KeySet excluded{cur.key()};
  if (auto others = candidates(cat, &excluded, true); others.ok()) {
    out.insert(out.end(), others->begin(), others->end());
  }
  return out;
}

void Session::hardRecover(const std::string& reason) {
  std::lock_guard op(op_mu);
  Current cur = current();
  if (!cur.tunnel || ctx.done()) {
    std::lock_guard lock(mu_);
    // beginHard is not reached on this path, so the queued mark must be cleared here, or a
    // recovery would seem pending for good.
    w_.hard_queued = false;
    return;
  }
  if (!beginHard()) return;
  // Clears the running mark on every return below. It is destroyed before `op`, so the mark is
  // gone before the next operation can take op_mu.
  struct EndHard {
    Session* s;
    ~EndHard() { s->endHard(); }
  } end_hard{this};

  base::Clock& clock = *e.clock_;
  e.rec_->lifecycle("session-lost", "extension", reason, id, uptime());
  e.log_.errorf("Q4V-174: watchdog: {} on {} → re-reading the catalog and walking the ladder again", reason,
                cur.node.id);
  e.setState(mutate::recovering());
  // An attempt already confirmed alive keeps its OK; only an unfinished one is recorded as an
  // early death.
  if (auto old = attempt(); old && !old->done) {
    e.attempts_->finish(old.get(), outcome::kDiedWithin60s, stage::kHandshake, "", reason);
  }
  std::shared_ptr<Attempt> att = e.attempts_->create(std::get<1>(e.network()), req.kill_switch);
  att->reason = "alt_entry_after_failover";
  {
    std::lock_guard lock(mu_);
    att_ = att;
    // Stays empty unless the walk succeeds. If it fails, a later healthy verdict sees this and
    // adopts the tunnel in runActions.
    established_ = {};
  }
  // Where the tunnel pointed before: it goes back there when nothing is found.
  const std::string before = cur.tunnel->endpoint();
  auto before_key = decodeKey(cur.node.public_key);

  // Bounds the catalog refresh only; the walk below gets its own deadline, in Unix seconds.
  auto limited = base::Context::withTimeout(ctx, clock, kHardBudget);
  auto cat = e.refreshCatalog(limited, false);
  if (!cat.ok()) {
    Classified c = classify(cat.error());
    e.attempts_->finish(att.get(), c.outcome, stage::kCatalog, c.code, c.text);
    return;
  }
  {
    std::lock_guard lock(mu_);  // the marker reads the attempt meanwhile
    att->catalog_version = (*cat)->version;
  }
  e.prepareResolve(cat->get(), "recovery");
  std::vector<catalog::Node> nodes = recoveryNodes(**cat, cur.node);
  if (nodes.empty()) {
    Failure f = noNodeLeft();
    e.attempts_->finish(att.get(), f.outcome, f.stage, f.code, f.text);
    return;
  }
  WalkResult walk = climb(*cat, std::move(nodes), *att, e.nowUnix() + base::wholeSeconds(kHardDeadline), true);
  if (walk.established) {
    const base::WallTime up = clock.now();
    Current now_on;
    {
      std::lock_guard lock(mu_);
      att->established_at = up;
      established_ = up;
    }
    markHealthy();
    // Read again because the walk may have changed node, port and path; `cur` still describes the
    // old ones.
    now_on = current();
    e.log_.infof("watchdog: recovered on {}:{} [{}]", now_on.node.id, now_on.port, now_on.path);
    e.setState(mutate::recovered(base::unixSeconds(up)));
    saveMarker();
    return;
  }
  Failure f;
  if (walk.cancelled || ctx.done()) {
    f = Failure{std::string(outcome::kCancelled), std::string(stage::kHandshake), "", stopReason(), ""};
  } else {
    f = walkFailure(walk.tunnel_error, walk.last_result, walk.last_detail);
  }
  e.attempts_->finish(att.get(), f.outcome, f.stage, "", f.text);
  std::vector<telemetry::TraceStep> trace;
  {
    std::lock_guard lock(mu_);
    trace = att->trace;
  }
  e.log_.errorf("Q4V-174: hard recovery found nothing: {}", traceSummary(trace));
  // The session is ending, so the tunnel is not pointed back.
  if (ctx.done()) return;
  // The walk left the tunnel on the last node it tried while the session
  // still names the old one: point it back, so that node, path and link agree
  // with the tunnel when it heals by itself.
  std::shared_ptr<Tunnel> t = tunnel();
  if (t && before_key.ok() && t->endpoint() != before) {
    if (base::Status back = t->replacePeer(before, *before_key); !back.ok()) {
      e.log_.warnf("hard recovery: moving the tunnel back to {} failed: {}", cur.node.id, back.error());
    }
  }
}

// The reason serves twice: in the published failure and as the recorded cause of the stop, as in
// "dead: no recovery in 301s".
void Session::die(const std::string& reason) {
  e.log_.errorf("Q4V-174: watchdog: the tunnel is dead ({}) → stopping it", reason);
  fail(rekeyFailed(reason), reason);
}

}  // namespace orv::core
