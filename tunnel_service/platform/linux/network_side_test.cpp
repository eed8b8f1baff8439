/*
 * Checks how the service reads the machine's network and looks after resolv.conf on Linux. The
 * choice of physical interface and of network type is tested as plain functions over hand-made
 * route and link rows. SideTest drives a real NetworkSide with a fake clock, so timers run only
 * when a test advances it, and counts its notices and log lines. ResolvConfTest works on a
 * resolv.conf and a state folder in a temporary directory; the state folder outlives the backend
 * object, so dropping a backend without a revert plays a crash and a second one plays the next
 * start. Some cases need root, since they change owners or mount.
 */
#include "platform/linux/network_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/fd.h"
#include "base/text.h"
#include "base/thread.h"
#include "ladder/local_ports.h"
#include "support/testing.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
wg::IpAddr ip(const char* text) { return *wg::IpAddr::parse(text); }

// The defaults describe a default route: prefix length 0 in the main table. With a null gw the
// gateway stays unset, which is how an on-link route looks.
RouteRow route(int family, uint32_t oif, uint32_t metric, const char* gw = nullptr, uint8_t dst_len = 0,
               uint32_t table = RT_TABLE_MAIN) {
  RouteRow r;
  r.family = family;
  r.dst_len = dst_len;
  r.type = RTN_UNICAST;
  r.table = table;
  r.oif = oif;
  r.metric = metric;
  if (gw != nullptr) r.gateway = ip(gw);
  return r;
}
RouteRow v4(uint32_t oif, uint32_t metric, const char* gw = "192.0.2.1") { return route(AF_INET, oif, metric, gw); }

// An up link gets both the operational state and the carrier flag, a down link neither. Cases that
// need the two to disagree change the row afterwards.
LinkRow link(uint32_t index, const char* name, bool up = true, uint16_t type = ARPHRD_ETHER) {
  LinkRow l;
  l.index = index;
  l.name = name;
  l.type = type;
  l.operstate = up ? IF_OPER_UP : IF_OPER_DOWN;
  l.flags = up ? IFF_UP | IFF_LOWER_UP : 0;
  return l;
}

TEST(ChoosePhysical, PicksTheDefaultRoutePerFamily) {
  LinkRow virt = link(9, "veth0");
  virt.operstate = IF_OPER_UNKNOWN;  // virtual drivers: the flags decide
  LinkRow virt_down = virt;
  virt_down.flags = IFF_UP;  // no carrier
  const std::vector<LinkRow> links = {
      link(2, "eth0"), link(3, "eth1"), link(4, "eth2", false), link(7, "orvane0"), virt, [&] {
        // The copy needs an index of its own, so that a route with oif 10 finds the row without
        // carrier and one with oif 9 finds the row with it.
        LinkRow l = virt_down;
        l.index = 10;
        return l;
      }()};
  struct Case {
    const char* name;
    std::vector<RouteRow> r4, r6;
    uint32_t tun;
    Physical want;
  };
  const Case cases[] = {
      {"offline", {}, {}, 0, {0, 0, "", "unknown", false}},
      {"only a non-default route", {route(AF_INET, 2, 0, nullptr, 24)}, {}, 0, {0, 0, "", "unknown", false}},
      {"one route", {v4(2, 100)}, {}, 0, {2, 0, "2/192.0.2.1", "wired", true}},
      {"equal cost: first in table order",
       {v4(2, 100), v4(3, 100, "192.0.2.9")},
       {},
       0,
       {2, 0, "2/192.0.2.1", "wired", true}},
      {"lower cost second wins", {v4(2, 100), v4(3, 50, "192.0.2.9")}, {}, 0, {3, 0, "3/192.0.2.9", "wired", true}},
      {"interface down ignored whatever its metric",
       {v4(4, 0), v4(2, 100)},
       {},
       0,
       {2, 0, "2/192.0.2.1", "wired", true}},
      {"tunnel never physical", {v4(7, 0), v4(2, 100)}, {}, 7, {2, 0, "2/192.0.2.1", "wired", true}},
      {"other tables ignored",
       {route(AF_INET, 3, 0, "192.0.2.9", 0, 100), v4(2, 100)},
       {},
       0,
       {2, 0, "2/192.0.2.1", "wired", true}},
      {"unknown operstate with carrier counts", {v4(9, 5)}, {}, 0, {9, 0, "9/192.0.2.1", "wired", true}},
      {"unknown operstate without carrier does not", {v4(10, 5)}, {}, 0, {0, 0, "", "unknown", false}},
      {"on-link route", {v4(2, 0, nullptr)}, {}, 0, {2, 0, "2/0.0.0.0", "wired", true}},
      {"IPv6 only, link-local next hop",
       {},
       {route(AF_INET6, 3, 1024, "fe80::1")},
       0,
       {0, 3, "3/fe80::1%3", "wired", true}},
      {"both families: IPv4 is primary",
       {v4(2, 100)},
       {route(AF_INET6, 3, 1024, "2001:db8::1")},
       0,
       {2, 3, "2/192.0.2.1", "wired", true}},
  };
  for (const auto& c : cases) {
    // The sysfs root does not exist, so the type has to come from the link row alone, whatever
    // interfaces the host running the test has. An Ethernet row then gives "wired".
    Physical got = choosePhysical(c.r4, c.r6, links, c.tun, "/nonexistent");
    EXPECT_EQ(got.index4, c.want.index4) << c.name;
    EXPECT_EQ(got.index6, c.want.index6) << c.name;
    EXPECT_EQ(got.key, c.want.key) << c.name;
    EXPECT_EQ(got.net_type, c.want.net_type) << c.name;
    EXPECT_EQ(got.online, c.want.online) << c.name;
  }
  // Indexes print in hex.
  std::vector<LinkRow> with26 = links;
  // 26 is 1a in hex. The indexes that win in the table above are at most 9 and look the same in
  // both bases, so only a larger one shows the difference.
  with26.push_back(link(26, "eth9"));
  EXPECT_EQ(choosePhysical({v4(26, 0)}, {}, with26, 0, "/nonexistent").key, "1a/192.0.2.1");
}

