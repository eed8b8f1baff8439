// The watchdog's decision over scripted timelines: each case feeds decisions
// at given seconds with given counters and checks what each one asks for.
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <optional>

namespace orv::core {
namespace {

using namespace std::chrono_literals;
using Kind = WatchAction::Kind;

// A fixed start far from the zero time, so that moments before it can't be mistaken for an unset
// WallTime.
const base::WallTime kT0 = base::WallTime(std::chrono::seconds(1'700'000'000));

base::WallTime at(int s) { return kT0 + std::chrono::seconds(s); }

// One decision's input and expected result. The order of want matters, and the trailing fields
// have defaults so that most ticks can leave them out.
struct Tick {
  int at;                 // seconds after T0
  std::optional<int> hs;  // handshake time in seconds after T0; none = no handshake
  uint64_t rx;
  uint64_t tx;
  std::vector<Kind> want;
  std::string reason = {};  // of the last action, when given
  std::string log = {};     // part of some action's log, when given
  bool established = true;
};

struct Case {
  std::string name;
  Watch start;
  std::vector<Tick> ticks;
};

// Cases start at second 0, so a last tick at -5 makes the first gap a normal 5 s. The other fields
// stay unset; with last_catalog unset, a suspicion is due as soon as tx grows past a handshake of
// 150 s.
Watch started(int last_tick) {
  Watch w;
  w.last_tick = at(last_tick);
  return w;
}

// Takes the record by value and returns the changed copy, so a case can be written as one
// expression. The function pointer accepts only lambdas without captures.
Watch with(Watch w, void (*f)(Watch&)) {
  f(w);
  return w;
}

// A handshake 200 s old at T0; tx grows by 1000 each tick while rx stays.
std::vector<Tick> stalled(std::initializer_list<std::pair<int, std::vector<Kind>>> ticks) {
  std::vector<Tick> out;
  uint64_t tx = 5000;
  for (const auto& [at, want] : ticks) {
    // The first tick already sends 6000, so it counts as growth when a case sets last_tx to 5000.
    tx += 1000;
    out.push_back({at, -200, 100, tx, want});
  }
  return out;
}

// Each push_back copies the Watch, so a block can go on changing w for its next case without
// touching those already added.
std::vector<Case> cases() {
  std::vector<Case> cs;
  cs.push_back({"a tick 25 s late is a sleep",
                started(-5),
                {{0, -10, 1, 1, {}}, {25, -10, 1, 1, {Kind::kAsleep}, "gap=25s", "tick gap=25s late → asleep"}}});
  // The limit is strict: a gap of exactly 20 s passes, and the 10 s old handshake then gives no
  // action because no spell is open.
  cs.push_back({"a tick 20 s late is no sleep", started(-5), {{0, -10, 1, 1, {}}, {20, -10, 1, 1, {}}}});
  {
    // Suspicion is out of the way: the last check was just now.
    Watch w = started(-5);
    w.last_catalog = at(0);
    w.grace_until = at(12);
    // Sent during the grace: txMark follows, so afterwards nothing counts as sent.
    cs.push_back({"traffic in the grace is not counted",
                  w,
                  {{0, -400, 1, 100, {}}, {10, -400, 1, 900, {}}, {15, -400, 1, 900, {Kind::kIdle}}}});
    cs.push_back({"the grace hides even a stale tunnel", w, {{5, -400, 1, 100, {}}, {10, -400, 1, 900, {}}}});
  }
  // One second below the 150 s limit. The open spell is what makes kHealthy appear, and the log
  // still shows the soft count from before its reset.
  cs.push_back({"a handshake 149 s old is healthy",
                with(started(-5), [](Watch& w) { w.stale_since = at(-30), w.soft = 1; }),
                {{0, -149, 1, 1, {Kind::kHealthy}, "", "is healthy again (handshake 149s old) after 1 soft"}}});
  // At 150 s the healthy branch no longer applies, yet 180 s for staleness isn't reached. Setting
  // last_catalog keeps the suspicion out of the result.
  cs.push_back({"a handshake 150 s old is not",
                with(started(-5), [](Watch& w) { w.stale_since = at(-30), w.last_catalog = at(0); }),
                {{0, -150, 1, 1, {}}}});
  // No spell is open here, so established being false is the sole cause of kHealthy, and its log
  // stays empty.
  cs.push_back({"a failed recovery that heals re-establishes the tunnel",
                started(-5),
                {{0, -10, 1, 1, {Kind::kHealthy}, "", "", false}}});
  // The handshake time is fixed, so its age runs from 160 s to 280 s and stays under the 300 s
  // limit. Growing rx rules out staleness, and the ticks are at most 20 s apart so that none
  // counts as a sleep.
  cs.push_back({"suspicion checks are 120 s apart",
                started(-5),
                {{0, -160, 1, 10, {Kind::kSuspicion}, "suspicion", "handshake 160s old (> 150s), tx grows"},
                 {20, -160, 2, 20, {}},
                 {40, -160, 3, 30, {}},
                 {60, -160, 4, 40, {}},
                 {80, -160, 5, 50, {}},
                 {100, -160, 6, 60, {}},
                 {115, -160, 7, 70, {}},
                 {120, -160, 8, 80, {Kind::kSuspicion}}}});
  cs.push_back({"stale: first a kick, 20 s later a rehandshake, 20 s later a hard recovery",
                with(started(-5),
                     [](Watch& w) { w.last_catalog = at(0), w.hs_seen = at(-200), w.last_rx = 100, w.last_tx = 5000; }),
                stalled({{0, {Kind::kRecovering, Kind::kSoft}},
                         {5, {}},
                         {15, {}},
                         {20, {Kind::kSoft}},
                         {35, {}},
                         {40, {Kind::kHard}}})});
  cs.back().ticks[0].log = "stale on n1 [wg] (handshake 200s old, tx grows, rx stalled) → soft recovery 1/2";
  cs.back().ticks[3].log = "soft recovery 2/2";
  cs.back().ticks[5].reason = "hard-recover after 2 soft";
  {
    // The handshake (200 s) is older than the wake: the wake's age counts.
    Watch w = started(-5);
    w.last_catalog = at(0);
    // The awake age is 179 s at the first tick and 184 s at the second, which passes 180 s. The
    // reason still gives the handshake's own age, 205 s.
    w.woke_at = at(-179);
    w.hs_seen = at(-200);
    w.tx_mark = 100;
    cs.push_back({"stale counts awake time: more than 180 s after the wake, not before",
                  w,
                  {{0, -200, 1, 200, {}}, {5, -200, 1, 300, {Kind::kRecovering, Kind::kSoft}}}});
    cs.back().ticks[1].reason = "stale: handshake_age=205s";
  }
  {
    // rx grows, so the tunnel is not stale; the handshake is simply missing.
    Watch w = started(-5);
    w.last_catalog = at(0);
    w.tx_mark = 100;
    // Matches the handshake of the ticks, so tx_mark stays 100 and the traffic counts as sent. The
    // age is exactly 300 s at the first tick, which isn't enough, and 305 s at the second.
    w.hs_seen = at(-300);
    cs.push_back({"no handshake for more than 300 s awake → hard recovery",
                  w,
                  {{0, -300, 10, 200, {}},
                   {5, -300, 20, 300, {Kind::kHard}, "hard-recover: no handshake for 305s", "no handshake for 305s"}}});
    w.hs_seen = at(-400);
    Watch spaced = w;
    // The first tick comes exactly 60 s after the last hard recovery and is held back; the second
    // comes after 65 s.
    spaced.last_hard = at(-60);
    cs.push_back({"missing-handshake recoveries are more than 60 s apart",
                  spaced,
                  {{0, -400, 10, 200, {}}, {5, -400, 20, 300, {Kind::kHard}}}});
    Watch queued = w;
    queued.hard_queued = true;
    // The spell is already 400 s old, past the 300 s for death, so hard_queued alone holds death
    // back.
    queued.stale_since = at(-400);
    cs.push_back({"a queued hard recovery blocks a second one and death",
                  queued,
                  {{0, -400, 10, 200, {}}, {5, -400, 20, 300, {}}}});
  }
  cs.push_back({"nothing sent since the handshake: one idle note, never a recovery",
                started(-5),
                {{0, -400, 1, 0, {Kind::kIdle}}, {5, -400, 1, 0, {}}, {10, -400, 1, 0, {}}}});
  {
    Watch w = started(-5);
    w.last_catalog = at(0);
    // The spell is 296 s, 300 s and 301 s old at the three ticks, and only the last exceeds 300 s.
    w.stale_since = at(-296);
    w.soft = 2;
    // Recent recovery times keep both ways to a hard recovery closed, because a queued one would
    // block death.
    w.last_recover = at(0);
    w.last_hard = at(0);
    w.hs_seen = at(-400);
    w.last_rx = 1;
    cs.push_back({"death after a spell of more than 300 s",
                  w,
                  {{0, -400, 1, 1000, {}},
                   {4, -400, 1, 2000, {}},
                   {5, -400, 1, 3000, {Kind::kDeath}, "no recovery in 301s", "stale since 301s"}}});
  }
  {
    Watch w = started(-5);
    w.hard_running = true;
    w.force_hard = "node n1 changed in the catalog";
    cs.push_back({"a forced reason waits for the running hard recovery", w, {{0, -10, 1, 1, {}}}});
    // Same record with the recovery finished; now the grace holds the reason back at 0 s and frees
    // it by 5 s.
    w.hard_running = false;
    w.grace_until = at(3);
    cs.push_back({"a forced reason goes first once the grace ended, even when healthy",
                  w,
                  {{0, -10, 1, 1, {}}, {5, -10, 1, 1, {Kind::kHard}, "node n1 changed in the catalog"}}});
  }
  {
    Watch w = started(-5);
    // The first reading of 100 lies below this, so the marks restart at 100. Nothing then counts
    // as growth or as sent, which leaves the idle note.
    w.last_tx = 90000;
    w.tx_mark = 80000;
    w.last_catalog = at(0);
    cs.push_back({"counters that go back start again from the new values",
                  w,
                  {{0, -400, 1, 100, {Kind::kIdle}}, {5, -400, 1, 100, {}}}});
  }
  return cs;
}

TEST(WatchDecide, Timelines) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // One record runs through all ticks of a case, so each decision builds on the ones before it.
    Watch w = c.start;
    for (const Tick& t : c.ticks) {
      SCOPED_TRACE(t.at);
      WatchInput in;
      in.stats.last_handshake = t.hs ? at(*t.hs) : base::WallTime{};
      in.stats.rx_bytes = t.rx;
      in.stats.tx_bytes = t.tx;
      in.now = at(t.at);
      in.established = t.established;
      in.node = "n1";
      in.path = "wg";
      std::vector<WatchAction> got = decide(w, in);
      std::vector<Kind> kinds;
      for (const auto& a : got) kinds.push_back(a.kind);
      EXPECT_EQ(kinds, t.want);
      // An empty result is skipped to avoid calling back() on it; the comparison of kinds has
      // already reported a missing action.
      if (!t.reason.empty() && !got.empty()) {
        EXPECT_EQ(got.back().reason, t.reason);
      }
      if (!t.log.empty()) {
        bool found = false;
        for (const auto& a : got) found = found || a.log.find(t.log) != std::string::npos;
        EXPECT_TRUE(found) << t.log;
      }
      // The session clears the queued mark when the task begins.
      for (const auto& a : got) {
        if (a.kind == Kind::kHard) {
          // Nothing in this loop clears the mark, so a timeline can expect no second kHard after
          // this one.
          EXPECT_TRUE(w.hard_queued);
        }
      }
    }
  }
}

TEST(WatchDecide, SleepRebasesTheClocks) {
  Watch w;
  w.last_tick = at(0);
  w.stale_since = at(-50);
  w.soft = 2;
  w.idle_noted = true;
  // This and force_hard must outlive the sleep: the spacing of hard recoveries still holds, and
  // the pending reason waits for a later tick because the late one returns first.
  w.last_hard = at(-10);
  w.force_hard = "pending";
  WatchInput in;
  in.stats = {at(-100), 7, 9};
  in.now = at(25);
  auto got = decide(w, in);
  ASSERT_EQ(got.size(), 1u);
  // The text shows the values from before the reset, and the age is 25 s plus the 100 s before T0.
  EXPECT_EQ(got[0].log,
            "Q4V-174: watchdog: tick gap=25s late → asleep, not stale: stale_since=true soft=2 tx=9 "
            "handshake_age=125s → clocks restarted");
  EXPECT_EQ(w.woke_at, at(25));
  EXPECT_EQ(w.stale_since, base::WallTime{});
  EXPECT_EQ(w.soft, 0);
  EXPECT_FALSE(w.idle_noted);
  EXPECT_EQ(w.tx_mark, 9u);
  EXPECT_EQ(w.last_rx, 7u);
  EXPECT_EQ(w.last_hard, at(-10));
  EXPECT_EQ(w.force_hard, "pending");
}

}  // namespace
}  // namespace orv::core
