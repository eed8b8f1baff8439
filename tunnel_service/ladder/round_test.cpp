/*
 * Drives ladder::run with a scripted prober, a fake clock and a memory file in a temporary
 * directory, then compares the outcome, the knock order, the trace, the log lines and what is
 * remembered afterwards. The fixture holds one Round whose pointers and callbacks lead back into
 * the fixture, so a test changes the script or the round's fields and then calls runRound. UDP
 * points are knocked first; when they stay silent the round may open a bridge and knock through
 * its local address. State in the fixture outlives a single round, so the table tests reset what
 * the previous case touched.
 */
#include "ladder/round.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"

namespace orv::ladder {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kBridgeAddr[] = "127.0.0.1:40404";
constexpr char kNet[] = "wifi:home";

// A bridge that does nothing but remember whether it was closed, which is how the tests tell a
// link handed to the outcome from one the round gave up. Its local address is kBridgeAddr, so an
// entry for that key in the prober's answers decides whether the knock through the bridge
// succeeds.
class FakeLink final : public Link {
 public:
  void close() override { closed = true; }
  base::Context done() const override { return base::Context::background(); }
  std::optional<base::Error> err() const override { return std::nullopt; }
  std::string localAddr() const override { return kBridgeAddr; }
  base::Status reconnect(const base::Context&) override { return {}; }
  void updateConfig(BridgeConfig) override {}
  bool closed = false;
};

using Opened = base::Result<std::shared_ptr<Link>>;

// Answers knocks by endpoint (silence when not listed) and opens bridges from
// a script, recording every call. Time moves only on the fake clock.
class ScriptedProber final : public Prober {
 public:
  explicit ScriptedProber(base::FakeClock& clock) : clock_(clock) {}

  // Records the endpoint before anything else, so refused and silent knocks are listed too. A
  // refusal wins over an answer for the same endpoint, and an endpoint in neither map yields a
  // default result, which the round treats as silence.
  KnockResult knock(const base::Context&, const std::string& endpoint) const override {
    knocked.push_back(endpoint);
    // The endpoint is already in the list, so the hook sees 1 during the first knock.
    if (on_knock) on_knock(knocked.size());
    if (auto r = refused.find(endpoint); r != refused.end()) {
      KnockResult k;
      k.failed = r->second;
      return k;
    }
    auto it = answers.find(endpoint);
    if (it == answers.end()) return {};
    return {it->second, true, std::nullopt};
  }
  // Takes the next scripted result from the front of the queue, so a retry within one round gets
  // the following entry. An exhausted script gives an error without a stage.
  Opened openBridge(const base::Context&, BridgeConfig cfg) const override {
    opened.push_back(cfg);
    // Time passes before the result is chosen, so failed and successful opens both last
    // open_takes.
    clock_.advance(open_takes);
    if (opens.empty()) return base::Error("no bridge scripted");
    Opened r = opens.front();
    opens.pop_front();
    return r;
  }

  std::map<std::string, std::chrono::nanoseconds> answers;
  std::map<std::string, base::Error> refused;  // knocks that cannot start
  // Mutable because the Prober methods are const, yet they consume the script and record the
  // calls.
  mutable std::deque<Opened> opens;
  std::function<void(size_t)> on_knock;
  std::chrono::nanoseconds open_takes{0};
  mutable std::vector<std::string> knocked;
  mutable std::vector<BridgeConfig> opened;

