/*
 * Drives a KillSwitch against a fake firewall and checks, as tunnels open, drop and get replaced,
 * which rule set is in force, what status() reports, which lines are logged and how many
 * announcements went out. Fixture supplies the host's answers as plain flags that a test can flip
 * between calls. The HoldRecord tests use files in a temporary folder, laid out as an earlier run
 * leaves them, and ask pending() what the next start would do. Announcements are counted last,
 * because counting destroys the KillSwitch.
 */
#include "host/kill_switch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>

#include "host/fake_firewall.h"
#include "support/testing.h"

namespace orv::host {
namespace {

using testing::FakeFirewall;

// Wires one KillSwitch to the fake firewall, a list of log lines and a counter. The flags are read
// when the switch asks for them, so setting one after construction affects the next call.
struct Fixture {
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  std::vector<std::string> lines;
  std::atomic<int> announced{0};
  bool wished = false;
  bool by_person = false;
  // Declared last, so it is destroyed first, while the counter and lines its callbacks use still
  // exist.
  std::unique_ptr<KillSwitch> ks;

  Fixture() {
    ks = std::make_unique<KillSwitch>(fw, logx::Logger([this](logx::Level l, std::string_view t) {
                                        lines.push_back(fmt::format("{} {}", logx::string(l), t));
                                      }));
    ks->attach({[this] { return wished; }, [this] { return by_person; }, [this] { ++announced; }});
  }
  // Waits for the announcement tasks.
  int announcements() {
    // The destructor waits for the tasks, which makes the count final. ks is null from here on, so
    // this must be a test's last use of it.
    ks.reset();
    return announced;
  }
};

// Expected flags in the order blocking, holding, tunnel; tunnel is true while a non-zero interface
// index is recorded.
struct Status3 {
  bool blocking, holding, tunnel;
};
void expectStatus(KillSwitch& ks, Status3 want) {
  KillSwitchStatus s = ks.status();
  EXPECT_EQ(s.blocking, want.blocking);
  EXPECT_EQ(s.holding, want.holding);
  EXPECT_EQ(s.tunnel, want.tunnel);
}

TEST(KillSwitch, TunnelRulesFollowTheWish) {
  for (bool wished : {false, true}) {
    Fixture f;
    f.wished = wished;
    ASSERT_TRUE(f.ks->tunnelUp(7, {"10.0.0.1"}));
    EXPECT_EQ(f.fw->in_force, wished ? "enable(7,[10.0.0.1],block)" : "enable(7,[10.0.0.1],open)");
    expectStatus(*f.ks, {wished, false, true});
  }
}

TEST(KillSwitch, TunnelDownHoldsOnlyWhenWishedAndNotStoppedByAPerson) {
  struct Case {
    bool wished, by_person, hold_fails;
    bool holds;
    std::string last_line;
  };
  const std::string k_hold_line =
      "warn Q4V-188: the tunnel went down under the Kill Switch → the block HOLDS without a tunnel";
  // Of the four cases, the first alone meets the three conditions: wished, no person's stop, and
  // rules accepted.
  const Case cases[] = {
      {true, false, false, true, k_hold_line},
      {true, true, false, false, "info Q4V-188: filters removed (interface closed)"},
      {false, false, false, false, "info Q4V-188: filters removed (interface closed)"},
      // A hold that cannot be installed removes everything rather than leaving half a state.
      {true, false, true, false, "info Q4V-188: filters removed (interface closed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("wished={} by_person={} fails={}", c.wished, c.by_person, c.hold_fails));
    Fixture f;
    f.wished = c.wished;
    ASSERT_TRUE(f.ks->tunnelUp(7, {"10.0.0.1"}));
    f.by_person = c.by_person;
    // Set after tunnelUp() has succeeded, so it is the hold's own enable that is refused;
    // unblock() then empties in_force.
    f.fw->fail = c.hold_fails;
    f.ks->tunnelDown();
    EXPECT_EQ(f.fw->in_force, c.holds ? "enable(0,[],block)" : "");
    expectStatus(*f.ks, {c.holds, c.holds, false});
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), c.last_line);
    EXPECT_EQ(f.announcements(), c.holds ? 1 : 0);
  }
}

// Each case starts from a hold made by dropping tunnel 7 with the wish on, then applies one
// action.
TEST(KillSwitch, HoldEndings) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    Status3 after;
    std::string in_force;
    int announcements;  // besides the one that started the hold
  };
  const Case cases[] = {
      {"disconnect", [](Fixture& f) { f.ks->releaseHold("disconnect: user"); }, {false, false, false}, "", 1},
      {"switch off", [](Fixture& f) { EXPECT_TRUE(f.ks->setKillSwitch(false)); }, {false, false, false}, "", 1},
      // Turning it on again changes nothing: the answer shows the hold.
      {"switch on",
       [](Fixture& f) { EXPECT_TRUE(f.ks->setKillSwitch(true)); },
       {true, true, false},
       "enable(0,[],block)",
       0},
      // A new tunnel replaces the hold in one step, with no announcement of its own.
      {"new tunnel",
       [](Fixture& f) { EXPECT_TRUE(f.ks->tunnelUp(9, {"10.0.0.2"})); },
       {true, false, true},
       "enable(9,[10.0.0.2],block)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.wished = true;
    ASSERT_TRUE(f.ks->tunnelUp(7, {}));
    f.ks->tunnelDown();
    // Taken after the hold is in place: where the hold survives the action, the count must not
    // move, so enabling the same rules again would fail the test.
    const size_t calls_before = f.fw->calls.size();
    c.act(f);
    expectStatus(*f.ks, c.after);
    EXPECT_EQ(f.fw->in_force, c.in_force);
    if (c.in_force == "enable(0,[],block)") {
      EXPECT_EQ(f.fw->calls.size(), calls_before);
    }
    // The 1 is tunnelDown()'s announcement of the hold; releasing adds a second, so a disconnect
    // expects 2 and a new tunnel 1.
    EXPECT_EQ(f.announcements(), 1 + c.announcements);
  }
}