// The temporary folder takes the place of the sysfs folder with one entry per interface. A
// "wireless" or "phy80211" entry makes a link wifi, and DEVTYPE=wwan in uevent makes it cellular.
// Failing those, the hardware type decides: ppp0, which has no folder here, is "other", and a
// nameless Ethernet link is still "wired".
TEST(NetTypeOf, ReadsSysfs) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "wlan0" / "wireless");
  fs::create_directories(dir.path() / "wlp1" / "phy80211");
  fs::create_directories(dir.path() / "wwan0");
  testkit::writeAll(dir.path() / "wwan0" / "uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n");
  fs::create_directories(dir.path() / "eth0");
  testkit::writeAll(dir.path() / "eth0" / "uevent", "INTERFACE=eth0\n");
  struct Case {
    LinkRow link;
    const char* want;
  } cases[] = {
      {link(1, "wlan0"), "wifi"},
      {link(2, "wlp1"), "wifi"},
      {link(3, "wwan0", true, ARPHRD_NONE), "cellular"},
      {link(4, "eth0"), "wired"},
      {link(5, "ppp0", true, ARPHRD_PPP), "other"},
      {link(6, "", true, ARPHRD_ETHER), "wired"},
  };
  for (const auto& c : cases) EXPECT_EQ(netTypeOf(c.link, dir.path().string()), c.want) << c.link.name;
}

// Records what it is given; fails when told to.
class FakeDns final : public DnsBackend {
 public:
  base::Status apply(uint32_t, const std::string&, const std::vector<wg::IpAddr>& servers) override {
    applied = servers;
    return {};
  }
  base::Status revert(uint32_t) override {
    ++reverted;
    return {};
  }
  // Each apply overwrites the list, so it holds the servers of the last call only.
  std::vector<wg::IpAddr> applied;
  int reverted = 0;
};

// The options point at the fixture's clock and the callback captures the fixture, so a side must
// not outlive it. The tests keep the side in a local variable, which goes away first.
class SideTest : public ::testing::Test {
 protected:
  // A failed create is recorded as a test failure and gives null, so each caller asserts the
  // pointer before using it.
  std::shared_ptr<NetworkSide> make() {
    NetworkSide::Options o;
    o.clock = &clock_;
    o.log = logs_.logger();
    o.dns = std::make_shared<FakeDns>();
    o.network_changed = [this](const std::string&, const std::string&, bool) { ++notices_; };
    auto n = NetworkSide::create(std::move(o));
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : nullptr;
  }
  int routeChangeLines() {
    int n = 0;
    // rfind with position 0 matches only at the start of the line, so this is a prefix test, and
    // each true adds one.
    for (const auto& t : logs_.infos()) n += t.rfind("Q4V-188: network (route-change)", 0) == 0;
    return n;
  }
  base::FakeClock clock_;
  testkit::LogCapture logs_;
  // Atomic, so that a callback on a thread other than the test's can count without a race.
  std::atomic<int> notices_{0};
};

