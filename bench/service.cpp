// The whole service on the namespace testbed (run as root, by hand, from a
// release build): the real orvanesvc program started as systemd would, driven
// through its socket.
//
//   service [-t SECONDS] [--runs N] [--cycles N]
//
// - connect time through the socket, from the request to its answer
//   ("connected"), UDP path and TLS path, median and max of N (default 20);
// - iperf3 TCP through the service's tunnel to the node's own address, both
//   ways, UDP and TLS path, beside wireguard-go <-> wireguard-go on a veth
//   pair in the same run;
// - the service's resident memory idle, connected, and after N
//   connect/disconnect cycles (default 100).
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "harness.h"
#include "svcbed/svcbed.h"

namespace orv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testbed::ServiceBed;

struct Options {
  int seconds = 10;
  int runs = 20;
  int cycles = 100;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && (a == "-t" || a == "--runs" || a == "--cycles")) {
      const int v = std::atoi(argv[++i]);
      (a == "-t" ? o.seconds : a == "--runs" ? o.runs : o.cycles) = std::max(v, 1);
    } else {
      std::fprintf(stderr, "usage: service [-t SECONDS] [--runs N] [--cycles N]\n");
      std::exit(2);
    }
  }
  return o;
}

// A "<key>: <n> kB" line of /proc/<pid>/status, in KiB.
uint64_t statusKb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// VmRSS of `pid` in KiB.
uint64_t rssKb(pid_t pid) { return statusKb(pid, "VmRSS"); }

std::string connectLine(bool tls) {
  return tls ? R"({"cmd":"connect","args":{"country":"NL","only_tls":true}})"
             : R"({"cmd":"connect","args":{"country":"DE"}})";
}
constexpr char kDisconnect[] = R"({"cmd":"disconnect","args":{"reason":"user"}})";
constexpr char kOk[] = R"({"ok":true,"result":{"ok":true}})";

bool connectOnce(ServiceBed& bed, bool tls) { return bed.request(connectLine(tls)) == kOk; }
void disconnect(ServiceBed& bed) { (void)bed.request(kDisconnect); }

