// The host and its command table over a real socket, with a fake engine and
// a fake network side.
#include "host/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/fake_firewall.h"
#include "host/kill_switch.h"
#include "host/test_client.h"
#include "support/testing.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;
using namespace orv::host::testing;

// Sets the two fields given and leaves the rest at their defaults. The expected JSON in the tests
// shows just these two: stateOf("idle", 1700000000) reads as
// {"phase":"idle","updated_at":1700000000}.
core::State stateOf(std::string phase, int64_t updated_at) {
  core::State s;
  s.phase = std::move(phase);
  s.updated_at = updated_at;
  return s;
}

// Builds the request the tests expect the engine to get, or the one it reports as its last. It is
// compared as a whole, so a field not named here must still have its default value in the host's
// request.
core::Request requestOf(std::string country, bool kill_switch, std::string started_by, bool only_tls = false) {
  core::Request r;
  r.country = std::move(country);
  r.kill_switch = kill_switch;
  r.started_by = std::move(started_by);
  r.only_tls = only_tls;
  return r;
}

// Stands in for the engine: a test sets its answers through the public fields and reads back what
// the host asked for. Calls that do something leave a line of text in calls_, in order, and plain
// reads such as state() and catalog() leave none. A connect keeps its request in `requests`
// instead, so it does not show up in take().
class FakeEngine final : public EngineApi {
 public:
  // Returns at once unless hold_connect is set. A held connect ends when the test releases it or,
  // without slow_cancel, when its context is done.
  base::Status connect(const base::Context& ctx, core::Request req) override {
    // Held for the whole call except inside wait_for, which gives it up while it sleeps, so
    // state() and the other calls still get through during a held connect. The 5 ms limit matters:
    // neither a cancelled context nor releaseConnect() notifies cv_, so the loop has to look again
    // by itself.
    std::unique_lock lock(mu_);
    requests.push_back(req);
    connecting_ = true;
    cv_.notify_all();
    if (hold_connect) {
      // Runs until released or cancelled.
      while (hold_connect && (slow_cancel || !ctx.done())) cv_.wait_for(lock, 5ms);
    }
    connecting_ = false;
    // Checked after the hold, so a cancelled connect reports C_CANCELLED even when it was the test
    // that let it go. The empty third field is the code, which the JSON answer then leaves out.
    if (ctx.done()) return core::Failure{"C_CANCELLED", "start", "", "cancelled", "a-1"}.error();
    return connect_result;
  }
  const base::Error& busyError() override {
    // Static because the caller gets a reference, which must stay valid after the call returns.
    static const base::Error kBusy = base::Error::sentinel("core: a session is already running");
    return kBusy;
  }
  void disconnect(const std::string& reason) override {
    // Recorded before the hook runs, so a test can see that the disconnect arrived while the hook
    // still holds it.
    record("disconnect " + reason);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called outside it: the hook may block for a whole test, and
      // state() needs mu_ to answer in the meantime.
      hook = on_disconnect;
    }
    if (hook) hook();
  }
  base::Result<CatalogPtr> refreshCatalog(const base::Context& ctx, bool force) override {
    record(force ? "refresh forced" : "refresh");
    // With long_calls_wait the call ends only with its context, and the context's error comes
    // before refresh_error and cat. That is where the "context canceled" answer at a stop comes
    // from.
    if (long_calls_wait) {
      waitFor(ctx);
      if (auto e = ctx.err()) return *e;
    }
    if (refresh_error) return *refresh_error;
    return cat;
  }
  CatalogPtr catalog() override { return cat; }
  std::map<std::string, int64_t> latency(const base::Context& ctx, const catalog::Catalog&) override {
    record("latency");
    // The same latencies come back whether or not the context was cancelled during the wait.
    if (long_calls_wait) waitFor(ctx);
    return {{"DE", 23}, {"NL", 7}};
  }
  telemetry::FlushResult flushTelemetry(const base::Context& ctx) override {
    record("flush");
    std::function<void(const base::Context&)> hook;
    bool blocks = false;
    {
      std::lock_guard lock(mu_);
      hook = flush_deadline;
      blocks = flush_blocks;
    }
    // The hook gets the context before any waiting, so it can read how much time the flush was
    // given.
    if (hook) hook(ctx);
    // This wait does not raise waiting_, so awaitWaiting() does not see a flush held by
    // flush_blocks, only one held by long_calls_wait. Either way flush_result is returned, even
    // after a cancellation.
    if (blocks) ctx.wait();
    if (long_calls_wait) waitFor(ctx);
    return flush_result;
  }
  core::State state() override {
    std::lock_guard lock(mu_);
    return current;
  }
  std::optional<core::State> holderState() override { return stored; }
  std::optional<core::Request> lastRequest() override { return last_request; }
  std::optional<core::Traffic> traffic() override { return traffic_now; }
  void onState(StateListener l) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(l);
  }
  void appAttempt(std::string_view o, std::string_view s, std::string_view c, std::string_view t, bool ks) override {
    record(fmt::format("appAttempt {} {} {} {} {}", o, s, c, t, ks));
  }
  void note(std::string_view name, const std::map<std::string, std::string>& params) override {
    std::string line = fmt::format("note {}", name);
    // The map is sorted by key, so the recorded line does not depend on the order in the request:
    // {"b":"2","a":"1"} gives "a=1 b=2".
    for (const auto& [k, v] : params) line += fmt::format(" {}={}", k, v);
    record(line);
  }
  void release(const base::Context& ctx) override {
    record("release");
    if (long_calls_wait) waitFor(ctx);
  }
  void wake() override { record("wake"); }

  // Plays the engine changing its state. The new state is stored first, so a state() call made
  // during the event already sees it. A listener must have been set, as calling an empty
  // std::function throws.
  void publish(const core::State& s) {
    StateListener l;
    {
      std::lock_guard lock(mu_);
      current = s;
      l = listener_;
    }
    // Called without mu_, which is not recursive: a listener that asks for state() would otherwise
    // lock up.
    l(s);
  }
  // Back to the defaults between cases, keeping the host's listener.
  void reset() {
    // Clears the answers and the recorded calls. The hold switches, the hooks and `requests` stay
    // as they are, so a test that uses those has to set them back itself.
    std::lock_guard lock(mu_);
    current = stateOf("idle", 1700000000);
    stored.reset();
    last_request.reset();
    traffic_now.reset();
    cat.reset();
    refresh_error.reset();
    flush_result = {3, std::nullopt};
    connect_result = {};
    calls_.clear();
  }
  // Waits until `n` calls wait on their context.
  void awaitWaiting(int n) {
    // Counts the calls that wait at this moment, not those that ever did: the number falls again
    // as contexts end. It needs long_calls_wait, since only waitFor() raises it.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void awaitConnecting() {
    // Needs hold_connect set beforehand. Without it connect raises and clears connecting_ under
    // one lock, and this wait would never see it true.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connecting_; });
  }
  void releaseConnect() {
    std::lock_guard lock(mu_);
    // No notify is needed: the loop in connect looks again within 5 ms.
    hold_connect = false;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands the lines over and leaves the list empty, so each check covers just what happened
    // since the one before.
    return std::exchange(calls_, {});
  }
  // Flushes that wait for their context and the two hooks, set under the
  // lock the calls read them under: calls that come through the socket have
  // no other order with this thread that a race detector can see.
  void holdCalls(std::function<void(const base::Context&)> on_flush, std::function<void()> on_stop) {
    std::lock_guard lock(mu_);
    flush_blocks = true;
    flush_deadline = std::move(on_flush);
    on_disconnect = std::move(on_stop);
  }

  core::State current = stateOf("idle", 1700000000);
  std::optional<core::State> stored;
  std::optional<core::Request> last_request;
  std::optional<core::Traffic> traffic_now;
  CatalogPtr cat;
  std::optional<base::Error> refresh_error;
  telemetry::FlushResult flush_result{3, std::nullopt};
  bool flush_blocks = false;
  base::Status connect_result;
  bool hold_connect = false;
  bool slow_cancel = false;      // a held connect returns only when released, cancelled or not
  bool long_calls_wait = false;  // refresh, latency, flush and release last until their context ends
  // One entry for each connect that reached the engine, in order. reset() does not clear it.
  std::vector<core::Request> requests;
  // Runs on the thread that calls disconnect, after the call is recorded. A hook that takes long
  // makes the disconnect take as long.
  std::function<void()> on_disconnect;
  std::function<void(const base::Context&)> flush_deadline;

 private:
  // Takes mu_ itself, so a method must not hold it when it calls this.
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  void waitFor(const base::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      // Raised before the notify, so a test in awaitWaiting() wakes to the new count.
      ++waiting_;
    }
    cv_.notify_all();
    // Waits without mu_, so several calls can be held at once and the test can still read the
    // fake.
    ctx.wait();
    std::lock_guard lock(mu_);
    --waiting_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool connecting_ = false;
  StateListener listener_;
  std::vector<std::string> calls_;
};

