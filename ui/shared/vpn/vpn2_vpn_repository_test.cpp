/*
 * Drives the repository through scripted tunnel states on a fake clock and checks what each call
 * returns, what is published and when. Calls that need time to pass are spawned detached with
 * their result landing in an optional, so a test can advance the clock to just before a deadline
 * and see that nothing has come yet. One fixture puts a fake platform under the service, where
 * states are pushed or left to be polled. The other keeps the real platform client and scripts the
 * socket answers below it, for races between commands already on the wire.
 */
#include "ui/shared/vpn/vpn2_vpn_repository.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <map>
#include <stdexcept>

#include "ui/shared/data/vpn2/fake_transport.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/fake_vantle_platform.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using vantle::Vpn2Failure;
using vantle::Vpn2State;
using vantle::Vpn2Traffic;

constexpr int64_t kStart = 1'700'000'000;  // FakeClock's first wall time, in seconds

// Leaves `connected_at`, `failure` and `blocking` at their defaults, so a test sets just what its
// case is about. The default time equals the clock's start, which makes the state fresh for a dial
// started before the clock has moved.
Vpn2State stateOf(const std::string& system, const std::string& phase, const std::string& country = "",
                  int64_t updated_at = kStart) {
  Vpn2State s;
  s.system = system;
  s.phase = phase;
  s.country = country;
  s.updated_at = updated_at;
  return s;
}
// Both times are the same, so a test that checks the published `connected_at` can derive it from
// `updated_at`.
Vpn2State up(const std::string& country, int64_t updated_at = kStart) {
  Vpn2State s = stateOf("connected", "connected", country, updated_at);
  s.connected_at = updated_at;
  return s;
}
Vpn2State busy() { return stateOf("connecting", "starting"); }
// Differs from failed() in carrying no failure record: an end of this kind gives the repository no
// reason to report.
Vpn2State idle(int64_t updated_at = kStart) { return stateOf("disconnected", "idle", "", updated_at); }
// Each failure comes from an attempt of its own, as the service's do.
Vpn2State failed(const std::string& outcome, const std::string& stage, int64_t updated_at = kStart) {
  // Static, so ids keep counting across cases and tests: abcdef1, abcdef2 and so on. The
  // repository does not let a dial take a failure whose attempt it has already seen, so a fixed id
  // would make a later case's failure look like an old one.
  static int attempts = 0;
  Vpn2State s = stateOf("disconnected", "failed", "", updated_at);
  s.failure = Vpn2Failure{outcome, stage, "boom", "abcdef" + std::to_string(++attempts)};
  return s;
}

using testing::serverOf;

// Comparing text checks kind, stage, code and message in one go, and a mismatch prints readably.
QString textOf(const Result<>& r) { return r.ok() ? QStringLiteral("ok") : r.err()->failure->toString(); }

// `out` is filled only when the task has finished, so has_value() doubles as "the call has
// returned". The optional must outlive the task, which is why tests keep it in scope until the
// call is over.
Task<> into(std::optional<Result<>>* out, Task<Result<>> task) { out->emplace(co_await std::move(task)); }

class RepositoryTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the repository already exists when the platform is
  // registered. Tests can push states from the first line on, because the subscription is in place
  // by then.
  RepositoryTest() {
    auto p = std::make_unique<FakePlatform>(clock_);
    // Taken before the move, since `p` is null afterwards; the registry owns the platform and this
    // pointer just lets tests script it.
    platform_ = p.get();
    registry_.setInstance(std::move(p));
    subscription_ = repo_.watch([this](const VpnConnectionPtr& c) { published_.push_back(c); });
  }

  // Starts a dial whose result lands in `out`.
  void dial(std::optional<Result<>>* out, std::optional<QString> server = std::nullopt, bool kill_switch = false) {
    // No server means the fastest one, for which a tunnel in any country will do.
    std::optional<VpnServer> s;
    if (server) s = serverOf(*server);
    // The dial runs inside this call up to its first wait, so a dial that fails without waiting
    // has its result in `out` on return.
    spawnDetached(QStringLiteral("test dial"), into(out, repo_.connect(kill_switch, VpnProtocol::kAutomatic, s)));
  }
  template <class T>
  T run(Task<T> task) {
    // For calls that end without the test moving the clock. A call that depends on fake time, such
    // as a stop that gets no answer, is spawned with into() and the clock advanced instead.
    return waitBounded(std::move(task), 5s);
  }
  bool logged(const QString& line) const { return lines_.contains(line); }
  VpnStatus status() const { return repo_.current()->status; }

  // Declaration order matters: the service and the repository hold references to the clock, the
  // registry and the log lines, so those are built first and destroyed last.
  FakeClock clock_;
  VantleRegistry registry_;
  FakePlatform* platform_ = nullptr;
  QStringList lines_;
  Vpn2TunnelService service_{registry_, clock_, [this](const QString& l) { lines_ << l; }};
  // While set, reading the excluded apps throws this text; it is looked at afresh for each dial.
  std::optional<std::string> apps_error_;
  Vpn2VpnRepository repo_{service_,
                          [](const QString& country, const QString&) -> std::optional<VpnServer> {
                            if (country.isEmpty()) return std::nullopt;
                            // Service states carry codes such as "DE" while server ids are lower
                            // case, so a state in DE maps to the server "de".
                            return serverOf(country.toLower());
                          },
                          [this]() -> Task<std::vector<std::string>> {
                            if (apps_error_) throw std::runtime_error(*apps_error_);
                            co_return std::vector<std::string>{"org.example.app"};
                          },
                          clock_, [this](const QString& l) { lines_ << l; }};
  // Declared after the repository, so it is destroyed before it.
  Subscription subscription_;
  std::vector<VpnConnectionPtr> published_;
};

// `shift`: seconds from the first wall time to the dial's start, added to the
// states' times so each case's times read relative to its own dial.
struct Step {
  // Counted from the dial's start, not from the previous step.
  std::chrono::milliseconds at;
  std::function<void(FakePlatform&, int64_t shift)> act;
};

