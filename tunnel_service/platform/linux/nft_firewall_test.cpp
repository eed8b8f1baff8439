#include "platform/linux/nft_firewall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "host/kill_switch.h"
#include "netns/netns.h"
#include "platform/linux/marks.h"

namespace orv::platform {
namespace {

namespace nn = testbed::netns;
using namespace std::chrono_literals;

std::string goldenPath(const std::string& name) { return std::string(ORV_NFT_GOLDEN_DIR) + "/" + name + ".list"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NftFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nn::isRoot()) GTEST_SKIP() << "needs root";
    auto ns = nn::Namespace::create();
    ASSERT_TRUE(ns) << ns.error().text();
    ns_ = std::move(*ns);
    // The first interface made in a fresh namespace gets index 2.
    ASSERT_TRUE(nn::check(*ns_, {"ip", "tuntap", "add", "orvane0", "mode", "tun"}));
  }

  // A firewall whose netlink socket lives in the test's namespace.
  std::unique_ptr<NftFirewall> openFirewall(bool persist = true) {
    std::unique_ptr<NftFirewall> fw;
    auto st = ns_->within([&] {
      auto r = NftFirewall::open({persist});
      if (r) fw = std::move(*r);
    });
    EXPECT_TRUE(st && fw);
    return fw;
  }

  // The listing names the owning program after the table; that name is the
  // test binary's, not part of the rule set.
  std::string listTable(const char* name = "orvane") {
    std::string out = ns_->run({"nft", "list", "table", "inet", name}).out;
    if (size_t at = out.find(" # progname "); at != std::string::npos) out.erase(at, out.find('\n', at) - at);
    return out;
  }
  bool tableExists() { return ns_->run({"nft", "list", "table", "inet", "orvane"}).ok(); }
  std::string tables() { return ns_->run({"nft", "list", "tables"}).out; }

  // The block that outlives its owner: the owned table without its owner
  // (listed with no flag this nft can name), or the unowned copy.
  std::string blockLeftBehind(bool persistent) {
    std::string out = listTable(persistent ? "orvane" : "orvane_keep");
    if (size_t at = out.find("orvane_keep"); at != std::string::npos) out.replace(at, 11, "orvane");
    if (size_t at = out.find("\tflags \n\n"); at != std::string::npos) out.erase(at, 9);
    return out;
  }

  std::unique_ptr<nn::Namespace> ns_;
};

struct ListedCase {
  const char* name;
  int tun_index;
  std::vector<std::string> dns;
  bool block;
};

// The golden listing of the owned table, as an unowned one lists.
std::string withoutOwner(std::string listed) {
  if (size_t at = listed.find("\tflags owner\n\n"); at != std::string::npos) listed.erase(at, 14);
  return listed;
}

// What the kernel holds for each rule set of the kill switch, with the
// persist flag and with the unowned copy in its place.
TEST_F(NftFirewallTest, EachRuleSetIsInForceAsListed) {
  const ListedCase cases[] = {
      {"tunnel_switch_off_no_dns", 2, {}, false},
      {"tunnel_switch_off_dns", 2, {"10.0.0.1", "fd00::53"}, false},
      {"tunnel_switch_on_dns4", 2, {"10.0.0.1"}, true},
      {"tunnel_switch_on_dns", 2, {"10.0.0.1", "fd00::53"}, true},
      {"hold", 0, {}, true},
      {"tunnel_switch_off_no_dns", 2, {}, false},
  };
  const bool update = std::getenv("ORV_UPDATE_GOLDEN") != nullptr;
  for (bool persist : {true, false}) {
    SCOPED_TRACE(persist ? "persist flag" : "unowned copy");
    auto fw = openFirewall(persist);
    ASSERT_TRUE(fw);
    EXPECT_FALSE(tableExists());
    // One firewall for all: each set replaces the one before it.
    for (const ListedCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = fw->enable(c.tun_index, c.dns, c.block);
      ASSERT_TRUE(s) << s.error().text();
      const std::string listed = listTable();
      if (update && persist) std::ofstream(goldenPath(c.name)) << listed;
      EXPECT_EQ(listed, readFile(goldenPath(c.name)));
      const bool copy = c.block && !fw->persists();
      EXPECT_EQ(tables(), copy ? "table inet orvane\ntable inet orvane_keep\n" : "table inet orvane\n");
      if (copy) {
        EXPECT_EQ(blockLeftBehind(false), withoutOwner(readFile(goldenPath(c.name))));
      }
    }
    fw->disable();
    EXPECT_EQ(tables(), "");
    fw->disable();  // nothing in force: a no-op
  }
}

