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
// "tails": root asks for 300 log tails of 2 MiB and reads none of them; the
// program's resident memory before, with the answers out, and after the
// clients went.
//
// "stall" (on the namespace testbed): a person's session while the backend
// has become unreachable (its port dropped at the router). The person's
// "disconnect" is timed with the backend up, unreachable, and unreachable
// while a user other than root keeps eight "flush" requests out; then, with
// a new session and two such users flooding "flush" and "disconnect", a third
// user's "state" and root's "killSwitchStatus" are timed.
//
// With a second program (an older build), "tails" and "stall" run for both,
// one after the other in the same run.
//
//   socket_server [--only calm,attack,tails,stall] [path/to/orvanesvc [path/to/old/orvanesvc]]
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "host/test_client.h"
#include "netns/netns.h"
#include "svcbed/svcbed.h"

namespace {

using namespace std::chrono_literals;
using namespace orv::host::testing;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;
constexpr uid_t kUserC = 65532;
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

// Root asks for `n` log tails of 2 MiB and reads none; the program's memory
// before, once every answer is out (or refused), and a while after the
// clients went.
int rootTails(const std::string& label, const std::string& program, const std::filesystem::path& dir) {
  auto svc = startService(program, dir, "https://127.0.0.1:9");
  if (!svc) {
    std::fprintf(stderr, "the service did not report ready\n");
    return 1;
  }
  {
    std::ofstream log(svc->root / "vpn2.log", std::ios::app);
    const std::string line(127, 'x');
    for (int i = 0; i < (3 << 20) / 128; i++) log << line << '\n';
  }
  std::this_thread::sleep_for(1s);
  const long before = rssKb(svc->pid);
  constexpr int kTails = 300;
  std::vector<orv::base::UniqueFd> fds;
  for (int i = 0; i < kTails; i++) {
    fds.push_back(dial(svc->sock));
    sendAll(fds.back().get(), R"({"cmd":"logTail","args":{"max":2097152}})"
                              "\n");
  }
  // Every client has the start of its answer (or the refusal).
  int full = 0, refused = 0;
  for (auto& fd : fds) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) continue;
    char head[64];
    const ssize_t got = ::recv(fd.get(), head, sizeof head, MSG_PEEK);
    if (got > 0 && std::string_view(head, static_cast<size_t>(got)).starts_with(R"({"ok":true)")) {
      full++;
    } else {
      refused++;
    }
  }
  std::this_thread::sleep_for(1s);
  const long out = rssKb(svc->pid);
  fds.clear();
  std::this_thread::sleep_for(3s);
  const long after = rssKb(svc->pid);
  stopService(*svc);
  std::printf(
      "%s: %d unread 2 MiB log tails of root: %d answered, %d busy; RSS %.1f MB before, %.1f MB with them out, "
      "%.1f MB 3 s after the clients went\n",
      label.c_str(), kTails, full, refused, before / 1024.0, out / 1024.0, after / 1024.0);
  return 0;
}

// Makes the socket reachable for the other users: every folder above it
// traversable, the socket writable (scratch folders only).
void openSocket(const std::filesystem::path& sock) {
  std::filesystem::permissions(sock, std::filesystem::perms(0777));
  for (auto p = sock.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  }
}

// One request of `uid` (root: 0) on a fresh connection, timed; the answer.
std::pair<double, std::optional<std::string>> timedAs(const std::filesystem::path& sock, uid_t uid,
                                                      const std::string& line, std::chrono::milliseconds limit) {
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
  return {ms(Clock::now() - t0), answer};
}

