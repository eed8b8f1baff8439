// The watchdog's decision over scripted timelines: each case feeds decisions
// at given seconds with given counters and checks what each one asks for.
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <optional>

namespace orv::core {
namespace {

using namespace std::chrono_literals;
using Kind = WatchAction::Kind;

const base::WallTime T0 = base::WallTime(std::chrono::seconds(1'700'000'000));

base::WallTime At(int s) { return T0 + std::chrono::seconds(s); }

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

Watch Started(int last_tick) {
  Watch w;
  w.lastTick = At(last_tick);
  return w;
}

Watch With(Watch w, void (*f)(Watch&)) {
  f(w);
  return w;
}

// A handshake 200 s old at T0; tx grows by 1000 each tick while rx stays.
std::vector<Tick> Stalled(std::initializer_list<std::pair<int, std::vector<Kind>>> ticks) {
  std::vector<Tick> out;
  uint64_t tx = 5000;
  for (const auto& [at, want] : ticks) {
    tx += 1000;
    out.push_back({at, -200, 100, tx, want});
  }
  return out;
}

std::vector<Case> Cases() {
  std::vector<Case> cs;
  cs.push_back({"a tick 25 s late is a sleep",
                Started(-5),
                {{0, -10, 1, 1, {}}, {25, -10, 1, 1, {Kind::Asleep}, "gap=25s", "tick gap=25s late → asleep"}}});
  cs.push_back({"a tick 20 s late is no sleep", Started(-5), {{0, -10, 1, 1, {}}, {20, -10, 1, 1, {}}}});
  {
    // Suspicion is out of the way: the last check was just now.
    Watch w = Started(-5);
    w.lastCatalog = At(0);
    w.graceUntil = At(12);
    // Sent during the grace: txMark follows, so afterwards nothing counts as sent.
    cs.push_back({"traffic in the grace is not counted",
                  w,
                  {{0, -400, 1, 100, {}}, {10, -400, 1, 900, {}}, {15, -400, 1, 900, {Kind::Idle}}}});
    cs.push_back({"the grace hides even a stale tunnel", w, {{5, -400, 1, 100, {}}, {10, -400, 1, 900, {}}}});
  }
  cs.push_back({"a handshake 149 s old is healthy",
                With(Started(-5), [](Watch& w) { w.staleSince = At(-30), w.soft = 1; }),
                {{0, -149, 1, 1, {Kind::Healthy}, "", "is healthy again (handshake 149s old) after 1 soft"}}});
  cs.push_back({"a handshake 150 s old is not",
                With(Started(-5), [](Watch& w) { w.staleSince = At(-30), w.lastCatalog = At(0); }),
                {{0, -150, 1, 1, {}}}});
  cs.push_back({"a failed recovery that heals re-establishes the tunnel",
                Started(-5),
                {{0, -10, 1, 1, {Kind::Healthy}, "", "", false}}});
  cs.push_back({"suspicion checks are 120 s apart",
                Started(-5),
                {{0, -160, 1, 10, {Kind::Suspicion}, "suspicion", "handshake 160s old (> 150s), tx grows"},
                 {20, -160, 2, 20, {}},
                 {40, -160, 3, 30, {}},
                 {60, -160, 4, 40, {}},
                 {80, -160, 5, 50, {}},
                 {100, -160, 6, 60, {}},
                 {115, -160, 7, 70, {}},
                 {120, -160, 8, 80, {Kind::Suspicion}}}});
  cs.push_back(
      {"stale: first a kick, 20 s later a rehandshake, 20 s later a hard recovery",
       With(Started(-5), [](Watch& w) { w.lastCatalog = At(0), w.hsSeen = At(-200), w.lastRx = 100, w.lastTx = 5000; }),
       Stalled({{0, {Kind::Recovering, Kind::Soft}},
                {5, {}},
                {15, {}},
                {20, {Kind::Soft}},
                {35, {}},
                {40, {Kind::Hard}}})});
  cs.back().ticks[0].log = "stale on n1 [wg] (handshake 200s old, tx grows, rx stalled) → soft recovery 1/2";
  cs.back().ticks[3].log = "soft recovery 2/2";
  cs.back().ticks[5].reason = "hard-recover after 2 soft";
  {
    // The handshake (200 s) is older than the wake: the wake's age counts.
    Watch w = Started(-5);
    w.lastCatalog = At(0);
    w.wokeAt = At(-179);
    w.hsSeen = At(-200);
    w.txMark = 100;
    cs.push_back({"stale counts awake time: more than 180 s after the wake, not before",
                  w,
                  {{0, -200, 1, 200, {}}, {5, -200, 1, 300, {Kind::Recovering, Kind::Soft}}}});
    cs.back().ticks[1].reason = "stale: handshake_age=205s";
  }
  {
    // rx grows, so the tunnel is not stale; the handshake is simply missing.
    Watch w = Started(-5);
    w.lastCatalog = At(0);
    w.txMark = 100;
    w.hsSeen = At(-300);
    cs.push_back({"no handshake for more than 300 s awake → hard recovery",
                  w,
                  {{0, -300, 10, 200, {}},
                   {5, -300, 20, 300, {Kind::Hard}, "hard-recover: no handshake for 305s", "no handshake for 305s"}}});
    w.hsSeen = At(-400);
    Watch spaced = w;
    spaced.lastHard = At(-60);
    cs.push_back({"missing-handshake recoveries are more than 60 s apart",
                  spaced,
                  {{0, -400, 10, 200, {}}, {5, -400, 20, 300, {Kind::Hard}}}});
    Watch queued = w;
    queued.hardQueued = true;
    queued.staleSince = At(-400);
    cs.push_back({"a queued hard recovery blocks a second one and death",
                  queued,
                  {{0, -400, 10, 200, {}}, {5, -400, 20, 300, {}}}});
  }
  cs.push_back({"nothing sent since the handshake: one idle note, never a recovery",
                Started(-5),
                {{0, -400, 1, 0, {Kind::Idle}}, {5, -400, 1, 0, {}}, {10, -400, 1, 0, {}}}});
  {
    Watch w = Started(-5);
    w.lastCatalog = At(0);
    w.staleSince = At(-296);
    w.soft = 2;
    w.lastRecover = At(0);
    w.lastHard = At(0);
    w.hsSeen = At(-400);
    w.lastRx = 1;
    cs.push_back({"death after a spell of more than 300 s",
                  w,
                  {{0, -400, 1, 1000, {}},
                   {4, -400, 1, 2000, {}},
                   {5, -400, 1, 3000, {Kind::Death}, "no recovery in 301s", "stale since 301s"}}});
  }
  {
    Watch w = Started(-5);
    w.hardRunning = true;
    w.forceHard = "node n1 changed in the catalog";
    cs.push_back({"a forced reason waits for the running hard recovery", w, {{0, -10, 1, 1, {}}}});
    w.hardRunning = false;
    w.graceUntil = At(3);
    cs.push_back({"a forced reason goes first once the grace ended, even when healthy",
                  w,
                  {{0, -10, 1, 1, {}}, {5, -10, 1, 1, {Kind::Hard}, "node n1 changed in the catalog"}}});
  }
  {
    Watch w = Started(-5);
    w.lastTx = 90000;
    w.txMark = 80000;
    w.lastCatalog = At(0);
    cs.push_back({"counters that go back start again from the new values",
                  w,
                  {{0, -400, 1, 100, {Kind::Idle}}, {5, -400, 1, 100, {}}}});
  }
  return cs;
}

TEST(WatchDecide, Timelines) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Watch w = c.start;
    for (const Tick& t : c.ticks) {
      SCOPED_TRACE(t.at);
      WatchInput in;
      in.stats.LastHandshake = t.hs ? At(*t.hs) : base::WallTime{};
      in.stats.RxBytes = t.rx;
      in.stats.TxBytes = t.tx;
      in.now = At(t.at);
      in.established = t.established;
      in.node = "n1";
      in.path = "wg";
      std::vector<WatchAction> got = Decide(w, in);
      std::vector<Kind> kinds;
      for (const auto& a : got) kinds.push_back(a.kind);
      EXPECT_EQ(kinds, t.want);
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
        if (a.kind == Kind::Hard) {
          EXPECT_TRUE(w.hardQueued);
        }
      }
    }
  }
}

TEST(WatchDecide, SleepRebasesTheClocks) {
  Watch w;
  w.lastTick = At(0);
  w.staleSince = At(-50);
  w.soft = 2;
  w.idleNoted = true;
  w.lastHard = At(-10);
  w.forceHard = "pending";
  WatchInput in;
  in.stats = {At(-100), 7, 9};
  in.now = At(25);
  auto got = Decide(w, in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].log,
            "Q4V-174: watchdog: tick gap=25s late → asleep, not stale: stale_since=true soft=2 tx=9 "
            "handshake_age=125s → clocks restarted");
  EXPECT_EQ(w.wokeAt, At(25));
  EXPECT_EQ(w.staleSince, base::WallTime{});
  EXPECT_EQ(w.soft, 0);
  EXPECT_FALSE(w.idleNoted);
  EXPECT_EQ(w.txMark, 9u);
  EXPECT_EQ(w.lastRx, 7u);
  EXPECT_EQ(w.lastHard, At(-10));
  EXPECT_EQ(w.forceHard, "pending");
}

}  // namespace
}  // namespace orv::core