// Milliseconds from each connect request to its answer.
std::vector<double> connectTimes(ServiceBed& bed, bool tls, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const bool ok = connectOnce(bed, tls);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (ok) {
      ms.push_back(took);
    } else {
      std::fprintf(stderr, "%s connect %d failed\n", tls ? "tls" : "udp", i + 1);
    }
    disconnect(bed);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// iperf3 from the client namespace to the node's tunnel address; Mbit/s at the receiver.
double iperf(ServiceBed& bed, const std::string& node, bool reverse, int seconds) {
  netns::Argv argv{"iperf3", "-c", testbed::kNodeInner, "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  netns::RunOptions ro;
  ro.timeout = std::chrono::seconds(seconds + 20);
  auto r = bed.world().client().run(argv, ro);
  auto doc = base::json::parse(r.out);
  if (!doc || !doc->contains("end")) {
    std::fprintf(stderr, "iperf3 through %s: %s\n", node.c_str(), r.describe().c_str());
    return 0;
  }
  return (*doc)["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!netns::isRoot()) {
    std::fprintf(stderr, "service: run as root\n");
    return 2;
  }
  std::printf("machine load before: %s\n", loadAverage().c_str());
  auto made = ServiceBed::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}}, ORV_SVC);
  if (!made) {
    std::fprintf(stderr, "testbed: %s\n", made.error().text().c_str());
    return 1;
  }
  ServiceBed& bed = **made;
  if (auto s = bed.start(); !s) {
    std::fprintf(stderr, "orvanesvc: %s\n", s.error().text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t idle_kb = rssKb(bed.pid());
  const uint64_t idle_anon_kb = statusKb(bed.pid(), "RssAnon");

  // Connect time.
  std::printf("\nconnect through the socket (request to answer), %d each:\n", o.runs);
  std::printf("  %-5s %10s %10s %10s\n", "path", "median ms", "max ms", "ok");
  for (bool tls : {false, true}) {
    const std::vector<double> ms = connectTimes(bed, tls, o.runs);
    if (ms.empty()) {
      std::printf("  %-5s %10s %10s %7d/%d\n", tls ? "tls" : "udp", "-", "-", 0, o.runs);
      continue;
    }
    std::printf("  %-5s %10.1f %10.1f %7zu/%d\n", tls ? "tls" : "udp", ms[ms.size() / 2], ms.back(), ms.size(), o.runs);
  }

  // Throughput through the service's tunnel, and wireguard-go on both ends beside it.
  std::printf("\niperf3 TCP, %d s each way (up = client sends, down = -R):\n", o.seconds);
  std::printf("  %-36s %10s %10s\n", "", "up Mbit/s", "down Mbit/s");
  std::vector<std::pair<std::string, std::pair<double, double>>> rows;
  uint64_t connected_kb = 0;
  for (const std::string node : {"de1", "nl1"}) {
    const bool tls = node == "nl1";
    auto& n = bed.world().node(node);
    auto server = n.ns->spawn({"iperf3", "-s", "-B", testbed::kNodeInner, "--forceflush"});
    if (!server || !(*server)->waitOutput("Server listening", std::chrono::seconds(5)) || !connectOnce(bed, tls)) {
      std::fprintf(stderr, "iperf3 server or connect on %s failed\n", node.c_str());
      continue;
    }
    if (!tls) connected_kb = rssKb(bed.pid());
    const double up = iperf(bed, node, false, o.seconds);
    const double down = iperf(bed, node, true, o.seconds);
    rows.push_back({fmt::format("orvanesvc -> wireguard-go ({})", tls ? "tls" : "udp"), {up, down}});
    disconnect(bed);
    (*server)->stop();
  }
  {
    Programs none;
    PairSpec spec{"wggo", "wireguard-go <-> wireguard-go", Host::kWireguardGo, Host::kWireguardGo, 40};
    auto pair = Pair::start(spec, none);
    if (!pair) {
      std::fprintf(stderr, "wireguard-go pair: %s\n", pair.error().text().c_str());
    } else {
      auto up = (*pair)->run(false, o.seconds);
      auto down = (*pair)->run(true, o.seconds);
      rows.push_back({"wireguard-go <-> wireguard-go", {up ? up->mbps : 0, down ? down->mbps : 0}});
    }
  }
  const auto& base = rows.back().second;
  for (const auto& [name, r] : rows) {
    std::printf("  %-36s %10.0f %10.0f   ratio %.2f / %.2f\n", name.c_str(), r.first, r.second,
                base.first > 0 ? r.first / base.first : 0, base.second > 0 ? r.second / base.second : 0);
  }

  // Memory across many connects, in two batches: growth that goes on in the
  // second is a leak, not the allocator warming up.
  disconnect(bed);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<uint64_t> kb = {rssKb(bed.pid())};
  std::vector<uint64_t> anon = {statusKb(bed.pid(), "RssAnon")};
  int failed = 0;
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < o.cycles; ++i) {
      if (!connectOnce(bed, false)) ++failed;
      disconnect(bed);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kb.push_back(rssKb(bed.pid()));
    anon.push_back(statusKb(bed.pid(), "RssAnon"));
  }
  // RssAnon is the heap and stacks; the rest of VmRSS is mapped program and
  // library pages, which stay once a session has run their code.
  auto row = [](const std::string& what, uint64_t v, uint64_t a) {
    std::printf("  %-36s %8llu KiB  (anonymous %llu KiB)\n", what.c_str(), static_cast<unsigned long long>(v),
                static_cast<unsigned long long>(a));
  };
  std::printf("\norvanesvc resident memory (VmRSS):\n");
  row("idle after start", idle_kb, idle_anon_kb);
  std::printf("  %-36s %8llu KiB\n", "connected (udp)", static_cast<unsigned long long>(connected_kb));
  row("idle after the runs above", kb[0], anon[0]);
  for (int batch = 1; batch <= 2; ++batch) {
    std::printf("  %-36s %8llu KiB  (%+lld KiB; anonymous %llu KiB)\n",
                fmt::format("idle after {} more cycles", batch * o.cycles).c_str(),
                static_cast<unsigned long long>(kb[batch]),
                static_cast<long long>(kb[batch]) - static_cast<long long>(kb[batch - 1]),
                static_cast<unsigned long long>(anon[batch]));
  }
  std::printf("  connects that failed: %d of %d\n", failed, 2 * o.cycles);
  std::printf("\nmachine load after: %s\n", loadAverage().c_str());
  (void)bed.stop(SIGTERM);
  return 0;
}

}  // namespace
}  // namespace orv::bench

int main(int argc, char** argv) { return orv::bench::run(argc, argv); }
