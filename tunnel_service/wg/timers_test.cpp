/*
 * Checks the timers on a fake clock, so that a deadline can be tested to the nanosecond without
 * waiting. The Timer tests count the firings of one timer as it is moved, cancelled and restarted.
 * The PeerTimers tests raise events, advance the clock to just before and then up to the expected
 * time, and compare the counts of the four actions. They rely on advance() having run the
 * callbacks that came due by the time it returns.
 */
#include "wg/timers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wg/messages.h"

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

// The timer is declared last and so destroyed first, while the clock it refers to and the counter
// its action writes still exist.
struct TimerTest : ::testing::Test {
  base::FakeClock clock;
  int fired = 0;
  Timer timer{clock, [this] { ++fired; }};
  void SetUp() override { timer.start(); }
};

TEST_F(TimerTest, FiresOnceAtItsTime) {
  timer.mod(5s);
  EXPECT_TRUE(timer.pending());
  clock.advance(5s - 1ns);
  EXPECT_EQ(fired, 0);
  clock.advance(1ns);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.pending());
  clock.advance(1h);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, MovingLaterAndSoonerFollowsTheLastMod) {
  timer.mod(5s);
  clock.advance(3s);
  timer.mod(5s);  // now due at 8s
  // The time is now 7 s: the clock timer set for 5 s went off early and was armed again for 8 s.
  clock.advance(4s);
  EXPECT_EQ(fired, 0);
  clock.advance(1s);
  EXPECT_EQ(fired, 1);

  // From 8 s this is due at 18 s, and the next mod() brings it to 10 s. The last advance ends at
  // 30 s, well past the replaced time.
  timer.mod(10s);
  timer.mod(2s);  // sooner wins
  clock.advance(2s);
  EXPECT_EQ(fired, 2);
  clock.advance(20s);
  EXPECT_EQ(fired, 2);  // the replaced 10 s timer does not fire
}

TEST_F(TimerTest, DelCancelsAndStopIgnoresMods) {
  timer.mod(1s);
  timer.del();
  EXPECT_FALSE(timer.pending());
  // Passes the moment the clock timer was set for, which must run nothing once the due time is
  // gone.
  clock.advance(2s);
  EXPECT_EQ(fired, 0);

  timer.stop();
  timer.mod(1s);
  EXPECT_FALSE(timer.pending());
  clock.advance(2s);
  EXPECT_EQ(fired, 0);

  // A restart brings back nothing from before stop(), so a new mod() is needed.
  timer.start();
  timer.mod(1s);
  clock.advance(1s);
  EXPECT_EQ(fired, 1);
}

// Fires at 1, 2 and 3 s; the third run sets nothing, so the rest of the 10 s stays quiet. The
// mod() inside the action works because fire() has released the lock and cleared the due time by
// then. The pointer exists before the Timer because the action captures it by reference.
TEST(TimerActions, AnActionMayModItsOwnTimer) {
  base::FakeClock clock;
  int fired = 0;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(clock, [&] {
    if (++fired < 3) timer->mod(1s);
  });
  timer->start();
  timer->mod(1s);
  clock.advance(10s);
  EXPECT_EQ(fired, 3);
}

// A peer's timers with counting actions; the retransmit action gives up
// when told to.
struct PeerTimersTest : ::testing::Test {
  base::FakeClock clock;
  int retransmits = 0, keepalives = 0, new_handshakes = 0, zeroed = 0;
  bool give_up = false;
  PeerTimers timers{clock, PeerTimerActions{
                               .retransmit_handshake =
                                   [this] {
                                     ++retransmits;
                                     return !give_up;
                                   },
                               .send_keepalive = [this] { ++keepalives; },
                               .new_handshake = [this] { ++new_handshakes; },
                               .zero_key_material = [this] { ++zeroed; },
                           }};
  void SetUp() override { timers.start(); }
  std::vector<int> counts() const { return {retransmits, keepalives, new_handshakes, zeroed}; }
};

