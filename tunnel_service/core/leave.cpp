// Leaving a node the catalogue drains: pick another, wait a random delay and
// a quiet moment, prove the target with a ladder round, swap the peer, and
// swap back when no handshake comes.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "core/engine.h"
#include "core/session.h"

namespace orv::core {

using namespace std::chrono_literals;

LeaveState Session::leaveState() const {
  std::lock_guard lock(mu_);
  return leaving_;
}

// Writes each move's result twice, as a lifecycle record and as a log line. A `to` of "-" stands
// for no target, and a gap of 0 goes with moves that ended before the handshake wait.
void Session::reportLeave(const std::string& from, const std::string& to, const std::string& result, int64_t gap_ms) {
  e.rec_->lifecycle("node-switch", "extension",
                    fmt::format("leave from={} to={} result={} gap_ms={}", from, to, result, gap_ms), id, uptime());
  e.log_.infof("leave: from={} to={} result={} gap={}ms", from, to, result, gap_ms);
}

// Counts the failure against the current catalog version, then reports it. The lock covers only
// the counter and is released before the report is written.
void Session::leaveFailed(const catalog::Node& leaving, int64_t gap_ms, const std::string& target) {
  {
    std::lock_guard lock(mu_);
    leaving_.failures++;
  }
  reportLeave(leaving.id, target, "rollback", gap_ms);
}

// Returns on the first quiet window, but also when the tunnel is gone, the session ends or the
// limit runs out. The caller therefore has to check the context and the tunnel again.
void Session::waitQuiet() {
  base::Clock& clock = *e.clock_;
  const base::MonoTime deadline = clock.mono() + kQuietLimit;
  while (clock.mono() < deadline) {
    std::shared_ptr<Tunnel> t = tunnel();
    if (!t) return;
    const wg::Stats a = stats(*t);
    if (!clock.sleep(ctx, kQuietWindow).ok()) return;
    const wg::Stats b = stats(*t);
    // Unsigned arithmetic: if the sums ever shrank, the difference would wrap to a huge number and
    // read as traffic, so the loop would go on.
    const uint64_t moved = (b.rx_bytes + b.tx_bytes) - (a.rx_bytes + a.tx_bytes);
    if (moved < kQuietBytes) return;
  }
  e.log_.infof("leave: no quiet second in {} → moving anyway", base::durationText(kQuietLimit));
}

void Session::leave(const catalog::Catalog& cat, const catalog::Node& leaving) {
  {
    std::unique_lock lock(mu_);
    if (leaving_.running) return;
    // The failure budget belongs to one catalog version; a different version starts again from
    // zero.
    if (cat.version != leaving_.catalog_version) {
      leaving_.catalog_version = cat.version;
      leaving_.failures = 0;
    }
    if (leaving_.failures >= kLeaveFailures) {
      lock.unlock();
      e.log_.infof("leave: {} failed moves on catalog v{} → not trying again until the catalog changes", kLeaveFailures,
                   cat.version);
      return;
    }
    leaving_.running = true;
  }
  // Clears the running flag on every return below. Its destructor takes mu_, so no path may return
  // while still holding that lock.
  struct Running {
    Session* s;
    ~Running() {
      std::lock_guard lock(s->mu_);
      s->leaving_.running = false;
    }
  } running{this};

  catalog::KeySet excluded{leaving.key()};
  auto cands = candidates(cat, &excluded, true);
  if (!cands.ok() || cands->empty()) {
    bool report = false;
    {
      // No candidate is not a failed move. It is reported once per catalog version: repeated calls
      // on v7 stay silent after the first, and v8 reports again.
      std::lock_guard lock(mu_);
      report = leaving_.reported_none != cat.version;
      leaving_.reported_none = cat.version;
    }
    if (report) reportLeave(leaving.id, "-", "no-candidate", 0);
    return;
  }
  const catalog::Node target = cands->front();
  e.log_.infof("leave: {} is tagged `leave` in catalog v{} → moving to {}", leaving.id, cat.version, target.id);

  base::Clock& clock = *e.clock_;
  if (!clock.sleep(ctx, std::chrono::milliseconds(e.intn(kLeaveDelayMillis))).ok()) return;
  waitQuiet();
  if (ctx.done()) return;

  // Taken only after the long waits, so they do not hold up other users of op_mu. The session may
  // have moved meanwhile, hence the fresh look at the current node; a mismatch ends the move
  // without counting a failure.
  std::lock_guard op(op_mu);
  Current cur = current();
  if (!cur.tunnel || cur.node.id != leaving.id) return;
  auto target_key = decodeKey(target.public_key);
  if (!target_key.ok()) {
    leaveFailed(leaving, 0, target.id);
    return;
  }
  auto private_key = tunnelKey();
  if (!private_key.ok()) {
    leaveFailed(leaving, 0, target.id);
    return;
  }
  ladder::Round in = newRound(target, *target_key, *private_key, e.log_.with("leave"));
  if (auto g = grant(); g && g->tls) in.token = g->tls->token;
  ladder::Outcome out = e.run_round_(ctx, in);
  if (!out.ok) {
    if (out.link) out.link->close();
    leaveFailed(leaving, 0, target.id);
    return;
  }
  auto leaving_key = decodeKey(leaving.public_key);
  // Read before the swap, which changes the tunnel's endpoint; the rollback needs the old one.
  const std::string old_endpoint = cur.tunnel->endpoint();

  (void)clock.sleep(ctx, kSwapPause);
  // Both marks precede the swap. The gap uses the monotonic one, so a wall clock adjustment cannot
  // distort it; the pause before is not included.
  const base::WallTime t0 = clock.now();
  const base::MonoTime m0 = clock.mono();
  if (base::Status moved = cur.tunnel->replacePeer(out.endpoint, *target_key); !moved.ok()) {
    if (out.link) out.link->close();
    leaveFailed(leaving, 0, target.id);
    return;
  }
  bool seen = false;
  {
    auto limited = base::Context::withTimeout(ctx, clock, kLeaveWait);
    seen = cur.tunnel->awaitHandshake(limited, t0, kLeaveStep);
  }
  const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - m0).count();
  if (seen) {
    // The link, if there is one, stays open here because the tunnel's new endpoint may run through
    // it. The failure paths close it instead.
    adopt(target, out);
    grace();
    saveMarker();
    reportLeave(leaving.id, target.id, "ok", gap);
    return;
  }
  if (out.link) out.link->close();
  // An undecodable old key surfaces only here, since it does not prevent the move itself. Either
  // kind of rollback error forces hard recovery, and the move still counts as failed.
  base::Status back = leaving_key.ok() ? cur.tunnel->replacePeer(old_endpoint, *leaving_key) : leaving_key.error();
  if (!back.ok()) {
    e.log_.errorf("Q4V-174: leave: rollback to {} failed: {} → the watchdog takes over", leaving.id, back.error());
    forceHard("leave rollback failed");
  }
  leaveFailed(leaving, gap, target.id);
}

}  // namespace orv::core
