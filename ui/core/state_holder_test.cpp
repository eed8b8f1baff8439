/*
 * Exercises state summaries, the log lines made from a holder's life, and listener delivery. Small
 * state types feed holders that make emitState public, so each test drives emissions directly. The
 * fixture installs an observer whose sink collects lines, and its tests compare those lines with
 * the expected log. Holders there are locals of the test body, so they are destroyed before
 * TearDown clears the observer. The remaining tests check return values and listener calls without
 * the fixture.
 */
#include "ui/core/state_holder.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

namespace orv::ui {
namespace {

enum class Status { kIdle, kReady };
std::string_view enumName(Status s) { return s == Status::kIdle ? "idle" : "ready"; }

struct ServersState {
  static constexpr std::string_view kTypeName = "ServersState";
  Status status = Status::kIdle;
  std::vector<int> servers{};
  QString error{};
  FailurePtr failure{};
  std::optional<int> selected{};
  QString unprobed_secret{};
  // The skip-equal policy relies on this comparison; without it emitState would let equal states
  // through.
  bool operator==(const ServersState&) const = default;

  void describe(SummaryFields& f) const {
    // Out of the probed order on purpose: the summary orders them.
    f.add("servers", servers);
    f.add("status", status);
    f.add("error", error);
    f.add("failure", failure);
    f.add("selected", selected);
    // Reaches the field list under a name the summary does not probe, so no expected text below
    // contains it.
    f.add("unprobedSecret", unprobed_secret);
  }
};

// Has no describe, so summarizeState hands over an empty field list and the summary is the bare
// type name.
struct Bare {
  static constexpr std::string_view kTypeName = "Bare";
  int n = 0;
  bool operator==(const Bare&) const = default;
};

class ServersHolder : public StateHolder<ServersState> {
 public:
  explicit ServersHolder(EmitPolicy policy = EmitPolicy::kSkipEqual)
      : StateHolder("ServersHolder", ServersState{}, policy) {}
  using StateHolder::emitState;
};

class BareHolder : public StateHolder<Bare> {
 public:
  BareHolder() : StateHolder("BareHolder", Bare{}) {}
  using StateHolder::emitState;
};

class ObserverTest : public ::testing::Test {
 protected:
  // The observer is held by raw pointer, so TearDown must unset it before the fixture's members
  // are destroyed.
  void SetUp() override { StateHolderBase::setObserver(&observer_); }
  void TearDown() override { StateHolderBase::setObserver(nullptr); }

