// The network side in throwaway namespaces: a client with two uplinks (each
// a namespace of its own), the TUN opened in the client, the watcher
// following its routes and the pinned sockets reaching an echo server behind
// the first uplink while unpinned traffic enters the tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "netns/netns.h"
#include "platform/linux/network_side.h"
#include "support/testing.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::netns::Namespace;

constexpr char kEcho[] = "10.201.77.1";
constexpr uint16_t kUdpPort = 7777;
constexpr uint16_t kTcpPort = 7778;
// Compared byte for byte after a close, so a restore that changes even the final newline fails the
// test.
constexpr char kOriginal[] = "nameserver 10.201.41.2\nsearch uplink.test\n";

// Keeps a test off both resolv.conf and the bus. With fail_ set, apply() returns an error, which
// openTun() is expected to report under the stage "dns".
class FakeDns final : public DnsBackend {
 public:
  explicit FakeDns(bool fail) : fail_(fail) {}
  base::Status apply(uint32_t, const std::string&, const std::vector<wg::IpAddr>&) override {
    if (fail_) return base::Error("resolver refused");
    return {};
  }
  base::Status revert(uint32_t) override { return {}; }

 private:
  bool fail_;
};

// A failed command and output that does not parse both come back as an empty array, so check the
// size before indexing. A missing device therefore looks like one without entries.
base::json::Value ipJson(const Namespace& ns, const testbed::netns::Argv& argv) {
  auto r = ns.run(argv);
  if (!r.ok()) return base::json::Value::array();
  auto v = base::json::parse(r.out);
  return v ? *v : base::json::Value::array();
}

std::set<std::string> routeDsts(const Namespace& ns, bool v6) {
  testbed::netns::Argv argv = {"ip", "-j"};
  // An option of `ip` itself, so it has to stand before the object word "route".
  if (v6) argv.push_back("-6");
  argv.insert(argv.end(), {"route", "show", "dev", kTunName});
  std::set<std::string> out;
  // Ours only: the kernel adds its own link-local route.
  for (const auto& r : ipJson(ns, argv)) {
    if (r.value("protocol", "") == "static") out.insert(r.value("dst", ""));
  }
  return out;
}

