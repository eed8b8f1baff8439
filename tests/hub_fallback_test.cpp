// The fallback to catalogue addresses when the API's name leads nowhere, and
// dials by name when the name service never answers. Each case runs in a
// forked child with its own network and mount namespaces, so the files laid
// over /etc, the firewall rule and the addresses vanish with the child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/dial.h"
#include "fakehub/fakehub.h"
#include "hub/hub.h"

namespace orv::hub {
namespace {

using namespace std::chrono_literals;
using testbed::FakeHub;

constexpr int kSkip = 77;

// Findings travel to the parent as "key=value" lines on a pipe.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void put(const std::string& key, const std::string& value) {
    std::string line = key + "=" + value;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

bool writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

bool runNft(const std::string& rules_file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {"nft", "-f", rules_file.c_str(), nullptr};
    ::execv("/usr/sbin/nft", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  logx::Logger logger() {
    return logx::Logger([this](logx::Level, std::string_view t) {
      std::lock_guard lk(mu);
      all.emplace_back(t);
    });
  }
  bool has(const std::string& text) {
    std::lock_guard lk(mu);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// Everything below runs in the child. Moves it into new network and mount
// namespaces with only loopback up and each of `files` (path in /etc → text)
// laid over the machine's. 0 when done, else the code to exit with.
int enterNamespace(Report& out, const std::string& dir, const std::map<std::string, std::string>& files) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    out.put("skip", std::string("unshare: ") + std::strerror(errno));
    return kSkip;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    out.put("fail", std::string("private mounts: ") + std::strerror(errno));
    return 1;
  }
  for (const auto& [path, text] : files) {
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    if (!writeFile(copy, text) || ::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      out.put("fail", path + ": " + std::strerror(errno));
      return 1;
    }
  }
  if (!loopbackUp()) {
    out.put("fail", "lo does not come up");
    return 1;
  }
  return 0;
}

// The API's name leads to an address that swallows every connection attempt.
int nameLeadsNowhere(Report& out, const std::string& dir) {
  if (int code = enterNamespace(out, dir, {{"/etc/hosts", "127.0.0.1 localhost\n127.0.0.2 api.orvane.test\n"}})) {
    return code;
  }
  const std::string rules = dir + "/rules.nft";
  writeFile(rules,
            "table ip hub_fallback_test {\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    ip daddr 127.0.0.2 meta l4proto tcp drop\n"
            "  }\n"
            "}\n");
  if (!runNft(rules)) {
    out.put("skip", "nft could not load the rule");
    return kSkip;
  }

  FakeHub::Options good;
  good.listen_address = "127.0.0.3";
  good.server_names = {"api.orvane.test"};
  auto hub = FakeHub::start(good);
  FakeHub::Options bad = good;
  bad.server_names = {"other.test"};
  auto impostor = FakeHub::start(bad);
  if (!hub.ok() || !impostor.ok()) {
    out.put("fail", "hubs do not start");
    return 1;
  }
  (*hub)->setCatalog(R"({"version":1})");
  (*impostor)->setCatalog(R"({"version":1})");

  auto run = [&](FakeHub& target, const std::string& prefix) {
    Lines log;
    const std::string port = std::to_string(target.port());
    Config c;
    c.api_base = "https://api.orvane.test:" + port;
    c.endpoints = [port] { return EndpointLists{{}, {"127.0.0.3:" + port}}; };
    c.log = log.logger();
    c.extra_ca_pem = (*hub)->pki().ca_pem + (*impostor)->pki().ca_pem;
    Client client(std::move(c));
    auto started = std::chrono::steady_clock::now();
    auto got = client.bootstrap(base::Context::background(), "");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    out.put(prefix + "ok", got.ok() ? "true" : "false");
    out.put(prefix + "error", got.ok() ? "" : got.error().text());
    out.put(prefix + "unreachable", !got.ok() && isUnreachable(got.error()) ? "true" : "false");
    out.put(prefix + "elapsed_ms", std::to_string(ms.count()));
    out.put(prefix + "fallback_logged", log.has("hub: Q4V-174: API by name failed (dial tcp 127.0.0.2:" + port +
                                                ": i/o timeout) → connected by catalog address 127.0.0.3:" + port)
                                            ? "true"
                                            : "false");
    out.put(prefix + "requests", std::to_string(target.requests().size()));
  };
  run(**hub, "good.");
  run(**impostor, "impostor.");
  return 0;
}

// The nameserver of the namespace: takes every query, answers none.
class SilentResolver {
 public:
  bool start() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &sa.sin_addr);
    return fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Waits up to `limit` for a query that asks for `name` (other queries are read and dropped).
  bool asked(const std::string& name, std::chrono::milliseconds limit) {
    std::string wire;  // the name as DNS writes it: length-prefixed labels
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) wire += static_cast<char>(label.size()) + label;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(wire) != std::string_view::npos) return true;
    }
  }

 private:
  base::UniqueFd fd_;
};

