// throughput: TCP through three WireGuard pairs, each in its own pair of
// namespaces set up the same way, measured one after the other in one run:
// wireguard-go <-> wireguard-go (the reference), our device <-> wireguard-go,
// our device <-> our device. iperf3 both ways; Mbit/s, CPU seconds per GB of
// each device process, their peak memory, and ratios against the reference.
// Run as root. A run killed half-way leaves namespaces the next run sweeps.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "harness.h"

int main(int argc, char** argv) {
  using namespace orv::bench;
  const std::string usage =
      "usage: throughput [-t SECONDS] [--only go-go,ours-go,ours-ours]\n"
      "  -t      seconds per iperf3 direction (default 10; e.g. 2 for a smoke run)\n"
      "  --only  the pairs to run (ratios need go-go)\n";
  Args args = ParseArgs(argc, argv, usage);
  if (!netns::IsRoot()) {
    std::fprintf(stderr, "throughput: needs root (namespaces, TUN)\n");
    return 2;
  }
  Programs programs{ORV_WGHOST, ORV_BRIDGEHOST, ORV_NODEBRIDGE};
  std::vector<PairSpec> all = {
      {"go-go", "wireguard-go <-> wireguard-go", Host::WireguardGo, Host::WireguardGo, 61},
      {"ours-go", "ours <-> wireguard-go", Host::Ours, Host::WireguardGo, 62},
      {"ours-ours", "ours <-> ours", Host::Ours, Host::Ours, 63},
  };
  std::vector<PairSpec> pairs;
  for (const auto& p : all) {
    if (Selected(args, p.key)) pairs.push_back(p);
  }
  std::string load_before = LoadAverage();
  auto reports = RunPairs(pairs, programs, args.seconds);
  if (!reports) {
    std::fprintf(stderr, "throughput: %s\n", reports.error().text().c_str());
    return 1;
  }
  fmt::print("load average before {}, after {}; {} CPUs\n", load_before, LoadAverage(),
             std::thread::hardware_concurrency());
  fmt::print("iperf3 TCP, {} s each way; up = client sends, down = node sends (-R); MTU 1420\n\n", args.seconds);
  PrintReports(*reports);
  if (!reports->empty() && reports->front().spec.key == "go-go") {
    PrintRatios(*reports, reports->front(), "ours / wireguard-go");
  }
  return 0;
}
