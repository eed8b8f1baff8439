// The service's socket with the real program: "state" answer time with 1000
// idle subscribers attached, the fan-out of one state event to those 1000
// subscribers, and the program's resident memory when idle after start.
// Runs the program in a scratch folder; its only outside address is a closed
// port on loopback, so a connect fails fast without leaving the machine.
//
// Then a second run of the program whose backend is a loopback port that
// takes connections and never answers: one admitted user other than root
// holds 16 unread 2 MiB log tails and 48 catalogue refreshes (its 64
// connections), and a second user's "state" and root's "killSwitchStatus"
// are timed beside the same without the attack.
//
//   socket_server [path/to/orvanesvc]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "host/test_client.h"

namespace {

using namespace std::chrono_literals;
using namespace orv::host::testing;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;
constexpr gid_t kAdminGroup = 27;  // "sudo": admitted without a login session

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Service {
  pid_t pid = -1;
  std::filesystem::path sock;
  std::filesystem::path root;
};

// Starts the program in `dir` with `api_base` as its backend; waits for its
// readiness. Nothing when it did not report ready.
std::optional<Service> startService(const std::string& program, const std::filesystem::path& dir,
                                    const std::string& api_base) {
  std::filesystem::create_directories(dir);
  const auto settings = dir / "settings.json";
  std::ofstream(settings) << R"({"api_base":")" << api_base << R"(","trust_roots":[")"
                          << orv::base::json::b64encode(orv::base::crypto::randomBytes(32))
                          << R"("],"tenant_key_file":""})";
  std::filesystem::permissions(settings, std::filesystem::perms(0644));
  Service svc{-1, dir / "run" / "s.sock", dir / "root"};

  orv::base::UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "notify").c_str(), sizeof addr.sun_path - 1);
  ::bind(notify.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  const std::vector<std::string> env = {"NOTIFY_SOCKET=" + (dir / "notify").string(),
                                        "ORVANE_ROOT=" + svc.root.string(), "ORVANE_SOCKET=" + svc.sock.string(),
                                        "ORVANE_SETTINGS=" + settings.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>(program.c_str()), nullptr};
  svc.pid = ::fork();
  if (svc.pid == 0) {
    ::execve(args[0], args, envp.data());
    ::_exit(98);
  }
  pollfd p{notify.get(), POLLIN, 0};
  char buf[256];
  if (::poll(&p, 1, 30'000) <= 0 || ::recv(notify.get(), buf, sizeof buf, 0) <= 0) return std::nullopt;
  return svc;
}

void stopService(const Service& svc) {
  ::kill(svc.pid, SIGTERM);
  ::waitpid(svc.pid, nullptr, 0);
}

struct Timed {
  std::vector<double> ms;
  int ok = 0;
  int other = 0;  // answered something else ("the service is busy") or nothing
};

// `n` requests on connections made ahead by `uid` (all of them when it is
// root), one after the other, each timed from its request line to its answer.
Timed timeRequests(const std::filesystem::path& sock, uid_t uid, int n, const std::string& line,
                   std::chrono::milliseconds limit) {
  Timed t;
  for (int i = 0; i < n; i++) {
    orv::base::UniqueFd fd;
    if (uid == 0) {
      fd = dial(sock);
    } else {
      auto fds = dialAs(sock, uid, 1, {kAdminGroup});
      if (!fds.empty()) fd = std::move(fds[0]);
    }
    std::string pending;
    const auto t0 = Clock::now();
    std::optional<std::string> answer;
    if (fd.valid() && sendAll(fd.get(), line)) answer = readLine(fd.get(), pending, limit);
    t.ms.push_back(ms(Clock::now() - t0));
    if (answer && answer->rfind(R"({"ok":true)", 0) == 0) {
      t.ok++;
    } else {
      t.other++;
    }
  }
  std::sort(t.ms.begin(), t.ms.end());
  return t;
}

void printTimed(const char* what, const Timed& t) {
  std::printf("%s: %zu requests, median %.2f ms, max %.2f ms, %d answered ok, %d not\n", what, t.ms.size(),
              t.ms[t.ms.size() / 2], t.ms.back(), t.ok, t.other);
}

double loadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// One user with many slow commands and unread answers against a second
// user's and root's quick ones.
int attack(const std::string& program, const std::filesystem::path& dir) {
  // A backend that takes connections and never says a word.
  orv::base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(silent.get(), 4096) != 0 ||
      ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 1;
  }
  auto svc = startService(program, dir, "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  if (!svc) {
    std::fprintf(stderr, "the service did not report ready\n");
    return 1;
  }
  // A log long enough for full 2 MiB tails.
  {
    std::ofstream log(svc->root / "vpn2.log", std::ios::app);
    const std::string line(127, 'x');
    for (int i = 0; i < (3 << 20) / 128; i++) log << line << '\n';
  }
  std::filesystem::permissions(svc->sock.parent_path(), std::filesystem::perms(0755));
  std::filesystem::permissions(svc->sock, std::filesystem::perms(0777));
  const std::string state = "{\"cmd\":\"state\"}\n";
  const std::string status = "{\"cmd\":\"killSwitchStatus\"}\n";
  constexpr int kSamples = 20;
  const Timed calm_b = timeRequests(svc->sock, kUserB, kSamples, state, 60s);
  const Timed calm_root = timeRequests(svc->sock, 0, kSamples, status, 60s);

  std::vector<orv::base::UniqueFd> a = dialAs(svc->sock, kUserA, 64, {kAdminGroup});
  for (size_t i = 0; i < a.size(); i++) {
    sendAll(a[i].get(), i < 16 ? R"({"cmd":"logTail","args":{"max":2097152}})"
                                 "\n"
                               : R"({"cmd":"catalog","args":{"refresh":1}})"
                                 "\n");
  }
  // The tails' answers are out and unread, the refreshes wait on the backend.
  for (size_t i = 0; i < std::min<size_t>(16, a.size()); i++) {
    pollfd p{a[i].get(), POLLIN, 0};
    ::poll(&p, 1, 30'000);
  }
  std::this_thread::sleep_for(1s);
  const auto begun = Clock::now();
  const Timed hit_b = timeRequests(svc->sock, kUserB, kSamples, state, 60s);
  const Timed hit_root = timeRequests(svc->sock, 0, kSamples, status, 60s);
  const double within = ms(Clock::now() - begun);
  a.clear();
  stopService(*svc);

  std::printf(
      "attack: %zu connections of user %u (16 unread 2 MiB log tails, the rest catalogue refreshes on a "
      "silent backend)\n",
      static_cast<size_t>(64), kUserA);
  printTimed("second user's \"state\", no attack", calm_b);
  printTimed("second user's \"state\", under the attack", hit_b);
  printTimed("root's \"killSwitchStatus\", no attack", calm_root);
  printTimed("root's \"killSwitchStatus\", under the attack", hit_root);
  std::printf("all %d answers under the attack within %.0f ms of its start\n", 2 * kSamples, within);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : ORV_SVC;
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // The other users reach the socket through it.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::printf("load average at the start: %.2f\n", loadAverage());
  auto svc = startService(program, dir / "calm", "https://127.0.0.1:9");
  if (!svc) {
    std::fprintf(stderr, "the service did not report ready\n");
    return 1;
  }
  const pid_t pid = svc->pid;
  const auto sock = svc->sock;
  std::this_thread::sleep_for(2s);
  const long idle_rss = rssKb(pid);

  constexpr int kSubscribers = 1000;
  std::vector<orv::base::UniqueFd> subs;
  std::vector<std::string> pending(kSubscribers);
  for (int i = 0; i < kSubscribers; i++) {
    subs.push_back(dial(sock));
    sendAll(subs.back().get(), "{\"cmd\":\"subscribe\"}\n");
    readLine(subs.back().get(), pending[i]);
  }

  constexpr int kRequests = 5000;
  std::vector<double> times;
  times.reserve(kRequests);
  for (int i = 0; i < kRequests; i++) {
    const auto t0 = Clock::now();
    auto answer = request(sock, "{\"cmd\":\"state\"}\n");
    times.push_back(ms(Clock::now() - t0));
    if (!answer) return 1;
  }
  std::sort(times.begin(), times.end());

  // One connect publishes state changes; time each event's way to all 1000.
  orv::base::UniqueFd ep(::epoll_create1(0));
  for (int i = 0; i < kSubscribers; i++) {
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, subs[i].get(), &ev);
  }
  std::vector<int> lines(kSubscribers, 0);
  std::vector<Clock::time_point> first_seen, last_seen;
  const auto sent = Clock::now();
  std::thread connector([&] { request(sock, "{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}\n"); });
  int complete_events = 0;
  for (auto until = Clock::now() + 20s; Clock::now() < until && complete_events < 2;) {
    epoll_event evs[64];
    const int n = ::epoll_wait(ep.get(), evs, 64, 1000);
    for (int k = 0; k < n; k++) {
      const int i = static_cast<int>(evs[k].data.u32);
      char rb[65536];
      const ssize_t got = ::recv(subs[i].get(), rb, sizeof rb, 0);
      if (got <= 0) continue;
      for (ssize_t b = 0; b < got; b++) {
        if (rb[b] != '\n') continue;
        const size_t idx = static_cast<size_t>(lines[i]++);
        const auto now = Clock::now();
        if (first_seen.size() <= idx) {
          first_seen.resize(idx + 1, now);
          last_seen.resize(idx + 1, now);
        }
        last_seen[idx] = now;
        if (std::count(lines.begin(), lines.end(), static_cast<int>(idx + 1)) == kSubscribers) complete_events++;
      }
    }
  }
  connector.join();

  std::printf("idle RSS after start: %.1f MB\n", static_cast<double>(idle_rss) / 1024.0);
  std::printf("\"state\" with %d subscribers attached, %d requests: median %.3f ms, p99 %.3f ms\n", kSubscribers,
              kRequests, times[times.size() / 2], times[times.size() * 99 / 100]);
  for (size_t e = 0; e < first_seen.size(); e++) {
    std::printf("state event %zu: first subscriber after %.2f ms, all %d after %.2f ms (spread %.2f ms)\n", e + 1,
                ms(first_seen[e] - sent), kSubscribers, ms(last_seen[e] - sent), ms(last_seen[e] - first_seen[e]));
  }
  std::printf("RSS with %d subscribers: %.1f MB\n", kSubscribers, static_cast<double>(rssKb(pid)) / 1024.0);

  subs.clear();
  stopService(*svc);

  const int failed = attack(program, dir / "attack");
  std::printf("load average at the end: %.2f\n", loadAverage());
  std::filesystem::remove_all(dir);
  return failed;
}