TEST_F(SideTest, BurstOfNoticesGivesOneRefreshAfterTheLast) {
  auto side = make();
  ASSERT_TRUE(side);
  // Twenty notices within 400 ms.
  for (int i = 0; i < 20; ++i) {
    // Nineteen steps of 20 ms put the last notice at 380 ms, well inside the wait that the first
    // one started.
    if (i > 0) clock_.advance(20ms);
    side->changed();
  }
  // The wait of 600 ms counts from the last notice: nothing has run at 380 + 599 = 979 ms, and the
  // refresh runs at 980 ms. Had the first notice set the time, it would have run at 600 ms and
  // failed the first check below.
  clock_.advance(599ms);
  EXPECT_EQ(notices_, 0);
  clock_.advance(1ms);
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(routeChangeLines(), 1);
  EXPECT_EQ(clock_.pending(), 0u);
  // Same reading again: nothing logged or reported.
  side->changed();
  clock_.advance(600ms);
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(routeChangeLines(), 1);
}

// Closing has to drop the armed timer at once, not merely ignore it when it fires, hence the check
// of pending before the clock moves. A notice after the close must have no effect either; both
// advances of 1 s are longer than the 600 ms wait.
TEST_F(SideTest, ArmedTimerDoesNotFireAfterClose) {
  auto side = make();
  ASSERT_TRUE(side);
  side->changed();
  side->close();
  EXPECT_EQ(clock_.pending(), 0u);
  clock_.advance(1s);
  side->changed();  // a late notice
  clock_.advance(1s);
  EXPECT_EQ(notices_, 0);
}

// The first refresh has no earlier reading to compare with, so it reports whatever it finds, even
// on a host that is offline. The second finds the same state and stays silent although its reason
// differs. The clock is never advanced, so refresh does its work within the call.
TEST_F(SideTest, FirstRefreshAlwaysReports) {
  auto side = make();
  ASSERT_TRUE(side);
  side->refresh("start");
  side->refresh("connect");
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(logs_.infos().size(), 1u);
}

