// tls_throughput: our device reaching wireguard-go through our TLS bridge
// (bridgehost in the client namespace, nodebridge in front of wireguard-go on
// the node) next to the same device over direct UDP, in one run. iperf3 both
// ways; Mbit/s and the ratio TLS / UDP, with CPU seconds per GB and peak
// memory of each process. Run as root.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "harness.h"

int main(int argc, char** argv) {
  using namespace orv::bench;
  const std::string usage =
      "usage: tls_throughput [-t SECONDS] [--only udp,tls]\n"
      "  -t      seconds per iperf3 direction (default 10; e.g. 2 for a smoke run)\n"
      "  --only  the paths to run (the ratio needs both)\n";
  Args args = ParseArgs(argc, argv, usage);
  if (!netns::IsRoot()) {
    std::fprintf(stderr, "tls_throughput: needs root (namespaces, TUN)\n");
    return 2;
  }
  Programs programs{ORV_WGHOST, ORV_BRIDGEHOST, ORV_NODEBRIDGE};
  std::vector<PairSpec> all = {
      {"udp", "ours/udp <-> wireguard-go", Host::Ours, Host::WireguardGo, 64},
      {"tls", "ours/tls <-> wireguard-go", Host::OursTls, Host::WireguardGo, 65},
  };
  std::vector<PairSpec> pairs;
  for (const auto& p : all) {
    if (Selected(args, p.key)) pairs.push_back(p);
  }
  std::string load_before = LoadAverage();
  auto reports = RunPairs(pairs, programs, args.seconds);
  if (!reports) {
    std::fprintf(stderr, "tls_throughput: %s\n", reports.error().text().c_str());
    return 1;
  }
  fmt::print("load average before {}, after {}; {} CPUs\n", load_before, LoadAverage(),
             std::thread::hardware_concurrency());
  fmt::print("iperf3 TCP, {} s each way; up = client sends, down = node sends (-R); MTU 1420\n"
             "client = our device's process (with the bridge on the TLS path); nodebridge = the node's TLS end\n\n",
             args.seconds);
  PrintReports(*reports);
  if (reports->size() == 2) PrintRatios(*reports, reports->front(), "TLS / UDP");
  return 0;
}