TEST_F(NftFirewallTest, FailedChangeKeepsThePreviousSetAndNamesThePlace) {
  auto fw = openFirewall();
  ASSERT_TRUE(fw);
  ASSERT_TRUE(fw->enable(2, {"10.0.0.1"}, true));
  const std::string before = listTable();
  // A negative index cannot be written as an interface: the batch is refused.
  auto s = fw->enable(-1, {}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("Firewall error at ", 0), 0u) << s.error().text();
  EXPECT_NE(s.error().text().find("nft_firewall.cpp:"), std::string::npos) << s.error().text();
  EXPECT_NE(s.error().text().find("syntax error"), std::string::npos) << s.error().text();
  EXPECT_EQ(listTable(), before);
  // And the next good change still replaces it.
  ASSERT_TRUE(fw->enable(0, {}, true));
  EXPECT_EQ(listTable(), readFile(goldenPath("hold")));
}

// The kill switch's life on the real firewall: after each event the kernel
// holds exactly the rule set the situation calls for.
TEST_F(NftFirewallTest, KillSwitchLifecycleOnTheRealFirewall) {
  std::shared_ptr<NftFirewall> fw = openFirewall();
  ASSERT_TRUE(fw);
  bool wished = false, by_person = false;
  host::KillSwitch ks(fw, logx::Logger());
  ks.attach({[&] { return wished; }, [&] { return by_person; }, [] {}});
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* listed;  // golden listing, or nullptr: no table
  };
  const Step steps[] = {
      {"switch on without a tunnel",
       [&] {
         wished = true;
         EXPECT_TRUE(ks.setKillSwitch(true));
       },
       nullptr},
      {"tunnel up", [&] { EXPECT_TRUE(ks.tunnelUp(2, {"10.0.0.1"})); }, "tunnel_switch_on_dns4"},
      {"drops by itself", [&] { ks.tunnelDown(); }, "hold"},
      {"a person disconnects",
       [&] {
         by_person = true;
         ks.releaseHold("disconnect: user");
       },
       nullptr},
      {"tunnel up without the switch",
       [&] {
         wished = false;
         by_person = false;
         EXPECT_TRUE(ks.tunnelUp(2, {}));
       },
       "tunnel_switch_off_no_dns"},
      {"the next tunnel with DNS",
       [&] {
         EXPECT_TRUE(ks.tunnelUp(2, {"10.0.0.1", "fd00::53"}));
       },
       "tunnel_switch_off_dns"},
      {"switch on the live tunnel",
       [&] {
         wished = true;
         EXPECT_TRUE(ks.setKillSwitch(true));
       },
       "tunnel_switch_on_dns"},
      {"switch off the live tunnel",
       [&] {
         wished = false;
         EXPECT_TRUE(ks.setKillSwitch(false));
       },
       "tunnel_switch_off_dns"},
      {"gone without the wish", [&] { ks.tunnelDown(); }, nullptr},
      {"server move under the switch",
       [&] {
         wished = true;
         EXPECT_TRUE(ks.tunnelUp(2, {"10.0.0.1"}));
         ks.tunnelDown();
       },
       "hold"},
      {"switch off during the hold",
       [&] {
         wished = false;
         EXPECT_TRUE(ks.setKillSwitch(false));
       },
       nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    if (step.listed) {
      EXPECT_EQ(listTable(), readFile(goldenPath(step.listed)));
    } else {
      EXPECT_FALSE(tableExists());
    }
  }
}