// The client has a link to each uplink, but at first a default route through the first one alone.
// The side is created, and its interface opened, inside the client's namespace, because netlink
// sockets and the TUN belong to the namespace of the calling thread.
class NetSideNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp() at once, but TearDown() still runs; that is why it checks side_ and
    // etc_ before using them.
    if (!testbed::netns::isRoot()) GTEST_SKIP() << "needs root";
    for (auto* ns : {&client_, &up1_, &up2_}) {
      auto n = Namespace::create();
      ASSERT_TRUE(n) << n.error().text();
      *ns = std::move(*n);
    }
    auto v1 = testbed::netns::connect(*client_, *up1_, 41);
    ASSERT_TRUE(v1) << v1.error().text();
    veth1_ = *v1;
    auto v2 = testbed::netns::connect(*client_, *up2_, 42);
    ASSERT_TRUE(v2) << v2.error().text();
    veth2_ = *v2;
    // The metric is part of what identifies a route: a later `replace` with metric 100 swaps this
    // route out, while one with metric 50 is added beside it and wins.
    ASSERT_TRUE(
        testbed::netns::check(*client_, {"ip", "route", "add", "default", "via", veth1_.b.ip4, "metric", "100"}));
    // The echo server's address is behind the gateway, not on the link.
    ASSERT_TRUE(testbed::netns::check(*up1_, {"ip", "addr", "add", std::string(kEcho) + "/32", "dev", "lo"}));
    // The client's own resolv.conf, as `ip netns exec` shows it.
    etc_ = fs::path("/etc/netns") / client_->name();
    fs::create_directories(etc_);
    testkit::writeAll(etc_ / "resolv.conf", kOriginal);
    index1_ = ifindex(veth1_.a.ifname);
    index2_ = ifindex(veth2_.a.ifname);
  }

  void TearDown() override {
    // The side has to go before the fixture's members do. Its callbacks capture `this`, and logs_,
    // mu_ and keys_ are declared after side_, so they would otherwise be destroyed first, while a
    // refresh could still use them.
    if (side_) side_->close();
    side_.reset();
    std::error_code ec;
    if (!etc_.empty()) fs::remove_all(etc_, ec);
  }

  uint32_t ifindex(const std::string& name) {
    auto links = ipJson(*client_, {"ip", "-j", "link", "show", "dev", name});
    // 0 stands for "no such link"; the kernel gives no interface that index.
    return links.empty() ? 0 : links[0].value("ifindex", 0u);
  }

  // Overwrites the log, the paths and the three callbacks; what a test sets beforehand (clock, DNS
  // backend, bus, sysfs) is kept. An ASSERT in here returns from this helper alone, so tests wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  void makeSide(NetworkSide::Options o) {
    o.log = logs_.logger();
    o.state_dir = client_->dir();
    o.resolv_conf = (etc_ / "resolv.conf").string();
    // Runs on whichever thread refreshes, which may be the test's, the watcher's or one a test
    // starts, so the list is locked. It must not call refresh() itself, as the refresh lock is
    // held.
    o.network_changed = [this](const std::string& key, const std::string&, bool) {
      std::lock_guard lk(mu_);
      keys_.push_back(key);
    };
    o.tunnel_lost = [this](const std::string&) { ++lost_; };
    o.tunnel_gone = [this] { ++gone_; };
    ASSERT_TRUE(client_->within([&] {
      auto s = NetworkSide::create(std::move(o));
      if (s) side_ = *s;
    }));
    ASSERT_TRUE(side_);
  }

  // Returns null on failure. With `err` the failure is expected and handed to the caller; without
  // it the failure is recorded as a test failure. The call runs in the client's namespace, where
  // the TUN has to appear.
  std::shared_ptr<wg::PacketDevice> open(const core::TunSettings& s, std::optional<base::Error>* err = nullptr) {
    std::shared_ptr<wg::PacketDevice> dev;
    EXPECT_TRUE(client_->within([&] {
      auto d = side_->openTun(s);
      if (d) {
        dev = *d;
      } else if (err != nullptr) {
        *err = d.error();
      } else {
        ADD_FAILURE() << d.error().text();
      }
    }));
    return dev;
  }

  static core::TunSettings settings() {
    core::TunSettings s;
    s.address = "10.66.0.2/32";
    // One IPv4 server, one string that is no address and one IPv6 server: the side should keep two
    // of the three for the firewall, and resolv.conf should name the IPv4 one alone.
    s.dns = {"10.66.0.1", "not-an-address", "fd00:66::1"};
    s.mtu = 1280;
    return s;
  }

  std::string nsResolvConf() {
    // `ip netns exec` mounts the files under /etc/netns/<name> over /etc for the command it
    // starts, so this reads what a program in the client would see, not the machine's own file.
    auto r = testbed::netns::runHere({"ip", "netns", "exec", client_->name(), "cat", "/etc/resolv.conf"});
    return r.out;
  }
  bool linkPresent() { return client_->run({"ip", "link", "show", "dev", kTunName}).ok(); }
  std::vector<std::string> keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }
  int routeChangeLines() {
    int n = 0;
    // rfind() with position 0 tests for a prefix, and the bool adds 0 or 1. Readings logged with
    // another reason, such as the first one, are not counted.
    for (const auto& t : logs_.infos()) n += t.rfind("Q4V-188: network (route-change)", 0) == 0;
    return n;
  }

  // Declared first and so destroyed last: the namespaces outlive the members below that work in
  // them.
  std::unique_ptr<Namespace> client_, up1_, up2_;
  testbed::netns::Veth veth1_, veth2_;
  uint32_t index1_ = 0, index2_ = 0;
  fs::path etc_;
  std::shared_ptr<NetworkSide> side_;
  testkit::LogCapture logs_;
  std::mutex mu_;
  std::vector<std::string> keys_;
  // Atomic because the device can also be closed from another thread, as the watchdog in
  // PinnedSocketsBypassTheTunnel does.
  std::atomic<int> lost_{0}, gone_{0};
};

