/*
 * Turns one tick's counters and handshake time into a list of actions, keeping what the next tick
 * needs in the caller's Watch. A late tick makes decide call rebase and judge nothing else.
 * Otherwise it refreshes the traffic marks, then lets grace, a forced recovery or a young
 * handshake end the tick early, in that order. What remains is judged for suspicion, staleness, a
 * missing handshake, idleness and death, and one tick can yield several actions. Nothing here
 * clears hard_queued, so the caller must do it before another hard recovery can be asked for.
 */
#include "core/watchdog.h"

#include <fmt/format.h>

namespace orv::core {

std::string rebase(Watch& w, base::WallTime handshake, uint64_t rx, uint64_t tx, base::WallTime now) {
  // Formatted before the resets below, since it reports the old stale_since and soft.
  std::string text = fmt::format("stale_since={} soft={} tx={} handshake_age={}s → clocks restarted",
                                 w.stale_since != base::WallTime{}, w.soft, tx, base::wholeSeconds(now - handshake));
  w.last_tick = now;
  w.woke_at = now;
  w.stale_since = {};
  w.soft = 0;
  w.idle_noted = false;
  w.hs_seen = handshake;
  w.tx_mark = tx;
  w.last_tx = tx;
  w.last_rx = rx;
  return text;
}

std::vector<WatchAction> decide(Watch& w, const WatchInput& in) {
  using Kind = WatchAction::Kind;
  using logx::Level;
  std::vector<WatchAction> out;
  const base::WallTime now = in.now;
  const wg::Stats& st = in.stats;
  const bool has_hs = st.last_handshake != base::WallTime{};
  const auto hs_age = has_hs ? now - st.last_handshake : std::chrono::nanoseconds(0);

  // An unset last_tick marks the first tick, which can't be late. The gap text must be built
  // before rebase moves last_tick to now.
  if (w.last_tick != base::WallTime{} && now - w.last_tick > kLateTick) {
    const std::string gap = fmt::format("gap={}s", base::wholeSeconds(now - w.last_tick));
    std::string text = rebase(w, st.last_handshake, st.rx_bytes, st.tx_bytes, now);
    out.push_back({Kind::kAsleep, gap, 0, Level::kInfo,
                   fmt::format("Q4V-174: watchdog: tick {} late → asleep, not stale: {}", gap, text)});
    return out;
  }
  w.last_tick = now;

  if (st.last_handshake != w.hs_seen) {
    w.hs_seen = st.last_handshake;
    // From here tx_mark holds the bytes sent up to this handshake, so anything above it was sent
    // since.
    w.tx_mark = st.tx_bytes;
    w.idle_noted = false;
  }
  // A counter that went back would make the unsigned difference to tx_mark wrap to a huge number,
  // so the marks restart from the new values.
  if (st.tx_bytes < w.tx_mark || st.tx_bytes < w.last_tx) {
    w.tx_mark = st.tx_bytes;
    w.last_tx = st.tx_bytes;
    w.last_rx = st.rx_bytes;
  }
  // The previous values are saved and replaced before the returns below, so growth is measured
  // from the last tick even after a grace or healthy one.
  const uint64_t prev_tx = w.last_tx;
  const uint64_t prev_rx = w.last_rx;
  w.last_tx = st.tx_bytes;
  w.last_rx = st.rx_bytes;

  if (now < w.grace_until) {
    w.tx_mark = st.tx_bytes;
    return out;
  }

  // Time asleep must not age the tunnel: with a handshake 205 s old and a wake 184 s ago, 184 s
  // counts. With neither, the age stays 0 and has_hs decides.
  auto awake_age = hs_age;
  if (w.woke_at != base::WallTime{} && (!has_hs || st.last_handshake < w.woke_at)) awake_age = now - w.woke_at;

  // While a hard recovery is busy the reason stays in the record for a later tick.
  if (!w.force_hard.empty() && !w.hardBusy()) {
    std::string reason = std::move(w.force_hard);
    w.force_hard.clear();
    if (w.stale_since == base::WallTime{}) w.stale_since = now;
    w.hard_queued = true;
    out.push_back({Kind::kHard, std::move(reason), 0, Level::kInfo, ""});
    return out;
  }

  if (has_hs && hs_age < kHealthyAge) {
    if (w.stale_since != base::WallTime{} || !in.established) {
      std::string log;
      if (w.stale_since != base::WallTime{}) {
        log = fmt::format("watchdog: tunnel on {} [{}] is healthy again (handshake {}s old) after {} soft recover(s)",
                          in.node, in.path, base::wholeSeconds(hs_age), w.soft);
      }
      out.push_back({Kind::kHealthy, "", 0, Level::kInfo, std::move(log)});
    }
    w.stale_since = {};
    w.soft = 0;
    return out;
  }

  const bool tx_grew = st.tx_bytes > prev_tx;
  const bool rx_grew = st.rx_bytes > prev_rx;
  // This compares with the mark at the last handshake, while tx_grew compares with the previous
  // tick, so sent can hold on a quiet tick.
  const bool sent = st.tx_bytes > w.tx_mark;

  if (tx_grew && now - w.last_catalog >= kSuspicionSpacing) {
    w.last_catalog = now;
    out.push_back({Kind::kSuspicion, "suspicion", 0, Level::kWarn,
                   fmt::format("watchdog: suspicion on {} [{}]: handshake {}s old (> {}s), tx grows → re-reading "
                               "the catalog",
                               in.node, in.path, base::wholeSeconds(hs_age), base::wholeSeconds(kHealthyAge))});
  }

  const bool stale = (!has_hs || awake_age > kStaleAge) && tx_grew && !rx_grew && sent;
  if (stale) {
    // A set stale_since means the spell was already announced, so kRecovering goes out once per
    // spell.
    if (w.stale_since == base::WallTime{}) {
      w.stale_since = now;
      out.push_back({Kind::kRecovering, "", 0, Level::kInfo, ""});
    }
    if (!w.hardBusy() && now - w.last_recover >= kSoftSpacing) {
      // With steady staleness the steps fall at 0 s soft 1, 20 s soft 2 and 40 s hard.
      if (w.soft >= kSoftBeforeHard) {
        w.last_recover = now;
        w.hard_queued = true;
        out.push_back({Kind::kHard, fmt::format("hard-recover after {} soft", w.soft), 0, Level::kInfo, ""});
      } else {
        w.soft++;
        w.last_recover = now;
        out.push_back({Kind::kSoft, fmt::format("stale: handshake_age={}s", base::wholeSeconds(hs_age)), w.soft,
                       Level::kWarn,
                       fmt::format("Q4V-174: watchdog: stale on {} [{}] (handshake {}s old, tx grows, rx stalled) → "
                                   "soft recovery {}/2",
                                   in.node, in.path, base::wholeSeconds(hs_age), w.soft)});
      }
    }
  }

  const bool missing = !has_hs || awake_age > kMissingAge;
  // Catches what stale leaves out, such as a tunnel whose rx still grows. The strict comparison
  // also holds back a recovery exactly 60 s after last_hard.
  if (missing && !stale && !w.hardBusy() && now - w.last_hard > kHardSpacing && sent) {
    if (w.stale_since == base::WallTime{}) w.stale_since = now;
    w.hard_queued = true;
    out.push_back(
        {Kind::kHard, fmt::format("hard-recover: no handshake for {}s", base::wholeSeconds(awake_age)), 0, Level::kWarn,
         fmt::format("Q4V-174: watchdog: no handshake for {}s awake (handshake {}s old) and {} bytes sent "
                     "since it, platform offline={} → hard recovery",
                     base::wholeSeconds(awake_age), base::wholeSeconds(hs_age), st.tx_bytes - w.tx_mark, in.offline)});
  }

  if (missing && !sent && !w.idle_noted) {
    w.idle_noted = true;
    out.push_back({Kind::kIdle, "", 0, Level::kInfo,
                   fmt::format("Q4V-174: watchdog: handshake {}s old ({}s awake) but nothing sent since it → idle, "
                               "not stale; offline={}",
                               base::wholeSeconds(hs_age), base::wholeSeconds(awake_age), in.offline)});
  }

  // A hard recovery queued earlier in this same tick makes hardBusy true and so puts off death.
  if (w.stale_since != base::WallTime{} && now - w.stale_since > kDeathSpell && !w.hardBusy() && sent) {
    const int64_t spell = base::wholeSeconds(now - w.stale_since);
    out.push_back({Kind::kDeath, fmt::format("no recovery in {}s", spell), 0, Level::kError,
                   fmt::format("Q4V-174: watchdog: stale since {}s, {} bytes sent with no handshake, platform "
                               "offline={} → death",
                               spell, st.tx_bytes - w.tx_mark, in.offline)});
  }
  return out;
}

}  // namespace orv::core
