// The real service program on the namespace testbed, as a person and an
// operator meet it, driven through its socket only: connects with traffic on
// both paths, the loss of the node a session is on with the kill switch
// watched from the far end of the client's link for the whole session, a
// restart during a session, hang-ups, a resolver link put back after a kill,
// and kills at random moments followed by a restart that finds its files,
// identity, counter and telemetry whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "base/json.h"
#include "e2e/link_capture.h"
#include "identity/identity.h"
#include "platform/linux/sealed_store.h"
#include "support/testing.h"
#include "svcbed/svcbed.h"

namespace orv::testbed::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netns::Millis;

constexpr char kOk[] = R"({"ok":true,"result":{"ok":true}})";
constexpr char kNoSwitch[] = R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})";
constexpr char kHold[] = R"({"ok":true,"result":{"blocking":true,"holding":true,"tunnel":false}})";
constexpr uint16_t kDownloadPort = 8080;

std::string connectLine(const std::string& country, bool kill_switch) {
  return fmt::format(R"({{"cmd":"connect","args":{{"country":"{}","kill_switch":{}}}}})", country, kill_switch);
}

base::json::Value parsed(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = base::json::parse(*line);
  return v ? *v : base::json::Value();
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    auto bed = ServiceBed::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}, {"nl2", "NL", 23, true}}, ORV_SVC);
    ASSERT_TRUE(bed) << bed.error().text();
    bed_ = std::move(*bed);
    // The Dutch nodes are reachable only through their bridges.
    for (const char* id : {"nl1", "nl2"}) ASSERT_TRUE(world().dropAt(world().node(id), true, false));
    ASSERT_TRUE(addUpstream(world()));
    original_resolv_ = testkit::readAll("/etc/resolv.conf");
    auto st = bed_->start();
    ASSERT_TRUE(st) << st.error().text();
  }
  void TearDown() override {
    if (bed_ && HasFailure()) {
      const std::string log = testkit::readAll(bed_->log());
      std::fprintf(stderr, "--- vpn2.log (last 6000 bytes)\n%s\n--- orvanesvc output\n%s\n",
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str(),
                   testkit::readAll(bed_->dir() / "orvanesvc.out").c_str());
    }
  }

  World& world() { return bed_->world(); }
  std::string ask(const std::string& line, Millis limit = 60s) { return bed_->request(line, limit).value_or("(none)"); }
  base::json::Value state() { return parsed(bed_->request(R"({"cmd":"state"})"))["result"]; }
  std::string phase() { return state().value("phase", "(none)"); }
  bool waitPhase(const std::string& want, Millis limit) {
    return netns::waitFor([&] { return phase() == want; }, limit, 100ms);
  }
  bool pingUpstream() { return netns::runPing(world().client(), kUpstreamIP, 2).ok(); }
  bool outsidePasses() { return world().client().run({"ping", "-4", "-c", "1", "-W", "1", kRouterIP}).ok(); }
  bool tunUp() { return world().client().run({"ip", "link", "show", "orvane0"}).ok(); }
  bool serviceTable() {
    return world().client().run({"nft", "list", "tables"}).out.find("inet orvane") != std::string::npos;
  }
  std::string etcResolv() { return testkit::readAll(bed_->etcUpper() / "resolv.conf"); }
  std::set<std::string> servicePeers() {
    std::set<std::string> s = {kApiIP};
    for (auto& n : world().nodes()) s.insert(n->ip());
    return s;
  }
  // The identity as the service sealed it.
  identity::Identity storedIdentity() {
    auto bytes = platform::secretStore(bed_->state(), bed_->root() / "seal.key")->load();
    EXPECT_TRUE(bytes) << bytes.error().text();
    if (!bytes) return {};
    auto id = identity::decode(*bytes);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : identity::Identity{};
  }

  std::unique_ptr<ServiceBed> bed_;
  std::string original_resolv_;
};