// Stands in for the network side. It records each call except killSwitchStatus, and keeps a status
// that setKillSwitch changes. Holding is set by the test alone: releaseHold is recorded but leaves
// the flag as it is.
class FakeNetwork final : public NetworkSide {
 public:
  void watch() override { record("watch"); }
  void refresh(std::string_view reason) override { record("refresh " + std::string(reason)); }
  KillSwitchStatus killSwitchStatus() override {
    std::lock_guard lock(mu_);
    return status;
  }
  base::Status setKillSwitch(bool on) override {
    // Runs before the record and without mu_. A hook that blocks therefore leaves killSwitchStatus
    // answerable, and the recorded order is the order in which the switches really got past the
    // hook.
    if (on_apply) on_apply(on);
    record(fmt::format("setKillSwitch {}", on));
    std::lock_guard lock(mu_);
    // A refused switch is still recorded but leaves `status` as it was, which is why the
    // "firewall: refused" case expects the call in its list.
    if (apply_error) return *apply_error;
    status.blocking = on;
    return {};
  }
  void releaseHold(std::string_view why) override { record("releaseHold " + std::string(why)); }
  void close() override { record("close"); }
  void setHolding(bool h) {
    std::lock_guard lock(mu_);
    status.holding = h;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  KillSwitchStatus status;
  std::optional<base::Error> apply_error;
  std::function<void(bool on)> on_apply;  // before the switch is applied

 private:
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A host on `engine`, a fake network side and `clock`, admitting everyone.
Host::Parts fakeParts(std::shared_ptr<FakeEngine> engine, base::Clock& clock) {
  // No log, keep_wish, build or folder is set, so hosts made this way also show that the host runs
  // without them. The clock is held by plain pointer and must outlive the host.
  Host::Parts parts;
  parts.engine = std::move(engine);
  parts.net = std::make_shared<FakeNetwork>();
  parts.clock = &clock;
  parts.admit = [](int) { return true; };
  return parts;
}

// Runs a started host on a socket in a temporary folder, with both fakes, a file log and a clock
// that stands still. A test talks to it through ask(), then checks the answer, the calls that
// reached the fakes, the log and the wishes that were kept.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = FileLog::openLog(dir_.path() / "vpn2.log", clock_);
    ASSERT_TRUE(log.ok());
    log_ = std::move(log).value();
    Host::Parts parts;
    parts.engine = engine_;
    // A derived fixture can set side_ before it calls this SetUp. net_ then stays unused and its
    // list stays empty.
    parts.net = side_ ? side_ : net_;
    parts.log = log_.get();
    parts.clock = &clock_;
    parts.build = {"1.0.2+3", "8f6a408-dirty", "orvane-wg 1", "orvane", true};
    parts.dir = dir_.path();
    parts.admit = [](int) { return true; };
    // The host may call this from whichever thread carries a command, so the list has its own
    // lock. The lambda uses the fixture, which outlives the host.
    parts.keep_wish = [this](bool on) {
      std::lock_guard lock(wishes_mu_);
      wishes_.push_back(on);
    };
    host_ = std::make_unique<Host>(std::move(parts));
    host_->start(listenAt(sock()));
    // The start-up upload of the last run's telemetry.
    for (int i = 0; i < 2000 && logText().find("telemetry of the previous run sent=3") == std::string::npos; i++) {
      std::this_thread::sleep_for(2ms);
    }
    // The loop above waits for the log line and not for the engine call, since the line comes
    // later and would otherwise land in the middle of a test that counts log lines. Taking the
    // list here also means that each test starts from an empty record.
    ASSERT_EQ(engine_->take(), std::vector<std::string>{"flush"});
    // Drops whatever the start itself told the network side, so tests compare only their own
    // calls.
    net_->take();
  }
  std::filesystem::path sock() const { return dir_.path() / "s.sock"; }
  // A command is one line, and the newline added here ends it.
  std::optional<std::string> ask(std::string_view line) { return request(sock(), std::string(line) + "\n"); }
  std::string logText() { return testkit::readAll(dir_.path() / "vpn2.log"); }
  std::vector<bool> keptWishes() {
    std::lock_guard lock(wishes_mu_);
    return wishes_;
  }

  std::mutex wishes_mu_;
  std::vector<bool> wishes_;  // what the host gave to be kept past a crash
  testkit::TempDir dir_;
  // Moves only when a test moves it. The host's time-outs do not run out by themselves, and a
  // minute of the log limit lasts as long as the test wants.
  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1'797'359'570))};
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<NetworkSide> side_;  // in place of net_ when set
  std::unique_ptr<FileLog> log_;
  // Declared last so that it is destroyed first: the host uses the log, the clock and the folder
  // above through plain pointers or paths.
  std::unique_ptr<Host> host_;
};