  QStringList lines_;
  AppBlocObserver observer_{[this](const QString& text, bool is_error, const QString& error) {
    lines_ << (is_error ? QStringLiteral("E ") + text + QStringLiteral(" / ") + error : text);
  }};
};

TEST(SummaryTest, FieldsByKindInTheProbedOrder) {
  ServersState s;
  // The null failure and the empty optional add no field, while an empty text still counts as
  // String.
  EXPECT_EQ(summarizeState(s), "ServersState{status=idle, error=String, servers=#0}");
  s.status = Status::kReady;
  s.servers.assign(42, 0);
  s.error = QStringLiteral("hunter2 jdoe@example.com");
  s.failure = Failure::network();
  s.selected = 3;
  EXPECT_EQ(summarizeState(s),
            "ServersState{status=ready, error=String, failure=NetworkFailure, selected=3, servers=#42}");
  EXPECT_EQ(summarizeState(Bare{}), "Bare");
}

TEST_F(ObserverTest, QuietChangesAreCountedUntilTheSummaryChanges) {
  {
    ServersHolder h;
    h.emitState(ServersState{.servers = {1}});
    // The lists {2}, {3} and {4} differ, so none is skipped as equal, yet each summarizes as
    // servers=#1: three quiet changes, reported with the next visible one.
    for (int i = 2; i <= 4; ++i) h.emitState(ServersState{.servers = {i}});  // same summary, other state
    h.emitState(ServersState{.status = Status::kReady, .servers = {1}});
    h.emitState(ServersState{.status = Status::kReady, .servers = {2}});
    h.emitState(ServersState{.status = Status::kReady, .servers = {3}});
    // Two more quiet changes are pending here, and closing is what reports them.
    h.close();
    BareHolder plain;
    plain.close();
  }
  const QStringList want = {
      QStringLiteral("Holder: ServersHolder created, ServersState{status=idle, error=String, servers=#0}"),
      QStringLiteral("Holder: ServersHolder -> ServersState{status=idle, error=String, servers=#1}"),
      QStringLiteral("Holder: ServersHolder -> ServersState{status=ready, error=String, servers=#1} "
                     "(+3 quiet changes)"),
      QStringLiteral("Holder: ServersHolder closed (+2 quiet changes)"),
      QStringLiteral("Holder: BareHolder created, Bare"),
      QStringLiteral("Holder: BareHolder closed"),
  };
  EXPECT_EQ(lines_.join(u'\n').toStdString(), want.join(u'\n').toStdString());
}

TEST_F(ObserverTest, EmissionAfterCloseIsDroppedAndReported) {
  ServersHolder h;
  int calls = 0;
  auto sub = h.listen([&](const ServersState&, const ServersState&) { ++calls; });
  h.close();
  h.close();
  h.emitState(ServersState{.status = Status::kReady});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h.state().status, Status::kIdle);
  // Created, closed, error: the second close adds no line.
  ASSERT_EQ(lines_.size(), 3);
  EXPECT_EQ(lines_[2], QStringLiteral("E Holder: ServersHolder error / Cannot emit new states after calling close"));
}

TEST(StateHolderTest, ListenersGetPreviousAndCurrentUnderEitherPolicy) {
  struct Case {
    EmitPolicy policy;
    int want_calls;
  };
  // Idle to ready, ready to ready, ready to idle: skipping equal states drops the middle emission
  // and leaves two calls, the other policy makes three.
  for (const auto& c : {Case{EmitPolicy::kSkipEqual, 2}, Case{EmitPolicy::kEveryEmission, 3}}) {
    ServersHolder h(c.policy);
    std::vector<std::pair<Status, Status>> seen;
    auto sub = h.listen(
        [&](const ServersState& prev, const ServersState& cur) { seen.emplace_back(prev.status, cur.status); });
    h.emitState(ServersState{.status = Status::kReady});
    h.emitState(ServersState{.status = Status::kReady});
    h.emitState(ServersState{.status = Status::kIdle});
    ASSERT_EQ(static_cast<int>(seen.size()), c.want_calls);
    EXPECT_EQ(seen.front(), std::pair(Status::kIdle, Status::kReady));
    EXPECT_EQ(seen.back(), std::pair(Status::kReady, Status::kIdle));
  }
}

TEST(StateHolderTest, SubscriptionsEndWhenDroppedEvenDuringAnEmission) {
  // Declared outside the block so it outlives the holder; its cancel function holds only a weak
  // pointer to the listener list.
  Subscription outlives;
  {
    BareHolder h;
    int a = 0;
    int b = 0;
    Subscription sub_b;
    // Must be registered before the other listener: entries run in order, so the reset happens
    // while that one is still waiting in the snapshot, whose shared pointer keeps it callable.
    auto sub_a = h.listen([&](const Bare&, const Bare&) {
      ++a;
      sub_b.reset();  // unsubscribes another listener mid-emission
    });
    sub_b = h.listen([&](const Bare&, const Bare&) { ++b; });
    h.emitState(Bare{1});
    h.emitState(Bare{2});
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);  // called from the snapshot once, then gone
    outlives = h.listen([](const Bare&, const Bare&) {});
  }
  outlives.reset();  // the holder is gone; nothing to touch
}

}  // namespace
}  // namespace orv::ui