TEST(KillSwitch, LogLinesOfTheRemovals) {
  Fixture f;
  f.wished = true;
  ASSERT_TRUE(f.ks->tunnelUp(7, {}));
  f.ks->tunnelDown();
  f.ks->releaseHold("disconnect: user");
  f.ks->releaseHold("disconnect: user");  // no hold any more: nothing
  EXPECT_EQ(f.lines.back(), "info Q4V-188: filters removed (disconnect: user)");
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), f.lines.back()), 1);
  ASSERT_TRUE(f.ks->tunnelUp(7, {}));
  f.ks->tunnelDown();
  EXPECT_TRUE(f.ks->setKillSwitch(false));
  EXPECT_EQ(f.lines.back(), "info Q4V-188: filters removed (Kill Switch turned off)");
}

// f.wished stays false throughout: on a live tunnel setKillSwitch() follows its argument and does
// not ask the host for the wish.
TEST(KillSwitch, SwitchOnTheLiveTunnel) {
  Fixture f;
  ASSERT_TRUE(f.ks->tunnelUp(7, {"10.0.0.1"}));
  EXPECT_TRUE(f.ks->setKillSwitch(true));
  EXPECT_EQ(f.lines.back(), "info Q4V-188: Kill Switch true on the live tunnel → ok");
  EXPECT_EQ(f.fw->in_force, "enable(7,[10.0.0.1],block)");
  expectStatus(*f.ks, {true, false, true});

  // A refused change is answered and logged; the previous set and its status stay.
  f.fw->fail = true;
  auto s = f.ks->setKillSwitch(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Firewall error at fw.cpp:1: refused");
  EXPECT_EQ(f.lines.back(), "info Q4V-188: Kill Switch false on the live tunnel → Firewall error at fw.cpp:1: refused");
  EXPECT_EQ(f.fw->in_force, "enable(7,[10.0.0.1],block)");
  expectStatus(*f.ks, {true, false, true});
}

TEST(KillSwitch, WithoutATunnelTheWishWaits) {
  Fixture f;
  EXPECT_TRUE(f.ks->setKillSwitch(true));
  EXPECT_TRUE(f.ks->setKillSwitch(false));
  EXPECT_TRUE(f.fw->calls.empty());
  expectStatus(*f.ks, {false, false, false});
  EXPECT_EQ(f.announcements(), 0);
}

// Another program removed the rules: they go back at once, with one line;
// when they cannot, the status stops claiming a block that is not there.
TEST(KillSwitch, RulesAnotherProgramRemovedGoBackOrTheStatusSaysSo) {
  struct Case {
    bool holding, restore_fails;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("holding {} restore fails {}", c.holding, c.restore_fails));
    Fixture f;
    f.wished = true;
    ASSERT_TRUE(f.ks->tunnelUp(7, {}));
    // The hold's start counts as one announcement; a failed restore ends it and adds the second,
    // while a live tunnel causes none.
    if (c.holding) f.ks->tunnelDown();
    f.fw->fail_restore = c.restore_fails;
    f.fw->removedByAnother();
    if (c.restore_fails) {
      EXPECT_EQ(
          f.lines.back(),
          "error Q4V-188: another program changed the filters → not put back: Firewall error at fw.cpp:2: refused");
      // blocking and holding drop, but the interface index is untouched, so a live tunnel is still
      // reported as one.
      expectStatus(*f.ks, {false, false, !c.holding});
    } else {
      EXPECT_EQ(f.fw->in_force, c.holding ? "enable(0,[],block)" : "enable(7,[],block)");
      EXPECT_EQ(f.lines.back(), "warn Q4V-188: another program changed the filters → put back");
      expectStatus(*f.ks, {true, c.holding, !c.holding});
    }
    // The hold's end is announced like any other.
    EXPECT_EQ(f.announcements(), c.holding ? (c.restore_fails ? 2 : 1) : 0);
  }
  // Nothing of ours in force: nothing to put back, nothing said.
  Fixture f;
  f.fw->removedByAnother();
  EXPECT_TRUE(f.lines.empty());
}