using Dialing = std::future<base::Result<base::UniqueFd>>;

// What a dial ended with; a dial still running after 5 s fails the child at
// once (its lookup may take the resolver's full time-out to give up).
std::string settle(Report& out, const std::string& what, Dialing& dialing) {
  if (dialing.wait_for(5s) != std::future_status::ready) {
    out.put("fail", what + " still dialing after 5 s");
    ::_exit(1);
  }
  auto r = dialing.get();
  return r.ok() ? "connected" : r.error().text();
}

// The name service never answers: every dial by name must still end with its
// limit or its context, and the API client turn to the catalogue's address.
int resolverNeverAnswers(Report& out, const std::string& dir) {
  if (int code = enterNamespace(out, dir,
                                {{"/etc/hosts", "127.0.0.1 localhost\n127.0.0.3 named.orvane.test\n"},
                                 {"/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n"},
                                 {"/etc/nsswitch.conf", "hosts: files dns\n"}})) {
    return code;
  }
  SilentResolver dns;
  FakeHub::Options o;
  o.listen_address = "127.0.0.3";
  o.server_names = {"api.orvane.test"};
  auto hub = FakeHub::start(o);
  if (!dns.start() || !hub.ok()) {
    out.put("fail", "resolver or hub do not start");
    return 1;
  }
  (*hub)->setCatalog(R"({"version":1})");
  const std::string port = std::to_string((*hub)->port());
  const base::Context bg = base::Context::background();

  // A name from the hosts file still goes through the lookup.
  auto named = base::dialTcp(bg, "tcp", "named.orvane.test:" + port, {.limit = 10s});
  out.put("named", named.ok() ? "connected" : named.error().text());

  // The limit, measured on the dial's own clock.
  base::FakeClock clock;
  Dialing limited = std::async(std::launch::async, [&] {
    return base::dialTcp(bg, "tcp", "limit.orvane.test:" + port, {.limit = 10s, .clock = &clock});
  });
  out.put("limit.asked", dns.asked("limit.orvane.test", 5s) ? "true" : "false");
  clock.advance(10s);
  out.put("limit.error", settle(out, "limit", limited));

  // The caller's cancel.
  base::Context ctx = base::Context::withCancel(bg);
  Dialing cancelled = std::async(
      std::launch::async, [&] { return base::dialTcp(ctx, "tcp", "cancel.orvane.test:" + port, {.limit = 10s}); });
  out.put("cancel.asked", dns.asked("cancel.orvane.test", 5s) ? "true" : "false");
  auto cancelled_at = std::chrono::steady_clock::now();
  ctx.cancel();
  out.put("cancel.error", settle(out, "cancel", cancelled));
  out.put("cancel.ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - cancelled_at)
                                          .count()));

  // The API client with its own dialer: the name gets its 2 s, then the address.
  Lines log;
  Config c;
  c.api_base = "https://api.orvane.test:" + port;
  c.endpoints = [port] { return EndpointLists{{}, {"127.0.0.3:" + port}}; };
  c.log = log.logger();
  c.extra_ca_pem = (*hub)->pki().ca_pem;
  Client client(std::move(c));
  auto started = std::chrono::steady_clock::now();
  auto got = client.bootstrap(bg, "");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  out.put("hub.ok", got.ok() ? "true" : "false");
  out.put("hub.error", got.ok() ? "" : got.error().text());
  out.put("hub.elapsed_ms", std::to_string(ms.count()));
  out.put("hub.fallback_logged",
          log.has("hub: Q4V-174: API by name failed (dial tcp: lookup api.orvane.test: i/o timeout) → connected by "
                  "catalog address 127.0.0.3:" +
                  port)
              ? "true"
              : "false");
  // Lookups given up on may still be waiting for the resolver; leave without them.
  out.put("done", "true");
  ::_exit(0);
}