// Without the block the table dies with its owner; the block outlives the
// process that put it up, and the next one takes it over in one step.
TEST_F(NftFirewallTest, TableDiesWithItsOwnerUnlessItBlocksAndLeftoversAreTakenOver) {
  for (bool persist : {true, false}) {
    SCOPED_TRACE(persist ? "persist flag" : "unowned copy");
    auto fw = openFirewall(persist);
    ASSERT_TRUE(fw);
    for (bool block : {false, true}) {
      SCOPED_TRACE(block ? "block" : "no block");
      // Another owner: the kernel knows an owner by its socket, and ends it
      // with the socket, as when its process is killed.
      std::unique_ptr<NftFirewall> holder = openFirewall(persist);
      ASSERT_TRUE(holder && holder->enable(0, {}, block));
      ASSERT_TRUE(tableExists());
      // Another live process's table is not ours to take, and nothing of it goes.
      const std::string before = tables();
      EXPECT_FALSE(fw->adoptLeftover());
      EXPECT_TRUE(fw->ownedByAnother());
      EXPECT_FALSE(fw->removeLeftover());
      fw->disable();
      EXPECT_EQ(tables(), before);
      holder.reset();
      if (!block) {
        EXPECT_TRUE(nn::waitFor([&] { return tables().empty(); }, 5000ms));
        continue;
      }
      EXPECT_TRUE(nn::waitFor(
          [&] { return blockLeftBehind(fw->persists()) == withoutOwner(readFile(goldenPath("hold"))); }, 5000ms))
          << "the hold stays: " << tables();
      // Taken over: the next rule set replaces it in one transaction.
      EXPECT_TRUE(fw->adoptLeftover());
      EXPECT_FALSE(fw->ownedByAnother());
      EXPECT_TRUE(fw->enable(2, {}, false));
      EXPECT_EQ(listTable(), readFile(goldenPath("tunnel_switch_off_no_dns")));
      EXPECT_EQ(tables(), "table inet orvane\n");
      fw->disable();
      EXPECT_EQ(tables(), "");
    }

    if (fw->persists()) {
      // A crash between a persistent table and its rules leaves it without
      // (all of) its chains: it is taken over and filled all the same.
      std::unique_ptr<NftFirewall> holder = openFirewall(true);
      ASSERT_TRUE(holder && holder->enable(0, {}, true));
      holder.reset();
      ASSERT_TRUE(nn::waitFor(
          [&] {
            return nn::check(*ns_, {"nft", "delete", "chain", "inet", "orvane", "forward"}).ok();
          },
          5000ms));
      EXPECT_TRUE(fw->adoptLeftover());
      EXPECT_TRUE(fw->enable(0, {}, true));
      EXPECT_EQ(listTable(), readFile(goldenPath("hold")));
      fw->disable();
      EXPECT_EQ(tables(), "");
    }

    // A table of our name that nobody owns (made by the nft command) goes at start.
    ASSERT_TRUE(nn::check(*ns_, {"nft", "add", "table", "inet", "orvane"}));
    ASSERT_TRUE(tableExists());
    EXPECT_TRUE(fw->removeLeftover());
    EXPECT_FALSE(tableExists());
    EXPECT_TRUE(fw->removeLeftover());  // nothing there: fine
    // And one that blocks takes the blocking table's place in one step.
    ASSERT_TRUE(nn::check(*ns_, {"nft", "add", "table", "inet", "orvane"}));
    EXPECT_TRUE(fw->adoptLeftover());
    EXPECT_TRUE(fw->enable(0, {}, true));
    EXPECT_EQ(listTable(), readFile(goldenPath("hold")));
    fw->disable();
    EXPECT_EQ(tables(), "");
  }
}