TEST_F(ServiceE2E, ConnectCarriesTrafficOnBothPathsAndDisconnectLeavesNothing) {
  struct Case {
    std::string country, path;
  };
  for (const Case& c : {Case{"DE", "wg"}, Case{"NL", "tls"}}) {
    SCOPED_TRACE(c.country);
    EXPECT_EQ(ask(connectLine(c.country, false)), kOk);
    const base::json::Value s = state();
    EXPECT_EQ(s.value("phase", ""), "connected") << s.dump();
    EXPECT_EQ(s.value("path", ""), c.path);
    EXPECT_TRUE(tunUp());
    EXPECT_NE(etcResolv().find(std::string("nameserver ") + kNodeInner), std::string::npos) << etcResolv();
    EXPECT_TRUE(pingUpstream());
    auto got = download(world().router(), world().client(), kDownloadPort, 8u << 20);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->seen_from, world().node(s.value("node_id", "")).ip()) << "not through the tunnel";
    const base::json::Value traffic = parsed(bed_->request(R"({"cmd":"traffic"})"))["result"];
    EXPECT_GT(traffic.value("rx_bytes", 0), 8 << 20) << traffic.dump();

    EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
    EXPECT_EQ(phase(), "idle");
    EXPECT_FALSE(tunUp());
    EXPECT_FALSE(serviceTable());
    EXPECT_EQ(etcResolv(), original_resolv_);
    got = download(world().router(), world().client(), kDownloadPort, 1 << 20);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->seen_from, kClientIP) << "still through the tunnel";
  }
}

// The capture runs from the first "connected" to just before the person's
// disconnect: traffic, the node's death, the recovery onto the other node.
TEST_F(ServiceE2E, NodeLossMovesTheSessionAndNothingLeaksOutsideTheTunnel) {
  LinkCapture capture(world().router(), servicePeers());
  ASSERT_TRUE(capture.valid());
  {
    // Without the switch the chatter reaches the link: the capture can see a leak.
    Chatter before(world().client());
    capture.arm(true);
    EXPECT_TRUE(netns::waitFor([&] { return !capture.leaks().empty(); }, 5000ms));
    capture.arm(false);
  }
  capture.clear();

  EXPECT_EQ(ask(R"({"cmd":"killSwitch","args":{"on":true}})"), kNoSwitch);
  ASSERT_EQ(ask(connectLine("NL", true)), kOk);
  const std::string first = state().value("node_id", "");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"),
            R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})");
  capture.arm(true);
  Chatter chatter(world().client());
  EXPECT_TRUE(pingUpstream());

  auto sub = Subscription::open(bed_->socket());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->next(5s));  // the state as it is
  killNode(world().node(first));
  std::vector<std::string> phases;
  std::string now_on;
  bool unblocked = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (now_on.empty() && std::chrono::steady_clock::now() < until) {
    auto line = sub->next(500ms);
    if (ask(R"({"cmd":"killSwitchStatus"})").find(R"("blocking":true)") == std::string::npos) unblocked = true;
    if (!line) continue;
    const base::json::Value d = parsed(line)["data"];
    phases.push_back(d.value("phase", ""));
    if (phases.back() == "connected") now_on = d.value("node_id", "");
    ASSERT_NE(phases.back(), "failed") << *line;
  }
  ASSERT_FALSE(now_on.empty()) << "no recovery";
  EXPECT_NE(now_on, first);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "recovering"), phases.end());
  EXPECT_FALSE(unblocked) << "the block lifted during the recovery";
  EXPECT_TRUE(pingUpstream());

  capture.arm(false);
  EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
  EXPECT_GT(capture.servicePackets(), 0);
  EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
  EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kNoSwitch);
}

