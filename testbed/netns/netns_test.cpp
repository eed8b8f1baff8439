/*
 * Exercises the network namespace harness end to end against the real kernel and real tools, which
 * is why the fixture skips its tests unless they run as root. A test gets its namespaces as owning
 * pointers from the fixture, runs or spawns programs inside them, and where it needs traffic joins
 * two of them with a veth pair first. Results are checked both through what the harness reports
 * and through what the host itself shows under /var/run/netns, /tmp and /proc. Cleanup follows
 * from the pointers going out of scope, except in the sweep test, where a child is killed so that
 * no destructor runs.
 */
#include "netns/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orv::testbed::netns {
namespace {

bool namespaceExists(const std::string& name) { return std::filesystem::exists("/var/run/netns/" + name); }

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The command name stands in parentheses and may itself contain spaces or ')', so only the last
  // ')' is a sure anchor, with the state letter two places on. In "42 (sleep) Z 1" the ')' is at 9
  // and the 'Z' at 11.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
  }
  // Records a failure but does not stop the test: it returns null, so every caller has to assert
  // on the pointer before using it.
  std::unique_ptr<Namespace> make() {
    auto ns = Namespace::create();
    EXPECT_TRUE(ns) << ns.error().text();
    return ns ? std::move(*ns) : nullptr;
  }
};

