#include "core/watchdog.h"

#include <fmt/format.h>

namespace orv::core {

namespace {

int64_t secs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

std::string Rebase(Watch& w, base::WallTime handshake, uint64_t rx, uint64_t tx, base::WallTime now) {
  std::string text = fmt::format("stale_since={} soft={} tx={} handshake_age={}s → clocks restarted",
                                 w.staleSince != base::WallTime{}, w.soft, tx, secs(now - handshake));
  w.lastTick = now;
  w.wokeAt = now;
  w.staleSince = {};
  w.soft = 0;
  w.idleNoted = false;
  w.hsSeen = handshake;
  w.txMark = tx;
  w.lastTx = tx;
  w.lastRx = rx;
  return text;
}

std::vector<WatchAction> Decide(Watch& w, const WatchInput& in) {
  using Kind = WatchAction::Kind;
  using logx::Level;
  std::vector<WatchAction> out;
  const base::WallTime now = in.now;
  const wg::Stats& st = in.stats;
  const bool has_hs = st.LastHandshake != base::WallTime{};
  const auto hs_age = has_hs ? now - st.LastHandshake : std::chrono::nanoseconds(0);

  if (w.lastTick != base::WallTime{} && now - w.lastTick > kLateTick) {
    const std::string gap = fmt::format("gap={}s", secs(now - w.lastTick));
    std::string text = Rebase(w, st.LastHandshake, st.RxBytes, st.TxBytes, now);
    out.push_back({Kind::Asleep, gap, 0, Level::Info,
                   fmt::format("Q4V-174: watchdog: tick {} late → asleep, not stale: {}", gap, text)});
    return out;
  }
  w.lastTick = now;

  if (st.LastHandshake != w.hsSeen) {
    w.hsSeen = st.LastHandshake;
    w.txMark = st.TxBytes;
    w.idleNoted = false;
  }
  if (st.TxBytes < w.txMark || st.TxBytes < w.lastTx) {
    w.txMark = st.TxBytes;
    w.lastTx = st.TxBytes;
    w.lastRx = st.RxBytes;
  }
  const uint64_t prev_tx = w.lastTx;
  const uint64_t prev_rx = w.lastRx;
  w.lastTx = st.TxBytes;
  w.lastRx = st.RxBytes;

  if (now < w.graceUntil) {
    w.txMark = st.TxBytes;
    return out;
  }

  auto awake_age = hs_age;
  if (w.wokeAt != base::WallTime{} && (!has_hs || st.LastHandshake < w.wokeAt)) awake_age = now - w.wokeAt;

  if (!w.forceHard.empty() && !w.hardBusy()) {
    std::string reason = std::move(w.forceHard);
    w.forceHard.clear();
    if (w.staleSince == base::WallTime{}) w.staleSince = now;
    w.hardQueued = true;
    out.push_back({Kind::Hard, std::move(reason), 0, Level::Info, ""});
    return out;
  }

  if (has_hs && hs_age < kHealthyAge) {
    if (w.staleSince != base::WallTime{} || !in.established) {
      std::string log;
      if (w.staleSince != base::WallTime{}) {
        log = fmt::format("watchdog: tunnel on {} [{}] is healthy again (handshake {}s old) after {} soft recover(s)",
                          in.node, in.path, secs(hs_age), w.soft);
      }
      out.push_back({Kind::Healthy, "", 0, Level::Info, std::move(log)});
    }
    w.staleSince = {};
    w.soft = 0;
    return out;
  }

  const bool tx_grew = st.TxBytes > prev_tx;
  const bool rx_grew = st.RxBytes > prev_rx;
  const bool sent = st.TxBytes > w.txMark;

  if (tx_grew && now - w.lastCatalog >= kSuspicionSpacing) {
    w.lastCatalog = now;
    out.push_back({Kind::Suspicion, "suspicion", 0, Level::Warn,
                   fmt::format("watchdog: suspicion on {} [{}]: handshake {}s old (> {}s), tx grows → re-reading "
                               "the catalog",
                               in.node, in.path, secs(hs_age), secs(kHealthyAge))});
  }

  const bool stale = (!has_hs || awake_age > kStaleAge) && tx_grew && !rx_grew && sent;
  if (stale) {
    if (w.staleSince == base::WallTime{}) {
      w.staleSince = now;
      out.push_back({Kind::Recovering, "", 0, Level::Info, ""});
    }
    if (!w.hardBusy() && now - w.lastRecover >= kSoftSpacing) {
      if (w.soft >= kSoftBeforeHard) {
        w.lastRecover = now;
        w.hardQueued = true;
        out.push_back({Kind::Hard, fmt::format("hard-recover after {} soft", w.soft), 0, Level::Info, ""});
      } else {
        w.soft++;
        w.lastRecover = now;
        out.push_back({Kind::Soft, fmt::format("stale: handshake_age={}s", secs(hs_age)), w.soft, Level::Warn,
                       fmt::format("Q4V-174: watchdog: stale on {} [{}] (handshake {}s old, tx grows, rx stalled) → "
                                   "soft recovery {}/2",
                                   in.node, in.path, secs(hs_age), w.soft)});
      }
    }
  }

  const bool missing = !has_hs || awake_age > kMissingAge;
  if (missing && !stale && !w.hardBusy() && now - w.lastHard > kHardSpacing && sent) {
    if (w.staleSince == base::WallTime{}) w.staleSince = now;
    w.hardQueued = true;
    out.push_back({Kind::Hard, fmt::format("hard-recover: no handshake for {}s", secs(awake_age)), 0, Level::Warn,
                   fmt::format("Q4V-174: watchdog: no handshake for {}s awake (handshake {}s old) and {} bytes sent "
                               "since it, platform offline={} → hard recovery",
                               secs(awake_age), secs(hs_age), st.TxBytes - w.txMark, in.offline)});
  }

  if (missing && !sent && !w.idleNoted) {
    w.idleNoted = true;
    out.push_back({Kind::Idle, "", 0, Level::Info,
                   fmt::format("Q4V-174: watchdog: handshake {}s old ({}s awake) but nothing sent since it → idle, "
                               "not stale; offline={}",
                               secs(hs_age), secs(awake_age), in.offline)});
  }

  if (w.staleSince != base::WallTime{} && now - w.staleSince > kDeathSpell && !w.hardBusy() && sent) {
    const int64_t spell = secs(now - w.staleSince);
    out.push_back({Kind::Death, fmt::format("no recovery in {}s", spell), 0, Level::Error,
                   fmt::format("Q4V-174: watchdog: stale since {}s, {} bytes sent with no handshake, platform "
                               "offline={} → death",
                               spell, st.TxBytes - w.txMark, in.offline)});
  }
  return out;
}

}  // namespace orv::core