// Sends each command once over the socket and compares the whole answer as text, so the order of
// the JSON fields and the absence of empty ones are part of what is checked, together with the
// calls on both fakes.
TEST_F(HostTest, CommandTable) {
  // An empty `answer` means a refusal whose wording is not fixed. A null `setup` leaves the fakes
  // at their defaults. The connect cases list no engine calls because the fake keeps connects in
  // `requests`.
  struct Case {
    std::string request;
    std::string answer;
    std::vector<std::string> engine_calls = {};
    std::vector<std::string> net_calls = {};
    std::function<void(FakeEngine&, FakeNetwork&)> setup = nullptr;
  };
  // Shared by the cases that need a catalog, each of which sets it in its setup because reset()
  // drops it. The "refresh" argument picks the work: 1 refreshes, 2 refreshes by force, 4 measures
  // latencies without a refresh, and no argument just reads what is there.
  auto catalog = std::make_shared<catalog::Catalog>();
  catalog->version = 42;
  // A disconnect reason loses its control characters, so "a\nb" becomes "ab", and one with nothing
  // left becomes "user". It is cut to 64 bytes without splitting a character: 63 x and a two-byte
  // é make 65, so the é goes as a whole and 63 bytes remain. The reason "switch" alone does not
  // release the hold. Over-long or unprintable fields of note, appAttempt and started_by are
  // refused, not cut, and do not reach the engine.
  const Case cases[] = {
      {R"({"cmd":"state"})", R"({"ok":true,"result":{"phase":"idle","updated_at":1700000000}})"},
      {R"({"cmd":"state"})",
       R"({"ok":true,"result":{"phase":"idle","updated_at":1700000000,"ks_holding":true}})",
       {},
       {},
       [](FakeEngine&, FakeNetwork& n) { n.setHolding(true); }},
      {R"({"cmd":"connect"})", R"({"ok":true,"result":{"ok":true}})", {}, {"refresh connect"}},
      {R"({"cmd":"connect","args":"x"})",
       R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_CONFIG_INVALID","stage":"start","text":"request is not JSON"}}})"},
      {R"({"cmd":"connect","args":{"country":"de"}})",
       R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"N_NO_NODE","stage":"catalog","code":"x1","text":"none","attempt_id":"a-9"}}})",
       {},
       {"refresh connect"},
       [](FakeEngine& e, FakeNetwork&) {
         // A core::Failure passes through with all its fields. The plain base::Error in the next
         // case has no outcome or stage of its own and is reported as X_UNKNOWN at stage "start".
         e.connect_result = core::Failure{"N_NO_NODE", "catalog", "x1", "none", "a-9"}.error();
       }},
      {R"({"cmd":"connect"})",
       R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"X_UNKNOWN","stage":"start","text":"plain trouble"}}})",
       {},
       {"refresh connect"},
       [](FakeEngine& e, FakeNetwork&) { e.connect_result = base::Error("plain trouble"); }},
      {R"({"cmd":"disconnect"})", R"({"ok":true})", {"disconnect user"}, {"releaseHold disconnect: user"}},
      {R"({"cmd":"disconnect","args":{"reason":"switch"}})", R"({"ok":true})", {"disconnect switch"}},
      {R"({"cmd":"disconnect","args":{"reason":"a\nb"}})",
       R"({"ok":true})",
       {"disconnect ab"},
       {"releaseHold disconnect: ab"}},
      {R"({"cmd":"disconnect","args":{"reason":"\n\t\u007f"}})",
       R"({"ok":true})",
       {"disconnect user"},
       {"releaseHold disconnect: user"}},
      {R"({"cmd":"disconnect","args":{"reason":")" + std::string(63, 'x') + R"(\u00e9"}})",
       R"({"ok":true})",
       {"disconnect " + std::string(63, 'x')},
       {"releaseHold disconnect: " + std::string(63, 'x')}},
      {R"({"cmd":"disconnect","args":{"reason":")" + std::string(5000, 'y') + R"("}})",
       R"({"ok":true})",
       {"disconnect " + std::string(64, 'y')},
       {"releaseHold disconnect: " + std::string(64, 'y')}},
      {R"({"cmd":"disconnect","args":{"reason":7}})", "", {}, {}, nullptr},
      {R"({"cmd":"catalog"})", R"({"ok":true,"result":{"error":"no catalog"}})"},
      {R"({"cmd":"catalog","args":{"refresh":4}})",
       R"({"ok":true,"result":{"version":42,"countries":[],"chains":[],"latency_ms":{"DE":23,"NL":7}}})",
       {"latency"},
       {},
       [catalog](FakeEngine& e, FakeNetwork&) { e.cat = catalog; }},
      {R"({"cmd":"catalog","args":{"refresh":2}})",
       R"({"ok":true,"result":{"version":42,"countries":[],"chains":[]}})",
       {"refresh forced"},
       {},
       [catalog](FakeEngine& e, FakeNetwork&) { e.cat = catalog; }},
      {R"({"cmd":"catalog","args":{"refresh":1}})",
       R"({"ok":true,"result":{"error":"catalog: offline"}})",
       {"refresh"},
       {},
       [](FakeEngine& e, FakeNetwork&) { e.refresh_error = base::Error("catalog: offline"); }},
      {R"({"cmd":"traffic"})", R"({"ok":true})"},
      {R"({"cmd":"traffic"})",
       R"({"ok":true,"result":{"rx_bytes":5,"tx_bytes":6,"session_id":"s","at":7}})",
       {},
       {},
       [](FakeEngine& e, FakeNetwork&) {
         // Without a value the same command answers ok with no "result" at all, as in the case
         // before.
         e.traffic_now = core::Traffic{5, 6, "s", 7};
       }},
      {R"({"cmd":"flush"})", R"({"ok":true,"result":3})", {"flush"}},
      {R"({"cmd":"flush"})",
       R"({"ok":true,"result":-1})",
       {"flush"},
       {},
       [](FakeEngine& e, FakeNetwork&) {
         // A failed flush answers -1. The error's text is not part of the answer.
         e.flush_result = {0, base::Error("upload failed")};
       }},
      {R"({"cmd":"release"})", R"({"ok":true})", {"release"}},
      {R"({"cmd":"killSwitchStatus"})", R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})"},
      {R"({"cmd":"killSwitch","args":{"on":true}})",
       R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":false}})",
       {},
       {"setKillSwitch true"}},
      {R"({"cmd":"killSwitch","args":{"on":true}})",
       R"({"ok":false,"error":"firewall: refused"})",
       {},
       {"setKillSwitch true"},
       [](FakeEngine&, FakeNetwork& n) { n.apply_error = base::Error("firewall: refused"); }},
      {R"({"cmd":"note","args":{"name":"ui_open","params":{"b":"2","a":"1"}}})",
       R"({"ok":true})",
       {"note ui_open a=1 b=2"}},
      {R"({"cmd":"note","args":{"name":"x","params":null}})", R"({"ok":true})", {"note x"}},
      {R"({"cmd":"note","args":{"name":"x","params":{"a":1}}})",
       R"({"ok":false,"error":"json: cannot read number into a param"})"},
      {R"({"cmd":"note","args":{"name":")" + std::string(65, 'n') + R"("}})",
       R"({"ok":false,"error":"note: too large"})"},
      {R"({"cmd":"holderState"})", R"({"ok":true})"},
      {R"({"cmd":"holderState"})",
       R"({"ok":true,"result":{"phase":"connected","updated_at":9}})",
       {},
       {},
       [](FakeEngine& e, FakeNetwork& n) {
         // The stored state is answered, not the current "idle" one. The hold is switched on to
         // show that "holderState", unlike "state", does not add ks_holding.
         e.stored = stateOf("connected", 9);
         n.setHolding(true);
       }},
      {R"({"cmd":"lastRequest"})", R"({"ok":true})"},
      {R"({"cmd":"lastRequest"})",
       R"({"ok":true,"result":{"country":"NL","kill_switch":true,"started_by":"app"}})",
       {},
       {},
       [](FakeEngine& e, FakeNetwork&) { e.last_request = requestOf("NL", true, "app"); }},
      {R"({"cmd":"appAttempt","args":{"outcome":"U_OK","stage":"ui","code":"c","text":"t","kill_switch":true}})",
       R"({"ok":true})",
       {"appAttempt U_OK ui c t true"}},
      {R"({"cmd":"appAttempt","args":{"text":")" + std::string(1025, 't') + R"("}})",
       R"({"ok":false,"error":"appAttempt: too large"})"},
      {R"({"cmd":"appAttempt","args":{"outcome":"U_OK\nQ4V-188: forged"}})",
       R"({"ok":false,"error":"appAttempt: too large"})"},
      {R"({"cmd":"appAttempt","args":{"stage":")" + std::string(65, 's') + R"("}})",
       R"({"ok":false,"error":"appAttempt: too large"})"},
      {R"({"cmd":"appAttempt","args":{"code":"\u0000"}})", R"({"ok":false,"error":"appAttempt: too large"})"},
      {R"({"cmd":"connect","args":{"started_by":"app\nQ4V-188: forged"}})",
       R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_CONFIG_INVALID","stage":"start","text":"started_by must be a short printable word"}}})"},
      {R"({"cmd":"connect","args":{"started_by":")" + std::string(65, 'b') + R"("}})",
       R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_CONFIG_INVALID","stage":"start","text":"started_by must be a short printable word"}}})"},
      {R"({"cmd":"version","args":{"ignored":1}})",
       R"({"ok":true,"result":{"engine":"1","app_version":"1.0.2+3","build":"8f6a408-dirty","wireguard":"orvane-wg 1","kit":true,"network":"orvane"}})"},
      {R"({"cmd":"Status"})", R"({"ok":false,"error":"unknown call: Status"})"},
      {R"({"cmd":""})", R"({"ok":false,"error":"unknown call: "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The fakes are cleared before the setup, so what one case arranged cannot reach the next.
    engine_->reset();
    net_->status = {};
    net_->apply_error.reset();
    if (c.setup) c.setup(*engine_, *net_);
    auto got = ask(c.request);
    ASSERT_TRUE(got.has_value());
    if (!c.answer.empty()) {
      EXPECT_EQ(*got, c.answer);
    } else {
      EXPECT_TRUE(got->starts_with(R"({"ok":false,"error":")")) << *got;
    }
    // Safe to compare right after the answer, because the commands in the table make their calls
    // before they answer.
    EXPECT_EQ(engine_->take(), c.engine_calls);
    EXPECT_EQ(net_->take(), c.net_calls);
  }
}