// Another program's flush, its delete and a second firewall of the service
// leave the block as it is; what they can reach (the unowned copy) is put
// back when the firewall says so, and only their changes say so.
TEST_F(NftFirewallTest, OtherProgramsCannotLiftTheBlock) {
  for (bool persist : {true, false}) {
    SCOPED_TRACE(persist ? "persist flag" : "unowned copy");
    std::shared_ptr<NftFirewall> fw = openFirewall(persist);
    ASSERT_TRUE(fw);
    std::atomic<int> changed = 0;
    fw->watch([&] {
      EXPECT_TRUE(fw->restore());
      ++changed;
    });
    for (int tun_index : {2, 0}) {
      SCOPED_TRACE(tun_index ? "with a tunnel" : "in the hold");
      const std::string golden = readFile(goldenPath(tun_index ? "tunnel_switch_on_dns4" : "hold"));
      ASSERT_TRUE(
          fw->enable(tun_index, tun_index ? std::vector<std::string>{"10.0.0.1"} : std::vector<std::string>{}, true));
      const std::string all = tables();
      const int seen = changed;

      ASSERT_TRUE(nn::check(*ns_, {"nft", "flush", "ruleset"}));
      EXPECT_EQ(listTable(), golden);
      if (!fw->persists()) {
        EXPECT_TRUE(nn::waitFor([&] { return changed == seen + 1 && tables() == all; }, 5000ms)) << tables();
        EXPECT_EQ(blockLeftBehind(false), withoutOwner(golden));
      }
      EXPECT_TRUE(fw->intact());

      auto del = ns_->run({"nft", "delete", "table", "inet", "orvane"});
      EXPECT_FALSE(del.ok());
      EXPECT_NE(del.err.find("Operation not permitted"), std::string::npos) << del.err;
      EXPECT_EQ(listTable(), golden);

      std::unique_ptr<NftFirewall> second = openFirewall(persist);
      ASSERT_TRUE(second);
      EXPECT_FALSE(second->removeLeftover());
      EXPECT_TRUE(second->ownedByAnother());
      second.reset();
      EXPECT_EQ(tables(), all);
      EXPECT_EQ(listTable(), golden);
    }
    fw->disable();
    EXPECT_EQ(tables(), "");
    // Our own changes never count as another program's: one per flush at most.
    EXPECT_EQ(changed, fw->persists() ? 0 : 2);
    fw->watch(nullptr);
  }
}

