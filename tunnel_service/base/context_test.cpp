/*
 * Drives contexts to their end by cancel, by a fake clock's deadline and by a parent, and checks
 * what they report afterwards. Deadlines are exact because time stands still until a test advances
 * the clock, and clock.pending() shows whether a context holds a timer. The callback tests pin
 * down the locking rules: callbacks run without the context's lock, and destroying a registration
 * waits for a run on another thread but not for one on its own. The last tests cover many threads
 * cancelling one tree, and waiting on a descriptor and a context together.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a check of the present state, and since nothing is read, a signalled
// descriptor stays readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  bool ran = false;
  auto reg = bg.onDone([&] { ran = true; });
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.cause());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(readable(bg.fd()));
}

TEST(Context, CancelReachesDescendantsOnlyAndFirstReasonWins) {
  const Error reason = Error::sentinel("user quit");
  Context root = Context::withCancel(Context::background());
  Context child = Context::withCancel(root);
  Context grandchild = Context::withCancel(child);
  Context sibling = Context::withCancel(root);

  child.cancel(reason);
  child.cancel(Error("later"));
  // child dropped its link to root when it ended, so this reaches sibling alone and the earlier
  // cause stands.
  root.cancel(Error("also later"));

  for (const Context* c : {&child, &grandchild}) {
    EXPECT_TRUE(c->done());
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->is(canceled()));
    EXPECT_EQ(c->err()->text(), "context canceled");
    ASSERT_TRUE(c->cause());
    EXPECT_TRUE(c->cause()->is(reason));
  }
  // root and sibling were cancelled afterwards, on their own
  EXPECT_EQ(root.cause()->text(), "also later");
  EXPECT_EQ(sibling.cause()->text(), "also later");
}

TEST(Context, CancelWithoutReasonReportsCanceledAsCause) {
  Context c = Context::withCancel(Context::background());
  EXPECT_FALSE(c.done());
  EXPECT_FALSE(c.err());
  c.cancel();
  EXPECT_TRUE(c.cause()->is(canceled()));
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  FakeClock clock;
  const Error reason = Error::sentinel("shutdown");
  Context parent = Context::withCancel(Context::background());
  parent.cancel(reason);
  for (const Context& c : {Context::withCancel(parent), Context::withTimeout(parent, clock, 1h)}) {
    EXPECT_TRUE(c.done());
    EXPECT_TRUE(c.err()->is(canceled()));
    EXPECT_TRUE(c.cause()->is(reason));
  }
  // The second child was already ended by its link to the parent when its 1 h timer was made, so
  // withDeadline dropped that timer again.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Context, DeadlineFiresOnTheClockAndReachesChildren) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  Context timed = Context::withTimeout(Context::background(), clock, 5s);
  Context child = Context::withCancel(timed);
  EXPECT_EQ(timed.deadline(), start + 5s);
  EXPECT_EQ(child.deadline(), start + 5s);

  clock.advance(5s - 1ns);
  EXPECT_FALSE(timed.done());
  clock.advance(1ns);
  for (const Context* c : {&timed, &child}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(c->err()->is(deadlineExceeded()));
    EXPECT_EQ(c->err()->text(), "context deadline exceeded");
    EXPECT_TRUE(c->cause()->is(deadlineExceeded()));
  }
}

TEST(Context, DeadlineIsTheNearestInTheChain) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  Context outer = Context::withTimeout(Context::background(), clock, 10s);
  Context later = Context::withTimeout(outer, clock, 20s);
  Context sooner = Context::withTimeout(later, clock, 3s);
  EXPECT_EQ(later.deadline(), start + 10s);
  EXPECT_EQ(sooner.deadline(), start + 3s);
  // outer holds a timer for 10 s and sooner one for 3 s; later asked for 20 s, beyond its parent's
  // 10 s, and became a plain child.
  EXPECT_EQ(clock.pending(), 2u);  // the later one needs no timer of its own

  clock.advance(3s);
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(later.done());
  clock.advance(7s);
  EXPECT_TRUE(later.done());
  EXPECT_TRUE(later.err()->is(deadlineExceeded()));
}

TEST(Context, CancelBeforeTheDeadlineReleasesItsTimer) {
  FakeClock clock;
  Context c = Context::withTimeout(Context::background(), clock, 1h);
  EXPECT_EQ(clock.pending(), 1u);
  c.cancel();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(2h);
  EXPECT_TRUE(c.err()->is(canceled()));
}

TEST(Context, TimeoutsAtOrBelowZeroEndAtOnceAndHugeOnesDoNotOverflow) {
  FakeClock clock;
  EXPECT_TRUE(Context::withTimeout(Context::background(), clock, 0s).err()->is(deadlineExceeded()));
  EXPECT_TRUE(Context::withTimeout(Context::background(), clock, -1s).done());
  // Adding this timeout to a clock reading above zero would overflow, so withTimeout compares it
  // with the room left and settles on the largest time point.
  Context forever = Context::withTimeout(Context::background(), clock, std::chrono::nanoseconds::max());
  EXPECT_EQ(forever.deadline(), MonoTime::max());
  clock.advance(24h * 365);
  EXPECT_FALSE(forever.done());
}

TEST(Context, FdBecomesReadableWhenDone) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  int fd = child.fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child.fd(), fd);
  EXPECT_FALSE(readable(fd));
  parent.cancel();
  EXPECT_TRUE(readable(fd));

  // asked for only after the end
  Context late = Context::withCancel(parent);
  // fd() creates the descriptor on first use and signals it at once if the context has already
  // ended.
  EXPECT_TRUE(readable(late.fd()));
}

TEST(Context, WaitReturnsOnceCancelledFromAnotherThread) {
  Context c = Context::withCancel(Context::background());
  std::jthread t([c] { c.cancel(); });
  c.wait();
  EXPECT_TRUE(c.done());
}

TEST(Context, OnDoneRunsOnceOrAtOnceWhenAlreadyDone) {
  Context c = Context::withCancel(Context::background());
  int before = 0, after = 0;
  auto reg = c.onDone([&] { before++; });
  Context::Registration moved = std::move(reg);
  c.cancel();
  c.cancel();
  EXPECT_EQ(before, 1);

  auto late = c.onDone([&] { after++; });
  EXPECT_EQ(after, 1);
}

TEST(Context, DestroyedRegistrationNeverRunsAndReleasesItsCallback) {
  Context c = Context::withCancel(Context::background());
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    auto reg = c.onDone([&ran, token] { ran = true; });
    // One count is the test's, the other the lambda's copy; back at 1 means the stored function
    // itself was destroyed, not just disabled.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);

  Context::Registration kept = c.onDone([] {});
  kept = c.onDone([&ran, token] { ran = true; });  // the first one is dropped
  kept = Context::Registration();
  EXPECT_EQ(token.use_count(), 1);
  c.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CallbacksRunOutsideTheContextLock) {
  Context c = Context::withCancel(Context::background());
  std::optional<Error> seen;
  bool nested = false;
  Context::Registration inner;
  auto reg = c.onDone([&] {
    // cause(), onDone and withCancel each take the context's lock, so running this with the lock
    // held would deadlock. The error is stored before callbacks run, which is why the nested one
    // fires at once.
    seen = c.cause();
    inner = c.onDone([&] { nested = true; });
    Context::withCancel(c);
  });
  c.cancel(Error("bye"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text(), "bye");
  EXPECT_TRUE(nested);
}

TEST(Context, RegistrationMayBeDestroyedInsideItsOwnCallback) {
  Context c = Context::withCancel(Context::background());
  auto reg = std::make_unique<Context::Registration>();
  bool ran = false;
  *reg = c.onDone([&] {
    ran = true;
    // The destructor sees that this thread is the runner and skips the wait, which could not end.
    // The lambda survives because run moved it into a local before calling it.
    reg.reset();
  });
  c.cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

TEST(Context, DestroyingRegistrationWaitsForACallbackRunningElsewhere) {
  Context c = Context::withCancel(Context::background());
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(c.onDone([&] {
    entered.count_down();
    release.wait();
    finished = true;
  }));
  std::jthread canceller([&] { c.cancel(); });
  // From here the callback is known to be running on canceller, so the reset must take the waiting
  // path.
  entered.wait();

  std::atomic<bool> finished_when_destroyed{false};
  std::jthread destroyer([&] {
    reg.reset();
    finished_when_destroyed = finished.load();
  });
  // Give the destroyer time to reach the wait; a fault shows as it returning early.
  std::this_thread::sleep_for(20ms);
  // Has to come before the join: destroyer is blocked until the callback ends, and the callback is
  // blocked on this latch.
  release.count_down();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed);
}

TEST(Context, ChildEndsAtItsParentsDeadlineAfterTheParentIsDropped) {
  FakeClock clock;
  std::optional<Context> child;
  {
    Context parent = Context::withTimeout(Context::background(), clock, 1s);
    // The parent is due at 1 s, before the child's 5 s, so the child gets no timer and depends on
    // the parent's. It keeps the parent's state alive, and with it that timer.
    child = Context::withTimeout(parent, clock, 5s);
  }
  clock.advance(1s);
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err()->is(deadlineExceeded()));
}

TEST(Context, ConcurrentCancelsAgreeOnOneReason) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; round++) {
    Context root = Context::withCancel(Context::background());
    Context mid = Context::withCancel(root);
    std::vector<Context> leaves;
    for (int i = 0; i < kThreads; i++) leaves.push_back(Context::withCancel(mid));
    std::atomic<int> runs{0};
    std::vector<Context::Registration> regs;
    for (const Context& leaf : leaves) regs.push_back(leaf.onDone([&] { runs++; }));

    std::latch go(kThreads * 2);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      // half cancel at various levels, half create and drop children and callbacks meanwhile
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // With eight threads, 0, 3 and 6 cancel root, 1, 4 and 7 cancel mid, and 2 and 5 cancel
        // their own leaf.
        const Context& target = i % 3 == 0 ? root : i % 3 == 1 ? mid : leaves[i];
        target.cancel(Error("reason " + std::to_string(i)));
      });
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        for (int k = 0; k < 20; k++) {
          Context extra = Context::withCancel(leaves[i]);
          auto reg = extra.onDone([] {});
          (void)extra.fd();
        }
      });
    }
    // Destroying the jthreads joins them, so every finish call is over and the counts and causes
    // below are settled.
    threads.clear();

    EXPECT_EQ(runs, kThreads);
    // Each context ended once: by its own cancel or with its parent's very cause.
    const std::string root_cause = root.cause()->text();
    EXPECT_TRUE(root_cause == "reason 0" || root_cause == "reason 3" || root_cause == "reason 6") << root_cause;
    EXPECT_TRUE(mid.cause()->is(*root.cause()) || mid.cause()->text() == "reason 1" ||
                mid.cause()->text() == "reason 4" || mid.cause()->text() == "reason 7")
        << mid.cause()->text();
    for (int i = 0; i < kThreads; i++) {
      const Error cause = *leaves[i].cause();
      // Leaves 2 and 5 may have ended by their own cancel first; the others can only carry the
      // cause copied from mid.
      EXPECT_TRUE(cause.is(*mid.cause()) || (i % 3 == 2 && cause.text() == "reason " + std::to_string(i)))
          << i << ": " << cause.text();
    }
  }
}

TEST(WaitReady, ReturnsWhenTheFdIsReadyOrWithTheContextsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The background context cannot end, so only the byte written above lets this return.
  EXPECT_TRUE(waitReady(Context::background(), fds[0], POLLIN).ok());

  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  // The context's error is checked before the first poll, so this returns without blocking.
  Status ended = waitReady(ctx, fds[1], POLLIN);  // a pipe's write end never reads
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is(canceled()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orv::base