TEST_F(HostTest, ConnectArgumentsReachTheEngine) {
  // The key is "Country" with a capital on purpose: names of arguments match without regard to
  // case.
  ASSERT_TRUE(ask(R"({"cmd":"connect","args":{"Country":"de","kill_switch":true,"only_tls":true}})"));
  ASSERT_TRUE(ask(R"({"cmd":"connect","args":null})"));
  ASSERT_EQ(engine_->requests.size(), 2u);
  EXPECT_EQ(engine_->requests[0], requestOf("de", true, "app", true));
  // Null arguments count as none: an empty country, no kill switch, and "app" as the one who
  // started it.
  EXPECT_EQ(engine_->requests[1], requestOf("", false, "app"));
  // The second connect carried no kill switch, so its wish replaced the "true" of the first.
  EXPECT_TRUE(host_->killSwitchOn() == false);
}

TEST_F(HostTest, LogTailClampsAndReplacesBrokenCharacters) {
  // 3 MiB of log across both generations, ending inside a two-byte character.
  testkit::writeAll(dir_.path() / "vpn2.log.1", std::string(2 << 20, 'o'));
  // Exactly 1 MiB: 1,048,575 letters and one lead byte of a two-byte UTF-8 character. A tail that
  // ends at the end of the file therefore always ends in the broken byte.
  testkit::writeAll(dir_.path() / "vpn2.log", std::string((1 << 20) - 1, 'c') + "\xc3");
  struct Case {
    std::string max;
    size_t bytes;
  };
  // Zero, a negative number and 3000000, which is more than 2 MiB, all give 1 MiB. 2097152 is
  // exactly 2 MiB and is honoured: the whole current file and the last 1 MiB of the older one. The
  // smallest case returns one byte.
  for (const Case& c :
       {Case{"0", 1 << 20}, Case{"-5", 1 << 20}, Case{"3000000", 1 << 20}, Case{"2097152", 2 << 20}, Case{"1", 1}}) {
    SCOPED_TRACE(c.max);
    auto got = ask(R"({"cmd":"logTail","args":{"max":)" + c.max + "}}");
    ASSERT_TRUE(got.has_value());
    auto v = base::json::parse(*got);
    ASSERT_TRUE(v.ok());
    const std::string text = (*v)["result"].get<std::string>();
    // The cut byte comes back as U+FFFD (3 bytes) in place of 1.
    EXPECT_EQ(text.size(), c.bytes + 2);
    // For a max of 1 this character is the whole answer: 1 + 2 = 3 bytes.
    EXPECT_TRUE(text.ends_with("\xef\xbf\xbd"));
  }
}

TEST_F(HostTest, UnknownCallIsLoggedOnceAndEscaped) {
  // The name contains a line break. It comes back escaped in the answer and is escaped in the log
  // too, so a name cannot start a log line of its own.
  EXPECT_EQ(ask(R"({"cmd":"Sta\ntus"})"), R"({"ok":false,"error":"unknown call: Sta\ntus"})");
  const std::string log = logText();
  // Inside the raw string \n is a backslash and an n, the escaped form. The real line end is the
  // separate "\n" after it.
  EXPECT_NE(log.find(R"( PVQ -> vpn2[svc] warn Q4V-188: unknown call "Sta\ntus")"
                     "\n"),
            std::string::npos)
      << log;
  // Besides the start-up upload's line, only that one line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A long name is logged by its first 64 bytes and its length, and a flood
// of unknown calls by ten lines a minute and the count of the rest.
TEST_F(HostTest, UnknownCallsCannotFloodTheLog) {
  const std::string name(60000, 'n');
  EXPECT_TRUE(ask(R"({"cmd":")" + name + R"("})")->starts_with(R"({"ok":false,"error":"unknown call: nnnn)"));
  // With the long name above this makes 25 unknown calls in one minute of a clock that stands
  // still: 10 are logged and 15 only counted.
  for (int i = 0; i < 24; i++) ask(R"({"cmd":"x"})");
  std::string log = logText();
  EXPECT_NE(log.find(R"(warn Q4V-188: unknown call ")" + std::string(64, 'n') + "\"… (60000 bytes)\n"),
            std::string::npos)
      << log.substr(0, 400);
  // No run of 65 letters anywhere, so the name was really cut at 64 and not written in full
  // somewhere else.
  EXPECT_EQ(log.find(std::string(65, 'n')), std::string::npos);
  // The start-up upload's line and ten warnings.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11) << log;
  // Begins a new minute. Once the next unknown call is answered, the log holds the count of the
  // old minute, 25 - 10 = 15, and that call's own line.
  clock_.advance(60s);
  ask(R"({"cmd":"y"})");
  log = logText();
  EXPECT_NE(log.find("warn Q4V-188: 15 more unknown calls were not logged\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warn Q4V-188: unknown call \"y\"\n"), std::string::npos) << log;
}

TEST_F(HostTest, ASecondConnectIsBusyAndKeepsTheFirstWish) {
  engine_->hold_connect = true;
  auto first = std::async(std::launch::async, [&] { return ask(R"({"cmd":"connect","args":{"kill_switch":true}})"); });
  // The first connect must be inside the engine before the second is sent, or either of them could
  // be the one refused.
  engine_->awaitConnecting();
  // The fake's connect does not refuse anything itself, so this answer is the host's, with the
  // text of busyError().
  EXPECT_EQ(
      ask(R"({"cmd":"connect","args":{"kill_switch":false}})"),
      R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"X_UNKNOWN","stage":"start","text":"core: a session is already running"}}})");
  // The refused connect asked for no kill switch. Its wish must not replace that of the connect
  // still running.
  EXPECT_TRUE(host_->killSwitchOn());
  EXPECT_FALSE(host_->stoppedByPerson());
  // Read while the first connect is still held: the wish is kept before the connect ends, and the
  // refused one is not kept at all.
  EXPECT_EQ(keptWishes(), std::vector<bool>{true});
  engine_->releaseConnect();
  EXPECT_EQ(first.get(), R"({"ok":true,"result":{"ok":true}})");
}

