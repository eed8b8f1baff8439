// firewall: what the kill switch's firewall costs. The time to apply each
// rule-set change (median and 90th percentile of 100 of each kind), and TCP
// throughput through a WireGuard tunnel with the switch on against the same
// run without any rule set. Run as root; everything lives in throwaway
// namespaces (a run killed half-way leaves namespaces the next run sweeps).
#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.h"
#include "platform/linux/marks.h"
#include "platform/linux/nft_firewall.h"

namespace {

namespace nn = orv::testbed::netns;
using Clock = std::chrono::steady_clock;

// One step of the cycle that ruleChanges() times. When tunnel is false, the step passes interface
// index 0 to enable() instead of the tun device's index.
struct Change {
  const char* name;
  bool tunnel;
  std::vector<std::string> dns;
  bool block;
};

// Takes its own copy, so sorting leaves the caller's samples in run order. The index is cut down,
// not rounded: for 100 samples q = 0.9 gives 89.1, hence element 89, the 90th smallest. For 5
// samples q = 0.5 gives element 2, the middle one, and q = 0 and 1 give the minimum and maximum.
// The vector must not be empty.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "firewall: %s\n", what.c_str());
  return 1;
}

// Opens the firewall while inside the namespace, because the callers later use enable() and
// disable() from outside within(). Returns null when opening fails; the reason is dropped, so
// callers print their own message.
std::unique_ptr<orv::platform::NftFirewall> openIn(const nn::Namespace& ns) {
  std::unique_ptr<orv::platform::NftFirewall> fw;
  (void)ns.within([&] {
    if (auto r = orv::platform::NftFirewall::open()) fw = std::move(*r);
  });
  return fw;
}

// Interface indexes belong to a namespace, so the lookup has to run inside it. An unknown name
// gives 0, the same value ruleChanges() passes for "no tunnel".
int ifindexIn(const nn::Namespace& ns, const std::string& name) {
  int index = 0;
  (void)ns.within([&] { index = static_cast<int>(::if_nametoindex(name.c_str())); });
  return index;
}

int ruleChanges() {
  auto ns = nn::Namespace::create();
  if (!ns) return fail(ns.error().text());
  // The device needs no program behind it: this part sends no traffic, only the interface's index
  // goes into the rules.
  if (!nn::check(**ns, {"ip", "tuntap", "add", "orvane0", "mode", "tun"})) return fail("no tun interface");
  auto fw = openIn(**ns);
  if (!fw) return fail("no nftables context");
  const int tun = ifindexIn(**ns, "orvane0");
  // The order of a tunnel's life: up without the switch, switch on, the hold, a new tunnel.
  const Change changes[] = {
      {"tunnel, switch off", true, {"10.0.0.1", "fd00::53"}, false},
      {"tunnel, switch on", true, {"10.0.0.1", "fd00::53"}, true},
      {"hold", false, {}, true},
      {"new tunnel over the hold", true, {"10.0.0.2"}, true},
  };
  constexpr int kRounds = 100;
  // One slot more than there are changes; the last one collects the times of disable().
  std::vector<std::vector<double>> ms(std::size(changes) + 1);
  for (int round = 0; round < kRounds; round++) {
    for (size_t i = 0; i < std::size(changes); i++) {
      const Change& c = changes[i];
      const auto t0 = Clock::now();
      auto s = fw->enable(c.tunnel ? tun : 0, c.dns, c.block);
      // The clock is read before the result is checked, so error handling stays out of the sample.
      ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!s) return fail(s.error().text());
    }
    const auto t0 = Clock::now();
    // Ends the round without rules, so the first change of each round starts from the same state.
    fw->disable();
    ms.back().push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("rule-set changes (%d of each, ms)\n", kRounds);
  std::printf("  %-28s %8s %8s\n", "change", "median", "p90");
  for (size_t i = 0; i <= std::size(changes); i++) {
    const char* name = i < std::size(changes) ? changes[i].name : "remove every rule";
    std::printf("  %-28s %8.3f %8.3f\n", name, percentile(ms[i], 0.5), percentile(ms[i], 0.9));
  }
  return 0;
}