// Traffic from a client namespace to an upstream one, with the client's rule
// set in force. Every target is an address of the test's own namespaces.
class NftTrafficTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPort = 7400;

  void SetUp() override {
    if (!nn::isRoot()) GTEST_SKIP() << "needs root";
    auto c = nn::Namespace::create();
    auto u = nn::Namespace::create();
    ASSERT_TRUE(c && u);
    client_ = std::move(*c);
    up_ = std::move(*u);
    auto veth = nn::connect(*client_, *up_, 41);
    ASSERT_TRUE(veth) << veth.error().text();
    veth_ = *veth;
    // A second address upstream for a DNS server that is not the tunnel's.
    other_dns_ = "10.201.41.3";
    ASSERT_TRUE(nn::check(*up_, {"ip", "addr", "add", other_dns_ + "/24", "dev", veth_.b.ifname}));
    auto d1 = nn::startDns(*up_, veth_.b.ip4);
    auto d2 = nn::startDns(*up_, other_dns_);
    ASSERT_TRUE(d1 && d2);
    dns_ = {*d1, *d2};
    ASSERT_TRUE(nn::waitFor([&] { return nn::queryA(*client_, veth_.b.ip4, nn::kProbeName, 500ms).ok(); }, 5000ms));
    ASSERT_TRUE(nn::waitFor([&] { return nn::queryA(*client_, other_dns_, nn::kProbeName, 500ms).ok(); }, 5000ms));
    (void)client_->within([&] {
      auto r = NftFirewall::open();
      if (r) fw_ = std::move(*r);
    });
    ASSERT_TRUE(fw_);
  }

  base::UniqueFd socketIn(const nn::Namespace& ns, int family, int type, bool marked) {
    auto s = ns.socket(family, type);
    EXPECT_TRUE(s);
    if (!s) return {};
    if (marked) {
      uint32_t mark = kServiceMark;
      EXPECT_EQ(::setsockopt(s->get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
    }
    return std::move(*s);
  }

  static sockaddr_storage addr(const std::string& ip, uint16_t port, socklen_t* len) {
    sockaddr_storage ss{};
    if (ip.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      *len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      *len = sizeof(sockaddr_in6);
    }
    return ss;
  }

  // Sends one datagram from the client and tells whether the upstream
  // server got it and the client got its echo. A marked datagram follows as a
  // barrier, so "nothing arrived" is known without waiting on a clock.
  bool udpRoundTrip(const std::string& ip, bool marked) {
    const int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    socklen_t len = 0;
    sockaddr_storage to = addr(ip, kPort, &len);
    base::UniqueFd server = socketIn(*up_, family, SOCK_DGRAM, false);
    sockaddr_storage any = addr(family == AF_INET ? "0.0.0.0" : "::", kPort, &len);
    int one = 1;
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&any), len), 0);
    base::UniqueFd probe = socketIn(*client_, family, SOCK_DGRAM, marked);
    base::UniqueFd barrier = socketIn(*client_, family, SOCK_DGRAM, true);
    (void)::sendto(probe.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), len);
    EXPECT_EQ(::sendto(barrier.get(), "barrier", 7, 0, reinterpret_cast<sockaddr*>(&to), len), 7);
    bool probe_arrived = false;
    for (;;) {
      pollfd p{server.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      char buf[16];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n == 7) break;
      probe_arrived = true;
      (void)::sendto(server.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
    if (!probe_arrived) return false;
    pollfd p{probe.get(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  bool dnsAnswers(const std::string& server) { return nn::queryA(*client_, server, nn::kProbeName, 1000ms).ok(); }

  std::unique_ptr<nn::Namespace> client_, up_;
  nn::Veth veth_;
  std::string other_dns_;
  std::vector<std::shared_ptr<nn::Process>> dns_;
  std::unique_ptr<NftFirewall> fw_;
};

TEST_F(NftTrafficTest, EachRuleSetLetsThroughWhatItShould) {
  struct Case {
    const char* name;
    int tun_index;
    bool block;
    bool unmarked_passes;
  };
  // The tunnel index is the loopback's here: no path leaves through it.
  const Case cases[] = {
      {"switch off", 1, false, true},
      {"switch on", 1, true, false},
      {"hold", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> dns =
        c.tun_index ? std::vector<std::string>{veth_.b.ip4} : std::vector<std::string>{};
    ASSERT_TRUE(fw_->enable(c.tun_index, dns, c.block));
    for (const std::string& ip : {veth_.b.ip4, veth_.b.ip6}) {
      SCOPED_TRACE(ip);
      EXPECT_EQ(udpRoundTrip(ip, false), c.unmarked_passes);
      EXPECT_TRUE(udpRoundTrip(ip, true));  // the service's own traffic always passes
    }
    // DNS only to the tunnel's servers while it is up; in the hold none at all.
    EXPECT_EQ(dnsAnswers(veth_.b.ip4), c.tun_index != 0);
    EXPECT_FALSE(dnsAnswers(other_dns_));
  }
  fw_->disable();
  EXPECT_TRUE(udpRoundTrip(veth_.b.ip4, false));
  EXPECT_TRUE(dnsAnswers(other_dns_));
}

}  // namespace
}  // namespace orv::platform