// Without a tunnel, sockets stay unpinned; the loopback socket carries the
// TLS bridge's datagrams both ways and closing unregisters the set.
TEST_F(SideTest, SocketSetLoopbackPathAndRegistration) {
  auto side = make();
  ASSERT_TRUE(side);
  auto set = side->newBind();
  auto opened = set->open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(side->bindCount(), 1u);
  // The loopback port is asked of the concrete class, so the set from newBind must really be a
  // PhysBind.
  auto* phys = dynamic_cast<PhysBind*>(set.get());
  ASSERT_NE(phys, nullptr);
  const uint16_t loop_port = phys->loopbackPort();
  ASSERT_NE(loop_port, 0);
  EXPECT_TRUE(ladder::servicePorts().contains(loop_port)) << "the bridge would refuse its datagrams";
  // The loopback socket's receiver is the last in the list; the calls to back() below rely on that
  // order.
  ASSERT_GE(opened->receivers.size(), 2u);

  // A stand-in for the bridge's local end.
  base::UniqueFd bridge(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sin is still 0, so the kernel picks a free one and getsockname reads it back.
  // Parallel test runs thus do not collide.
  ASSERT_EQ(::bind(bridge.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(bridge.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  const uint16_t bridge_port = ntohs(sin.sin_port);

  const uint8_t out[] = {1, 2, 3};
  // send takes a batch of datagrams, each a span of bytes; this is a batch of one.
  std::span<const uint8_t> one(out);
  auto to = *wg::Endpoint::parse(fmt::format("127.0.0.1:{}", bridge_port));
  ASSERT_TRUE(set->send(std::span(&one, 1), to));
  sockaddr_in from{};
  len = sizeof from;
  uint8_t got[8];
  // With a limit of 5 s a lost datagram makes recvfrom fail the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(bridge.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recvfrom(bridge.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
  EXPECT_EQ(ntohs(from.sin_port), loop_port) << "sent through the loopback socket";

  sin.sin_port = htons(loop_port);
  ASSERT_EQ(::sendto(bridge.get(), "xy", 2, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 2);
  uint8_t buf[64];
  std::span<uint8_t> b(buf);
  size_t size = 0;
  wg::Endpoint ep;
  auto r = opened->receivers.back()(std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1));
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(ep.text(), fmt::format("127.0.0.1:{}", bridge_port));

  ASSERT_TRUE(set->close());
  EXPECT_EQ(side->bindCount(), 0u);
  EXPECT_FALSE(ladder::servicePorts().contains(loop_port));
  // A receiver may still be called after the close. It has to return the closed error, by which a
  // reading loop can tell that it should end.
  auto after = opened->receivers.back()(std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1));
  ASSERT_TRUE(after.err);
  EXPECT_EQ(after.err->text(), wg::errNetClosed().text());
}

TEST_F(SideTest, BadTunnelAddressChangesNothing) {
  auto side = make();
  ASSERT_TRUE(side);
  // An octet above 255, an empty text, two addresses in one and a prefix length after something
  // that is no address. Each must be refused with the given text quoted in the error.
  for (const char* bad : {"10.66.0.300", "", "10.66.0.2,10.66.0.3", "tun/32"}) {
    core::TunSettings s;
    s.address = bad;
    auto r = side->openTun(s);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), fmt::format("tunnel address {}: not an IP address", base::quote(bad)));
  }
  // Index 0 means that no tunnel is open, so none of the refused calls left one behind.
  EXPECT_EQ(side->tunIndex(), 0u);
}

// ---- resolv.conf ----

class ResolvConfTest : public ::testing::Test {
 protected:
  fs::path etc() { return dir_.path() / "etc"; }
  fs::path state() { return dir_.path() / "state"; }
  fs::path conf() { return etc() / "resolv.conf"; }
  void SetUp() override {
    fs::create_directories(etc());
    fs::create_directories(state());
    // Sets the mode to exactly 0700, whatever the umask made of it.
    fs::permissions(state(), fs::perms::owner_all);
  }
  // Each call builds a new object over the same two paths, so a later backend sees what an earlier
  // one left in the state folder.
  ResolvConfDns backend() { return ResolvConfDns(conf().string(), state().string()); }
  testkit::TempDir dir_;
  // The order matters: want_ lists the nameserver lines in this same order, and the tests compare
  // the file byte for byte.
  const std::vector<wg::IpAddr> servers_ = {ip("10.66.0.1"), ip("10.66.0.53")};
  const std::string want_ =
      "# Written by orvanesvc while the tunnel is up.\nnameserver 10.66.0.1\nnameserver 10.66.0.53\n";
  const std::string original_ = "nameserver 192.0.2.53\nsearch example.test\n";
};

TEST_F(ResolvConfTest, AppliesAndRestoresAFile) {
  testkit::writeAll(conf(), original_);
  auto b = backend();
  ASSERT_TRUE(b.apply(5, "orvane0", servers_));
  EXPECT_EQ(testkit::readAll(conf()), want_);
  EXPECT_EQ(testkit::readAll(b.savedPath()), original_);
  EXPECT_EQ(testkit::modeOf(b.savedPath()), 0600u);
  // A second tunnel keeps the first original.
  ASSERT_TRUE(b.apply(5, "orvane0", {ip("10.66.0.9")}));
  EXPECT_EQ(testkit::readAll(b.savedPath()), original_);
  ASSERT_TRUE(b.revert(5));
  EXPECT_EQ(testkit::readAll(conf()), original_);
  EXPECT_FALSE(fs::exists(b.savedPath()));
  ASSERT_TRUE(b.revert(5)) << "nothing saved: nothing to do";
  EXPECT_EQ(testkit::readAll(conf()), original_);
}

TEST_F(ResolvConfTest, NeverWritesThroughALink) {
  const fs::path target = dir_.path() / "managed-resolv.conf";
  testkit::writeAll(target, original_);
  fs::create_symlink(target, conf());
  // The third argument lists folders, each ending in a slash, that count as resolver locations.
  // Here the temporary folder is one, so the link's target lies inside.
  ResolvConfDns b(conf().string(), state().string(), {dir_.path().string() + "/"});
  ASSERT_TRUE(b.apply(5, "orvane0", servers_));
  EXPECT_FALSE(fs::is_symlink(conf()));
  EXPECT_EQ(testkit::readAll(conf()), want_);
  EXPECT_EQ(testkit::readAll(target), original_) << "the link's target must stay untouched";
  ASSERT_TRUE(b.revert(5));
  ASSERT_TRUE(fs::is_symlink(conf()));
  // read_symlink gives the text stored in the link, so this shows that the link came back as it
  // was and not just one that leads to the same file.
  EXPECT_EQ(fs::read_symlink(conf()), target);
}

// What the state folder holds about the original is put back only when it is
// the service's own file and a saved link is one the connect saves: to a
// file only root may write, or into a resolver location not yet filled;
// otherwise the start is refused and resolv.conf stays as it is.
TEST_F(ResolvConfTest, OnlyTrustedSavedFilesArePutBack) {
  const fs::path srv = dir_.path() / "srv";
  fs::create_directories(srv);
  testkit::writeAll(srv / "resolv.conf", original_);
  testkit::writeAll(srv / "open-resolv.conf", original_);
  // The mode is set by chmod because the umask would strip the write bits for others from a newly
  // created file.
  ASSERT_EQ(::chmod((srv / "open-resolv.conf").c_str(), 0666), 0);
  // Only its owner may write the FIFO, so its mode gives no ground for refusal: the target must
  // also be a regular file.
  ASSERT_EQ(::mkfifo((srv / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* file;  // in the state folder
    std::string content;
    mode_t mode;
    uid_t owner;
    std::string restored_link;  // empty: refused
  };
  // A target inside a resolver location passes even when nothing is there yet; elsewhere it must
  // be an existing file that only root may write. The path that starts in /run/systemd/resolve and
  // climbs out by ".." passes for the file it ends at, not for its prefix. "shadow" is relative to
  // the folder of resolv.conf. The last four cases have content that could pass, and fail by the
  // mode or owner of the saved file itself.
  const Case cases[] = {
      {"resolved's stub", "resolv.conf.link", "/run/systemd/resolve/stub-resolv.conf", 0600, 0,
       "/run/systemd/resolve/stub-resolv.conf"},
      {"relative, as resolved makes it", "resolv.conf.link", "../../../../../../run/NetworkManager/resolv.conf", 0600,
       0, "../../../../../../run/NetworkManager/resolv.conf"},
      {"resolvconf", "resolv.conf.link", "/etc/resolvconf/run/resolv.conf", 0600, 0, "/etc/resolvconf/run/resolv.conf"},
      {"a file of root's elsewhere", "resolv.conf.link", (srv / "resolv.conf").string(), 0600, 0,
       (srv / "resolv.conf").string()},
      {"out of a resolver location to a file of root's", "resolv.conf.link",
       "/run/systemd/resolve/../../.." + (srv / "resolv.conf").string(), 0600, 0,
       "/run/systemd/resolve/../../.." + (srv / "resolv.conf").string()},
      {"a file others may write", "resolv.conf.link", (srv / "open-resolv.conf").string(), 0600, 0, ""},
      {"a FIFO", "resolv.conf.link", (srv / "fifo").string(), 0600, 0, ""},
      {"nothing there, outside a resolver location", "resolv.conf.link", (srv / "gone.conf").string(), 0600, 0, ""},
      {"the location itself", "resolv.conf.link", "/run/resolvconf/", 0600, 0, ""},
      {"relative elsewhere", "resolv.conf.link", "shadow", 0600, 0, ""},
      {"a link others may write", "resolv.conf.link", "/run/systemd/resolve/resolv.conf", 0622, 0, ""},
      {"a link of another user", "resolv.conf.link", "/run/systemd/resolve/resolv.conf", 0600, 4242, ""},
      {"a saved file others may write", "resolv.conf.saved", "nameserver 192.0.2.66\n", 0666, 0, ""},
      {"a saved file of another user", "resolv.conf.saved", "nameserver 192.0.2.66\n", 0600, 4242, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so those cases are passed over without it.
    if (c.owner != 0 && ::geteuid() != 0) continue;
    fs::remove_all(state());
    fs::create_directories(state());
    fs::remove(conf());
    // resolv.conf starts out with the tunnel's text, as a crash would leave it, so a refused
    // restore can be told from one that wrote something.
    testkit::writeAll(conf(), want_);
    const fs::path planted = state() / c.file;
    testkit::writeAll(planted, c.content);
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    auto b = backend();
    const bool trusted = !c.restored_link.empty();
    // checkSaved only judges, so it comes first, while the saved file is still there. restoreSaved
    // must then reach the same verdict.
    EXPECT_EQ(b.checkSaved().ok(), trusted);
    EXPECT_EQ(b.restoreSaved().ok(), trusted);
    if (trusted) {
      ASSERT_TRUE(fs::is_symlink(conf()));
      EXPECT_EQ(fs::read_symlink(conf()).string(), c.restored_link);
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(conf()));
    EXPECT_EQ(testkit::readAll(conf()), want_);
  }
}

// A resolv.conf that links to a file others may change is never taken as an
// original to put back: the tunnel's DNS is refused instead.
TEST_F(ResolvConfTest, ALinkToAFileOthersMayWriteIsNotSaved) {
  const fs::path target = dir_.path() / "managed-resolv.conf";
  testkit::writeAll(target, original_);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  fs::create_symlink(target, conf());
  auto b = backend();
  auto st = b.apply(5, "orvane0", servers_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(fmt::format(
      "{} links to {}, which is no file that only root may write: ", conf().string(), base::quote(target.string()))))
      << st.error().text();
  // The refusal comes before any change: the live link still stands and no copy of it was saved.
  EXPECT_EQ(fs::read_symlink(conf()), target);
  EXPECT_FALSE(fs::exists(b.linkPath()));
}

// Where the live link leads is judged by the file it reaches, whatever the
// path says (/var/run is /run); the link goes back as it was, after the
// tunnel and after a crash alike: one judge for both ends.
TEST_F(ResolvConfTest, ALinkIsJudgedByTheFileItReaches) {
  const fs::path run = dir_.path() / "run";
  fs::create_directories(run / "NetworkManager");
  fs::create_directories(dir_.path() / "var");
  // var/run leads to run, as on common systems. The folder given to the backend below is
  // run/NetworkManager, so the first case's target matches it only once the link on the way is
  // resolved, not by comparing text.
  fs::create_symlink(run, dir_.path() / "var" / "run");
  fs::create_directories(dir_.path() / "srv");
  struct Case {
    const char* name;
    fs::path target;  // as the live link holds it
    mode_t mode_after_the_crash;
    bool put_back_after_a_crash;  // by the next start's judge
  };
  const Case cases[] = {
      {"through /var/run", dir_.path() / "var/run/NetworkManager/resolv.conf", 0644, true},
      {"a file of root's elsewhere", dir_.path() / "srv/resolv.conf", 0644, true},
      {"a file others may write since", dir_.path() / "srv/resolv.conf", 0666, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::create_directories(state());
    fs::remove(conf());
    // Two cases share srv/resolv.conf. Writing over an existing file keeps its mode, so it is
    // removed to keep one case's chmod out of the next.
    fs::remove(c.target);
    testkit::writeAll(c.target, original_);
    fs::create_symlink(c.target, conf());
    auto make = [&] {
      return ResolvConfDns(conf().string(), state().string(), {(run / "NetworkManager").string() + "/"});
    };
    {
      auto b = make();
      ASSERT_TRUE(b.apply(5, "orvane0", servers_));
      EXPECT_EQ(testkit::readAll(conf()), want_);
      ASSERT_TRUE(b.revert(5));
      ASSERT_TRUE(fs::is_symlink(conf()));
      EXPECT_EQ(fs::read_symlink(conf()), c.target);
      EXPECT_EQ(testkit::readAll(c.target), original_);

      // Applied again and not reverted, so the end of the scope leaves the tunnel's text in
      // resolv.conf and the saved link in the state folder.
      ASSERT_TRUE(b.apply(5, "orvane0", servers_));
    }  // the service died here
    ASSERT_EQ(::chmod(c.target.c_str(), c.mode_after_the_crash), 0);
    auto next = make();
    // The target is judged anew at the start. In the last case it was fit when the link was saved,
    // but has since become 0666, so the link is not put back and resolv.conf stays a plain file.
    EXPECT_EQ(next.checkSaved().ok(), c.put_back_after_a_crash);
    EXPECT_EQ(next.restoreSaved().ok(), c.put_back_after_a_crash);
    EXPECT_EQ(fs::is_symlink(conf()), c.put_back_after_a_crash);
  }
}

// A DHCP client or network manager rewrites the file while the tunnel is up:
// the tunnel's servers go back in, and the newer file is what the end of the
// tunnel puts back. Both ways of rewriting: in place and by a rename.
TEST_F(ResolvConfTest, ARewriteWhileTheTunnelIsUpIsUndone) {
  const std::string newer = "nameserver 192.0.2.99\n";
  for (bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "rename" : "in place");
    testkit::writeAll(conf(), original_);
    auto b = backend();
    ASSERT_TRUE(b.apply(5, "orvane0", servers_));
    if (by_rename) {
      testkit::writeAll(etc() / "resolv.conf.new", newer);
      // A rename puts a different file under the name, which a watch tied to the old file alone
      // would miss.
      fs::rename(etc() / "resolv.conf.new", conf());
    } else {
      testkit::writeAll(conf(), newer);
    }
    // The watch works in the background, so the result is polled for, up to 10 s, rather than read
    // once.
    EXPECT_TRUE(testkit::waitFor([&] { return testkit::readAll(conf()) == want_; }, 10s)) << testkit::readAll(conf());
    EXPECT_TRUE(testkit::waitFor([&] { return testkit::readAll(b.savedPath()) == newer; }, 10s));
    // The revert must also end the watch, or the write that follows would be taken for one more
    // rewrite and undone.
    ASSERT_TRUE(b.revert(5));
    EXPECT_EQ(testkit::readAll(conf()), newer);
    // No tunnel: a rewrite stays.
    testkit::writeAll(conf(), original_);
    EXPECT_EQ(testkit::readAll(conf()), original_);
  }
}

// A writer that makes a new file and fills it later: nothing is taken from
// the empty file; its finished write is what goes back after the tunnel.
TEST_F(ResolvConfTest, TheWatchWaitsForAFinishedWrite) {
  const std::string newer = "nameserver 192.0.2.99\n";
  testkit::writeAll(conf(), original_);
  auto b = backend();
  ASSERT_TRUE(b.apply(5, "orvane0", servers_));
  // Events come in order: once the watch has seen the marker's, it has seen
  // the creation before it.
  auto settled = [&] {
    // Read before the marker is written. Read afterwards, the count could already include the
    // marker's events, and the wait would run out.
    const size_t seen = b.eventsSeen();
    testkit::writeAll(etc() / "marker", "x");
    return testkit::waitFor([&] { return b.eventsSeen() > seen; }, 10s);
  };
  ASSERT_TRUE(settled());
  ASSERT_EQ(::unlink(conf().c_str()), 0);
  // O_EXCL makes sure that this is a new file and not the old one emptied. It stays open and empty
  // while the watch is given time to see it.
  base::UniqueFd fd(::open(conf().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(settled());
  EXPECT_EQ(testkit::readAll(b.savedPath()), original_) << "nothing taken from the empty file";
  EXPECT_EQ(testkit::readAll(conf()), "") << "the writer's file is left to it";

  ASSERT_EQ(::write(fd.get(), newer.data(), newer.size()), static_cast<ssize_t>(newer.size()));
  // Closing the descriptor is what finishes the write; from here on the watch may take the
  // content.
  fd.reset();
  EXPECT_TRUE(testkit::waitFor([&] { return testkit::readAll(conf()) == want_; }, 10s)) << testkit::readAll(conf());
  // Checked without waiting: the newer file has to be saved before the tunnel's text replaces it,
  // or a crash in between would lose it.
  EXPECT_EQ(testkit::readAll(b.savedPath()), newer);
  ASSERT_TRUE(b.revert(5));
  EXPECT_EQ(testkit::readAll(conf()), newer);
}

// What the state folder holds that is no file of ours never ends the start:
// each is logged and set aside as ".bad", and resolv.conf stays as it is.
TEST_F(ResolvConfTest, OddSavedFilesAreSetAsideAndTheStartGoesOn) {
  struct Case {
    const char* name;
    const char* file;
    // An ASSERT inside a plant function leaves only that function; the test body goes on and fails
    // at its later checks.
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a FIFO", "resolv.conf.saved", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", "resolv.conf.saved", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"a saved link to nothing outside the resolver folders", "resolv.conf.link",
       [this](const fs::path& p) {
         testkit::writeAll(p, (dir_.path() / "gone" / "resolv.conf").string());
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::create_directories(state());
    fs::remove(conf());
    testkit::writeAll(conf(), want_);
    const fs::path planted = state() / c.file;
    c.plant(planted);
    testkit::LogCapture logs;
    NetworkSide::Options o;
    o.resolv_conf = conf().string();
    o.state_dir = state().string();
    // DNS goes to the fake, yet create still looks after the saved files named by resolv_conf and
    // state_dir, so that step does not depend on the backend in use.
    o.dns = std::make_shared<FakeDns>();
    o.log = logs.logger();
    auto side = NetworkSide::create(std::move(o));
    ASSERT_TRUE(side) << side.error().text();
    // symlink_status looks at the planted entry itself. Following it would judge a link by its
    // target, and a link to nothing would seem not to exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted.string() + ".bad")));
    EXPECT_EQ(testkit::readAll(conf()), want_);
    const auto warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Q4V-188: " + planted.string() + " is not put back (")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(") → set aside as " + planted.string() + ".bad")) << warnings[0];
  }
}

TEST_F(ResolvConfTest, AWatchThatCannotStartFailsTheApply) {
  testkit::writeAll(conf(), original_);
  auto b = backend();
  {
    // While this object lives, starting the thread of that name fails as if the system had run out
    // of threads, which gives the EAGAIN text below. The scope ends before the revert.
    base::testing::RefuseThreads refuse("resolver watch");
    auto st = b.apply(5, "orvane0", servers_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "start resolver watch: Resource temporarily unavailable");
  }
  // After a failed apply the revert must still succeed, and the original must be in place whether
  // or not the apply had already touched the file.
  ASSERT_TRUE(b.revert(5));
  EXPECT_EQ(testkit::readAll(conf()), original_);
}

TEST_F(ResolvConfTest, NextStartPutsBackWhatACrashLeft) {
  testkit::writeAll(conf(), original_);
  {
    auto b = backend();
    ASSERT_TRUE(b.apply(5, "orvane0", servers_));
  }  // the service died here
  NetworkSide::Options o;
  o.resolv_conf = conf().string();
  o.state_dir = state().string();
  o.dns = std::make_shared<FakeDns>();
  auto side = NetworkSide::create(std::move(o));
  ASSERT_TRUE(side) << side.error().text();
  EXPECT_EQ(testkit::readAll(conf()), original_);
  // An empty state folder means the original was put back and its saved copy removed, so a later
  // start finds nothing to restore over a newer file.
  EXPECT_TRUE(fs::is_empty(state()));
}

// A resolv.conf that is a mount point of its own (as under `ip netns exec`)
// cannot be renamed over; it is written in place. Runs in a child with a
// private mount namespace, so no mount is ever seen outside.
TEST_F(ResolvConfTest, BindMountedFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path source = dir_.path() / "ns-resolv.conf";
  testkit::writeAll(source, original_);
  // A bind mount needs an existing file to cover. This content differs from the source's, so the
  // two cannot be confused.
  testkit::writeAll(conf(), "nameserver 192.0.2.1\n");
  pid_t pid = ::fork();
  // Test failures recorded in the child would not reach the parent, so the exit code carries the
  // result. The child leaves by _exit, which skips destructors; otherwise it would delete the
  // temporary folder the parent still uses.
  if (pid == 0) {
    int code = 0;
    // The order matters: first a mount namespace of its own, then every mount made private, and
    // only then the bind mount. On a system where "/" is shared, the bind mount would otherwise
    // spread to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), conf().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(10);
    }
    auto b = backend();
    if (!b.apply(5, "orvane0", servers_)) code = 11;
    // The source is read rather than resolv.conf: both names reach the same file through the
    // mount, so the text appears here only if it was written in place. Each step runs only while
    // code is 0, which keeps the first failure.
    if (code == 0 && testkit::readAll(source) != want_) code = 12;
    if (code == 0 && !b.revert(5)) code = 13;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 mount, 11 apply, 12 not in place, 13 revert";
  EXPECT_EQ(testkit::readAll(source), original_);
}

}  // namespace
}  // namespace orv::platform