// Checks the whole life of an interface: its address, routes and DNS while open, the restored
// state after close, and a second close that must succeed without repeating the callbacks.
TEST_F(NetSideNetns, OpensTheInterfaceAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(makeSide({}));
  auto dev = open(settings());
  ASSERT_TRUE(dev);

  auto links = ipJson(*client_, {"ip", "-j", "addr", "show", "dev", kTunName});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value("mtu", 0), 1280);
  auto flags = links[0].value("flags", std::vector<std::string>{});
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
  std::vector<std::string> addrs;
  for (const auto& a : links[0]["addr_info"]) {
    // Leaves out a link-local address the kernel may assign by itself; the side did not set that
    // one.
    if (a.value("scope", "") == "global")
      addrs.push_back(fmt::format("{}/{}", a.value("local", ""), a.value("prefixlen", 0)));
  }
  EXPECT_EQ(addrs, std::vector<std::string>{"10.66.0.2/32"}) << "only the IPv4 address, as a host prefix";
  // Two /1 routes cover the whole address space and are more specific than a default route, so
  // they win by prefix length while the physical default stays in place for pinned sockets.
  EXPECT_EQ(routeDsts(*client_, false), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(routeDsts(*client_, true), (std::set<std::string>{"::/1", "8000::/1"}));
  auto defaults = ipJson(*client_, {"ip", "-j", "route", "show", "default"});
  ASSERT_EQ(defaults.size(), 1u) << "the physical default route stays";
  EXPECT_EQ(defaults[0].value("dev", ""), veth1_.a.ifname);
  // Both must be off, or a router advertisement could give the interface addresses and routes the
  // side did not set.
  for (const char* knob : {"autoconf", "accept_ra"}) {
    auto r = client_->run({"cat", fmt::format("/proc/sys/net/ipv6/conf/{}/{}", kTunName, knob)});
    EXPECT_EQ(r.out, "0\n") << knob;
  }
  EXPECT_EQ(nsResolvConf(), "# Written by orvanesvc while the tunnel is up.\nnameserver 10.66.0.1\n");
  EXPECT_EQ(side_->tunDns().size(), 2u) << "both families kept for the firewall";
  EXPECT_NE(side_->tunIndex(), 0u);

  ASSERT_TRUE(dev->close());
  EXPECT_FALSE(linkPresent());
  EXPECT_EQ(nsResolvConf(), kOriginal);
  EXPECT_EQ(side_->tunIndex(), 0u);
  EXPECT_EQ(lost_, 1);
  ASSERT_TRUE(dev->close());
  EXPECT_EQ(lost_, 1) << "the gone-handling runs once";
  EXPECT_EQ(gone_, 1);
}

// resolv.conf is written for IPv4 servers alone. With just an IPv6 one it must stay as it was, and
// no saved copy may exist that a later create() would put back.
TEST_F(NetSideNetns, WithoutAnIpv4ServerTheResolversStayAlone) {
  ASSERT_NO_FATAL_FAILURE(makeSide({}));
  core::TunSettings s = settings();
  s.dns = {"fd00:66::1"};
  auto dev = open(s);
  ASSERT_TRUE(dev);
  EXPECT_EQ(nsResolvConf(), kOriginal);
  ASSERT_TRUE(dev->close());
  EXPECT_EQ(nsResolvConf(), kOriginal);
  EXPECT_FALSE(fs::exists(fs::path(client_->dir()) / "resolv.conf.saved"));
}

TEST_F(NetSideNetns, StageFailureClosesTheInterface) {
  NetworkSide::Options o;
  o.dns = std::make_shared<FakeDns>(true);
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));
  std::optional<base::Error> err;
  auto dev = open(settings(), &err);
  ASSERT_FALSE(dev);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "dns: resolver refused");
  EXPECT_FALSE(linkPresent());
  // Closing the device has to take the routes and the address along; a split route left behind
  // would keep drawing traffic to an interface that is gone.
  EXPECT_EQ(client_->run({"ip", "route", "show"}).out.find(kTunName), std::string::npos);
  EXPECT_EQ(client_->run({"ip", "addr", "show"}).out.find("10.66.0.2"), std::string::npos);
  EXPECT_EQ(side_->tunIndex(), 0u);
  // The two callbacks differ here: the kill switch must decide after a failed open too, while the
  // engine learns of the failure from openTun()'s result.
  EXPECT_EQ(gone_, 1);
  EXPECT_EQ(lost_, 0) << "the engine is not told after a failed open";
  const auto errors = logs_.texts(logx::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Q4V-188: interface setup failed at dns: resolver refused");
}