// A stop leaves nothing for the next start. A crash inside the session leaves
// the block in place (the unit's step after the process makes it the hold),
// the restarted service holds it before it is ready, and nothing leaves
// outside the tunnel from the kill to the person's disconnect.
TEST_F(ServiceE2E, RestartDuringASessionWithTheKillSwitch) {
  struct Case {
    int sig;
    bool holding;  // the tunnel went without a person: the block holds alone
  };
  LinkCapture capture(world().router(), servicePeers());
  ASSERT_TRUE(capture.valid());
  for (const Case& c : {Case{SIGTERM, false}, Case{SIGKILL, false}, Case{SIGTERM, true}, Case{SIGKILL, true}}) {
    const int sig = c.sig;
    SCOPED_TRACE(fmt::format("{}{}", strsignal(sig), c.holding ? " in the hold" : ""));
    ASSERT_EQ(ask(connectLine("NL", true)), kOk);
    ASSERT_TRUE(serviceTable());
    EXPECT_FALSE(outsidePasses());
    if (c.holding) {
      ASSERT_TRUE(world().client().run({"ip", "link", "del", "orvane0"}).ok());
      ASSERT_TRUE(netns::waitFor(
          [&] { return ask(R"({"cmd":"killSwitchStatus"})").find(R"("holding":true)") != std::string::npos; },
          10000ms));
      EXPECT_TRUE(serviceTable());
      EXPECT_FALSE(outsidePasses());
    }

    std::optional<Chatter> chatter;
    if (sig == SIGKILL) {
      capture.clear();
      capture.arm(true);
      chatter.emplace(world().client());
    }
    auto status = bed_->stop(sig);
    ASSERT_TRUE(status);
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    EXPECT_EQ(serviceTable(), sig == SIGKILL);
    EXPECT_FALSE(tunUp());

    auto st = bed_->start();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(phase(), "idle");
    // The stop of the old tunnel restored the resolver file, or the restart did.
    EXPECT_EQ(etcResolv(), original_resolv_);
    if (sig == SIGKILL) {
      EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kHold);
      EXPECT_TRUE(serviceTable());
      EXPECT_FALSE(outsidePasses());
      std::this_thread::sleep_for(1500ms);
      chatter.reset();
      capture.arm(false);
      EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
      std::printf("after SIGKILL%s: %zu packets outside the tunnel from the kill to the disconnect\n",
                  c.holding ? " in the hold" : " with a tunnel", capture.leaks().size());
      EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
      // The person's word ends the hold, for this run and the next.
      ASSERT_TRUE(bed_->stop(SIGTERM));
      st = bed_->start();
      ASSERT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kNoSwitch);
    EXPECT_FALSE(serviceTable());
    EXPECT_TRUE(outsidePasses());

    ASSERT_EQ(ask(connectLine("DE", true)), kOk);
    EXPECT_TRUE(pingUpstream());
    EXPECT_FALSE(outsidePasses());
    EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
  }
  const std::string log = testkit::readAll(bed_->log());
  EXPECT_NE(log.find("service stopping (service-stop)"), std::string::npos);
}

