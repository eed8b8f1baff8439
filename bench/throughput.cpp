// throughput: TCP through three WireGuard pairs, each in its own pair of
// namespaces set up the same way, measured one after the other in one run:
// wireguard-go <-> wireguard-go (the reference), our device <-> wireguard-go,
// our device <-> our device. iperf3 both ways; Mbit/s, CPU seconds per GB of
// each device process, their peak memory, and ratios against the reference.
// Run as root. A run killed half-way leaves namespaces the next run sweeps.
#include "harness.h"

int main(int argc, char** argv) {
  using namespace orv::bench;
  Benchmark b;
  b.name = "throughput";
  b.usage =
      "usage: throughput [-t SECONDS] [--only go-go,ours-go,ours-ours]\n"
      "  -t      seconds per iperf3 direction (default 10; e.g. 2 for a smoke run)\n"
      "  --only  the pairs to run (ratios need go-go)\n";
  b.programs = {ORV_WGHOST, ORV_BRIDGEHOST, ORV_NODEBRIDGE};
  b.pairs = {
      {"go-go", "wireguard-go <-> wireguard-go", Host::kWireguardGo, Host::kWireguardGo, 61},
      {"ours-go", "ours <-> wireguard-go", Host::kOurs, Host::kWireguardGo, 62},
      {"ours-ours", "ours <-> ours", Host::kOurs, Host::kOurs, 63},
  };
  b.ratio_title = "ours / wireguard-go";
  b.want_ratios = [](const std::vector<PairReport>& r) { return !r.empty() && r.front().spec.key == "go-go"; };
  return runBenchmark(argc, argv, b);
}
