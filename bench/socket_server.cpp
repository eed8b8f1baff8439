// The service's socket with the real program: "state" answer time with 1000
// idle subscribers attached, the fan-out of one state event to those 1000
// subscribers, and the program's resident memory when idle after start.
// Runs the program in a scratch folder; its only outside address is a closed
// port on loopback, so a connect fails fast without leaving the machine.
//
//   socket_server [path/to/orvanesvc]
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

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : ORV_SVC;
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto settings = dir / "settings.json";
  std::ofstream(settings) << R"({"api_base":"https://127.0.0.1:9","trust_roots":[")"
                          << orv::base::json::b64encode(orv::base::crypto::randomBytes(32))
                          << R"("],"tenant_key_file":""})";
  std::filesystem::permissions(settings, std::filesystem::perms(0644));
  const auto sock = dir / "run" / "s.sock";

  orv::base::UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "notify").c_str(), sizeof addr.sun_path - 1);
  ::bind(notify.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  const std::vector<std::string> env = {"NOTIFY_SOCKET=" + (dir / "notify").string(),
                                        "ORVANE_ROOT=" + (dir / "root").string(), "ORVANE_SOCKET=" + sock.string(),
                                        "ORVANE_SETTINGS=" + settings.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args, envp.data());
    ::_exit(98);
  }
  pollfd p{notify.get(), POLLIN, 0};
  char buf[256];
  if (::poll(&p, 1, 30'000) <= 0 || ::recv(notify.get(), buf, sizeof buf, 0) <= 0) {
    std::fprintf(stderr, "the service did not report ready\n");
    return 1;
  }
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
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