std::map<std::string, std::string> runChild(int (*body)(Report&, const std::string&), int& exit_code) {
  char dir[] = "/tmp/hub-fallback-XXXXXX";
  int fds[2];
  if (::mkdtemp(dir) == nullptr || ::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Report out(fds[1]);
    ::_exit(body(out, dir));
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove_all(dir);
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

TEST(HubFallback, CatalogueAddressAfterTheNameDialLimitWithTheNameStillVerified) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  int code = 0;
  auto found = runChild(nameLeadsNowhere, code);
  if (code == kSkip) GTEST_SKIP() << found["skip"];
  ASSERT_EQ(code, 0) << found["fail"];

  // The name dial gives up after its 2 s; the catalogue address answers.
  EXPECT_EQ(found["good.ok"], "true") << found["good.error"];
  EXPECT_EQ(found["good.fallback_logged"], "true");
  EXPECT_EQ(found["good.requests"], "1");
  int64_t ms = std::stoll(found["good.elapsed_ms"]);
  EXPECT_GE(ms, 1800);
  EXPECT_LE(ms, 3000);

  // An address whose certificate is for another name is refused by TLS.
  EXPECT_EQ(found["impostor.ok"], "false");
  EXPECT_EQ(found["impostor.unreachable"], "true");
  EXPECT_NE(found["impostor.error"].find("tls: failed to verify certificate: not valid for \"api.orvane.test\""),
            std::string::npos)
      << found["impostor.error"];
  EXPECT_EQ(found["impostor.fallback_logged"], "true");
  EXPECT_EQ(found["impostor.requests"], "0");
}

TEST(HubFallback, ResolverThatNeverAnswersCannotHoldADialPastItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  int code = 0;
  auto found = runChild(resolverNeverAnswers, code);
  if (code == kSkip) GTEST_SKIP() << found["skip"];
  ASSERT_EQ(code, 0) << found["fail"];
  ASSERT_EQ(found["done"], "true");

  EXPECT_EQ(found["named"], "connected");
  // Each lookup was under way at the resolver when its dial was ended.
  EXPECT_EQ(found["limit.asked"], "true");
  EXPECT_EQ(found["limit.error"], "dial tcp: lookup limit.orvane.test: i/o timeout");
  EXPECT_EQ(found["cancel.asked"], "true");
  EXPECT_EQ(found["cancel.error"], "dial tcp: lookup cancel.orvane.test: operation was canceled");
  EXPECT_LT(std::stoll(found["cancel.ms"]), 2000);

  EXPECT_EQ(found["hub.ok"], "true") << found["hub.error"];
  EXPECT_EQ(found["hub.fallback_logged"], "true");
  int64_t ms = std::stoll(found["hub.elapsed_ms"]);
  EXPECT_GE(ms, 1800);
  EXPECT_LE(ms, 3000);
}

}  // namespace
}  // namespace orv::hub