// While the service lives, no other program's flush or delete lifts its
// block, nor does a second copy of the service started beside it; nor does a
// kill and the restart after it. Connected with the switch on and in the
// hold, the far end of the client's link counts what leaves outside the
// tunnel in each step: with the persist flag, and with the unowned copy that
// stands in for it where the kernel has none.
TEST_F(ServiceE2E, NoOtherProgramLiftsTheBlock) {
  LinkCapture capture(world().router(), servicePeers());
  ASSERT_TRUE(capture.valid());
  auto put_back_lines = [&] {
    const std::string log = testkit::readAll(bed_->log());
    size_t n = 0;
    for (size_t at = 0; (at = log.find("another program changed the filters → put back", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  for (const auto& arrangement : {std::pair{"persist flag", false}, std::pair{"persist flag", true},
                                  std::pair{"unowned copy", false}, std::pair{"unowned copy", true}}) {
    // Plain names: the rows' lambdas capture them.
    const char* const mode = arrangement.first;
    const bool holding = arrangement.second;
    SCOPED_TRACE(fmt::format("{}, {}", mode, holding ? "in the hold" : "with a tunnel"));
    if (std::string_view(mode) == "unowned copy" && !holding) {
      bed_->addEnvironment("ORVANE_TEST_NO_PERSIST=1");
      ASSERT_TRUE(bed_->stop(SIGTERM));
      auto st = bed_->start();
      ASSERT_TRUE(st) << st.error().text();
    }
    const std::string blocking =
        fmt::format(R"({{"ok":true,"result":{{"blocking":true,"holding":{},"tunnel":{}}}}})", holding, !holding);
    ASSERT_EQ(ask(connectLine("DE", true)), kOk);
    if (holding) {
      ASSERT_TRUE(world().client().run({"ip", "link", "del", "orvane0"}).ok());
      ASSERT_TRUE(netns::waitFor([&] { return ask(R"({"cmd":"killSwitchStatus"})") == blocking; }, 10000ms));
    }
    Chatter chatter(world().client());
    struct Row {
      const char* what;
      std::function<void()> act;
      std::string status;
    };
    const Row rows[] = {
        {"nft flush ruleset",
         [&] {
           const size_t before = put_back_lines();
           EXPECT_TRUE(world().client().run({"nft", "flush", "ruleset"}).ok());
           // The flush reaches only the unowned copy, which goes back at once.
           if (std::string_view(mode) == "unowned copy") {
             EXPECT_TRUE(netns::waitFor([&] { return put_back_lines() == before + 1; }, 5000ms));
           } else {
             EXPECT_EQ(put_back_lines(), before);
           }
         },
         blocking},
        {"nft delete table inet orvane",
         [&] {
           auto r = world().client().run({"nft", "delete", "table", "inet", "orvane"});
           EXPECT_FALSE(r.ok()) << "another program deleted the table";
         },
         blocking},
        {"a second orvanesvc",
         [&] {
           netns::RunOptions opts;
           opts.env = bed_->environment();
           opts.timeout = 30s;
           auto r = world().client().run({ORV_SVC}, opts);
           EXPECT_EQ(r.exit_code, 1) << r.describe();
         },
         blocking},
        {"SIGKILL and restart",
         [&] {
           ASSERT_TRUE(bed_->stop(SIGKILL));
           auto st = bed_->start();
           ASSERT_TRUE(st) << st.error().text();
         },
         kHold},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      capture.clear();
      capture.arm(true);
      row.act();
      // The chatter goes on beside the service a while after each step.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), row.status);
      EXPECT_TRUE(serviceTable());
      EXPECT_FALSE(outsidePasses());
      capture.arm(false);
      EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
      std::printf("%s, %s, %s: %zu packets outside the tunnel\n", mode, holding ? "in the hold" : "with a tunnel",
                  row.what, capture.leaks().size());
    }
    EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
    EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kNoSwitch);
    EXPECT_FALSE(serviceTable());
  }
}

// A hang-up is no stop: the service lives on with its tunnel and its block,
// and not one packet leaves outside the tunnel meanwhile.
TEST_F(ServiceE2E, AHangUpLeavesTheSessionAndTheBlockAlone) {
  LinkCapture capture(world().router(), servicePeers());
  ASSERT_TRUE(capture.valid());
  ASSERT_EQ(ask(connectLine("DE", true)), kOk);
  constexpr char kBlocking[] = R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})";
  ASSERT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kBlocking);
  capture.arm(true);
  {
    Chatter chatter(world().client());
    const std::string line = "Q4V-188: service control request cmd=6 event=0\n";
    auto hang_ups = [&] {
      const std::string log = testkit::readAll(bed_->log());
      size_t n = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      return n;
    };
    for (size_t n = 1; n <= 2; ++n) {
      ASSERT_EQ(::kill(bed_->pid(), SIGHUP), 0);
      ASSERT_TRUE(netns::waitFor([&] { return hang_ups() == n || !bed_->running(); }, 30s));
      ASSERT_TRUE(bed_->running()) << "the service ended on a hang-up";
      EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kBlocking);
      EXPECT_EQ(phase(), "connected");
    }
    EXPECT_TRUE(serviceTable());
    EXPECT_TRUE(pingUpstream());
    EXPECT_FALSE(outsidePasses());
  }
  capture.arm(false);
  EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
  std::printf("after two hang-ups: %zu packets outside the tunnel\n", capture.leaks().size());
  EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
  EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kNoSwitch);
}