// Every wish the host accepts is kept in order, both ways, and also when
// applying it fails.
TEST_F(HostTest, EveryAcceptedWishIsKept) {
  EXPECT_EQ(ask(R"({"cmd":"connect","args":{"kill_switch":false}})"), R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(ask(R"({"cmd":"killSwitch","args":{"on":true}})"),
            R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":false}})");
  EXPECT_EQ(ask(R"({"cmd":"killSwitch","args":{"on":false}})"),
            R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  // From here the network side refuses the switch. The command fails, yet its wish counts as
  // accepted and is kept.
  net_->apply_error = base::Error("nft refused");
  EXPECT_EQ(ask(R"({"cmd":"killSwitch","args":{"on":true}})"), R"({"ok":false,"error":"nft refused"})");
  // Arguments that are not an object are refused before a wish is read, so this call adds nothing
  // to the list. A missing answer becomes "", where find gives npos and the check fails.
  EXPECT_EQ(ask(R"({"cmd":"killSwitch","args":"x"})").value_or("").find(R"({"ok":false)"), 0u);
  EXPECT_EQ(keptWishes(), (std::vector<bool>{false, true, false, true}));
}

// True while the thread `tid` of this process sleeps (blocked on a lock).
bool sleeping(pid_t tid) {
  // Zero means that the thread has not stored its id yet.
  if (tid == 0) return false;
  const std::string stat = testkit::readAll("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The name in parentheses may itself contain spaces or a ")", so the last one is searched for.
  // The state letter is two characters after it: in "12 (a b) S 1" that is the S.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Two switch commands at once: the first is held while it applies. The
// second either waits for it (and applies after it) or, were the switch
// applied outside the lock that orders the wishes, applies first and lets
// the first go on, which then applies the wish that was overtaken.
TEST_F(HostTest, TwoSwitchCommandsAtOnceEndAsTheKeptWish) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool first_held = false, open = false;
  // Switching on waits at the gate, and switching off opens it. A second command that gets this
  // far therefore frees the first and becomes visible as having overtaken it.
  net_->on_apply = [&](bool on) {
    std::unique_lock lock(gate_mu);
    if (!on) {
      open = true;  // the second applied: the first goes on
      gate_cv.notify_all();
      return;
    }
    first_held = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  };
  // Calls the host directly rather than through the socket, so that the second caller can tell its
  // own thread id.
  auto first = std::async(std::launch::async, [&] { return host_->setKillSwitch(true); });
  {
    std::unique_lock lock(gate_mu);
    // The second command starts only once the first is inside the hook, which fixes the order of
    // the two wishes.
    gate_cv.wait(lock, [&] { return first_held; });
  }
  // Atomic because this thread polls it while the other one writes it.
  std::atomic<pid_t> second_tid{0};
  auto second = std::async(std::launch::async, [&] {
    second_tid = ::gettid();
    return host_->setKillSwitch(false);
  });
  auto opened = [&] {
    std::lock_guard lock(gate_mu);
    return open;
  };
  while (!opened() && !sleeping(second_tid)) std::this_thread::sleep_for(1ms);
  {
    // In the expected case the second command sleeps on the host's lock and cannot open the gate,
    // so the test opens it. If it is open already this changes nothing.
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(keptWishes(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(host_->killSwitchOn());
  // Recorded after the hook, so an overtaking "false" would stand first here.
  EXPECT_EQ(net_->take(), (std::vector<std::string>{"setKillSwitch true", "setKillSwitch false"}));
  // What was applied last agrees with the wish kept last. If the first command had been overtaken,
  // blocking would have ended as true.
  EXPECT_FALSE(host_->handle("killSwitchStatus", nullptr).value()->at("blocking").get<bool>());
}

// Two users flood "flush" and "disconnect", and every one of their commands
// is held (the flushes on a backend that never answers, the disconnects at a
// gate): another user's "state" and root's "state" and "killSwitchStatus"
// are answered all the same, for no quick worker waits on them.
TEST_F(HostTest, FloodedFlushesAndDisconnectsHoldNoOnesState) {
  // The other users need to pass the folder and write to the socket: on Linux connecting to a Unix
  // socket takes write permission on it.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(sock(), std::filesystem::perms(0777));
  // Shared with the engine's hooks: commands still waiting at the end of
  // the test run after it, through the opened gate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Raised by each flush and disconnect that reaches the engine, before it waits, and read
    // without the gate's lock.
    std::atomic<int> held{0};
  };
  auto gate = std::make_shared<Gate>();
  // The flushes wait for their 30 s, which never pass: the clock stands still.
  engine_->holdCalls([gate](const base::Context&) { ++gate->held; },
                     [gate] {
                       ++gate->held;
                       std::unique_lock lock(gate->mu);
                       gate->cv.wait(lock, [&] { return gate->open; });
                     });
  // Opens the gate on every way out of the test, also when an ASSERT returns early. The held
  // disconnects would otherwise wait forever and the host could not be taken down.
  struct OpenGate {
    std::shared_ptr<Gate> gate;
    ~OpenGate() {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
  } open_at_end{gate};
  constexpr uid_t kA = 65534, kB = 65533, kC = 65532;
  constexpr int kEach = 8;
  std::vector<base::UniqueFd> flood;
  for (uid_t user : {kA, kC}) {
    // Each user opens 16 connections and sends flushes on the even ones and disconnects on the odd
    // ones. Two users make 32 commands, 8 of each kind per user.
    std::vector<base::UniqueFd> fds = dialAs(sock(), user, 2 * kEach);
    ASSERT_EQ(fds.size(), size_t{2 * kEach});
    for (size_t i = 0; i < fds.size(); i++) {
      ASSERT_TRUE(sendAll(fds[i].get(), i % 2 == 0 ? "{\"cmd\":\"flush\"}\n" : "{\"cmd\":\"disconnect\"}\n"));
      flood.push_back(std::move(fds[i]));
    }
  }
  // Every one of them runs or waits for a worker.
  while (static_cast<size_t>(gate->held.load()) + host_->server().commandsWaiting() != flood.size()) {
    // A command is either held in a hook and counted there or still waits for a worker. The sum
    // reaches 32 only when the host has read every one of them, so the "state" calls below meet
    // the full flood.
    std::this_thread::sleep_for(2ms);
  }
  // This user has no command of its own in the flood.
  std::vector<base::UniqueFd> b = dialAs(sock(), kB, 1);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(sendAll(b[0].get(), "{\"cmd\":\"state\"}\n"));
  std::string pending;
  // The limit only reports a hang.
  EXPECT_EQ(readLine(b[0].get(), pending, 60s), R"({"ok":true,"result":{"phase":"idle","updated_at":1700000000}})");
  base::UniqueFd root_state = dial(sock());
  ASSERT_TRUE(sendAll(root_state.get(), "{\"cmd\":\"state\"}\n"));
  EXPECT_EQ(readLine(root_state.get(), pending, 60s),
            R"({"ok":true,"result":{"phase":"idle","updated_at":1700000000}})");
  base::UniqueFd root_status = dial(sock());
  ASSERT_TRUE(sendAll(root_status.get(), "{\"cmd\":\"killSwitchStatus\"}\n"));
  EXPECT_EQ(readLine(root_status.get(), pending, 60s),
            R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  // The flood was held all along.
  EXPECT_EQ(static_cast<size_t>(gate->held.load()) + host_->server().commandsWaiting(), flood.size());
}

TEST_F(HostTest, ADisconnectAnswersOnlyOnceTheCancelledConnectReturned) {
  // A server switch: stop, then connect at once. Were the stop answered while
  // the cancelled connect still ran, the new connect would be refused as busy.
  engine_->hold_connect = true;
  // The connect now ignores its cancellation until releaseConnect(), which leaves time to look at
  // the disconnect in between.
  engine_->slow_cancel = true;
  std::promise<void> cancelled;  // the host cancels the connect before it tells the engine
  engine_->on_disconnect = [&] { cancelled.set_value(); };
  auto first = std::async(std::launch::async, [&] { return ask(R"({"cmd":"connect"})"); });
  engine_->awaitConnecting();
  auto stop = std::async(std::launch::async, [&] { return ask(R"({"cmd":"disconnect","args":{"reason":"switch"}})"); });
  cancelled.get_future().wait();
  // A wait that can only fail when the disconnect did answer: a slow machine makes it pass, never
  // fail.
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "answered while the connect still ran";
  engine_->releaseConnect();
  EXPECT_EQ(stop.get(), R"({"ok":true})");
  // The hold is off by now, so this connect succeeds at once. A "busy" answer here would mean that
  // the disconnect had answered too early.
  EXPECT_EQ(ask(R"({"cmd":"connect"})"), R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(
      first.get(),
      R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_CANCELLED","stage":"start","text":"cancelled","attempt_id":"a-1"}}})");
}

TEST_F(HostTest, DisconnectDuringAConnectCancelsIt) {
  struct Case {
    std::string reason;
    bool by_person;
    std::vector<std::string> net_calls;
  };
  // A "switch" is a move between servers: it neither counts as stopped by the person nor releases
  // the hold. A "user" disconnect does both.
  for (const Case& c : {Case{"switch", false, {"refresh connect"}},
                        Case{"user", true, {"refresh connect", "releaseHold disconnect: user"}}}) {
    SCOPED_TRACE(c.reason);
    // Never released in this test. Without slow_cancel the cancellation alone ends the connect.
    engine_->hold_connect = true;
    auto first = std::async(std::launch::async, [&] { return ask(R"({"cmd":"connect"})"); });
    engine_->awaitConnecting();
    EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":")" + c.reason + R"("}})"), R"({"ok":true})");
    EXPECT_EQ(
        first.get(),
        R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"C_CANCELLED","stage":"start","text":"cancelled","attempt_id":"a-1"}}})");
    EXPECT_EQ(host_->stoppedByPerson(), c.by_person);
    EXPECT_EQ(net_->take(), c.net_calls);
    engine_->take();
  }
}

TEST_F(HostTest, SubscribersSeeTheHoldFlagComeAndGo) {
  base::UniqueFd sub = dial(sock());
  ASSERT_TRUE(sendAll(sub.get(), "{\"cmd\":\"subscribe\"}\n"));
  std::string pending;
  // A subscription begins with the current state, before anything has changed.
  EXPECT_EQ(readLine(sub.get(), pending), R"({"event":"state","data":{"phase":"idle","updated_at":1700000000}})");
  // The first event can arrive before the server counts the subscriber. Without this wait the
  // announcement below could miss it.
  for (int i = 0; i < 1000 && host_->server().subscribers() != 1; i++) std::this_thread::sleep_for(2ms);
  // The flag comes from the network side's status and not from the engine's state, so the phase
  // and the time stay the same when it appears.
  net_->setHolding(true);
  host_->announceHold();
  EXPECT_EQ(readLine(sub.get(), pending),
            R"({"event":"state","data":{"phase":"idle","updated_at":1700000000,"ks_holding":true}})");
  // Clearing the flag in the fake sends no event. The next state from the engine simply comes
  // without ks_holding, which is left out when false.
  net_->setHolding(false);
  engine_->publish(stateOf("catalog", 1700000001));
  EXPECT_EQ(readLine(sub.get(), pending), R"({"event":"state","data":{"phase":"catalog","updated_at":1700000001}})");
}

TEST_F(HostTest, StopRunsItsStepsInOrderWithinTheBudget) {
  engine_->flush_blocks = true;  // the flush takes all the time it is given
  auto stopped = std::async(std::launch::async, [&] { host_->stop("service-stop"); });
  // Other timers of the host may be pending before the stop makes its budget, so
  // move on by the budget until the stop has returned, not only once.
  clock_.awaitPending(1);
  // Each round gives the stop 10 ms of real time and then moves the fake clock on, so a timer made
  // late is still reached in a later round.
  for (int i = 0; i < 1000 && stopped.wait_for(10ms) != std::future_status::ready; ++i) clock_.advance(8s);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  stopped.get();
  // The session ends before the flush, so the telemetry of the teardown can still go out with it.
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"disconnect service-stop", "flush"}));
  EXPECT_EQ(net_->take(), (std::vector<std::string>{"releaseHold disconnect: service-stop", "close"}));
  // The socket no longer takes connections once the stop has returned.
  EXPECT_FALSE(dial(sock()).valid());
  const std::string log = logText();
  EXPECT_NE(log.find("info Q4V-188: service stopping (service-stop)\n"), std::string::npos);
  // The log is closed by the stop: a later line leaves the file unchanged.
  host_->log().infof("after the stop");
  EXPECT_EQ(logText(), log);
}