// A user other than root that keeps `each` of every one of `lines` out:
// each answered request is sent again, until stop().
class Flood {
 public:
  Flood(std::filesystem::path sock, uid_t uid, std::vector<std::string> lines, size_t each)
      : sock_(std::move(sock)), uid_(uid), lines_(std::move(lines)), each_(each), thread_([this] { run(); }) {}
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }

 private:
  void run() {
    std::vector<std::pair<orv::base::UniqueFd, size_t>> out;
    while (!stop_) {
      // Requests answered at once come back at most 50 times a second.
      std::this_thread::sleep_for(20ms);
      std::vector<size_t> want(lines_.size(), each_);
      for (const auto& [fd, kind] : out) want[kind]--;
      for (size_t k = 0; k < lines_.size(); k++) {
        if (want[k] == 0) continue;
        for (auto& fd : dialAs(sock_, uid_, want[k], {kAdminGroup})) {
          if (sendAll(fd.get(), lines_[k])) out.emplace_back(std::move(fd), k);
        }
      }
      std::vector<pollfd> ps;
      for (const auto& o : out) ps.push_back({o.first.get(), POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
      for (size_t i = ps.size(); i-- > 0;) {
        if (ps[i].revents == 0) continue;
        answered_++;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::filesystem::path sock_;
  uid_t uid_;
  std::vector<std::string> lines_;
  size_t each_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

constexpr char kConnectDE[] = R"({"cmd":"connect","args":{"country":"DE"}})"
                              "\n";
constexpr char kConnected[] = R"({"ok":true,"result":{"ok":true}})";
constexpr char kPersonStops[] = R"({"cmd":"disconnect","args":{"reason":"user"}})"
                                "\n";

// The person's disconnect, timed, while `during` runs; and how long after the
// request "state" still read "connected" (polled every 20 ms).
struct Stop {
  double ms = -1;
  double connected_for_ms = -1;
  std::string phase_after;
};
Stop personStops(orv::testbed::ServiceBed& bed) {
  std::atomic<bool> done{false};
  std::atomic<double> left_connected{-1};
  const auto t0 = Clock::now();
  std::thread poll([&] {
    while (!done) {
      const std::string phase = bed.serviceState().value("phase", "");
      if (phase != "connected") {
        left_connected = ms(Clock::now() - t0);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto [took, answer] = timedAs(bed.socket(), kUserB, kPersonStops, 120s);
  done = true;
  poll.join();
  Stop s;
  s.ms = answer ? took : -1;
  s.connected_for_ms = left_connected;
  s.phase_after = bed.serviceState().value("phase", "");
  return s;
}

int stall(const std::string& label, const std::string& program) {
  auto bed = orv::testbed::ServiceBed::create({{"de1", "DE", 2}}, program);
  if (!bed.ok()) {
    std::fprintf(stderr, "testbed: %s\n", bed.error().text().c_str());
    return 1;
  }
  orv::testbed::ServiceBed& b = **bed;
  if (auto s = b.start(); !s.ok()) {
    std::fprintf(stderr, "the service did not start: %s\n", s.error().text().c_str());
    return 1;
  }
  openSocket(b.socket());
  const std::string hub_port = std::to_string(b.world().hub().port());
  auto connect = [&] { return b.request(kConnectDE, 60s) == kConnected; };
  // The backend's port dropped at the router: every request to it hangs
  // until its sender gives up.
  auto unreachable = [&] {
    return orv::testbed::netns::nft(b.world().router(), "inet", "orvbench",
                                    "chain in { type filter hook input priority 0; ip daddr " +
                                        std::string(orv::testbed::kApiIP) + " tcp dport " + hub_port + " drop; }");
  };
  auto print = [&](const char* what, const Stop& s) {
    const std::string left =
        s.connected_for_ms < 0 ? std::string("all along") : fmt::format("until {:.0f} ms", s.connected_for_ms);
    std::printf(
        "%s: the person's disconnect, %s: answered after %.0f ms; \"state\" said \"connected\" %s, then \"%s\"\n",
        label.c_str(), what, s.ms, left.c_str(), s.phase_after.c_str());
  };
  const std::string flush = "{\"cmd\":\"flush\"}\n";
  const std::string stop_line = "{\"cmd\":\"disconnect\"}\n";

  if (!connect()) return std::fprintf(stderr, "%s: no connect\n", label.c_str()), 1;
  print("backend up", personStops(b));

  if (!connect()) return std::fprintf(stderr, "%s: no connect\n", label.c_str()), 1;
  {
    auto drop = unreachable();
    if (!drop.ok()) return std::fprintf(stderr, "nft: %s\n", drop.error().text().c_str()), 1;
    print("backend unreachable", personStops(b));
  }

  if (!connect()) return std::fprintf(stderr, "%s: no connect\n", label.c_str()), 1;
  {
    auto drop = unreachable();
    if (!drop.ok()) return 1;
    Flood a(b.socket(), kUserA, {flush}, 8);
    std::this_thread::sleep_for(2s);
    print("backend unreachable, user A keeps 8 \"flush\" out", personStops(b));
    a.stop();
  }

  if (!connect()) return std::fprintf(stderr, "%s: no connect\n", label.c_str()), 1;
  {
    auto drop = unreachable();
    if (!drop.ok()) return 1;
    Flood a(b.socket(), kUserA, {flush}, 4);
    Flood c(b.socket(), kUserC, {flush}, 4);
    std::this_thread::sleep_for(2s);
    Flood a_stops(b.socket(), kUserA, {stop_line}, 4);
    Flood c_stops(b.socket(), kUserC, {stop_line}, 4);
    std::this_thread::sleep_for(2s);
    const auto begun = Clock::now();
    constexpr int kSamples = 10;
    const Timed state_b = timeRequests(b.socket(), kUserB, kSamples, "{\"cmd\":\"state\"}\n", 120s);
    const Timed status_root = timeRequests(b.socket(), 0, kSamples, "{\"cmd\":\"killSwitchStatus\"}\n", 120s);
    const double within = ms(Clock::now() - begun);
    a_stops.stop();
    c_stops.stop();
    a.stop();
    c.stop();
    std::printf(
        "%s: users A and C flood \"flush\" (4 each) and \"disconnect\" (4 each) on a session, backend "
        "unreachable:\n",
        label.c_str());
    printTimed("  user B's \"state\"", state_b);
    printTimed("  root's \"killSwitchStatus\"", status_root);
    std::printf("  all %d answers within %.0f ms\n", 2 * kSamples, within);
  }
  b.stop(SIGTERM);
  return 0;
}

int calm(const std::string& program, const std::filesystem::path& dir);

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      std::istringstream names(argv[++i]);
      for (std::string n; std::getline(names, n, ',');) only.insert(n);
    } else if (a.starts_with("-") || programs.size() == 2) {
      std::fprintf(stderr, "usage: socket_server [--only calm,attack,tails,stall] [orvanesvc [old orvanesvc]]\n");
      return 2;
    } else {
      programs.push_back(a);
    }
  }
  if (programs.empty()) programs.emplace_back(ORV_SVC);
  auto wanted = [&](const char* name) { return only.empty() || only.count(name) > 0; };
  const std::string program = programs[0];
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // The other users reach the socket through it.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::printf("load average at the start: %.2f\n", loadAverage());
  int failed = 0;
  if (wanted("calm")) failed |= calm(program, dir);
  if (wanted("attack")) failed |= attack(program, dir / "attack");
  // The older build first, then this one, in the same run.
  if (wanted("tails")) {
    for (size_t i = programs.size(); i-- > 0;) {
      failed |= rootTails(i == 0 ? "this build" : "old build", programs[i], dir / ("tails" + std::to_string(i)));
    }
  }
  if (wanted("stall")) {
    for (size_t i = programs.size(); i-- > 0;) {
      std::printf("load average: %.2f\n", loadAverage());
      failed |= stall(i == 0 ? "this build" : "old build", programs[i]);
    }
  }
  std::printf("load average at the end: %.2f\n", loadAverage());
  std::filesystem::remove_all(dir);
  return failed;
}

namespace {

// Idle memory, "state" with 1000 subscribers and the fan-out of state events.
int calm(const std::string& program, const std::filesystem::path& dir) {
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
  return 0;
}

}  // namespace