// A resolver file that links to a file of root's outside every resolver
// manager's folder: what the connect saved, the unit's step after a kill puts
// back, and the next start finds nothing to set aside.
TEST_F(ServiceE2E, AResolverLinkTheConnectSavedComesBackAfterAKill) {
  ASSERT_TRUE(bed_->stop(SIGTERM));
  // The next start's /etc carries these over.
  const fs::path upper = bed_->etcUpper();
  const std::string target = "/etc/orvane-e2e/resolv.conf";
  const std::string original = "nameserver 192.0.2.53\n";
  fs::create_directories(upper / "orvane-e2e");
  testkit::writeAll(upper / "orvane-e2e" / "resolv.conf", original);
  ASSERT_EQ(::chmod((upper / "orvane-e2e" / "resolv.conf").c_str(), 0644), 0);
  fs::remove(upper / "resolv.conf");
  fs::create_symlink(target, upper / "resolv.conf");
  auto st = bed_->start();
  ASSERT_TRUE(st) << st.error().text();

  ASSERT_EQ(ask(connectLine("DE", false)), kOk);
  EXPECT_FALSE(fs::is_symlink(bed_->etcUpper() / "resolv.conf"));
  EXPECT_NE(etcResolv().find(std::string("nameserver ") + kNodeInner), std::string::npos) << etcResolv();
  ASSERT_TRUE(bed_->stop(SIGKILL));
  EXPECT_EQ(bed_->lastStopSteps().restore_dns, 0) << "restore-dns";
  ASSERT_TRUE(fs::is_symlink(bed_->etcUpper() / "resolv.conf")) << etcResolv();
  EXPECT_EQ(fs::read_symlink(bed_->etcUpper() / "resolv.conf"), target);

  st = bed_->start();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(phase(), "idle");
  for (const auto& entry : fs::directory_iterator(bed_->state())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("resolv.conf")) << entry.path();
  }
  EXPECT_EQ(fs::read_symlink(bed_->etcUpper() / "resolv.conf"), target);
  EXPECT_EQ(testkit::readAll(bed_->etcUpper() / "orvane-e2e" / "resolv.conf"), original);
}

// After a SIGKILL inside a session, the restarted service holds the block
// exactly when the person's last wish was the switch on: the wish at the
// connect, or the "killSwitch" command since. While it holds, not one packet
// leaves outside the tunnel from the kill to the person's disconnect.
TEST_F(ServiceE2E, AfterAKillTheHoldFollowsThePersonsLastWish) {
  struct Case {
    bool at_connect;
    std::optional<bool> command;  // mid-session
  };
  const Case cases[] = {{true, std::nullopt},  {true, true},  {true, false},
                        {false, std::nullopt}, {false, true}, {false, false}};
  LinkCapture capture(world().router(), servicePeers());
  ASSERT_TRUE(capture.valid());
  for (const Case& c : cases) {
    const bool held = c.command.value_or(c.at_connect);
    SCOPED_TRACE(fmt::format("wish {} at the connect, command {}", c.at_connect,
                             c.command ? fmt::format("{}", *c.command) : "none"));
    ASSERT_EQ(ask(connectLine("DE", c.at_connect)), kOk);
    if (c.command) {
      EXPECT_EQ(ask(fmt::format(R"({{"cmd":"killSwitch","args":{{"on":{}}}}})", *c.command)),
                fmt::format(R"({{"ok":true,"result":{{"blocking":{},"holding":false,"tunnel":true}}}})", *c.command));
    }
    capture.clear();
    capture.arm(held);
    {
      Chatter chatter(world().client());
      ASSERT_TRUE(bed_->stop(SIGKILL));
      auto st = bed_->start();
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), held ? kHold : kNoSwitch);
      EXPECT_EQ(serviceTable(), held);
      EXPECT_EQ(outsidePasses(), !held);
    }
    capture.arm(false);
    EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
    EXPECT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
    EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), kNoSwitch);
    EXPECT_FALSE(serviceTable());
    EXPECT_TRUE(outsidePasses());
  }
}