// Returns Mbit/s as counted by the receiver, or -1 for a failed run, a timeout or unusable JSON. A
// failure does not stop the series; throughput() sees it in the figures.
double iperf(const nn::Namespace& client, const std::string& server, int seconds) {
  nn::RunOptions opts;
  opts.timeout = std::chrono::milliseconds((seconds + 20) * 1000);
  auto r = client.run({"iperf3", "-c", server, "-t", std::to_string(seconds), "-J"}, opts);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (!r.ok() || doc.is_discarded()) return -1;
  try {
    return doc.at("end").at("sum_received").at("bits_per_second").get<double>() / 1e6;
  } catch (const nlohmann::json::exception&) {
    return -1;
  }
}

int throughput(int seconds) {
  constexpr int kRuns = 5;
  auto c = nn::Namespace::create();
  auto n = nn::Namespace::create();
  if (!c || !n) return fail("no namespaces");
  auto veth = nn::connect(**c, **n, 71);
  if (!veth) return fail(veth.error().text());
  nn::WgKey ck = nn::WgKey::generate(), nk = nn::WgKey::generate();
  // Only the client is given an endpoint. The node learns the client's address from its handshake,
  // so the first packet has to come from the client, which the ping below sees to.
  nn::WgGoConfig node{nn::uniqueIfname(), &nk, 51820, ck.publicB64(), {"10.201.171.1/32"}, "", 0, {"10.201.171.2/24"}};
  nn::WgGoConfig cli{nn::uniqueIfname(), &ck, 51821, nk.publicB64(), {"10.201.171.2/32"}, veth->b.ip4 + ":51820", 0,
                     {"10.201.171.1/24"}};
  auto nw = nn::startWireguardGo(**n, node);
  auto cw = nn::startWireguardGo(**c, cli);
  if (!nw || !cw) return fail("wireguard-go did not start");
  // The device's own datagrams carry the service's mark, as the service's do.
  if (!nn::check(**c, {"wg", "set", cli.ifname, "fwmark", fmt::format("{:#x}", orv::platform::kServiceMark)})) {
    return fail("fwmark refused");
  }
  if (!nn::waitFor([&] { return nn::runPing(**c, "10.201.171.2", 1).ok(); }, std::chrono::milliseconds(20000))) {
    return fail("no ping through the tunnel");
  }
  auto srv = (*n)->spawn({"iperf3", "-s", "-B", "10.201.171.2"});
  if (!srv) return fail("iperf3 server");
  // Nothing here watches the server's output, so the pause gives it time to bind before the first
  // client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto fw = openIn(**c);
  if (!fw) return fail("no nftables context");
  const int tun = ifindexIn(**c, cli.ifname);
  // Alternating runs, so that a change in the machine's load hits both sides.
  std::vector<double> off, on;
  for (int round = 0; round < kRuns; round++) {
    fw->disable();
    off.push_back(iperf(**c, "10.201.171.2", seconds));
    if (auto s = fw->enable(tun, {"10.201.171.2"}, true); !s) return fail(s.error().text());
    on.push_back(iperf(**c, "10.201.171.2", seconds));
  }
  fw->disable();
  // A failed run counts as -1 and sorts first. One failure in five shows up as the minimum and
  // leaves the median a valid figure; three make the median -1, and the exit status becomes 1.
  const double m_off = percentile(off, 0.5), m_on = percentile(on, 0.5);
  // The spread says how much of a difference the machine's own noise explains.
  std::printf("\nTCP through the tunnel (%d alternating runs of %d s each, Mbit/s)\n", kRuns, seconds);
  std::printf("  %-16s %8s %8s %8s\n", "", "median", "min", "max");
  std::printf("  %-16s %8.1f %8.1f %8.1f\n", "no rule set", m_off, percentile(off, 0), percentile(off, 1));
  std::printf("  %-16s %8.1f %8.1f %8.1f\n", "switch on", m_on, percentile(on, 0), percentile(on, 1));
  // With medians of 900 and 855 this prints 5.0 %. A negative figure means the runs with the
  // switch on were faster.
  std::printf("  cost of the rules (medians) %.1f %%\n", m_off > 0 ? 100.0 * (m_off - m_on) / m_off : 0.0);
  return m_off > 0 && m_on > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "-t" && i + 1 < argc) {
      // The increment consumes the value as well. Text that is not a number reads as 0 and is
      // raised to 1 second.
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fputs("usage: firewall [-t SECONDS]\n", stderr);
      return 2;
    }
  }
  if (!nn::isRoot()) return fail("run as root");
  if (int rc = ruleChanges(); rc != 0) return rc;
  return throughput(seconds);
}
