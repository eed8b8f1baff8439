// What the throughput benchmarks share: a pair of WireGuard devices, each in
// its own namespace joined by a veth pair, iperf3 runs through their tunnel,
// and what the processes hosting the devices cost (CPU time per gigabyte,
// peak memory). Needs root; everything lives in throwaway namespaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "clocks.h"
#include "netns/netns.h"

namespace orv::bench {

namespace netns = testbed::netns;

// The program hosting a device.
enum class Host {
  kWireguardGo,
  kOurs,     // wghost: our device on a TUN, plain UDP
  kOursTls,  // bridgehost: our device through our TLS bridge (client side only;
             // the node then runs nodebridge in front of its device)
};

struct PairSpec {
  std::string key;    // short name for --only
  std::string label;  // "client <-> node" as printed
  Host client;        // initiates the handshake
  Host node;
  int subnet;  // veth 10.201.<subnet>.0/24, tunnel 10.201.<100+subnet>.0/24; 1..99
};

// Paths of the programs the pairs run.
struct Programs {
  std::string wghost;
  std::string bridgehost;
  std::string nodebridge;
};

// One iperf3 run.
struct Measure {
  double mbps = 0;                                   // at the receiver
  uint64_t bytes = 0;                                // received
  int64_t retransmits = -1;                          // TCP retransmits of the sender; -1 when not reported
  std::map<std::string, double> cpu_s;               // role -> CPU seconds (user + system) during the run
  std::map<std::string, uint64_t> udp_rcvbuf_drops;  // "client"/"node" namespace

  // CPU seconds per 10^9 bytes received.
  double cpuPerGb(const std::string& role) const;
};

struct PairReport {
  PairSpec spec;
  Measure up;                               // client sends
  Measure down;                             // node sends (iperf3 -R)
  std::map<std::string, uint64_t> peak_kb;  // role -> VmHWM
  std::vector<std::string> roles;           // in print order
};

class Pair {
 public:
  static base::Result<std::unique_ptr<Pair>> start(const PairSpec& spec, const Programs& programs);
  ~Pair();

  base::Result<Measure> run(bool reverse, int seconds);
  // Peak resident memory of each device process so far.
  std::map<std::string, uint64_t> peakKb() const;
  std::vector<std::string> roles() const;
  // The logs of every process of the pair, for failure messages.
  std::string logs() const;

 private:
  Pair() = default;
  base::Status startNode(const Programs& programs);
  base::Status startClient(const Programs& programs);
  base::Status waitTunnel();

  PairSpec spec_;
  std::unique_ptr<netns::Namespace> client_, node_;  // destroyed last: they stop what runs in them
  netns::Veth veth_;
  netns::WgKey client_key_ = netns::WgKey::generate(), node_key_ = netns::WgKey::generate();
  std::string client_tunnel_, node_tunnel_;
  std::string pin_;                                                             // of the node bridge
  std::vector<std::pair<std::string, std::shared_ptr<netns::Process>>> procs_;  // role -> process to account
  std::shared_ptr<netns::Process> iperf_server_;
};

// Runs both directions of every pair; stops at the first failure.
base::Result<std::vector<PairReport>> runPairs(const std::vector<PairSpec>& pairs, const Programs& programs,
                                               int seconds);

// The per-pair figures: Mbit/s, retransmits, CPU s/GB of each role, UDP
// receive-buffer drops, then peak memory.
void printReports(const std::vector<PairReport>& reports);
// Each report against `base` (Mbit/s, CPU s/GB and peak memory as ratios).
void printRatios(const std::vector<PairReport>& reports, const PairReport& base, const std::string& title);

// The arguments common to the benchmarks: "-t SECONDS" and "--only KEY[,KEY]".
struct Args {
  int seconds = 10;
  std::vector<std::string> only;
};
// Exits with a usage text on anything else.
Args parseArgs(int argc, char** argv, const std::string& usage);
bool selected(const Args& args, const std::string& key);

// The whole of one benchmark program: arguments, the selected pairs, the
// report, and the ratios against the first report when `want_ratios` says so.
struct Benchmark {
  std::string name;  // in messages
  std::string usage;
  Programs programs;
  std::vector<PairSpec> pairs;
  std::string legend;  // printed under the report's heading, may be empty
  std::string ratio_title;
  std::function<bool(const std::vector<PairReport>&)> want_ratios;
};
int runBenchmark(int argc, char** argv, const Benchmark& b);

}  // namespace orv::bench