// close() calls the firewall directly instead of unblock(), so the flags are not cleared and
// status() still shows the hold.
TEST(KillSwitch, CloseRemovesEveryRuleAndLeavesTheRecord) {
  Fixture f;
  f.wished = true;
  ASSERT_TRUE(f.ks->tunnelUp(7, {}));
  f.ks->tunnelDown();
  f.ks->close();
  EXPECT_EQ(f.fw->calls.back(), "disable");
  EXPECT_TRUE(f.ks->status().holding);
}

// A state folder as a run leaves it: the session marker and the last request
// of the engine, and the kill switch's own record.
struct Folder {
  testkit::TempDir dir;
  std::shared_ptr<core::StateFiles> files = std::make_shared<core::StateFiles>(dir.path(), logx::Logger());
  std::shared_ptr<HoldRecord> record = std::make_shared<HoldRecord>(files);

  // The request is saved in both cases, since its kill_switch is the wish used when the record has
  // none; without a marker there is no crashed session to name.
  Folder(bool marker, bool kill_switch) {
    core::Request r;
    r.country = "DE";
    r.kill_switch = kill_switch;
    files->saveRequest(r);
    if (marker) files->saveMarker({"s-1", 100, 120, 20, false, std::nullopt});
  }
  std::string recorded() { return testkit::readAll(dir.path() / "killswitch.json"); }
};