TEST_F(NetSideNetns, FollowsTheDefaultRouteWithOneRefreshPerBurst) {
  // Time moves only when the test advances it, so the debounce can be checked to the millisecond.
  // The notices still come from the kernel in real time.
  base::FakeClock clock;
  NetworkSide::Options o;
  o.clock = &clock;
  o.dns = std::make_shared<FakeDns>(false);
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));
  ASSERT_TRUE(client_->within([&] { side_->watch(); }));
  // A key is the interface index in hex, a slash and the gateway: index 26 gives "1a/" followed by
  // the gateway's address.
  const std::string key1 = fmt::format("{:x}/{}", index1_, veth1_.b.ip4);
  const std::string key2 = fmt::format("{:x}/{}", index2_, veth2_.b.ip4);
  ASSERT_EQ(keys(), std::vector<std::string>{key1});
  EXPECT_EQ(side_->physical().net_type, "wired");

  // A non-default route is no reason to look again.
  ASSERT_TRUE(testbed::netns::check(*client_, {"ip", "route", "add", "10.201.90.0/24", "via", veth1_.b.ip4}));
  // The default moves to the second uplink.
  ASSERT_TRUE(testbed::netns::check(
      *client_, {"ip", "route", "replace", "default", "via", veth2_.b.ip4, "dev", veth2_.a.ifname, "metric", "100"}));
  // The notice reaches the watcher in real time, so the timer must be seen armed before the clock
  // moves; advancing earlier would start the debounce from a later moment. A count of 1 also shows
  // that re-arming replaces the timer instead of adding one.
  ASSERT_TRUE(testbed::netns::waitFor([&] { return clock.pending() == 1; }, 5000ms));
  // 599 ms plus the 1 ms below make exactly the default debounce of 600 ms.
  clock.advance(599ms);
  EXPECT_EQ(keys().size(), 1u) << "not before the debounce";
  clock.advance(1ms);
  EXPECT_EQ(keys(), (std::vector<std::string>{key1, key2}));
  EXPECT_EQ(routeChangeLines(), 1);

  // Twenty flaps between the two uplinks, ending on the first.
  std::string batch;
  // Even rounds take the second uplink and odd ones the first, so the last round, 19, ends on the
  // first. Metric 50 beats the metric 100 route still pointing at the second uplink.
  for (int i = 0; i < 20; ++i) {
    const auto& v = i % 2 == 0 ? veth2_ : veth1_;
    batch += fmt::format("route replace default via {} dev {} metric 50\n", v.b.ip4, v.a.ifname);
  }
  testbed::netns::RunOptions ro;
  ro.input = batch;
  // A single `ip` process reads all twenty changes from its input. The fake clock stands still
  // meanwhile, so the burst falls within one debounce.
  ASSERT_TRUE(testbed::netns::check(*client_, {"ip", "-batch", "-"}, ro));
  ASSERT_TRUE(testbed::netns::waitFor([&] { return clock.pending() == 1; }, 5000ms));
  clock.advance(600ms);
  // A notice still on its way re-arms; its refresh finds nothing new.
  clock.advance(600ms);
  EXPECT_EQ(keys(), (std::vector<std::string>{key1, key2, key1}));
  EXPECT_EQ(routeChangeLines(), 2);
}