TEST(HostStopTest, TheFlushGetsOnlyWhatTheDisconnectLeftOfTheBudget) {
  struct Case {
    std::chrono::seconds disconnect_takes;
    std::optional<std::chrono::nanoseconds> flush_gets;  // nothing: no flush at all
  };
  // The stop has 10 s in all and the flush at most 8 of them. After 0 s there would be 10 left,
  // cut to 8; after 4 s there are 6; after 9 s there is 1; after 11 s nothing is left and the
  // flush is skipped.
  const Case cases[] = {{0s, 8s}, {4s, 6s}, {9s, 1s}, {11s, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disconnect_takes.count());
    base::FakeClock clock;
    auto engine = std::make_shared<FakeEngine>();
    std::optional<std::chrono::nanoseconds> given;
    // Lets the disconnect take its time by moving the clock, without any real waiting.
    engine->on_disconnect = [&] { clock.advance(c.disconnect_takes); };
    // The time left when the flush begins. If no flush runs, `given` stays empty and equals
    // nullopt.
    engine->flush_deadline = [&](const base::Context& ctx) { given = *ctx.deadline() - clock.mono(); };
    // Not started, so there is no start-up upload that could fill `given`.
    Host host(fakeParts(engine, clock));
    host.stop("service-stop");
    EXPECT_EQ(given, c.flush_gets);
  }
}