TEST_F(PeerTimersTest, EachEventArmsOrCancelsItsTimer) {
  // The first four follow the order of counts(), since a case's action is used as an index into
  // the expected counts.
  enum Action { kRetransmit, kKeepalive, kNewHandshake, kZero, kNothing };
  struct Case {
    std::string name;
    std::function<void(PeerTimers&)> events;
    Action fires;
    // The action may run from not_before up to by; the two are equal for timers without jitter.
    std::chrono::nanoseconds not_before, by;  // ignored for kNothing
  };
  const auto jitter = kRekeyTimeoutJitterMax;
  std::vector<Case> cases = {
      {"data sent: a new handshake unless something comes back", [](PeerTimers& t) { t.dataSent(); }, kNewHandshake,
       kKeepaliveTimeout + kRekeyTimeout, kKeepaliveTimeout + kRekeyTimeout + jitter},
      {"data sent, then an authenticated packet received",
       [](PeerTimers& t) {
         t.dataSent();
         t.anyAuthenticatedPacketReceived();
       },
       kNothing,
       {},
       {}},
      {"data received: a keepalive unless something goes out", [](PeerTimers& t) { t.dataReceived(); }, kKeepalive,
       kKeepaliveTimeout, kKeepaliveTimeout},
      {"data received, then any packet sent",
       [](PeerTimers& t) {
         t.dataReceived();
         t.anyAuthenticatedPacketSent();
       },
       kNothing,
       {},
       {}},
      {"handshake initiated: a retransmit", [](PeerTimers& t) { t.handshakeInitiated(); }, kRetransmit, kRekeyTimeout,
       kRekeyTimeout + jitter},
      {"handshake initiated, then complete",
       [](PeerTimers& t) {
         t.handshakeInitiated();
         t.handshakeComplete();
       },
       kNothing,
       {},
       {}},
      {"session derived: keys zeroed", [](PeerTimers& t) { t.sessionDerived(); }, kZero, kRejectAfterTime * 3,
       kRejectAfterTime * 3},
      {"traversal with a persistent keepalive",
       [](PeerTimers& t) {
         t.setPersistentKeepaliveInterval(25);
         t.anyAuthenticatedPacketTraversal();
       },
       kKeepalive, std::chrono::seconds(25), std::chrono::seconds(25)},
      {"traversal without one", [](PeerTimers& t) { t.anyAuthenticatedPacketTraversal(); }, kNothing, {}, {}},
      {"persistent keepalive turned off after a traversal",
       [](PeerTimers& t) {
         t.setPersistentKeepaliveInterval(25);
         t.anyAuthenticatedPacketTraversal();
         t.setPersistentKeepaliveInterval(0);
       },
       kNothing,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture. stop() drops what the last case left armed, but the interval
    // outlives it and is reset by hand.
    timers.stop();
    timers.setPersistentKeepaliveInterval(0);
    retransmits = keepalives = new_handshakes = zeroed = 0;
    timers.start();
    c.events(timers);
    if (c.fires == kNothing) {
      clock.advance(std::chrono::minutes(10));
      EXPECT_EQ(counts(), std::vector<int>({0, 0, 0, 0}));
      continue;
    }
    // Stops 1 ns short of the earliest time, where nothing may have fired; the second advance ends
    // exactly at by. For the 25 s keepalive that is 24.999999999 s and then 25 s.
    clock.advance(c.not_before - 1ns);
    EXPECT_EQ(counts(), std::vector<int>({0, 0, 0, 0}));
    clock.advance(c.by - c.not_before + 1ns);
    std::vector<int> want(4, 0);
    want[c.fires] = 1;
    EXPECT_EQ(counts(), want);
  }
}

TEST_F(PeerTimersTest, DataReceivedWhileAKeepaliveIsDueAsksForAnother) {
  timers.dataReceived();
  clock.advance(3s);
  // This second packet moves no deadline but sets a flag, so the expiry arms the timer once more.
  // Taking the flag clears it, which is why no third keepalive follows.
  timers.dataReceived();  // the first deadline stands
  clock.advance(kKeepaliveTimeout - 3s);
  EXPECT_EQ(keepalives, 1);
  clock.advance(kKeepaliveTimeout);
  EXPECT_EQ(keepalives, 2);
  clock.advance(std::chrono::minutes(10));
  EXPECT_EQ(keepalives, 2);
}

TEST_F(PeerTimersTest, GivingUpOnAHandshakeDropsTheKeepaliveAndZeroesKeysOnce) {
  give_up = true;
  timers.dataReceived();
  timers.handshakeInitiated();
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  EXPECT_EQ(retransmits, 1);
  // With its jitter the retransmit fired up to 334 ms before now, and the zeroing counts from
  // there. Stopping 1 s short is therefore early enough for whatever jitter was drawn.
  clock.advance(kRejectAfterTime * 3 - 1s);
  EXPECT_EQ(keepalives, 0);
  EXPECT_EQ(zeroed, 0);
  clock.advance(1s);
  EXPECT_EQ(zeroed, 1);
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(counts(), std::vector<int>({1, 0, 0, 1}));
}

TEST_F(PeerTimersTest, GivingUpKeepsAZeroingAlreadyDue) {
  give_up = true;
  timers.sessionDerived();
  clock.advance(kRejectAfterTime);
  timers.handshakeInitiated();
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  // Brings the total to exactly three times kRejectAfterTime since sessionDerived(). Had giving up
  // set the timer again, the zeroing would still be ahead.
  clock.advance(kRejectAfterTime * 2 - kRekeyTimeout - kRekeyTimeoutJitterMax);
  EXPECT_EQ(zeroed, 1);
}

}  // namespace
}  // namespace orv::wg