// A refresh that read the tables before a change must not store its reading
// over the one of a refresh that read them after. The first refresh is held
// inside its reading: the interface's sysfs entry is a FIFO it blocks on.
TEST_F(NetSideNetns, AnOlderReadingNeverReplacesANewerOne) {
  testkit::TempDir sysfs;
  // Just the first uplink gets an entry here. The newer refresh reads the second uplink and so
  // does not touch the FIFO, which leaves the refresh lock as the thing that can hold it back.
  fs::create_directories(sysfs.path() / veth1_.a.ifname);
  const fs::path fifo = sysfs.path() / veth1_.a.ifname / "uevent";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  NetworkSide::Options o;
  o.sysfs_net = sysfs.path().string();
  o.dns = std::make_shared<FakeDns>(false);
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));

  std::jthread older([&] { side_->refresh("older"); });  // reads the first uplink, then waits on the FIFO
  // A writer can open without blocking once the reader is there.
  base::UniqueFd w;
  ASSERT_TRUE(testbed::netns::waitFor(
      [&] {
        // Without a reader this open fails with ENXIO. A valid descriptor thus proves that the
        // older refresh has already picked the first uplink and is stuck in its reading, so the
        // route change below comes after it.
        w.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return w.valid();
      },
      5000ms, 5ms));
  ASSERT_TRUE(testbed::netns::check(
      *client_, {"ip", "route", "replace", "default", "via", veth2_.b.ip4, "dev", veth2_.a.ifname, "metric", "100"}));
  // With refreshes serialised this stays false for the whole wait, as the newer one is queued
  // behind the older. The wait's result is ignored; the stored reading and the last report decide
  // the test.
  std::atomic<bool> newer_done{false};
  std::jthread newer([&] {
    side_->refresh("newer");
    newer_done = true;
  });
  // Give the newer refresh time to overtake, as it would without serialising.
  (void)testbed::netns::waitFor([&] { return newer_done.load(); }, 500ms);
  // Closing the only writer gives the blocked reader an end of file, so it carries on with an
  // empty uevent.
  w.reset();  // lets the older one finish
  older.join();
  newer.join();
  EXPECT_EQ(side_->physical().index4, index2_);
  const std::string key2 = fmt::format("{:x}/{}", index2_, veth2_.b.ip4);
  ASSERT_FALSE(keys().empty());
  EXPECT_EQ(keys().back(), key2) << "the engine was last told of the older reading";
}