// The stop ends every long command that still runs and the start-up upload,
// and waits for the commands before it returns; a command after it is refused.
TEST(HostStopTest, LongCommandsEndAtTheStopAndLaterOnesAreRefused) {
  // Empty, but it must be there: without a catalog the latency command would have nothing to
  // measure and would not wait.
  auto cat = std::make_shared<catalog::Catalog>();
  struct Case {
    const char* request;
    std::string answer;
  };
  // The flush still answers 3 because the fake returns its result after a cancelled wait as well.
  // Only the refresh turns the cancellation into an error.
  const Case cases[] = {
      {R"({"cmd":"catalog","args":{"refresh":1}})", R"({"ok":true,"result":{"error":"context canceled"}})"},
      {R"({"cmd":"catalog","args":{"refresh":4}})", ""},  // latencies: answered, whatever they gave
      {R"({"cmd":"flush"})", R"({"ok":true,"result":3})"},
      {R"({"cmd":"release"})", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testkit::TempDir tmp;
    base::FakeClock clock;
    auto engine = std::make_shared<FakeEngine>();
    engine->cat = cat;
    Host host(fakeParts(engine, clock));
    // The start-up upload waits as well, and ends at the stop too.
    engine->long_calls_wait = true;
    host.start(listenAt(tmp.path() / "s.sock"));
    // One waiting call is the start-up upload, and the second below is the command. Both must be
    // waiting before the stop begins, or the command could be refused instead of ended.
    engine->awaitWaiting(1);
    auto answer =
        std::async(std::launch::async, [&] { return request(tmp.path() / "s.sock", c.request + std::string("\n")); });
    engine->awaitWaiting(2);
    // The stop's own flush waits for its time too.
    auto stopped = std::async(std::launch::async, [&] { host.stop("service-stop"); });
    // The stop ends the command before its flush waits, and the answer goes
    // out while the stop is held there: the clock moves only after it, so the
    // command's own time-out cannot come first.
    auto got = answer.get();
    clock.awaitPending(1);
    for (int i = 0; i < 1000 && stopped.wait_for(10ms) != std::future_status::ready; ++i) clock.advance(8s);
    ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(got.has_value());
    if (!c.answer.empty()) {
      EXPECT_EQ(*got, c.answer);
    }
    // Both ways in give the same refusal after the stop, the command table and the direct connect.
    EXPECT_EQ(host.handle("state", nullptr).error().text(), "the service is stopping");
    EXPECT_EQ(host.connect(core::Request{}).error().text(), "the service is stopping");
  }
}

// A disconnect that waits for a cancelled connect answers at the stop; the
// stop returns once the connect has.
TEST_F(HostTest, TheStopEndsTheDisconnectsWait) {
  engine_->hold_connect = true;
  // Needed to keep the connect running past both cancellations, that of the disconnect and that of
  // the stop.
  engine_->slow_cancel = true;
  auto connect = std::async(std::launch::async, [&] { return ask(R"({"cmd":"connect"})"); });
  engine_->awaitConnecting();
  auto disconnect = std::async(std::launch::async, [&] { return ask(R"({"cmd":"disconnect"})"); });
  // Waits until the disconnect shows in the engine's record, so that the stop meets a disconnect
  // already under way. Each look empties the list, which this test does not compare later.
  for (int i = 0; i < 2000 && engine_->take().empty(); i++) std::this_thread::sleep_for(2ms);
  auto stopped = std::async(std::launch::async, [&] { host_->stop("service-stop"); });
  EXPECT_EQ(disconnect.get(), R"({"ok":true})");
  // The disconnect has answered, but the stop must still wait for the held connect.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  engine_->releaseConnect();
  stopped.get();
  // Only that an answer came is checked, not what it says.
  EXPECT_TRUE(connect.get().has_value());
}

TEST(HostDoorTest, ASocketThatCannotOpenIsLoggedAndTheServiceRunsOn) {
  testkit::TempDir tmp;
  base::FakeClock clock;
  auto log = FileLog::openLog(tmp.path() / "vpn2.log", clock);
  ASSERT_TRUE(log.ok());
  auto engine = std::make_shared<FakeEngine>();
  Host::Parts parts = fakeParts(engine, clock);
  parts.log = log->get();
  Host host(std::move(parts));
  // The error is passed in place of a listener. The host logs it and goes on, and handle() still
  // answers without a socket.
  host.start(base::Error("bind /run/orvane/orvane-vpn2.sock: Address in use"));
  EXPECT_EQ(host.handle("state", nullptr).ok(), true);
  EXPECT_NE(testkit::readAll(tmp.path() / "vpn2.log")
                .find("error Q4V-188: the door did not open: bind /run/orvane/orvane-vpn2.sock: Address in use — the "
                      "app cannot reach the service\n"),
            std::string::npos);
}

TEST_F(HostTest, ClockWatcherTreatsOnlyForwardJumpsAboveThirtySecondsAsWakes) {
  auto ctx = base::Context::withCancel(base::Context::background());
  // Runs until the context is cancelled, hence a thread of its own.
  std::thread watcher([&] { host_->watchClock(ctx); });
  struct Step {
    std::chrono::seconds jump;  // added to the wall clock before the tick
    bool wakes;
  };
  // Each tick also moves the wall clock by the tick's 5 s.
  for (const Step& s : {Step{26s, true}, Step{25s, false}, Step{-3600s, false}, Step{120s, true}}) {
    // The watcher must have set its timer before the clocks move, or it would measure the next
    // tick from the new time and miss the jump.
    clock_.awaitPending(1);
    // Moves the wall clock alone, while advance() also moves the clock that timers run on. The
    // difference between the two is what gives a wake away.
    clock_.jumpWall(s.jump);
    clock_.advance(5s);
    if (s.wakes) {
      for (int i = 0; i < 1000 && logText().find("the machine woke up") == std::string::npos; i++) {
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  // The watcher is at its timer again, so the last step is behind it before it is cancelled.
  clock_.awaitPending(1);
  ctx.cancel();
  watcher.join();
  const std::string log = logText();
  EXPECT_NE(log.find("info Q4V-188: the clock jumped by 31s → treated as a wake\n"), std::string::npos) << log;
  EXPECT_NE(log.find("info Q4V-188: the clock jumped by 2m5s → treated as a wake\n"), std::string::npos) << log;
  size_t wakes = 0;
  for (size_t p = 0; (p = log.find("the machine woke up", p)) != std::string::npos; p++) wakes++;
  EXPECT_EQ(wakes, 2u);
  // Each wake reaches the engine and the network side once, and the two steps that are not wakes
  // reach neither.
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"wake", "wake"}));
  EXPECT_EQ(net_->take(), (std::vector<std::string>{"refresh wake", "refresh wake"}));
}

TEST(HostStartTest, StartingLinesWithAndWithoutKit) {
  testkit::LogCapture capture;
  // Without a kit the start line is followed by an error that says so. With one, as below, there
  // is just the start line.
  logStarting(capture.logger(), {"1.0.2+3", "b1", "", "", false}, "/var/lib/orvane");
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{
                "info Q4V-188: service starting — linux version=1.0.2+3 build=b1 kit=false dir=/var/lib/orvane",
                "error Q4V-188: this build carries no connection kit — every call will fail"}));
  logStarting(capture.logger(), {"1.0.2+3", "b1", "", "orvane", true}, "/r");
  EXPECT_EQ(capture.take().size(), 1u);
}

}  // namespace
}  // namespace orv::host