TEST_F(NetnsTest, RunCapturesResultsInsideTheNamespace) {
  auto ns = make();
  ASSERT_TRUE(ns);
  struct Case {
    const char* what;
    Argv argv;
    RunOptions opts;
    int exit_code;
    bool timed_out;
    std::string out;
  };
  // An exit code of -1 covers both a program that ran out of time and one that could not be
  // started; timed_out is what tells the two apart.
  const Case cases[] = {
      {"stdin reaches the program", {"cat"}, {"hello\n", Millis(5000), {}}, 0, false, "hello\n"},
      {"exit code", {"false"}, {}, 1, false, ""},
      {"time limit", {"sleep", "30"}, {"", Millis(200), {}}, -1, true, ""},
      {"environment", {"printenv", "ORV_PROBE"}, {"", Millis(5000), {"ORV_PROBE=x y"}}, 0, false, "x y\n"},
      {"missing program", {"/nonexistent/orv"}, {}, -1, false, ""},
  };
  for (const auto& c : cases) {
    auto r = ns->run(c.argv, c.opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.describe();
    EXPECT_EQ(r.timed_out, c.timed_out) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  // A fresh namespace holds nothing but lo, and lo is up.
  auto links = ns->run({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links.ok()) << links.describe();
  // With -o each link takes one line, so the number of newlines is the number of links.
  EXPECT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
  EXPECT_NE(links.out.find("lo:"), std::string::npos);
  EXPECT_NE(links.out.find("UP"), std::string::npos);
}

TEST_F(NetnsTest, DestroyStopsProcessesAndRemovesTheNamespace) {
  auto ns = make();
  ASSERT_TRUE(ns);
  // Copied out now because both are needed after the namespace object is gone.
  std::string name = ns->name(), dir = ns->dir();
  EXPECT_TRUE(namespaceExists(name));
  auto sleeper = ns->spawn({"sleep", "600"});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  pid_t pid = (*sleeper)->pid();
  ns.reset();
  EXPECT_FALSE(namespaceExists(name));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The test still shares ownership of the process handle, so it can be asked after the namespace
  // is destroyed; the next check asks the kernel by pid instead.
  EXPECT_FALSE((*sleeper)->running());
  EXPECT_TRUE(processGone(pid));
}

// A run killed outright leaves its namespace and processes behind; the
// sweep of the next run removes them, and leaves live runs' namespaces alone.
TEST_F(NetnsTest, SweepRemovesWhatAKilledRunLeft) {
  // Belongs to this live run and must survive the sweep at the end.
  auto mine = make();
  ASSERT_TRUE(mine);
  int pipefd[2];
  // Close-on-exec matters: a sleeper that inherited the write end would outlive the child and keep
  // the read loop below from ever seeing end of file.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // The child leaves only by _exit or SIGKILL, so neither the destructors of its namespace nor
    // the inherited copy of `mine` run in it.
    auto ns = Namespace::create();
    if (!ns) ::_exit(2);
    auto p = (*ns)->spawn({"sleep", "600"});
    if (!p) ::_exit(3);
    std::string msg = (*ns)->name() + " " + std::to_string((*p)->pid()) + "\n";
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::raise(SIGKILL);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[128];
  // Reads until end of file, which comes once the parent has closed its write end and the child
  // has died.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // The child's early exits with 2 or 3 land here, before the possibly empty message is parsed.
  ASSERT_TRUE(WIFSIGNALED(st)) << "child failed early: " << st;
  std::string stale = msg.substr(0, msg.find(' '));
  pid_t orphan = static_cast<pid_t>(std::stol(msg.substr(msg.find(' ') + 1)));
  ASSERT_TRUE(namespaceExists(stale));
  // The sleeper must still be alive here, or the checks after the sweep would prove nothing.
  ASSERT_FALSE(processGone(orphan));

  // At least one, not exactly one, since other killed runs may have left namespaces on the same
  // host.
  EXPECT_GE(sweepStale(), 1);
  EXPECT_FALSE(namespaceExists(stale));
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + stale));
  EXPECT_TRUE(waitFor([&] { return processGone(orphan); }, Millis(3000)));
  EXPECT_TRUE(namespaceExists(mine->name()));
}

TEST_F(NetnsTest, VethPairCarriesBothFamilies) {
  auto a = make(), b = make();
  ASSERT_TRUE(a && b);
  auto v = connect(*a, *b, 1);
  ASSERT_TRUE(v) << v.error().text();
  for (const auto& to : {v->b.ip4, v->b.ip6}) {
    auto r = runPing(*a, to, 1);
    EXPECT_TRUE(r.ok()) << to << ": " << r.describe();
  }
  // Nothing of it shows in the test's own namespace.
  auto here = runHere({"ip", "-o", "addr", "show"});
  EXPECT_EQ(here.out.find("10.201."), std::string::npos);
  EXPECT_EQ(here.out.find("fd00:201:"), std::string::npos);
}

TEST_F(NetnsTest, WireguardGoPairPassesTrafficThroughTheTunnel) {
  auto a = make(), b = make();
  ASSERT_TRUE(a && b);
  auto v = connect(*a, *b, 2);
  ASSERT_TRUE(v) << v.error().text();
  WgKey ka = WgKey::generate(), kb = WgKey::generate();
  WgGoConfig ca, cb;
  ca.ifname = uniqueIfname();
  ca.key = &ka;
  ca.listen_port = 51820;
  ca.peer_public_b64 = kb.publicB64();
  // Host prefixes admit just the peer's own tunnel addresses, while the wider prefixes in
  // `addresses` give the route to it.
  ca.allowed_ips = {"10.201.100.2/32", "fd00:201:100::2/128"};
  ca.endpoint = v->b.ip4 + ":51821";
  ca.addresses = {"10.201.100.1/24", "fd00:201:100::1/64"};
  // This side gets no endpoint, so it cannot start the handshake; the pings from `a` must come
  // first, and they also teach it the peer's address.
  cb.ifname = uniqueIfname();
  cb.key = &kb;
  cb.listen_port = 51821;
  cb.peer_public_b64 = ka.publicB64();
  cb.allowed_ips = {"10.201.100.1/32", "fd00:201:100::1/128"};
  cb.addresses = {"10.201.100.2/24", "fd00:201:100::2/64"};
  auto wa = startWireguardGo(*a, ca);
  ASSERT_TRUE(wa) << wa.error().text();
  auto wb = startWireguardGo(*b, cb);
  ASSERT_TRUE(wb) << wb.error().text();

  for (const char* to : {"10.201.100.2", "fd00:201:100::2"}) {
    auto r = runPing(*a, to, 2);
    EXPECT_TRUE(r.ok()) << to << ": " << r.describe() << "\n" << (*wa)->output();
  }
  auto show = wgShow(*b, cb.ifname);
  ASSERT_TRUE(show) << show.error().text();
  EXPECT_EQ(show->public_key, kb.publicB64());
  EXPECT_EQ(show->listen_port, 51821);
  ASSERT_EQ(show->peers.size(), 1u);
  const auto& peer = show->peers[0];
  EXPECT_EQ(peer.public_key, ka.publicB64());
  EXPECT_EQ(peer.endpoint, v->a.ip4 + ":51820");  // learnt from the initiation
  EXPECT_GT(peer.latest_handshake, 0);
  EXPECT_GT(peer.rx, 0u);
  EXPECT_GT(peer.tx, 0u);

  auto st = tcpTransfer(*b, "10.201.100.2", 5001, *a, 2 << 20);
  EXPECT_TRUE(st) << st.error().text();
  auto after = wgShow(*b, cb.ifname);
  ASSERT_TRUE(after) << after.error().text();
  // `b` is the server and takes in the full 2 << 20 = 2097152 bytes, and the count also includes
  // WireGuard's own overhead, so it must grow by more than the payload.
  EXPECT_GT(after->peers.at(0).rx, peer.rx + (2u << 20));
}

TEST_F(NetnsTest, DnsAnswersUntilAnNftTableDropsThePath) {
  auto a = make(), b = make();
  ASSERT_TRUE(a && b);
  auto v = connect(*a, *b, 3);
  ASSERT_TRUE(v) << v.error().text();
  auto dns = startDns(*b, v->b.ip4);
  ASSERT_TRUE(dns) << dns.error().text();

  auto got = queryA(*a, v->b.ip4, kProbeName);
  ASSERT_TRUE(got) << got.error().text() << "\n" << (*dns)->output();
  EXPECT_EQ(*got, std::vector<std::string>{std::string(kProbeAnswer)});

  auto table = nft(*b, "inet", "orv_drop", "chain in { type filter hook input priority 0; udp dport 53 drop; }");
  ASSERT_TRUE(table) << table.error().text();
  // The drop is silent, so the query fails by running out its 500 ms.
  EXPECT_FALSE(queryA(*a, v->b.ip4, kProbeName, Millis(500)));
  ASSERT_TRUE((*table)->remove());
  // Working again after the removal shows that the table, not a dead server, caused the failure.
  got = queryA(*a, v->b.ip4, kProbeName);
  EXPECT_TRUE(got) << got.error().text();
}

}  // namespace
}  // namespace orv::testbed::netns