// An echo server for UDP and TCP in the first uplink that records where
// each datagram or connection came from.
class Echo {
 public:
  // A socket stays in the namespace it was created in, so the serving thread can use these two
  // without entering the uplink's namespace. A failed setup shows in ok().
  explicit Echo(Namespace& ns) {
    if (auto u = ns.socket(AF_INET, SOCK_DGRAM)) udp_ = std::move(*u);
    if (auto t = ns.socket(AF_INET, SOCK_STREAM)) tcp_ = std::move(*t);
    int one = 1;
    ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bindTo(udp_.get(), kUdpPort) && bindTo(tcp_.get(), kTcpPort) && ::listen(tcp_.get(), 4) == 0;
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  bool ok() const { return ok_; }
  // "udp <source> <payload>" or "tcp <source> <payload>".
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static bool bindTo(int fd, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, kEcho, &sin.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  static std::string source(const sockaddr_in& sin) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return text;
  }
  void record(std::string line) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(line));
  }
  void loop(std::stop_token st) {
    char buf[256];
    while (!st.stop_requested()) {
      // The 50 ms limit lets the loop notice a stop request when no traffic arrives.
      pollfd p[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (p[0].revents & POLLIN) {
        ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        record(fmt::format("udp {} {}", source(from), std::string_view(buf, static_cast<size_t>(n))));
        ::sendto(udp_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[1].revents & POLLIN) {
        base::UniqueFd c(::accept(tcp_.get(), reinterpret_cast<sockaddr*>(&from), &len));
        if (!c.valid()) continue;
        // Connections are served one after another on this thread, so a client that connects and
        // stays silent can hold up the loop for three seconds at most.
        timeval tv{3, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        // 0 means the peer closed without sending; such a connection is not recorded.
        if (n <= 0) continue;
        record(fmt::format("tcp {} {}", source(from), std::string_view(buf, static_cast<size_t>(n))));
        ::send(c.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  base::UniqueFd udp_, tcp_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last so that it is stopped and joined first, before the sockets and the list it uses
  // are destroyed.
  std::jthread thread_;
};

sockaddr_in echoAddr(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, kEcho, &sin.sin_addr);
  return sin;
}

uint32_t boundIndex(int fd) {
  // 0 means not bound to an interface, and it is also what remains if the option cannot be read.
  uint32_t index = 0;
  socklen_t len = sizeof index;
  ::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
  return index;
}

TEST_F(NetSideNetns, PinnedSocketsBypassTheTunnel) {
  NetworkSide::Options o;
  o.dns = std::make_shared<FakeDns>(false);
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));
  Echo echo(*up1_);
  ASSERT_TRUE(echo.ok());
  // A set opened before the tunnel is pinned when it comes up.
  auto set = side_->newBind();
  std::optional<wg::SocketBinding::Opened> opened;
  // The set creates its sockets in open(), so that has to run in the client's namespace.
  ASSERT_TRUE(client_->within([&] {
    auto r = set->open(0);
    if (r) opened = *r;
  }));
  ASSERT_TRUE(opened);
  // A connection dialled before the tunnel (the bridge it will use) must
  // survive the tunnel's routes.
  ASSERT_TRUE(client_->within([&] { side_->refresh("start"); }));
  auto early = client_->socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(early);
  // controlTcp() pins from the stored reading, which is why a refresh comes first; no tunnel is
  // needed for a dial to be bound.
  ASSERT_TRUE(side_->controlTcp("tcp4", fmt::format("{}:{}", kEcho, kTcpPort), early->get()));
  EXPECT_EQ(boundIndex(early->get()), index1_);

  auto dev = open(settings());
  ASSERT_TRUE(dev);
  // The TUN now carries the split routes, yet the reading must still name the uplink and not the
  // tunnel.
  ASSERT_EQ(side_->physical().index4, index1_);

  // WireGuard's UDP set.
  const std::string pinned = "pinned";
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(pinned.data()), pinned.size());
  ASSERT_TRUE(set->send(std::span(&payload, 1), *wg::Endpoint::parse(fmt::format("{}:{}", kEcho, kUdpPort))));
  // An IPv6 send has no physical route: dropped without an error.
  ASSERT_TRUE(set->send(std::span(&payload, 1), *wg::Endpoint::parse("[fd00:201:0:41::2]:7777")));

  // A dialled TCP connection.
  auto tcp = client_->socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(side_->controlTcp("tcp4", fmt::format("{}:{}", kEcho, kTcpPort), tcp->get()));
  uint32_t mark = 0;
  socklen_t mark_len = sizeof mark;
  ::getsockopt(tcp->get(), SOL_SOCKET, SO_MARK, &mark, &mark_len);
  EXPECT_EQ(mark, kServiceMark);
  // Bounds the connect and the receive below, so a dial that went astray fails the test instead of
  // hanging it.
  timeval tv{5, 0};
  ::setsockopt(tcp->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(tcp->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to = echoAddr(kTcpPort);
  ASSERT_EQ(::connect(tcp->get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  ASSERT_EQ(::send(tcp->get(), "dial", 4, MSG_NOSIGNAL), 4);
  char back[8];
  EXPECT_EQ(::recv(tcp->get(), back, sizeof back, 0), 4);

  // A socket nobody pinned follows the split routes into the tunnel.
  auto plain = client_->socket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(plain);
  to = echoAddr(kUdpPort);
  ASSERT_EQ(::sendto(plain->get(), "unpinned", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
  std::atomic<bool> found{false};
  // dev->read() blocks, so a datagram that never arrives would hang the test. After 100 waits of
  // 50 ms, five seconds, closing the device makes the read return, the loop ends and `found` stays
  // false.
  std::jthread watchdog([&](std::stop_token st) {
    for (int i = 0; i < 100 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    if (!found) (void)dev->close();
  });
  std::vector<uint8_t> pkt(2000);
  std::span<uint8_t> buf(pkt);
  size_t size = 0;
  while (!found) {
    auto r = dev->read(std::span(&buf, 1), std::span(&size, 1), 0);
    if (r.err || r.count == 0) break;
    // 28 bytes are an IPv4 header without options (20) and a UDP header (8); byte 9 of the IPv4
    // header is the protocol. The wanted packet has 36 bytes, 28 plus the 8 of "unpinned". Other
    // traffic the kernel sends into the TUN is passed over.
    if (size < 28 || pkt[9] != IPPROTO_UDP) continue;
    const std::string body(reinterpret_cast<char*>(pkt.data()) + 28, size - 28);
    found = body == "unpinned";
  }
  watchdog.request_stop();
  EXPECT_TRUE(found) << "the unpinned datagram did not arrive on the TUN";

  ASSERT_TRUE(testbed::netns::waitFor([&] { return echo.seen().size() >= 2; }, 5000ms));
  const std::string src = veth1_.a.ip4;
  std::vector<std::string> seen = echo.seen();
  // The order in which the two reach the server is not fixed; sorting puts "tcp" before "udp". A
  // third entry would mean that the unpinned datagram left through the uplink.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp " + src + " dial", "udp " + src + " pinned"}))
      << "both arrive through the physical link, and nothing else";

  // Which dials get pinned.
  struct Case {
    const char* address;
    int family;
    // The interface index the socket should end up bound to, 0 for none. An IPv4-mapped address
    // counts as IPv4 even on an IPv6 socket, and loopback stays unbound because a pinned socket
    // could not reach it.
    uint32_t want;
  } cases[] = {
      {"10.201.77.1:80", AF_INET, index1_},   {"[::ffff:10.201.77.1]:80", AF_INET6, index1_},
      {"127.0.0.1:80", AF_INET, 0},           {"[::1]:80", AF_INET6, 0},
      {"[fd00:201:0:41::2]:80", AF_INET6, 0},  // no IPv6 default route
  };
  for (const auto& c : cases) {
    auto s = client_->socket(c.family, SOCK_STREAM);
    ASSERT_TRUE(s);
    // The call must succeed for the unbound cases too: having no physical interface for a family
    // is not an error.
    ASSERT_TRUE(side_->controlTcp(c.family == AF_INET ? "tcp4" : "tcp6", c.address, s->get()));
    EXPECT_EQ(boundIndex(s->get()), c.want) << c.address;
  }

  ASSERT_TRUE(dev->close());
  (void)set->close();
  // `set` is still referenced here, so it is the close, not the destruction, that takes it off the
  // side's list.
  EXPECT_EQ(side_->bindCount(), 0u);
}

// systemd-resolved's manager object on a private bus, recording each call.
class ResolvedStandIn {
 public:
  // The first failing step skips the rest and leaves ok() false. The object is registered before
  // the name is requested, so whoever sees the name owned can already call its methods.
  ResolvedStandIn(const std::string& address, bool fail) : fail_(fail) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                   kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0);
    ok_ = r >= 0;
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // A positive result means something was handled and more may be queued, so it tries again
        // at once. Otherwise it waits at most 50,000 microseconds, 50 ms, and looks at the stop
        // request.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~ResolvedStandIn() {
    thread_.request_stop();
    // The bus connection must not be used from two threads at once, so the serving thread has to
    // be gone before the slot and the bus are released.
    thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  static int onSetLinkDns(sd_bus_message* m, void* self_ptr, sd_bus_error* err) {
    auto* self = static_cast<ResolvedStandIn*>(self_ptr);
    int index = 0;
    std::string line;
    sd_bus_message_read(m, "i", &index);
    line = fmt::format("SetLinkDNS {}", index);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t len = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &len);
      char text[INET6_ADDRSTRLEN] = "?";
      // inet_ntop() reads 4 or 16 bytes depending on the family; an array of another length is not
      // converted and shows as "?".
      if (len == 4 || len == 16) ::inet_ntop(family, bytes, text, sizeof text);
      line += fmt::format(" {}", text);
      // The struct has to be left before the next element of the array can be entered.
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    self->record(line);
    if (self->fail_) return sd_bus_error_set(err, "org.freedesktop.resolve1.LinkBusy", "link is busy");
    return sd_bus_reply_method_return(m, "");
  }
  static int onSetLinkDomains(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    std::string line = fmt::format("SetLinkDomains {}", index);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    // sd-bus stores a D-Bus boolean into an int, so a bool variable would be too small. The domain
    // "~." with the flag set is recorded as " ~.:1".
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routing) > 0) line += fmt::format(" {}:{}", domain, routing);
    sd_bus_message_exit_container(m);
    static_cast<ResolvedStandIn*>(self_ptr)->record(line);
    return sd_bus_reply_method_return(m, "");
  }
  static int onSetLinkDefaultRoute(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    int index = 0, on = 0;
    sd_bus_message_read(m, "ib", &index, &on);
    static_cast<ResolvedStandIn*>(self_ptr)->record(fmt::format("SetLinkDefaultRoute {} {}", index, on));
    return sd_bus_reply_method_return(m, "");
  }
  // Answers with an error every time, so closing the interface also tests that the side takes
  // NoSuchLink as a normal end and logs no warning.
  static int onRevertLink(sd_bus_message* m, void* self_ptr, sd_bus_error* err) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    static_cast<ResolvedStandIn*>(self_ptr)->record(fmt::format("RevertLink {}", index));
    // As the resolver answers once the link is gone.
    return sd_bus_error_setf(err, "org.freedesktop.resolve1.NoSuchLink", "Link %i not known", index);
  }
  void record(std::string line) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
  }

  // The signatures must match what the handlers read. `this`, given at registration, reaches them
  // as self_ptr. The unprivileged flag lets sd-bus dispatch a call without checking the caller's
  // privileges.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", onSetLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", onSetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", onSetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", onRevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  bool fail_;
  bool ok_ = false;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::jthread thread_;
};

// Adds a private message bus. Its socket is a path in the file system, which network namespaces do
// not separate, so the daemon in the second uplink, the resolver object in the test process and
// the client can all meet on it.
class ResolvedNetns : public NetSideNetns {
 protected:
  void SetUp() override {
    NetSideNetns::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function alone; going on would
    // use namespaces that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string path = client_->dir() + "/bus";
    address_ = "unix:path=" + path;
    auto p = up2_->spawn(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address_});
    ASSERT_TRUE(p) << p.error().text();
    bus_ = *p;
    // Printed once it listens; the socket file alone appears earlier.
    ASSERT_TRUE(bus_->waitOutput(path, 5000ms)) << "no bus: " << bus_->output();
  }
  std::string address_;
  std::shared_ptr<testbed::netns::Process> bus_;
};

TEST_F(ResolvedNetns, SetsTheLinkDnsWhereTheResolverAnswers) {
  // Nobody owns the resolver's name yet: the file is the backend.
  EXPECT_FALSE(ResolvedDns::connect(address_));
  ResolvedStandIn resolved(address_, false);
  ASSERT_TRUE(resolved.ok());
  NetworkSide::Options o;
  // No backend is given, so the side chooses one itself: the resolver, since it answers on this
  // bus.
  o.bus_address = address_;
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));
  auto dev = open(settings());
  ASSERT_TRUE(dev);
  // Kept now because tunIndex() is 0 again after the close, and the RevertLink line needs the old
  // index.
  const uint32_t index = side_->tunIndex();
  // Checks the order of the calls as well as their content. The IPv6 server from settings() is not
  // passed on.
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{fmt::format("SetLinkDNS {} 10.66.0.1", index),
                                                        fmt::format("SetLinkDomains {} ~.:1", index),
                                                        fmt::format("SetLinkDefaultRoute {} 1", index)}));
  EXPECT_EQ(nsResolvConf(), kOriginal) << "the file stays alone";
  ASSERT_TRUE(dev->close());
  EXPECT_EQ(resolved.calls().back(), fmt::format("RevertLink {}", index));
  EXPECT_TRUE(logs_.warnings().empty()) << "a link gone with its settings is no failure";
}

TEST_F(ResolvedNetns, AFailingResolverIsTheDnsStage) {
  ResolvedStandIn resolved(address_, true);
  ASSERT_TRUE(resolved.ok());
  NetworkSide::Options o;
  o.bus_address = address_;
  ASSERT_NO_FATAL_FAILURE(makeSide(std::move(o)));
  std::optional<base::Error> err;
  ASSERT_FALSE(open(settings(), &err));
  ASSERT_TRUE(err);
  // The text is built from the stage, the bus method and the message of the D-Bus error.
  EXPECT_EQ(err->text(), "dns: SetLinkDNS: link is busy");
  EXPECT_FALSE(linkPresent());
  EXPECT_EQ(client_->run({"ip", "route", "show"}).out.find(kTunName), std::string::npos);
  // Once the resolver is the backend, its failure ends the open; the file is not tried as a
  // fallback.
  EXPECT_EQ(nsResolvConf(), kOriginal);
}

}  // namespace
}  // namespace orv::platform
