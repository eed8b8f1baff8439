// The fallback to catalogue addresses when the API's name leads nowhere. Runs
// in a forked child with its own network and mount namespaces, so the hosts
// file, the firewall rule and the addresses vanish with the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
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
#include <map>
#include <mutex>
#include <sstream>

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

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool loopback_up() {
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

bool run_nft(const std::string& rules_file) {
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

// Everything below runs in the child, inside the new namespaces.
int InNamespace(Report& out, const std::string& dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    out.put("skip", std::string("unshare: ") + std::strerror(errno));
    return kSkip;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    out.put("fail", std::string("private mounts: ") + std::strerror(errno));
    return 1;
  }
  const std::string hosts = dir + "/hosts";
  const std::string rules = dir + "/rules.nft";
  if (!write_file(hosts, "127.0.0.1 localhost\n127.0.0.2 api.orvane.test\n") ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    out.put("fail", std::string("hosts file: ") + std::strerror(errno));
    return 1;
  }
  if (!loopback_up()) {
    out.put("fail", "lo does not come up");
    return 1;
  }
  // The API's name leads to an address that swallows every connection attempt.
  write_file(rules,
             "table ip hub_fallback_test {\n"
             "  chain out {\n"
             "    type filter hook output priority 0; policy accept;\n"
             "    ip daddr 127.0.0.2 meta l4proto tcp drop\n"
             "  }\n"
             "}\n");
  if (!run_nft(rules)) {
    out.put("skip", "nft could not load the rule");
    return kSkip;
  }

  FakeHub::Options good;
  good.listen_address = "127.0.0.3";
  good.server_names = {"api.orvane.test"};
  auto hub = FakeHub::Start(good);
  FakeHub::Options bad = good;
  bad.server_names = {"other.test"};
  auto impostor = FakeHub::Start(bad);
  if (!hub.ok() || !impostor.ok()) {
    out.put("fail", "hubs do not start");
    return 1;
  }
  (*hub)->SetCatalog(R"({"version":1})");
  (*impostor)->SetCatalog(R"({"version":1})");

  auto run = [&](FakeHub& target, const std::string& prefix) {
    Lines log;
    const std::string port = std::to_string(target.port());
    Config c;
    c.APIBase = "https://api.orvane.test:" + port;
    c.Endpoints = [port] { return EndpointLists{{}, {"127.0.0.3:" + port}}; };
    c.Log = log.logger();
    c.ExtraCAPem = (*hub)->pki().ca_pem + (*impostor)->pki().ca_pem;
    Client client(std::move(c));
    auto started = std::chrono::steady_clock::now();
    auto got = client.Bootstrap(base::Context::background(), "");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    out.put(prefix + "ok", got.ok() ? "true" : "false");
    out.put(prefix + "error", got.ok() ? "" : got.error().text());
    out.put(prefix + "unreachable", !got.ok() && IsUnreachable(got.error()) ? "true" : "false");
    out.put(prefix + "elapsed_ms", std::to_string(ms.count()));
    out.put(prefix + "fallback_logged", log.has("hub: Q4V-174: API by name failed (dial tcp 127.0.0.2:" + port +
                                                ": i/o timeout) → connected by catalog address 127.0.0.3:" + port)
                                            ? "true"
                                            : "false");
    out.put(prefix + "requests", std::to_string(target.Requests().size()));
  };
  run(**hub, "good.");
  run(**impostor, "impostor.");
  return 0;
}

std::map<std::string, std::string> RunChild(int& exit_code) {
  char dir[] = "/tmp/hub-fallback-XXXXXX";
  int fds[2];
  if (::mkdtemp(dir) == nullptr || ::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Report out(fds[1]);
    ::_exit(InNamespace(out, dir));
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
  auto found = RunChild(code);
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

}  // namespace
}  // namespace orv::hub