// The cases share one repository and one clock, so each must end disconnected before the next
// dials. Every verdict is pinned to the millisecond: none 1 ms before its time, there at its time.
TEST_F(RepositoryTest, DialGivesTheFirstVerdictAtItsTime) {
  struct Case {
    const char* name;
    std::optional<QString> server;
    std::vector<Step> steps;
    std::chrono::milliseconds verdict_at;
    const char* result;
  };
  // A `connected_at` of 0 means not connected and must stay 0. With a shift of 3600, a failure
  // written as kStart - 3 becomes kStart + 3597 and is still 3 s older than its dial.
  auto shifted = [](Vpn2State s, int64_t shift) {
    s.updated_at += shift;
    if (s.connected_at > 0) s.connected_at += shift;
    return s;
  };
  auto push = [shifted](Vpn2State s) {
    return [s, shifted](FakePlatform& p, int64_t shift) { p.push(shifted(s, shift)); };
  };
  // The limits meet in these times. FR at 1 s starts the 8 s grace and FR again at 5 s does not
  // restart it, so the dial accepts it at 9 s. A failure 2 s older than the dial is still fresh,
  // one 3 s older is not. A stale failure or a cancelled refusal does not count as a state, so the
  // 15 s limit applies; a busy state or a fresh cancelled record does, which leaves the 170 s
  // limit.
  const Case cases[] = {
      {"up in the asked country, even stale", "de", {{0ms, push(up("DE", 10))}}, 0ms, "ok"},
      {"fastest takes any country", std::nullopt, {{1s, push(up("FR"))}}, 1s, "ok"},
      {"another country only after 8 s", "de", {{1s, push(up("FR"))}, {5s, push(up("FR"))}}, 9s, "ok"},
      {"letter case makes another country", "de", {{0ms, push(up("de"))}}, 8s, "ok"},
      {"a polled state counts like a pushed one",
       "de",
       {{0ms, [](FakePlatform& p, int64_t) { p.polled = up("DE"); }}},
       2s,
       "ok"},
      {"a stale failure is ignored, then nothing fresh",
       "de",
       {{1s, push(failed("S_LOST", "handshake", kStart - 3))}},
       15s,
       "TunnelFailure(start, C_EXTENSION_START_FAILED, no state from the tunnel holder)"},
      {"a fresh failure ends the dial",
       "de",
       {{3s, push(failed("C_NO_NODE", "node", kStart - 2))}},
       3s,
       "TunnelFailure(node, C_NO_NODE, node: boom)"},
      {"a cancelled record is no verdict, though fresh",
       "de",
       {{3s, push(failed("C_CANCELLED", "start"))}},
       170s,
       "TunnelFailure(handshake, X_UNKNOWN, no result from the tunnel holder)"},
      {"active then idle without a record",
       "de",
       {{1s, push(busy())}, {4s, push(idle())}},
       4s,
       "TunnelFailure(start, C_EXTENSION_START_FAILED, the tunnel holder stopped without a result "
       "(system=disconnected phase=idle))"},
      {"busy for ever meets the verdict limit",
       "de",
       {{1s, push(busy())}, {100s, push(busy())}},
       170s,
       "TunnelFailure(handshake, X_UNKNOWN, no result from the tunnel holder)"},
      {"a refused connect is the verdict",
       "de",
       {{500ms,
         [](FakePlatform& p, int64_t) {
           // Refuses the connect itself, so the verdict comes without any state having been seen.
           p.refuse(Vpn2Failure{"C_BUSY", "start", "core: a session is already running", ""});
         }}},
       500ms,
       "TunnelFailure(start, C_BUSY, start: core: a session is already running)"},
      {"a cancelled refusal is not",
       "de",
       {{500ms,
         [](FakePlatform& p, int64_t) {
           p.refuse(Vpn2Failure{"C_CANCELLED", "start", "", ""});
         }}},
       15s,
       "TunnelFailure(start, C_EXTENSION_START_FAILED, no state from the tunnel holder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The polling case leaves its DE state behind; without the reset, later dials would find a
    // tunnel up in DE by themselves.
    platform_->polled.reset();
    std::optional<Result<>> out;
    const auto t0 = clock_.mono();
    const int64_t shift =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count() - kStart;
    dial(&out, c.server);
    auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - t0); };
    for (const Step& s : c.steps) {
      // Turns a time since the dial's start into the distance still to go: steps at 1 s and 5 s
      // advance by 1 s and then 4 s.
      clock_.advance(s.at - elapsed());
      s.act(*platform_, shift);
    }
    // Skipped when the verdict falls on the last step, since that step's own push or refusal must
    // already have delivered it. For the 9 s case the clock stands at 5 s here, moves 3999 ms,
    // then the last 1 ms.
    if (c.verdict_at > elapsed()) {
      clock_.advance(c.verdict_at - elapsed() - 1ms);
      EXPECT_FALSE(out.has_value()) << "too early";
      clock_.advance(1ms);
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(textOf(*out), QString::fromUtf8(c.result));
    // A failed dial must tell the same failure twice, to its caller and to the listeners.
    if (!out->ok()) {
      EXPECT_EQ(status(), VpnStatus::kFailed);
      EXPECT_EQ(repo_.current()->failure, out->err()->failure);
    }
    // The dial's own timers are gone; a followed tunnel keeps its service watch (and, connected, its traffic tick).
    EXPECT_EQ(clock_.pendingTimers() > 0, out->ok() != nullptr) << "only the timers of a followed tunnel stay";
    // Leave the next case a disconnected repository on a quiet clock.
    run(repo_.disconnect());
    // Far beyond the longest limit, 170 s, so no timer of this dial can fire during the next one.
    clock_.advance(1h);
  }
}