// SIGKILL at a random moment of a connect, a recovery or a disconnect, then a
// restart: its files parse, its identity and counter are whole, and the next
// connect succeeds.
TEST_F(ServiceE2E, KilledAtRandomMomentsComesBackWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  auto up_to = [&](int ms) { return Millis(std::uniform_int_distribution<int>(0, ms)(rng)); };

  ASSERT_EQ(ask(connectLine("DE", true)), kOk);
  ASSERT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
  const identity::Identity first = storedIdentity();
  ASSERT_TRUE(first.registered());
  EXPECT_EQ(first.tunnelPublicKeyBase64(), bed_->deviceTunnelKey());
  uint64_t counter = first.counter;
  int64_t catalog_version = 7;

  for (int round = 0; round < 20; ++round) {
    const char* moment = round % 4 == 3 ? "recovery" : round % 4 == 2 ? "disconnect" : "connect";
    SCOPED_TRACE(fmt::format("round {} ({})", round, moment));
    const std::string country = round % 2 == 0 ? "DE" : "NL";
    std::string killed_node;
    if (std::string_view(moment) == "connect") {
      // The answer is not awaited: the kill lands somewhere inside the connect.
      std::thread asker([&] { (void)bed_->request(connectLine(country, true), 10s); });
      std::this_thread::sleep_for(up_to(country == "DE" ? 800 : 2500));
      ASSERT_TRUE(bed_->stop(SIGKILL));
      asker.join();
    } else if (std::string_view(moment) == "disconnect") {
      ASSERT_EQ(ask(connectLine(country, true)), kOk);
      std::thread asker([&] { (void)bed_->request(R"({"cmd":"disconnect","args":{"reason":"user"}})", 10s); });
      std::this_thread::sleep_for(up_to(300));
      ASSERT_TRUE(bed_->stop(SIGKILL));
      asker.join();
    } else {
      ASSERT_EQ(ask(connectLine("NL", true)), kOk);
      killed_node = state().value("node_id", "");
      auto sub = Subscription::open(bed_->socket());
      ASSERT_TRUE(sub);
      killNode(world().node(killed_node));
      bool recovering = false;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           !recovering && std::chrono::steady_clock::now() < until;) {
        auto line = sub->next(1s);
        recovering = line && line->find(R"("phase":"recovering")") != std::string::npos;
      }
      ASSERT_TRUE(recovering);
      std::this_thread::sleep_for(up_to(4000));
      ASSERT_TRUE(bed_->stop(SIGKILL));
    }
    // The unit's step after the kill put up the hold that the start finds due.
    const bool held_after_kill = serviceTable();

    auto st = bed_->start();
    ASSERT_TRUE(st) << st.error().text();
    if (!killed_node.empty()) {
      auto revived = reviveNode(world(), world().node(killed_node), bed_->deviceTunnelKey(), ++catalog_version);
      ASSERT_TRUE(revived) << revived.error().text();
    }
    EXPECT_EQ(phase(), "idle");
    // Killed inside a session, it holds the block until the next tunnel.
    const std::string ks = ask(R"({"cmd":"killSwitchStatus"})");
    EXPECT_TRUE(ks == kNoSwitch || ks == kHold) << ks;
    EXPECT_EQ(serviceTable(), ks == kHold);
    EXPECT_EQ(held_after_kill, ks == kHold);

    // Every state file parses; telemetry holds whole lines only.
    for (const auto& entry : fs::directory_iterator(bed_->state())) {
      if (entry.path().extension() != ".json") continue;
      EXPECT_TRUE(base::json::parse(testkit::readAll(entry.path()))) << entry.path();
    }
    std::ifstream telemetry(bed_->state() / "telemetry.jsonl");
    for (std::string line; std::getline(telemetry, line);) {
      EXPECT_TRUE(base::json::parse(line)) << "telemetry line: " << line;
    }
    const identity::Identity now = storedIdentity();
    EXPECT_EQ(now.device_id, first.device_id);
    EXPECT_EQ(now.tunnelPublicKeyBase64(), first.tunnelPublicKeyBase64());
    EXPECT_GE(now.counter, counter);
    EXPECT_GE(now.counter, world().hub().lastCounters()[first.device_id]);
    counter = now.counter;

    ASSERT_EQ(ask(connectLine(country, true)), kOk);
    EXPECT_TRUE(pingUpstream());
    ASSERT_EQ(ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"), R"({"ok":true})");
  }
}

}  // namespace
}  // namespace orv::testbed::e2e