 private:
  // Held by reference, so the clock must outlive the prober. In the fixture clock_ is declared
  // before prober_ and is therefore destroyed after it.
  base::FakeClock& clock_;
};

// Builds a failed open that carries a stage, ready to be queued in opens. The stage decides
// whether the round asks for a refresh.
Opened stage(std::string stage, std::string detail) { return makeStageError(std::move(stage), std::move(detail)); }

// A node with three points that can be knocked, in the order 51820, 443, 4500. The ports are
// deliberately not in numeric order, so a round that sorted them would fail the order checks.
catalog::Node testNode() {
  catalog::Node n;
  n.id = "de-fra-1";
  n.entry_points = {
      {"10.0.0.1", 51820, "wg", "udp"},
      {"10.0.0.1", 8080, "relay", "udp"},  // another path kind: never knocked
      {"10.0.0.1", 443, "", "udp"},        // no path counts as "wg"
      {"10.0.0.1", 4500, "wg", "udp"},
  };
  n.tls = catalog::TLSEntry{"10.0.0.1", 8443, "aa11"};
  return n;
}

// Flattens a trace into one comparable string, with steps separated by spaces. A silent UDP knock
// has an empty transport, so its step ends in a bare slash, as in "de-fra-1:wg:443=timeout/",
// while a bridge step ends in "/tcp".
std::string steps(const std::vector<Trace>& trace) {
  std::string s;
  for (const Trace& t : trace) {
    if (!s.empty()) s += " ";
    s += fmt::format("{}:{}:{}={}/{}", t.node_id, t.path, t.port, t.result, t.transport);
  }
  return s;
}

// Owns what the round points to. round_ keeps raw pointers to memory_ and clock_, and its
// callbacks capture this; it is declared after both, so it is destroyed before them.
class RoundTest : public ::testing::Test {
 protected:
  RoundTest() {
    std::string tmpl = (fs::temp_directory_path() / "round-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the pointer
    // it returns is that same buffer.
    dir_ = ::mkdtemp(tmpl.data());
    // The memory gets a fixed time of its own, independent of the fake clock that the round
    // measures with.
    memory_ = std::make_unique<Memory>(dir_ / kMemoryFile, [] { return int64_t{1'700'000'000}; });
    prober_ = std::make_shared<ScriptedProber>(clock_);
    round_.node = testNode();
    round_.token = "tok";
    round_.memory = memory_.get();
    round_.network_key = kNet;
    round_.prober = prober_;
    // std::map iterates in key order, so the parameters appear alphabetically in the recorded text
    // whatever order the round set them in.
    round_.on_event = [this](std::string_view name, const std::map<std::string, std::string>& p) {
      std::string s(name);
      for (const auto& [k, v] : p) s += " " + k + "=" + v;
      events_.push_back(s);
    };
    // Stores each line as "level: text", the form that logged() and the expected lists compare
    // against.
    round_.log = logx::Logger([this](logx::Level l, std::string_view text) {
      logs_.push_back(std::string(logx::string(l)) + ": " + std::string(text));
    });
    round_.clock = &clock_;
  }
  ~RoundTest() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Keeps a second reference in links_, so a link stays alive after the round or the script has
  // dropped it.
  std::shared_ptr<FakeLink> newLink() {
    auto l = std::make_shared<FakeLink>();
    links_.push_back(l);
    return l;
  }
  Outcome runRound() { return ladder::run(ctx_, round_); }
  // Matches a whole line including its level prefix; a partial text is not found.
  bool logged(std::string_view line) const { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }

  fs::path dir_;
  std::unique_ptr<Memory> memory_;
  base::FakeClock clock_;
  std::shared_ptr<ScriptedProber> prober_;
  base::Context ctx_ = base::Context::background();
  // Shared by the cases of a table, so a field that one case changes must be set again for the
  // next.
  Round round_;
  std::vector<std::string> logs_, events_;
  std::vector<std::shared_ptr<FakeLink>> links_;
};

// Which points are knocked, in which order, and what the round then decides
// and remembers.
TEST_F(RoundTest, Decisions) {
  const std::string udp51820 = "10.0.0.1:51820", udp443 = "10.0.0.1:443", udp4500 = "10.0.0.1:4500";
  // Fields that a case leaves out keep their defaults and are still compared: a case without an
  // endpoint expects an empty one, and a case without knocked expects no knock at all.
  struct Case {
    std::string name{};
    std::optional<Remembered> before{};    // none: the round has no memory
    std::map<std::string, int> answers{};  // endpoint -> ms
    bool bridge = false;                   // the bridge opens
    bool only_tls = false;
    bool no_tls_entry = false;
    bool no_udp = false;
    // An empty token rules out the bridge step even when the node has a TLS entry.
    std::string token = "tok";
    // Expected.
    std::vector<std::string> knocked{};
    bool ok = false;
    std::string endpoint{};
    std::string path{};
    std::string transport{};
    std::string reason{};
    int64_t port = 0;
    std::string hits{};
    std::string misses{};  // joined by ","
    std::string steps{};
    // The state expected afterwards, as port and TLS flag. A full silent UDP pass forgets the
    // port, so {443, false} becomes {0, false}, or {0, true} if the bridge then answers. With the
    // flag already set only one UDP point is tried, and its silence leaves {443, true} as it was.
    Remembered after{};
    bool link_closed = false;
    bool udp_silent_line = false;
  };
  const std::string n = "de-fra-1";
  // A remembered port moves to the front and the rest keep catalogue order: with 4500 remembered
  // the knocks go 4500, 51820, 443. A port that no candidate has, such as 9999, changes nothing.
  // Knocking stops at the first answer, so later points appear in neither knocked nor misses. The
  // reason is tls_remembered only where a remembered TLS flag cut the UDP pass short; only_tls and
  // a node without UDP points both give tls_after_udp, even with the flag set.
  std::vector<Case> cases = {
      {.name = "first point answers",
       .before = Remembered{},
       .answers = {{udp51820, 35}},
       .knocked = {udp51820},
       .ok = true,
       .endpoint = udp51820,
       .path = "wg",
       .transport = "udp",
       .reason = "probe_pick",
       .port = 51820,
       .hits = "51820:35",
       .steps = n + ":wg:51820=ok/",
       .after = {51820, false}},
      {.name = "remembered port first, both groups keep their order",
       .before = Remembered{4500, false},
       .answers = {{udp443, 12}},
       .knocked = {udp4500, udp51820, udp443},
       .ok = true,
       .endpoint = udp443,
       .path = "wg",
       .transport = "udp",
       .reason = "probe_pick",
       .port = 443,
       .hits = "443:12",
       .misses = "4500,51820",
       .steps = n + ":wg:4500=timeout/ " + n + ":wg:51820=timeout/ " + n + ":wg:443=ok/",
       .after = {443, false}},
      {.name = "remembered port no candidate has",
       .before = Remembered{9999, false},
       .answers = {{udp443, 7}},
       .knocked = {udp51820, udp443},
       .ok = true,
       .endpoint = udp443,
       .path = "wg",
       .transport = "udp",
       .reason = "probe_pick",
       .port = 443,
       .hits = "443:7",
       .misses = "51820",
       .steps = n + ":wg:51820=timeout/ " + n + ":wg:443=ok/",
       .after = {443, false}},
      {.name = "all silent without a token forgets and takes no TLS step",
       .before = Remembered{443, false},
       .token = "",
       .knocked = {udp443, udp51820, udp4500},
       .misses = "443,51820,4500",
       .steps = n + ":wg:443=timeout/ " + n + ":wg:51820=timeout/ " + n + ":wg:4500=timeout/",
       .after = {0, false},
       .udp_silent_line = true},
      {.name = "all silent, then the bridge answers",
       .before = Remembered{443, false},
       .answers = {{kBridgeAddr, 40}},
       .bridge = true,
       .knocked = {udp443, udp51820, udp4500, kBridgeAddr},
       .ok = true,
       .endpoint = kBridgeAddr,
       .path = "tls",
       .transport = "tcp",
       .reason = "tls_after_udp",
       .port = 8443,
       .hits = "tls:40",
       .misses = "443,51820,4500",
       .steps = n + ":wg:443=timeout/ " + n + ":wg:51820=timeout/ " + n + ":wg:4500=timeout/ " + n + ":tls:8443=ok/tcp",
       .after = {0, true}},
      {.name = "TLS remembered: one silent knock keeps the memory",
       .before = Remembered{443, true},
       .answers = {{kBridgeAddr, 3}},
       .bridge = true,
       .knocked = {udp443, kBridgeAddr},
       .ok = true,
       .endpoint = kBridgeAddr,
       .path = "tls",
       .transport = "tcp",
       .reason = "tls_remembered",
       .port = 8443,
       .hits = "tls:3",
       .misses = "443",
       .steps = n + ":wg:443=timeout/ " + n + ":tls:8443=ok/tcp",
       .after = {443, true}},
      {.name = "TLS remembered: the remembered port answering clears the flag",
       .before = Remembered{443, true},
       .answers = {{udp443, 5}},
       .knocked = {udp443},
       .ok = true,
       .endpoint = udp443,
       .path = "wg",
       .transport = "udp",
       .reason = "probe_pick",
       .port = 443,
       .hits = "443:5",
       .steps = n + ":wg:443=ok/",
       .after = {443, false}},
      {.name = "only TLS without a TLS entry knocks nothing",
       .before = Remembered{443, false},
       .only_tls = true,
       .no_tls_entry = true,
       .after = {443, false},
       .udp_silent_line = true},
      {.name = "only TLS goes straight to the bridge, never as remembered",
       .before = Remembered{443, true},
       .answers = {{udp443, 1}, {kBridgeAddr, 9}},
       .bridge = true,
       .only_tls = true,
       .knocked = {kBridgeAddr},
       .ok = true,
       .endpoint = kBridgeAddr,
       .path = "tls",
       .transport = "tcp",
       .reason = "tls_after_udp",
       .port = 8443,
       .hits = "tls:9",
       .steps = n + ":tls:8443=ok/tcp",
       .after = {443, true}},
      {.name = "no UDP entry points: TLS after UDP",
       .before = Remembered{0, true},
       .answers = {{kBridgeAddr, 2}},
       .bridge = true,
       .no_udp = true,
       .knocked = {kBridgeAddr},
       .ok = true,
       .endpoint = kBridgeAddr,
       .path = "tls",
       .transport = "tcp",
       .reason = "tls_after_udp",
       .port = 8443,
       .hits = "tls:2",
       .steps = n + ":tls:8443=ok/tcp",
       .after = {0, true}},
      {.name = "a silent bridge is closed, without error text",
       .before = Remembered{},
       .bridge = true,
       .knocked = {udp51820, udp443, udp4500, kBridgeAddr},
       .misses = "51820,443,4500,tls",
       .steps =
           n + ":wg:51820=timeout/ " + n + ":wg:443=timeout/ " + n + ":wg:4500=timeout/ " + n + ":tls:8443=timeout/tcp",
       .after = {0, false},
       .link_closed = true},
      {.name = "no memory: catalogue order, nothing written",
       .before = std::nullopt,
       .answers = {{udp4500, 8}},
       .knocked = {udp51820, udp443, udp4500},
       .ok = true,
       .endpoint = udp4500,
       .path = "wg",
       .transport = "udp",
       .reason = "probe_pick",
       .port = 4500,
       .hits = "4500:8",
       .misses = "51820,443",
       .steps = n + ":wg:51820=timeout/ " + n + ":wg:443=timeout/ " + n + ":wg:4500=ok/",
       .after = {0, false}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Memory object lives through the whole table, so deleting its file is what makes a case
    // start with nothing remembered.
    fs::remove(dir_ / kMemoryFile);
    logs_.clear();
    // A fresh prober starts with empty records and an empty script. The round holds its own
    // pointer, so it has to be switched over as well.
    prober_ = std::make_shared<ScriptedProber>(clock_);
    round_.prober = prober_;
    round_.memory = c.before ? memory_.get() : nullptr;
    if (c.before) {
      // The port goes in before the flag. A UDP success leaves the flag cleared, so setting the
      // flag last is what gives a state such as {443, true}.
      if (c.before->port != 0) memory_->rememberUdp(kNet, c.before->port);
      if (c.before->tls) memory_->rememberTls(kNet);
    }
    for (const auto& [ep, ms] : c.answers) prober_->answers[ep] = milliseconds(ms);
    std::shared_ptr<FakeLink> link;
    if (c.bridge) {
      // The FakeLink pointer is kept next to the queued Link pointer so that closed can be read
      // after the round.
      link = newLink();
      prober_->opens.push_back(std::shared_ptr<ladder::Link>(link));
    }
    // Rebuilt each time because the next two lines may strip the node for a single case.
    round_.node = testNode();
    if (c.no_tls_entry) round_.node.tls.reset();
    // Leaves a point of a path kind that is not knocked, so the list of entry points is not empty
    // but the list of candidates is.
    if (c.no_udp) round_.node.entry_points = {{"10.0.0.1", 8080, "relay", "udp"}};
    round_.only_tls = c.only_tls;
    round_.token = c.token;

    Outcome o = runRound();
    EXPECT_EQ(prober_->knocked, c.knocked);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.endpoint, c.endpoint);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.transport, c.transport);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(fmt::format("{}", fmt::join(o.hits, ",")), c.hits);
    EXPECT_EQ(fmt::format("{}", fmt::join(o.misses, ",")), c.misses);
    EXPECT_EQ(steps(o.trace), c.steps);
    // Silence is not an error: even the case where the bridge opens but its knock times out leaves
    // this text empty.
    EXPECT_EQ(o.error_text, "");
    // Read through the fixture's own pointer, so it also works when the round had no memory and
    // then shows that nothing was written.
    Remembered after = memory_->get(kNet);
    EXPECT_EQ(after.port, c.after.port);
    EXPECT_EQ(after.tls, c.after.tls);
    if (c.bridge) {
      ASSERT_EQ(prober_->opened.size(), 1u);
      EXPECT_EQ(prober_->opened[0].address, "10.0.0.1:8443");
      EXPECT_EQ(prober_->opened[0].pin_sh_a256, "aa11");
      EXPECT_EQ(prober_->opened[0].token, "tok");
      EXPECT_EQ(prober_->opened[0].timeout, std::chrono::nanoseconds::zero());
      // A bridge that answers is handed to the outcome open; one that stays silent is closed and
      // the outcome's link is null.
      EXPECT_EQ(link->closed, c.link_closed);
      EXPECT_EQ(o.link != nullptr, c.ok);
    } else {
      EXPECT_TRUE(prober_->opened.empty());
      EXPECT_EQ(o.link, nullptr);
    }
    // Compared with a flag rather than just expected, so the line must also be absent in the other
    // cases. Without a token it reads node_tls=true token=false; without a TLS entry,
    // node_tls=false token=true.
    EXPECT_EQ(logged(fmt::format("info: round on de-fra-1: every UDP point silent, no TLS step (node_tls={} token={})",
                                 !c.no_tls_entry, !c.token.empty())),
              c.udp_silent_line);
  }
}

// A failed TLS step: which failures get one more pass after a refresh, and
// what the round reports when the step fails for good.
TEST_F(RoundTest, TLSFailures) {
  struct Case {
    std::string name{};
    std::vector<Opened> opens{};  // beyond them, the bridge opens and its knock answers
    bool hook = true;
    // Address, port, pin and token all differ from the test node's, so the second pass shows
    // whether each was taken from the refresh.
    Refreshed refreshed{catalog::TLSEntry{"10.0.0.2", 9443, "bb22"}, "tok2", true};
    // Expected.
    std::vector<std::string> refreshes{};
    // How many times a bridge is opened: 2 when the refresh led to a retry, otherwise 1.
    size_t passes = 0;
    bool ok = false;
    std::string error_text{};
    std::string last_step{};  // the tls step of the trace
    // Empty means that the line is not checked, not that none is logged.
    std::string refresh_line{};
  };
  const catalog::TLSEntry fresh{"10.0.0.2", 9443, "bb22"};
  // Only the pin and upgrade stages ask for a refresh, and at most once per round. The result is
  // used only if it reports success, has a TLS entry and has a non-empty token; one case drops
  // each of these. The error text names just the stage, except for upgrade, whose detail is kept
  // without doubling the word: "upgrade 401" gives "tls: upgrade 401", and "unexpected EOF" gives
  // "tls: upgrade unexpected EOF". The port in last_step tells which entry was used last, 8443 for
  // the node's and 9443 for the refreshed one.
  std::vector<Case> cases = {
      {.name = "pin refused, catalogue refreshed, second pass opens",
       .opens = {stage("pin", "certificate fingerprint 0123456789abcdef… is not the catalog pin")},
       .refreshes = {"pin"},
       .passes = 2,
       .ok = true,
       .last_step = "tls:9443=ok",
       .refresh_line = "info: tls path: retrying once with refreshed catalog"},
      {.name = "upgrade refused twice: one refresh only",
       .opens = {stage("upgrade", "upgrade 401"), stage("upgrade", "upgrade 401")},
       .refreshes = {"upgrade"},
       .passes = 2,
       .error_text = "tls: upgrade 401",
       .last_step = "tls:9443=error",
       .refresh_line = "info: tls path: retrying once with refreshed access"},
      {.name = "pin refused twice",
       .opens = {stage("pin", "x"), stage("pin", "y")},
       .refreshes = {"pin"},
       .passes = 2,
       .error_text = "tls: pin",
       .last_step = "tls:9443=error"},
      {.name = "tcp is never retried",
       .opens = {stage("tcp", "connection refused")},
       .passes = 1,
       .error_text = "tls: tcp",
       .last_step = "tls:8443=error"},
      {.name = "tls is never retried",
       .opens = {stage("tls", "handshake failure")},
       .passes = 1,
       .error_text = "tls: tls",
       .last_step = "tls:8443=error"},
      {.name = "an error without a stage",
       .opens = {base::Error("socket: too many open files")},
       .passes = 1,
       .error_text = "tls: ",
       .last_step = "tls:8443=error"},
      {.name = "upgrade detail without its prefix is kept",
       .opens = {stage("upgrade", "unexpected EOF"), stage("upgrade", "unexpected EOF")},
       .refreshes = {"upgrade"},
       .passes = 2,
       .error_text = "tls: upgrade unexpected EOF",
       .last_step = "tls:9443=error"},
      {.name = "refresh without success",
       .opens = {stage("pin", "x")},
       .refreshed = {fresh, "tok2", false},
       .refreshes = {"pin"},
       .passes = 1,
       .error_text = "tls: pin",
       .last_step = "tls:8443=error",
       .refresh_line = "warn: tls path: nothing changed after the pin refresh → the step failed"},
      {.name = "refresh without a TLS entry",
       .opens = {stage("upgrade", "upgrade 403")},
       .refreshed = {std::nullopt, "tok2", true},
       .refreshes = {"upgrade"},
       .passes = 1,
       .error_text = "tls: upgrade 403",
       .last_step = "tls:8443=error",
       .refresh_line = "warn: tls path: nothing changed after the upgrade refresh → the step failed"},
      {.name = "refresh with an empty token",
       .opens = {stage("upgrade", "upgrade 401")},
       .refreshed = {fresh, "", true},
       .refreshes = {"upgrade"},
       .passes = 1,
       .error_text = "tls: upgrade 401",
       .last_step = "tls:8443=error"},
      {.name = "no refresh hook",
       .opens = {stage("pin", "x")},
       .hook = false,
       .passes = 1,
       .error_text = "tls: pin",
       .last_step = "tls:8443=error"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    prober_ = std::make_shared<ScriptedProber>(clock_);
    round_.prober = prober_;
    // With no memory and only TLS allowed, the trace holds nothing but the bridge step.
    round_.memory = nullptr;
    round_.only_tls = true;
    for (const Opened& o : c.opens) prober_->opens.push_back(o);
    // A working bridge waits behind the scripted failures, so one pass too many would turn an
    // expected failure into a success.
    prober_->opens.push_back(std::shared_ptr<ladder::Link>(newLink()));
    prober_->answers[kBridgeAddr] = milliseconds(4);
    std::vector<std::string> refreshes;
    // Cleared first, or the case without a hook would inherit the previous one, which refers to a
    // refreshes vector that no longer exists.
    round_.refresh = nullptr;
    if (c.hook) {
      round_.refresh = [&](const base::Context&, const std::string& stage) {
        refreshes.push_back(stage);
        return c.refreshed;
      };
    }

    Outcome o = runRound();
    EXPECT_EQ(refreshes, c.refreshes);
    // Stops here on a mismatch, because the second element is read below.
    ASSERT_EQ(prober_->opened.size(), c.passes);
    if (c.passes == 2) {
      EXPECT_EQ(prober_->opened[1].address, "10.0.0.2:9443");
      EXPECT_EQ(prober_->opened[1].pin_sh_a256, "bb22");
      EXPECT_EQ(prober_->opened[1].token, "tok2");
    }
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error_text, c.error_text);
    // Two passes still make a single trace step, which carries the port and result of the last
    // pass. The miss is likewise listed once.
    ASSERT_EQ(o.trace.size(), 1u);
    EXPECT_EQ(fmt::format("{}:{}={}", o.trace[0].path, o.trace[0].port, o.trace[0].result), c.last_step);
    EXPECT_EQ(o.trace[0].transport, "tcp");
    EXPECT_EQ(fmt::format("{}", fmt::join(o.misses, ",")), c.ok ? "" : "tls");
    if (c.ok) {
      EXPECT_EQ(o.port, 9443);
    }
    if (!c.refresh_line.empty()) {
      EXPECT_TRUE(logged(c.refresh_line));
    }
  }
}

// The context ends during the first knock, which is still counted as a miss. Neither 51820 nor the
// waiting bridge is tried, and 443 stays remembered because only a complete silent pass forgets
// it.
TEST_F(RoundTest, ContextEndingBetweenKnocksStopsTheRound) {
  memory_->rememberUdp(kNet, 443);
  auto cancel = base::Context::withCancel(base::Context::background());
  // The test relies on both contexts sharing one state, so that cancelling through the local one
  // ends the round's.
  ctx_ = cancel;
  prober_->on_knock = [&](size_t n) {
    if (n == 1) cancel.cancel();
  };
  prober_->opens.push_back(std::shared_ptr<ladder::Link>(newLink()));
  Outcome o = runRound();
  EXPECT_EQ(prober_->knocked, std::vector<std::string>{"10.0.0.1:443"});
  EXPECT_TRUE(prober_->opened.empty());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.probeReason(), "hits=- miss=443");
  EXPECT_EQ(memory_->get(kNet).port, 443);
}

// A knock or bridge that cannot start (no thread to be had) ends the round
// at once: no further knock or step, no refresh, and the memory keeps what
// it held before that step.
TEST_F(RoundTest, AKnockOrBridgeThatCannotStartEndsTheRound) {
  const base::Error refused =
      base::Error::typed("start knock: Resource temporarily unavailable", base::ThreadStartFailed{});
  struct Case {
    const char* name;
    std::string refused_knock;  // empty: none
    // Without a value the bridge opens with a working link.
    std::optional<Opened> open;
    std::vector<std::string> knocked;
    std::string trace;
  };
  // The three silent steps in knock order with 443 remembered, which both bridge cases go through
  // first.
  const std::string silent = "de-fra-1:wg:443=timeout/ de-fra-1:wg:51820=timeout/ de-fra-1:wg:4500=timeout/";
  const Case cases[] = {
      {"the remembered port's knock", "10.0.0.1:443", std::nullopt, {"10.0.0.1:443"}, "de-fra-1:wg:443=error/"},
      {"the bridge",
       "",
       Opened(refused),
       {"10.0.0.1:443", "10.0.0.1:51820", "10.0.0.1:4500"},
       silent + " de-fra-1:tls:8443=error/tcp"},
      {"the knock through the bridge",
       kBridgeAddr,
       std::nullopt,
       {"10.0.0.1:443", "10.0.0.1:51820", "10.0.0.1:4500", kBridgeAddr},
       silent + " de-fra-1:tls:8443=error/tcp"},
  };
  int refreshes = 0;
  round_.refresh = [&](const base::Context&, const std::string&) {
    ++refreshes;
    return Refreshed{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because the round forgets the port in the cases that get past the
    // UDP points.
    memory_->rememberUdp(kNet, 443);
    prober_->knocked.clear();
    prober_->opened.clear();
    prober_->refused.clear();
    if (!c.refused_knock.empty()) prober_->refused.emplace(c.refused_knock, refused);
    auto link = newLink();
    // Assigning replaces the queue, which drops the link that the first case never opened.
    prober_->opens = {c.open.value_or(Opened(std::shared_ptr<ladder::Link>(link)))};
    Outcome o = runRound();
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.start_error);
    EXPECT_EQ(o.start_error->text(), refused.text());
    EXPECT_EQ(prober_->knocked, c.knocked);
    EXPECT_EQ(steps(o.trace), c.trace);
    // The bridge is opened exactly when the trace has a tls step, so the first case expects no
    // open.
    EXPECT_EQ(prober_->opened.size(), c.trace.find("tls") == std::string::npos ? 0u : 1u);
    // Only the last case opens this link and then fails. In the first it never leaves the queue,
    // and in the second the refused error takes its place.
    EXPECT_EQ(link->closed, c.refused_knock == kBridgeAddr) << "a bridge that was opened is closed";
    // The port is forgotten when the UDP pass ends in silence, before the bridge step starts. Both
    // bridge failures therefore leave 0, while the failed first knock leaves 443.
    EXPECT_EQ(memory_->get(kNet).port, c.refused_knock.empty() || c.refused_knock == kBridgeAddr ? 0 : 443);
  }
  EXPECT_EQ(refreshes, 0);
}

TEST_F(RoundTest, ResolveAppliesToEveryEndpoint) {
  // Swaps the host for a NAT64 form of the same IPv4 address and keeps everything from the first
  // colon on. That works because the incoming endpoints are IPv4 and contain a single colon.
  round_.resolve = [](const std::string& ep) { return "[64:ff9b::a00:1]" + ep.substr(ep.find(':')); };
  prober_->answers["[64:ff9b::a00:1]:443"] = milliseconds(1);
  Outcome o = runRound();
  EXPECT_EQ(prober_->knocked, (std::vector<std::string>{"[64:ff9b::a00:1]:51820", "[64:ff9b::a00:1]:443"}));
  EXPECT_EQ(o.endpoint, "[64:ff9b::a00:1]:443");

  // The first round remembered 443, so the second one knocks 443, 51820, 4500. With all of them
  // silent it goes on to the bridge, whose address must be resolved too.
  prober_->answers.clear();
  prober_->opens.push_back(stage("tcp", "refused"));
  Outcome t = runRound();
  ASSERT_EQ(prober_->opened.size(), 1u);
  EXPECT_EQ(prober_->opened[0].address, "[64:ff9b::a00:1]:8443");
  EXPECT_EQ(t.probeReason(), "hits=- miss=443,51820,4500,tls");
}

// The round's log lines and events, byte for byte.
TEST_F(RoundTest, LogLinesAndEvents) {
  memory_->rememberUdp(kNet, 4500);
  // Each open takes 150ms, and the failed and the successful pass each report their own 150ms
  // rather than a running total.
  prober_->open_takes = milliseconds(150);
  prober_->opens.push_back(stage("pin", "certificate fingerprint 0123456789abcdef… is not the catalog pin"));
  auto link = newLink();
  prober_->opens.push_back(std::shared_ptr<ladder::Link>(link));
  // 40.9ms is reported as 40 in both the log and the hits, so the value is cut and not rounded.
  prober_->answers[kBridgeAddr] = std::chrono::microseconds(40'900);
  round_.refresh = [](const base::Context&, const std::string&) {
    // Only the pin differs from the node's entry, and that is enough for a second pass.
    return Refreshed{catalog::TLSEntry{"10.0.0.1", 8443, "cc33"}, "tok", true};
  };
  Outcome o = runRound();
  // The header lists the ports in the order they will be knocked, with the remembered 4500 first
  // and the relay point left out.
  std::vector<std::string> want = {
      ("info: round on de-fra-1: udp=[4500 51820 443] tls=true remembered_port=4500 tls_worked_last=false "
       "only_tls=false"),
      "info: knock de-fra-1:4500 [wg] → silence",
      "info: knock de-fra-1:51820 [wg] → silence",
      "info: knock de-fra-1:443 [wg] → silence",
      ("warn: Q4V-174: tls path to de-fra-1 failed at stage=pin after 150ms: certificate fingerprint "
       "0123456789abcdef… is not the catalog pin"),
      "info: tls path: retrying once with refreshed catalog",
      "info: tls path to de-fra-1 opened in 150ms",
      "info: knock de-fra-1 [tls] → answered in 40ms (tls_after_udp)",
  };
  EXPECT_EQ(logs_, want);
  std::vector<std::string> events = {
      "wg_tls_fail detail=certificate fingerprint 0123456789abcdef… is not the catalog pin ms=150 "
      "node=de-fra-1 stage=pin",
      "wg_tls_open ms=150 node=de-fra-1",
  };
  EXPECT_EQ(events_, events);
  EXPECT_EQ(o.probeReason(), "hits=tls:40 miss=4500,51820,443");
  // The outcome holds the very link that the second pass opened, still open.
  EXPECT_EQ(o.link.get(), link.get());
  EXPECT_FALSE(link->closed);

  // A knock answered on UDP, with the TLS-remembered header.
  logs_.clear();
  // The silent pass above forgot 4500, so the port is 0. With the flag set and no port to prefer,
  // the UDP list shrinks to the first catalogue point, 51820.
  memory_->rememberTls(kNet);
  prober_->answers["10.0.0.1:51820"] = milliseconds(23);
  o = runRound();
  want = {
      "info: round on de-fra-1: udp=[51820] tls=true remembered_port=0 tls_worked_last=true only_tls=false",
      "info: knock de-fra-1:51820 [wg] → answered in 23ms",
  };
  EXPECT_EQ(logs_, want);
}

// An empty list is written as "-", and entries are joined by commas in the order given, not
// sorted.
TEST(ProbeReason, Forms) {
  struct Case {
    std::vector<std::string> hits{};
    std::vector<std::string> misses{};
    std::string want{};
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, "hits=- miss=-"},
           {{"51820:12"}, {}, "hits=51820:12 miss=-"},
           {{"tls:40"}, {"443", "51820"}, "hits=tls:40 miss=443,51820"},
           {{}, {"51820", "443", "tls"}, "hits=- miss=51820,443,tls"},
       }) {
    Outcome o;
    o.hits = c.hits;
    o.misses = c.misses;
    EXPECT_EQ(o.probeReason(), c.want);
  }
}

// The text is built from the current lists on each call, so changing them between calls changes
// the result.
TEST(OutcomeText, ProbeReason) {
  Outcome r;
  EXPECT_EQ(r.probeReason(), "hits=- miss=-");
  r.misses = {"51820", "443", "tls"};
  EXPECT_EQ(r.probeReason(), "hits=- miss=51820,443,tls");
  r.hits = {"53:12"};
  EXPECT_EQ(r.probeReason(), "hits=53:12 miss=51820,443,tls");
}

}  // namespace
}  // namespace orv::ladder