// Here the connect call itself goes wrong and no state is ever pushed, so the verdict must come
// from the call's error or from its time limit.
TEST_F(RepositoryTest, StartCallFailuresBecomeVerdicts) {
  struct Case {
    const char* name;
    std::optional<vantle::Error> error;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds verdict_at;
    const char* result;
  };
  const Case cases[] = {
      {"service not running", vantle::Error{vantle::Error::Kind::kNotReady, "serviceUnavailable"}, 0ms, 0ms,
       "TunnelFailure(serviceUnavailable, C_EXTENSION_NOT_READY, tunnel holder not ready: serviceUnavailable)"},
      {"refused", vantle::Error::refusal("service: nope"), 0ms, 0ms,
       "TunnelFailure(start, C_EXTENSION_START_FAILED, Bad state: service: nope)"},
      {"no answer in 120 s", std::nullopt, 121s, 120s,
       "TunnelFailure(start, C_EXTENSION_START_FAILED, start timed out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case sets no error, just an answer at 121 s, one second past the start limit, so
    // nothing but the limit can end that dial.
    platform_->connect_error = c.error;
    platform_->connect_delay = c.delay;
    std::optional<Result<>> out;
    dial(&out, QStringLiteral("de"));
    // A verdict time of 0 means the result must be there as soon as dial() returns.
    if (c.verdict_at.count() > 0) {
      clock_.advance(c.verdict_at - 1ms);
      EXPECT_FALSE(out.has_value());
      clock_.advance(1ms);
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(textOf(*out), QString::fromUtf8(c.result));
    EXPECT_EQ(repo_.current()->failure, out->err()->failure);
    // The failed connection still names the server that was asked for.
    EXPECT_EQ(repo_.current()->server->id, QStringLiteral("de"));
    // Also lets the answer due at 121 s arrive after its dial has ended; it must not disturb the
    // next check.
    clock_.advance(1h);
  }
  // With no tunnel, no hold and a finished dial, there is nothing left to poll, time or watch.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// The earlier failure is 1 s old when the dial starts, inside the 2 s freshness margin, so its
// time cannot tell it apart. The attempt id has to, whether the repository learnt it from a push
// or from the state read at the start.
TEST_F(RepositoryTest, ADialStartedRightAfterAFailureDoesNotTakeItForItsOwn) {
  struct Case {
    const char* name;
    bool pushed;  // else seen only by the start's probe
  };
  for (const Case& c : {Case{"pushed before the dial", true}, Case{"seen by the probe", false}}) {
    SCOPED_TRACE(c.name);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    Vpn2State earlier = failed("C_NO_NODE", "node", now);
    earlier.failure->attempt_id = "0ld0ld0ld0ld";
    if (c.pushed) platform_->push(earlier);
    platform_->polled = earlier;
    clock_.advance(1s);
    std::optional<Result<>> out;
    dial(&out, QStringLiteral("de"));
    // Covers the polls at 2 s and 4 s, both of which return the earlier failure again.
    clock_.advance(5s);
    EXPECT_FALSE(out.has_value()) << "the earlier failure, fresh as it is, is not this dial's";
    platform_->push(earlier);
    EXPECT_FALSE(out.has_value());

    // Stamped with the present moment: 1 s before the dial plus 5 s into it.
    Vpn2State own = failed("C_NO_NODE", "node", now + 6);
    own.failure->attempt_id = "n3wn3wn3wn3w";
    platform_->push(own);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(textOf(*out), "TunnelFailure(node, C_NO_NODE, node: boom)");
    EXPECT_EQ(repo_.current()->failure->attemptId(), QStringLiteral("n3wn3wn3wn3w"));
    platform_->polled.reset();
    clock_.advance(1h);
  }
}

// The apps are read before the connect goes out, so the exception must end the dial with its own
// text and without sending anything.
TEST_F(RepositoryTest, AnExcludedAppsErrorFailsTheDialInsteadOfLeavingItConnecting) {
  apps_error_ = "preferences are gone";
  std::optional<Result<>> out;
  dial(&out, QStringLiteral("de"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(textOf(*out), "TunnelFailure(start, C_EXTENSION_START_FAILED, preferences are gone)");
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_EQ(platform_->count("connect DE"), 0);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// The stop publishes the disconnected state itself. The dial finds out at its next poll, 2 s after
// it began, and then answers its caller without publishing or flushing.
TEST_F(RepositoryTest, AStopSupersedesTheDialWhichPublishesNothing) {
  std::optional<Result<>> out;
  dial(&out, QStringLiteral("de"));
  platform_->push(busy());
  run(repo_.disconnect());
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  const size_t after_stop = published_.size();
  // Gives the coming poll a state to read; an idle one after a busy one would otherwise be a
  // failure verdict.
  platform_->polled = idle();
  clock_.advance(2s);  // the next poll notices
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(textOf(*out), "CancelledFailure(cancelled)");
  EXPECT_EQ(published_.size(), after_stop);
  EXPECT_EQ(platform_->count("flush"), 0);
  EXPECT_TRUE(logged("VPN2: dial #1 superseded → its outcome is not reported"));
}

// The grace runs from 0 s to 8 s and the stop comes at 3 s. When the grace is over at 3 + 5 s, the
// FR tunnel must not be accepted as the dial's success.
TEST_F(RepositoryTest, AStopDuringTheWrongCountryGraceCancels) {
  std::optional<Result<>> out;
  dial(&out, QStringLiteral("de"));
  platform_->push(up("FR"));
  EXPECT_TRUE(logged("Q4Q-1757: dial #1 asked for DE, the tunnel is up in FR"));
  clock_.advance(3s);
  run(repo_.disconnect());
  clock_.advance(5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(textOf(*out), "CancelledFailure(cancelled)");
}

// A single state settles both dials: the older asked for DE but is superseded, so it is cancelled
// at once instead of starting a grace for FR. Only the newer one flushes.
TEST_F(RepositoryTest, ANewerDialSupersedesTheOlder) {
  std::optional<Result<>> first;
  std::optional<Result<>> second;
  dial(&first, QStringLiteral("de"));
  dial(&second, QStringLiteral("fr"));
  platform_->push(up("FR"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(textOf(*first), "CancelledFailure(cancelled)");
  EXPECT_EQ(textOf(*second), "ok");
  EXPECT_EQ(status(), VpnStatus::kConnected);
  EXPECT_EQ(platform_->count("flush"), 1);
}

// No dial runs here: these states arrive while the repository merely follows the service, and a
// failure of a tunnel that was up is published with the stage "lost", its own stage moving into
// the text.
TEST_F(RepositoryTest, FollowingPublishesWhatTheServiceReports) {
  // Idle all along: nothing at all.
  platform_->push(idle());
  EXPECT_TRUE(published_.empty());

  platform_->push(up("DE"));
  ASSERT_EQ(status(), VpnStatus::kConnected);
  EXPECT_EQ(repo_.current()->server->id, QStringLiteral("de"));
  EXPECT_EQ(repo_.current()->connected_at, WallTime(std::chrono::seconds(kStart)));

  // Death with a record.
  platform_->push(failed("S_PEER_GONE", "handshake"));
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_EQ(repo_.current()->failure->toString(), "TunnelFailure(lost, S_PEER_GONE, handshake: boom)");
  // The failed state has no country, so the server can only come from the connection published
  // before it.
  EXPECT_EQ(repo_.current()->server->id, QStringLiteral("de"));

  // Without a record and without a stop: the extension status, then disconnected.
  platform_->push(up("DE"));
  platform_->push(idle());
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  EXPECT_TRUE(logged("Q4Q-1701: tunnel stopped without a request → extension status=notNeeded"));

  // A cancelled connect followed outside a dial ends as a stop, never as a failure.
  platform_->polled = busy();
  // A busy state pushed while nothing is followed is ignored, so restore() is what makes the
  // repository take up this connect.
  run(repo_.restore());
  EXPECT_EQ(status(), VpnStatus::kConnecting);
  platform_->push(failed("C_CANCELLED", "start"));
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  // Looks at everything published, since a cancelled failure shown for a moment and then replaced
  // would escape a check of the last state.
  for (const auto& c : published_)
    EXPECT_NE(c->status == VpnStatus::kFailed && c->failure && c->failure->kind() == FailureKind::kCancelled, true);
}

// With the block still on, the end of the tunnel found at start must show as a failure that holds
// traffic, not as plain disconnected.
TEST_F(RepositoryTest, RestoreFindsTheKillSwitchHoldingTraffic) {
  Vpn2State held = failed("S_PEER_GONE", "handshake");
  held.blocking = true;
  platform_->polled = held;
  run(repo_.restore());
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_TRUE(repo_.current()->blocking);
  EXPECT_EQ(repo_.current()->failure->toString(), "TunnelFailure(lost, S_PEER_GONE, handshake: boom)");
  EXPECT_EQ(platform_->count("flush"), 1);
  EXPECT_TRUE(logged("Q4Q-1758: the Kill Switch blocks traffic without a tunnel (system=disconnected phase=failed)"));
}

// Between the old tunnel and the next one a hold is expected, so it must not reach the listeners.
// The count is taken after the stop to leave out what the stop itself published.
TEST_F(RepositoryTest, AHoldDuringASwitchStopIsNotPublished) {
  platform_->push(up("DE"));
  platform_->disconnect_answers = true;
  run(repo_.disconnect(false, true));
  Vpn2State held = idle();
  held.blocking = true;
  const size_t before = published_.size();
  platform_->push(held);
  EXPECT_EQ(published_.size(), before);
  EXPECT_EQ(platform_->count("disconnect switch"), 1) << "a switch stop never disarms";
}

// Counterpart of the test above: the switch mark must not outlive a stop that failed. Were it
// kept, the later hold would be swallowed and the user would not learn that traffic is blocked.
TEST_F(RepositoryTest, AHoldAfterASwitchStopThatFailedIsPublished) {
  platform_->push(up("DE"));
  platform_->disconnect_answers = false;
  platform_->polled = up("DE");
  std::optional<Result<>> out;
  spawnDetached(QStringLiteral("stop"), into(&out, repo_.disconnect(false, true)));
  clock_.advance(40s);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(textOf(*out), "PlatformFailure(the tunnel did not stop)");

  // The old tunnel stays; when it dies under the kill switch, the hold shows.
  Vpn2State held = failed("S_PEER_GONE", "handshake");
  held.blocking = true;
  platform_->push(held);
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_TRUE(repo_.current()->blocking);
  clock_.advance(1h);
}

// The stop publishes from inside a listener's call. Delivered at once, the disconnected state
// would reach the second listener before the connected one it has yet to hear, so nested
// publications must wait their turn.
TEST_F(RepositoryTest, AListenerThatStopsTheTunnelLetsEveryListenerHearInOrder) {
  std::optional<Result<>> stopped;
  Subscription stopper = repo_.watch([this, &stopped](const VpnConnectionPtr& c) {
    // The second condition keeps a later connected state from starting another stop once this one
    // has finished.
    if (c->status == VpnStatus::kConnected && !stopped) {
      spawnDetached(QStringLiteral("stop"), into(&stopped, repo_.disconnect()));
    }
  });
  std::vector<VpnStatus> heard;
  Subscription after = repo_.watch([&heard](const VpnConnectionPtr& c) { heard.push_back(c->status); });
  platform_->push(up("DE"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(heard, (std::vector<VpnStatus>{VpnStatus::kConnected, VpnStatus::kDisconnected}));
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  // Five traffic periods, enough for a tick left over from the short connected moment to show up.
  clock_.advance(5s);
  EXPECT_EQ(platform_->count("traffic"), 0) << "no metering once stopped";
}

// Without an answer to the stop, the polled state decides: idle means it worked, a tunnel still up
// means an error and a connection that stays connected.
TEST_F(RepositoryTest, AnUnansweredStopIsCheckedAgainstTheState) {
  struct Case {
    const char* name;
    Vpn2State polled;
    const char* result;
    VpnStatus status;
  };
  const Case cases[] = {
      {"idle counts as stopped", idle(), "ok", VpnStatus::kDisconnected},
      {"still up", up("DE"), "PlatformFailure(the tunnel did not stop)", VpnStatus::kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->push(up("DE"));
    platform_->disconnect_answers = false;
    platform_->polled = c.polled;
    std::optional<Result<>> out;
    spawnDetached(QStringLiteral("stop"), into(&out, repo_.disconnect(true)));
    clock_.advance(40s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(textOf(*out), QString::fromUtf8(c.result));
    EXPECT_EQ(status(), c.status);
    clock_.advance(1h);
  }
}

// A wish made while connecting is kept and shows once the tunnel is up; when connected it is
// republished at once, but only if the service accepted it.
TEST_F(RepositoryTest, KillSwitchWishIsRepublishedOnlyWhileConnected) {
  platform_->push(busy());  // not active: ignored
  std::optional<Result<>> out;
  dial(&out, QStringLiteral("de"));
  ASSERT_EQ(status(), VpnStatus::kConnecting);
  size_t before = published_.size();
  EXPECT_TRUE(run(repo_.applyKillSwitch(true)).ok());
  EXPECT_EQ(published_.size(), before);

  platform_->push(up("DE"));
  ASSERT_TRUE(out.has_value());
  // The dial asked for no kill switch, so this value comes from the call made while it was
  // connecting.
  EXPECT_EQ(repo_.current()->kill_switch, true);
  EXPECT_TRUE(run(repo_.applyKillSwitch(false)).ok());
  EXPECT_EQ(repo_.current()->kill_switch, false);
  EXPECT_EQ(status(), VpnStatus::kConnected);

  platform_->kill_switch_text = "nft: no such table";
  auto failed_arm = run(repo_.applyKillSwitch(true));
  EXPECT_EQ(textOf(failed_arm), "PlatformFailure(kill switch arm: nft: no such table)");
  EXPECT_EQ(repo_.current()->kill_switch, false);

  EXPECT_EQ(textOf(run(repo_.pause(5min))), "PlatformFailure(pause is Android / iOS only)");
}

// Byte totals add both directions: 1'000'000 + 200'000 gives 1'200'000. Speed comes from two
// readings: 125'000 more bytes in 1000 ms are 1'000'000 bits a second, shown as 1.0.
TEST_F(RepositoryTest, TrafficIsReadOncePerSecondWhileConnected) {
  platform_->push(up("DE"));
  // An empty reading first: the next tick must still read.
  platform_->traffic = {std::nullopt, Vpn2Traffic{1'000'000, 200'000, "s", 1000},
                        Vpn2Traffic{1'125'000, 212'500, "s", 2000}};
  clock_.advance(1s);
  EXPECT_EQ(repo_.current()->traffic.bytes, 0);
  clock_.advance(1s);
  EXPECT_EQ(repo_.current()->traffic.bytes, 1'200'000);
  clock_.advance(1s);
  EXPECT_EQ(repo_.current()->traffic.download, 1.0);
  EXPECT_EQ(platform_->count("traffic"), 3);
  EXPECT_TRUE(logged("Q4Q-1735: traffic counters are coming from the holder"));

  // A republished up state keeps the figures.
  platform_->push(up("DE"));
  EXPECT_EQ(repo_.current()->traffic.bytes, 1'337'500);

  // Slow reads skip ticks rather than queue them.
  platform_->traffic_delay = 2500ms;
  platform_->traffic = {Vpn2Traffic{1'250'000, 212'500, "s", 3000}};
  // Ticks fall at 1, 2 and 3 s from here. The first starts a read that lasts until 3.5 s, so the
  // other two are skipped and the count rises by one.
  clock_.advance(3s);
  EXPECT_EQ(platform_->count("traffic"), 4);

  // Leaving connected during a read drops its result.
  platform_->traffic_delay = 500ms;
  platform_->traffic = {Vpn2Traffic{9'000'000, 0, "s", 9000}};
  // The slow read ended half a second into this step, so the tick at its end starts a new one,
  // which is still out when the busy state comes.
  clock_.advance(1s);
  ASSERT_EQ(platform_->count("traffic"), 5);
  platform_->push(busy());
  clock_.advance(500ms);
  EXPECT_EQ(repo_.current()->traffic, TrafficStats{});
  EXPECT_EQ(status(), VpnStatus::kConnecting);
  const int reads = platform_->count("traffic");
  clock_.advance(10s);
  EXPECT_EQ(platform_->count("traffic"), reads) << "no reading while not connected";
}

// The repository on the platform client itself, over a socket the test scripts.
class RepositoryOverSocketTest : public ::testing::Test {
 protected:
  // `answers` holds the standing reply for a command, while entries in `once` are used up first,
  // one for each request.
  RepositoryOverSocketTest() {
    registry_.setInstance(std::make_unique<ServiceVpnPlatform>(transport_, clock_, dir_.path().toStdString()));
    transport_.answers.emplace("state", idleAnswer());
    for (const char* cmd : {"connect", "disconnect", "flush"}) transport_.answers.emplace(cmd, R"({"ok":true})");
  }
  static std::string idleAnswer() {
    return R"({"ok":true,"result":{"phase":"idle","updated_at":)" + std::to_string(kStart) + "}}";
  }
  // The lines sent so far that are connect commands, in sending order, so a test can tell both how
  // many went out and for which country.
  std::vector<std::string> connectLines() const {
    std::vector<std::string> out;
    for (const std::string& line : transport_.lines())
      if (line.rfind(R"({"cmd":"connect")", 0) == 0) out.push_back(line);
    return out;
  }

  FakeClock clock_;
  QTemporaryDir dir_;
  testing::FakeTransport transport_{clock_};
  VantleRegistry registry_;
  QStringList lines_;
  Vpn2TunnelService service_{registry_, clock_, [this](const QString& l) { lines_ << l; }};
  Vpn2VpnRepository repo_{service_,
                          [](const QString& country, const QString&) -> std::optional<VpnServer> {
                            if (country.isEmpty()) return std::nullopt;
                            return serverOf(country.toLower());
                          },
                          []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; }, clock_,
                          [this](const QString& l) { lines_ << l; }};
};

// A dial asks for the state before it sends its connect, and must look again after that wait
// whether it is still wanted. The probe is out from 0 to 3 s and the stop or newer dial comes at 1
// s. Without the second look, DE would be dialled after a stop or over the newer FR.
TEST_F(RepositoryOverSocketTest, WhatComesWhileTheProbeIsOutKeepsTheDialsConnectFromGoing) {
  struct Case {
    const char* name;
    std::function<void(Vpn2VpnRepository&, std::optional<Result<>>*)> meanwhile;
    std::vector<std::string> connects;
  };
  const Case cases[] = {
      {"a stop",
       [](Vpn2VpnRepository& repo, std::optional<Result<>>* out) {
         spawnDetached(QStringLiteral("test stop"), into(out, repo.disconnect()));
       },
       {}},
      {"a newer dial",
       [](Vpn2VpnRepository& repo, std::optional<Result<>>* out) {
         spawnDetached(QStringLiteral("test dial"),
                       into(out, repo.connect(false, VpnProtocol::kAutomatic, serverOf(QStringLiteral("fr")))));
       },
       {R"({"cmd":"connect","args":{"country":"FR","premium":true,"kill_switch":false,"started_by":"app"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's commands, so the counts below are this case's alone.
    transport_.sent.clear();
    // The first dial's probe answers only after 3 s.
    transport_.once["state"].push_back({idleAnswer(), 3s});
    std::optional<Result<>> first;
    spawnDetached(QStringLiteral("test dial"),
                  into(&first, repo_.connect(false, VpnProtocol::kAutomatic, serverOf(QStringLiteral("de")))));
    clock_.advance(1s);
    std::optional<Result<>> other;
    c.meanwhile(repo_, &other);
    // Reaches 4 s, one second past the delayed probe answer. The newer dial's own probe gets the
    // standing reply and is not held up.
    clock_.advance(3s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(textOf(*first), "CancelledFailure(cancelled)");
    EXPECT_EQ(connectLines(), c.connects);
    clock_.advance(1h);
    EXPECT_EQ(connectLines(), c.connects) << "nothing later either";
    (void)waitBounded(repo_.disconnect(), 5s);
    clock_.advance(1h);
  }
}

// Unlike the test above, both connects are already sent. The first answer is due at 10 s and the
// second, sent at 1 s with a 12 s delay, at 13 s, so the first arrives while the second dial is
// still waiting.
TEST_F(RepositoryOverSocketTest, AConnectsFailureAnswerReachesOnlyTheDialThatSentIt) {
  // The outer `ok` says the command was answered; the inner one, false, says the connect failed
  // and carries the reason.
  auto failure = [](const char* text) {
    return std::string(R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_NO_NODE","stage":"node","text":")") +
           text + "\"}}}";
  };
  // The first dial's answer comes after the second dial's start, and before the second's own.
  transport_.once["connect"].push_back({failure("one"), 10s});
  transport_.once["connect"].push_back({failure("two"), 12s});
  std::optional<Result<>> first;
  spawnDetached(QStringLiteral("test dial"),
                into(&first, repo_.connect(false, VpnProtocol::kAutomatic, serverOf(QStringLiteral("de")))));
  clock_.advance(1s);
  std::optional<Result<>> second;
  spawnDetached(QStringLiteral("test dial"),
                into(&second, repo_.connect(false, VpnProtocol::kAutomatic, serverOf(QStringLiteral("fr")))));
  ASSERT_EQ(connectLines().size(), 2u);
  // Brings the clock to 10 s, the moment of the first answer.
  clock_.advance(9s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(textOf(*first), "CancelledFailure(cancelled)");
  EXPECT_FALSE(second.has_value()) << "the first dial's failure is not the second's";
  EXPECT_EQ(repo_.current()->status, VpnStatus::kConnecting);

  clock_.advance(3s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(textOf(*second), "TunnelFailure(node, C_NO_NODE, node: two)");
  EXPECT_EQ(repo_.current()->server->id, QStringLiteral("fr"));
}

}  // namespace
}  // namespace orv::ui