namespace orv::host {
namespace {

// The kill switch's lifecycle through the socket commands, with the real
// kill-switch logic over a fake firewall. The test plays the network side:
// it brings tunnels up and lets them drop; the engine's teardown closes the
// tunnel as the real one does.
class KillSwitchLifecycleTest : public HostTest {
 protected:
  void SetUp() override {
    ks_ = std::make_shared<KillSwitch>(fw_, logx::Logger());
    // Set before the base SetUp, which builds the host on it. The attach comes after, because its
    // three callbacks need host_.
    side_ = std::make_shared<KillSwitchNetwork>(ks_);
    HostTest::SetUp();
    ks_->attach({[this] { return host_->killSwitchOn(); }, [this] { return host_->stoppedByPerson(); },
                 [this] { host_->announceHold(); }});
    engine_->on_disconnect = [this] {
      // A disconnect can come when no tunnel is up, as in the hold or at the final stop, and must
      // not report a drop then.
      if (ks_->status().tunnel) ks_->tunnelDown();
    };
  }
  void TearDown() override {
    // The host has to go here and not with the base class: members of this class, among them ks_,
    // are destroyed before those of HostTest, and the stop still calls into them through
    // on_disconnect. The check covers a SetUp that failed before it made a host.
    if (host_) host_->stop("service-stop");
    host_.reset();
  }
  std::shared_ptr<testing::FakeFirewall> fw_ = std::make_shared<testing::FakeFirewall>();
  std::shared_ptr<KillSwitch> ks_;
};

TEST_F(KillSwitchLifecycleTest, EveryStepShowsItsStatusAndHoldFlag) {
  base::UniqueFd sub = dial(sock());
  ASSERT_TRUE(sendAll(sub.get(), "{\"cmd\":\"subscribe\"}\n"));
  std::string pending;
  ASSERT_TRUE(readLine(sub.get(), pending));
  for (int i = 0; i < 1000 && host_->server().subscribers() != 1; i++) std::this_thread::sleep_for(2ms);

  const std::string k_idle = R"({"event":"state","data":{"phase":"idle","updated_at":1700000000}})";
  const std::string k_holding =
      R"({"event":"state","data":{"phase":"idle","updated_at":1700000000,"ks_holding":true}})";
  struct Step {
    const char* what;
    std::string request;   // a socket command, or empty
    int tunnel;            // > 0: a tunnel with this index comes up; < 0: the tunnel drops by itself
    std::string status;    // "killSwitchStatus" afterwards
    std::string in_force;  // the firewall's rule set afterwards
    // Events are read strictly in order, so one that came unexpectedly in a step without an event
    // fails the next read, or the one at the end.
    std::optional<std::string> event = std::nullopt;  // the next event on the subscription
  };
  const std::string k_none = R"({"blocking":false,"holding":false,"tunnel":false})";
  const std::string k_hold = R"({"blocking":true,"holding":true,"tunnel":false})";
  // Without a tunnel the switch is only a wish, and the firewall stays empty. When a tunnel with
  // the switch on drops, or closes for a server move, a block without interface or address takes
  // its place: enable(0,[],block). A new tunnel replaces that block directly, with no open moment
  // in between. A disconnect by the person or switching off removes it. An event comes when a hold
  // begins and when it ends without a new tunnel.
  const Step steps[] = {
      {"switch on without a tunnel", R"({"cmd":"killSwitch","args":{"on":true}})", 0, k_none, ""},
      {"connect with the switch", R"({"cmd":"connect","args":{"kill_switch":true}})", 7,
       R"({"blocking":true,"holding":false,"tunnel":true})", "enable(7,[10.0.0.1],block)"},
      {"the tunnel drops by itself", "", -1, k_hold, "enable(0,[],block)", k_holding},
      {"switch on during the hold", R"({"cmd":"killSwitch","args":{"on":true}})", 0, k_hold, "enable(0,[],block)"},
      {"a new tunnel replaces the hold", R"({"cmd":"connect","args":{"kill_switch":true}})", 8,
       R"({"blocking":true,"holding":false,"tunnel":true})", "enable(8,[10.0.0.1],block)"},
      {"a server move holds between tunnels", R"({"cmd":"disconnect","args":{"reason":"switch"}})", 0, k_hold,
       "enable(0,[],block)", k_holding},
      {"the next tunnel", R"({"cmd":"connect","args":{"kill_switch":true}})", 9,
       R"({"blocking":true,"holding":false,"tunnel":true})", "enable(9,[10.0.0.1],block)"},
      {"the person disconnects", R"({"cmd":"disconnect","args":{"reason":"user"}})", 0, k_none, ""},
      {"connect without the switch", R"({"cmd":"connect","args":{"kill_switch":false}})", 10,
       R"({"blocking":false,"holding":false,"tunnel":true})", "enable(10,[10.0.0.1],open)"},
      {"switch on the live tunnel", R"({"cmd":"killSwitch","args":{"on":true}})", 0,
       R"({"blocking":true,"holding":false,"tunnel":true})", "enable(10,[10.0.0.1],block)"},
      {"the tunnel drops again", "", -1, k_hold, "enable(0,[],block)", k_holding},
      {"switch off during the hold", R"({"cmd":"killSwitch","args":{"on":false}})", 0, k_none, "", k_idle},
      {"connect with the switch", R"({"cmd":"connect","args":{"kill_switch":true}})", 11,
       R"({"blocking":true,"holding":false,"tunnel":true})", "enable(11,[10.0.0.1],block)"},
      {"drop", "", -1, k_hold, "enable(0,[],block)", k_holding},
      {"a disconnect ends the hold", R"({"cmd":"disconnect","args":{"reason":"user"}})", 0, k_none, "", k_idle},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.request.empty()) {
      auto answer = ask(step.request);
      ASSERT_TRUE(answer);
      // Position 1 is right after the opening brace, so this is the outer "ok" of the answer and
      // not one inside the result.
      EXPECT_EQ(answer->find(R"("ok":true)"), 1u) << *answer;
    }
    if (step.tunnel > 0) {
      // Comes after the connect was answered, as the fake engine brings up no tunnel of its own.
      ASSERT_TRUE(ks_->tunnelUp(step.tunnel, {"10.0.0.1"}));
    }
    if (step.tunnel < 0) ks_->tunnelDown();
    EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), R"({"ok":true,"result":)" + step.status + "}");
    EXPECT_EQ(fw_->inForce(), step.in_force);
    if (step.event) {
      EXPECT_EQ(readLine(sub.get(), pending), *step.event);
    }
  }
  // No other event came: the subscription ends with our own line.
  ASSERT_TRUE(sendAll(sub.get(), "\n"));
  // The server closes a subscription when the client sends a line, and the read then finds the
  // end. An event nobody expected would be read here instead.
  EXPECT_EQ(readLine(sub.get(), pending), std::nullopt);
}

// Calls that come while one runs share its result, or its exception; a call
// after it makes a run of its own.
TEST(SingleFlightTest, CallsAtOnceShareOneRun) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"a result", false}, Case{"an exception", true}}) {
    SCOPED_TRACE(c.name);
    SingleFlight<int> flight;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int runs = 0;
    // Returns its own run number, so each caller's result tells which run it came from.
    auto fn = [&] {
      std::unique_lock lock(mu);
      const int n = ++runs;
      cv.notify_all();
      // Gives up the lock while it waits, so a second run at the same time could raise `runs` and
      // be noticed.
      cv.wait(lock, [&] { return open; });
      if (c.throws) throw std::runtime_error("refresh failed");
      return n;
    };
    auto call = [&] {
      try {
        return flight.run(fn);
      } catch (const std::runtime_error&) {
        // Turns the exception into a value, so both cases can be compared in the same way.
        return -1;
      }
    };
    std::vector<std::future<int>> got;
    got.push_back(std::async(std::launch::async, call));
    {
      std::unique_lock lock(mu);
      // The first call is now inside fn, so the three that follow find a run to join.
      cv.wait(lock, [&] { return runs == 1; });
    }
    for (int i = 0; i < 3; i++) got.push_back(std::async(std::launch::async, call));
    while (flight.sharing() != 3) std::this_thread::sleep_for(1ms);
    {
      // Opened only after all three share the run. A call that came later would start a run of its
      // own and get 2.
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    for (auto& g : got) EXPECT_EQ(g.get(), c.throws ? -1 : 1);
    // The gate stays open, so this run passes straight through. It shows that neither a result nor
    // an exception is kept for later calls.
    EXPECT_EQ(call(), c.throws ? -1 : 2);
    // Five calls, two runs.
    EXPECT_EQ(runs, 2);
  }
}

}  // namespace
}  // namespace orv::host