// Runs pending() over folders that differ in marker, request and record. An expected empty string
// means a hold with no session to name, while nullopt means no hold, so the two must not be
// confused.
TEST(HoldRecord, WhichFoldersCallForTheHoldAtStart) {
  struct Case {
    const char* name;
    bool marker;
    bool kill_switch;
    std::optional<std::string> record;
    std::optional<std::string> pending;
  };
  // With marker s-1 and released s-0, the session is not the released one, so the wish decides;
  // none is recorded, the request says on, and the result is s-1. With released s-1 the answer is
  // nullopt before the wish is looked at. A record that does not parse is treated like a missing
  // one, which leaves marker and request to decide.
  const Case cases[] = {
      {"died inside a session with the switch", true, true, std::nullopt, "s-1"},
      {"died inside a session without the switch", true, false, std::nullopt, std::nullopt},
      {"no session at the end", false, true, std::nullopt, std::nullopt},
      {"died in the hold", false, true, R"({"holding":true})", ""},
      {"died in the hold of a live session", true, false, R"({"holding":true})", "s-1"},
      {"stopped in the hold", false, true, R"({"holding":false})", std::nullopt},
      {"a person ended the crash's hold", true, true, R"({"holding":false,"released_session":"s-1"})", std::nullopt},
      {"an older session released", true, true, R"({"holding":false,"released_session":"s-0"})", "s-1"},
      {"a damaged record", true, true, "[1,2", "s-1"},
      {"a record of another shape", false, true, R"([true])", std::nullopt},
      {"members of other types", false, true, R"({"holding":"yes","released_session":1})", std::nullopt},
      // The person's last word since the connect decides, either way.
      {"switched on since the connect", true, false, R"({"holding":false,"wish":true})", "s-1"},
      {"switched off since the connect", true, true, R"({"holding":false,"wish":false})", std::nullopt},
      {"a wish of another type", true, true, R"({"holding":false,"wish":"off"})", "s-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f(c.marker, c.kill_switch);
    if (c.record) testkit::writeAll(f.dir.path() / "killswitch.json", *c.record);
    EXPECT_EQ(f.record->pending(), c.pending);
  }
}

// The record follows the hold through a run, and what a crash leaves of it.
TEST(HoldRecord, FollowsTheHold) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    std::string recorded;  // after the act
    std::optional<std::string> next_start;
  };
  // The two acts by which a person ends the hold write s-1 as released, which matches the marker
  // and settles it; a stop or a new tunnel writes no released session, so s-1 is still due.
  const Case cases[] = {
      {"a person disconnects", [](Fixture& f) { f.ks->releaseHold("disconnect: user"); },
       R"({"holding":false,"released_session":"s-1"})", std::nullopt},
      {"a person turns the switch off", [](Fixture& f) { EXPECT_TRUE(f.ks->setKillSwitch(false)); },
       R"({"holding":false,"released_session":"s-1"})", std::nullopt},
      {"the switch on again", [](Fixture& f) { EXPECT_TRUE(f.ks->setKillSwitch(true)); }, R"({"holding":true})", "s-1"},
      // A stop is no person's word: the crashed session still calls for the hold.
      {"a stop", [](Fixture& f) { f.ks->close(); }, R"({"holding":false})", "s-1"},
      {"a new tunnel", [](Fixture& f) { EXPECT_TRUE(f.ks->tunnelUp(7, {})); }, R"({"holding":false})", "s-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder(true, true);
    Fixture f;
    f.wished = true;
    // Must come before holdAfterCrash(); with no record attached, persist() returns without
    // writing.
    f.ks->keepRecord(folder.record);
    auto pending = folder.record->pending();
    ASSERT_EQ(pending, "s-1");
    ASSERT_TRUE(f.ks->holdAfterCrash(*pending));
    EXPECT_EQ(f.fw->in_force, "enable(0,[],block)");
    expectStatus(*f.ks, {true, true, false});
    EXPECT_EQ(f.lines.back(),
              "warn Q4V-188: the last run ended under the Kill Switch without a stop → the block HOLDS without a "
              "tunnel");
    // An empty released session is left out of the file, and no wish was ever written, so one
    // member remains.
    EXPECT_EQ(folder.recorded(), R"({"holding":true})");
    c.act(f);
    EXPECT_EQ(folder.recorded(), c.recorded);
    EXPECT_EQ(folder.record->pending(), c.next_start);
  }

  // A hold of this run: a crash in it holds at the next start, a stop does not.
  Folder folder(false, true);
  Fixture f;
  f.wished = true;
  f.ks->keepRecord(folder.record);
  ASSERT_TRUE(f.ks->tunnelUp(7, {}));
  // Opening a tunnel leaves holding at false, the same as recorded_holding_, so persist() skips
  // the write.
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "killswitch.json")) << "nothing to write";
  f.ks->tunnelDown();
  EXPECT_EQ(folder.record->pending(), "");
  f.ks->close();
  EXPECT_EQ(folder.record->pending(), std::nullopt);
}

// Every wish is written at once, beside what the record holds of the hold.
TEST(HoldRecord, KeepsTheWishBesideTheHold) {
  Folder folder(true, false);
  folder.record->write(false, "s-0");
  folder.record->writeWish(true);
  EXPECT_EQ(folder.recorded(), R"({"holding":false,"released_session":"s-0","wish":true})");
  // The recorded wish overrides the request saved with the switch off, and s-0 is not the marker's
  // s-1.
  EXPECT_EQ(folder.record->pending(), "s-1");
  folder.record->write(true, "");
  EXPECT_EQ(folder.recorded(), R"({"holding":true,"wish":true})");
  folder.record->write(false, "");
  folder.record->writeWish(false);
  EXPECT_EQ(folder.recorded(), R"({"holding":false,"wish":false})");
  // Marker s-1 is unreleased, yet the recorded wish is now off, so no hold is due.
  EXPECT_EQ(folder.record->pending(), std::nullopt);
}

TEST(KillSwitch, HoldAfterACrashThatCannotBeInstalledIsAnError) {
  Fixture f;
  f.fw->fail = true;
  EXPECT_FALSE(f.ks->holdAfterCrash("s-1"));
  expectStatus(*f.ks, {false, false, false});
}

}  // namespace
}  // namespace orv::host
