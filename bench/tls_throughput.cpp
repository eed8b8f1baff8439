// tls_throughput: our device reaching wireguard-go through our TLS bridge
// (bridgehost in the client namespace, nodebridge in front of wireguard-go on
// the node) next to the same device over direct UDP, in one run. iperf3 both
// ways; Mbit/s and the ratio TLS / UDP, with CPU seconds per GB and peak
// memory of each process. Run as root.
#include "harness.h"

int main(int argc, char** argv) {
  using namespace orv::bench;
  Benchmark b;
  b.name = "tls_throughput";
  b.usage =
      "usage: tls_throughput [-t SECONDS] [--only udp,tls]\n"
      "  -t      seconds per iperf3 direction (default 10; e.g. 2 for a smoke run)\n"
      "  --only  the paths to run (the ratio needs both)\n";
  b.programs = {ORV_WGHOST, ORV_BRIDGEHOST, ORV_NODEBRIDGE};
  b.pairs = {
      {"udp", "ours/udp <-> wireguard-go", Host::kOurs, Host::kWireguardGo, 64},
      {"tls", "ours/tls <-> wireguard-go", Host::kOursTls, Host::kWireguardGo, 65},
  };
  b.legend = "client = our device's process (with the bridge on the TLS path); nodebridge = the node's TLS end\n";
  b.ratio_title = "TLS / UDP";
  b.want_ratios = [](const std::vector<PairReport>& r) { return r.size() == 2; };
  return runBenchmark(argc, argv, b);
}
