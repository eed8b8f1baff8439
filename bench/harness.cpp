/*
 * Measures TCP throughput between two WireGuard devices in separate namespaces, along with the CPU
 * time, memory and dropped datagrams it costs. runBenchmark() picks the pairs and hands them to
 * runPairs(), which builds one Pair at a time, runs iperf3 up and then down, and collects the
 * figures for the printing functions. Within a Pair the node has to start before the client, since
 * the client needs the pin the node's bridge prints, and traffic begins only once a ping has
 * crossed the tunnel. The list of role and process filled during start-up is what the CPU, memory
 * and log functions walk later.
 */
#include "harness.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace orv::bench {
namespace {

using netns::Argv;
using netns::Millis;

constexpr uint16_t kNodePort = 51820;
constexpr uint16_t kTlsPort = 8443;
constexpr char kToken[] = "bench-bridge-token";
// Leaves 80 bytes of a 1500-byte link for the outer headers: 40 for IPv6, 8 for UDP and 32 for
// WireGuard. Both ends get the same value.
constexpr int kMtu = 1420;

// Builds the key=value text of WireGuard's configuration protocol, which wants keys in hex, not
// base64. Order matters: the lines before public_key set up the device, those after it belong to
// that peer. Port 0 and an empty endpoint are left out, so the device picks a port itself, or
// waits to learn where its peer is.
std::string peerConfig(const netns::WgKey& own, const netns::WgKey& peer, const std::string& allowed,
                       uint16_t listen_port, const std::string& endpoint) {
  std::string text = fmt::format("private_key={}\n", own.privateHex());
  if (listen_port != 0) text += fmt::format("listen_port={}\n", listen_port);
  text += fmt::format("replace_peers=true\npublic_key={}\n", peer.publicHex());
  if (!endpoint.empty()) text += fmt::format("endpoint={}\n", endpoint);
  text += fmt::format("allowed_ip={}\n", allowed);
  return text;
}

// Set on the running device, as the tunnel does; it starts the handshake.
std::string keepaliveConfig(const netns::WgKey& peer) {
  return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval=25\n", peer.publicHex());
}

// utime + stime of the whole process (every thread, live or ended), seconds.
base::Result<double> cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses. Splitting after the last one keeps the field numbers right.
  auto close = text.rfind(')');
  if (close == std::string::npos) return base::errorf("/proc/{}/stat: unreadable", pid);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // f[0] is field 3 (state); utime and stime are fields 14 and 15.
  if (f.size() < 13) return base::errorf("/proc/{}/stat: short", pid);
  // The index is the field number minus 3, hence 11 and 12. At 100 ticks per second, 1234 + 266
  // ticks come to 15 s.
  double ticks = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12]));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Highest resident size since the process started, in kB. The parse skips the blanks after the
// label and stops at the unit. A process that has gone, or a missing line, gives 0.
uint64_t peakKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Udp RcvbufErrors of the namespace: datagrams dropped because a socket's
// receive buffer was full.
uint64_t udpRcvbufErrors(const netns::Namespace& ns) {
  // /proc/net shows the namespace of the process reading it, so cat has to run inside the
  // namespace being measured.
  auto r = ns.run({"cat", "/proc/net/snmp"});
  std::istringstream in(r.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The file has two "Udp: " lines, first the column names, then the values in the same order.
    // Looking the column up by name avoids relying on its position. The blank in the prefix keeps
    // "UdpLite:" lines out.
    if (names.empty()) {
      names = w;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < w.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::strtoull(w[i].c_str(), nullptr, 10);
    }
  }
  return 0;
}

// Waits up to 15 s for a program's ready message. The error carries the whole output, since the
// namespace and its logs go away with the failed pair.
base::Status wait(const std::shared_ptr<netns::Process>& p, std::string_view line, const std::string& what) {
  if (p->waitOutput(line, Millis(15000))) return {};
  return base::errorf("{} did not start: {}", what, p->output());
}

}  // namespace

// Using 12 CPU seconds for 6e9 received bytes gives 2.0. An unknown role or a run without bytes
// gives 0, which ratio() prints as "-" when it is the base.
double Measure::cpuPerGb(const std::string& role) const {
  auto it = cpu_s.find(role);
  if (it == cpu_s.end() || bytes == 0) return 0;
  return it->second / (static_cast<double>(bytes) / 1e9);
}

Pair::~Pair() = default;

// Returns a pair only when its tunnel carries traffic and the iperf3 server listens. Any early
// return destroys the half-built object, and its namespaces with it.
base::Result<std::unique_ptr<Pair>> Pair::start(const PairSpec& spec, const Programs& programs) {
  std::unique_ptr<Pair> p(new Pair());
  p->spec_ = spec;
  auto c = netns::Namespace::create();
  if (!c) return c.error();
  p->client_ = std::move(*c);
  auto n = netns::Namespace::create();
  if (!n) return n.error();
  p->node_ = std::move(*n);
  auto v = netns::connect(*p->client_, *p->node_, spec.subnet);
  if (!v) return v.error();
  p->veth_ = *v;
  p->client_tunnel_ = fmt::format("10.201.{}.1", 100 + spec.subnet);
  p->node_tunnel_ = fmt::format("10.201.{}.2", 100 + spec.subnet);

  // The node first, so the client's first initiation is answered.
  if (auto st = p->startNode(programs); !st) return base::errorf("{}: node: {}", spec.label, st.error().text());
  if (auto st = p->startClient(programs); !st) return base::errorf("{}: client: {}", spec.label, st.error().text());
  if (auto st = p->waitTunnel(); !st) return base::errorf("{}: {}\n{}", spec.label, st.error().text(), p->logs());

  // The server's output is not a terminal, so without --forceflush the "Server listening" line
  // could sit in a buffer until the wait below times out.
  auto srv = p->node_->spawn({"iperf3", "-s", "-B", p->node_tunnel_, "--forceflush"});
  if (!srv) return srv.error();
  // Kept out of procs_, so that iperf3's own CPU time and memory are not charged to a device.
  p->iperf_server_ = *srv;
  if (auto st = wait(p->iperf_server_, "Server listening", "iperf3 -s"); !st) return st.error();
  return p;
}

// Starts the device on the node and, for a TLS client, the bridge in front of it. It reads the
// tunnel addresses and the veth, so start() has to set these first.
base::Status Pair::startNode(const Programs& programs) {
  std::string allowed = client_tunnel_ + "/32";
  // This branch returns before the bridge is started, so a TLS client has to be paired with a
  // wireguard-go node.
  if (spec_.node == Host::kOurs) {
    auto cfg = node_->writeFile("wg.conf", peerConfig(node_key_, client_key_, allowed, kNodePort, ""));
    if (!cfg) return cfg.error();
    auto p = node_->spawn({programs.wghost, "--ifname", "orvtun0", "--address", node_tunnel_ + "/24", "--mtu",
                           std::to_string(kMtu), "--config", *cfg});
    if (!p) return p.error();
    procs_.emplace_back("node", *p);
    return wait(*p, "up port=", "wghost");
  }
  if (spec_.node != Host::kWireguardGo) return base::errorf("only wireguard-go or wghost can stand on the node");
  netns::WgGoConfig nc;
  nc.ifname = netns::uniqueIfname();
  nc.key = &node_key_;
  nc.listen_port = kNodePort;
  nc.peer_public_b64 = client_key_.publicB64();
  nc.allowed_ips = {allowed};
  nc.addresses = {node_tunnel_ + "/24"};
  nc.mtu = kMtu;
  auto p = netns::startWireguardGo(*node_, nc);
  if (!p) return p.error();
  procs_.emplace_back("node", *p);

  // Past this point only for a TLS client, the one kind that connects through a bridge.
  if (spec_.client != Host::kOursTls) return {};
  auto token = node_->writeFile("token", kToken);
  if (!token) return token.error();
  // The bridge listens on the node's veth address, where the client can reach it, and passes
  // traffic to the device over the node's loopback.
  auto b = node_->spawn({programs.nodebridge, "--listen", fmt::format("{}:{}", veth_.b.ip4, kTlsPort), "--target",
                         fmt::format("127.0.0.1:{}", kNodePort), "--token-file", *token});
  if (!b) return b.error();
  procs_.emplace_back("nodebridge", *b);
  if (auto st = wait(*b, "listening ", "nodebridge"); !st) return st;
  // The output is read once, right after the "listening" message, so the bridge has to print its
  // pin no later than that.
  std::string out = (*b)->output();
  auto at = out.find("pin ");
  if (at == std::string::npos) return base::errorf("nodebridge printed no pin: {}", out);
  // Takes the text between "pin " and the end of the line. For "pin abc" at offset 0 the newline
  // is at 7, and 7 - 0 - 4 leaves 3 characters. Without a newline the rest of the output is taken.
  pin_ = out.substr(at + 4, out.find('\n', at) - at - 4);
  return {};
}

// Each case adds its process under the role "client", whichever program hosts the device, so that
// printRatios() can compare the same role across pairs.
base::Status Pair::startClient(const Programs& programs) {
  std::string allowed = node_tunnel_ + "/32";
  std::string node_endpoint = fmt::format("{}:{}", veth_.b.ip4, kNodePort);
  switch (spec_.client) {
    case Host::kWireguardGo: {
      netns::WgGoConfig cc;
      cc.ifname = netns::uniqueIfname();
      cc.key = &client_key_;
      cc.peer_public_b64 = node_key_.publicB64();
      cc.allowed_ips = {allowed};
      cc.endpoint = node_endpoint;
      cc.persistent_keepalive = 25;
      cc.addresses = {client_tunnel_ + "/24"};
      cc.mtu = kMtu;
      auto p = netns::startWireguardGo(*client_, cc);
      if (!p) return p.error();
      procs_.emplace_back("client", *p);
      return {};
    }
    case Host::kOurs: {
      auto cfg = client_->writeFile("wg.conf", peerConfig(client_key_, node_key_, allowed, 0, node_endpoint));
      if (!cfg) return cfg.error();
      // The keepalive goes in a second file because it must be applied after the device is up, not
      // with the first configuration.
      auto up = client_->writeFile("wg-up.conf", keepaliveConfig(node_key_));
      if (!up) return up.error();
      auto p = client_->spawn({programs.wghost, "--ifname", "orvtun0", "--address", client_tunnel_ + "/24", "--mtu",
                               std::to_string(kMtu), "--config", *cfg, "--config-up", *up});
      if (!p) return p.error();
      procs_.emplace_back("client", *p);
      return wait(*p, "up port=", "wghost");
    }
    case Host::kOursTls: {
      // No endpoint here: the host sets the bridge's local address.
      auto cfg = client_->writeFile("wg.conf", peerConfig(client_key_, node_key_, allowed, 0, ""));
      if (!cfg) return cfg.error();
      auto token = client_->writeFile("token", kToken);
      if (!token) return token.error();
      // Here --bridge and --pin name the TLS side: where to connect and which pin to expect. The
      // pin comes from startNode(), and the token file holds the same text as the node's.
      auto p = client_->spawn({programs.bridgehost, "--ifname", "orvtun0", "--address", client_tunnel_ + "/24", "--mtu",
                               std::to_string(kMtu), "--config", *cfg, "--peer", node_key_.publicHex(), "--bridge",
                               fmt::format("{}:{}", veth_.b.ip4, kTlsPort), "--pin", pin_, "--token-file", *token});
      if (!p) return p.error();
      procs_.emplace_back("client", *p);
      return wait(*p, "up port=", "bridgehost");
    }
  }
  return base::errorf("unknown host");
}

base::Status Pair::waitTunnel() {
  // One answered ping shows that the handshake is done and that both directions carry packets.
  // Tries go on for up to 20 s.
  bool ok = netns::waitFor([&] { return netns::runPing(*client_, node_tunnel_, 1).ok(); }, Millis(20000), Millis(200));
  if (!ok) return base::errorf("no ping through the tunnel to {}", node_tunnel_);
  return {};
}

// Runs iperf3 once and charges each process with the CPU time it used meanwhile. The counters are
// cumulative, so each is read before and after and the difference kept; that lets one pair serve
// several runs.
base::Result<Measure> Pair::run(bool reverse, int seconds) {
  Measure m;
  std::map<std::string, double> before;
  for (const auto& [role, p] : procs_) {
    auto cpu = cpuSeconds(p->pid());
    if (!cpu) return cpu.error();
    before[role] = *cpu;
  }
  uint64_t drops_c = udpRcvbufErrors(*client_), drops_n = udpRcvbufErrors(*node_);

  Argv argv{"iperf3", "-c", node_tunnel_, "-t", std::to_string(seconds), "-J"};
  // With -R the server sends, so data flows from node to client although the client still opens
  // the connection.
  if (reverse) argv.push_back("-R");
  netns::RunOptions opts;
  opts.timeout = Millis((seconds + 30) * 1000);
  auto r = client_->run(argv, opts);

  for (const auto& [role, p] : procs_) {
    // Checked first, because a device that died explains a failed run better than iperf3's own
    // message, and its CPU time could no longer be relied on.
    if (!p->running()) return base::errorf("{}: {} ended\n{}", spec_.label, role, logs());
    auto cpu = cpuSeconds(p->pid());
    if (!cpu) return cpu.error();
    m.cpu_s[role] = *cpu - before[role];
  }
  m.udp_rcvbuf_drops["client"] = udpRcvbufErrors(*client_) - drops_c;
  m.udp_rcvbuf_drops["node"] = udpRcvbufErrors(*node_) - drops_n;

  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) return base::errorf("{}: iperf3: {}\n{}", spec_.label, r.describe(), logs());
  // With -J, iperf3 reports its own failures as an "error" key in otherwise valid JSON, so a
  // successful parse alone does not mean a successful run.
  if (doc.contains("error")) {
    return base::errorf("{}: iperf3: {}\n{}", spec_.label, doc["error"].dump(), logs());
  }
  try {
    const auto& end = doc.at("end");
    // The receiver's totals are used, as the sender's may include data that never arrived. A
    // missing key throws and becomes the error below.
    const auto& recv = end.at("sum_received");
    m.bytes = recv.at("bytes").get<uint64_t>();
    m.mbps = recv.at("bits_per_second").get<double>() / 1e6;
    // Optional, unlike the receiver's totals: when absent, the field keeps its -1 and the table
    // shows "-".
    if (end.contains("sum_sent") && end["sum_sent"].contains("retransmits")) {
      m.retransmits = end["sum_sent"]["retransmits"].get<int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("{}: iperf3 output: {}", spec_.label, e.what());
  }
  return m;
}

std::map<std::string, uint64_t> Pair::peakKb() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [role, p] : procs_) out[role] = bench::peakKb(p->pid());
  return out;
}

// procs_ is in start order, with the node first. This puts the client first and leaves out roles
// the pair does not have.
std::vector<std::string> Pair::roles() const {
  std::vector<std::string> out;
  for (const char* role : {"client", "node", "nodebridge"}) {
    for (const auto& rp : procs_) {
      if (rp.first == role) out.push_back(role);
    }
  }
  return out;
}

std::string Pair::logs() const {
  std::string s;
  for (const auto& [role, p] : procs_) s += fmt::format("--- {} ({}):\n{}\n", role, p->logPath(), p->output());
  return s;
}

// Each pair is destroyed at the end of its loop pass, before the next is built, so two pairs never
// compete for the CPU. On a failure the reports gathered so far are dropped and only the error is
// returned.
base::Result<std::vector<PairReport>> runPairs(const std::vector<PairSpec>& pairs, const Programs& programs,
                                               int seconds) {
  std::vector<PairReport> out;
  for (const auto& spec : pairs) {
    std::fprintf(stderr, "%s: setting up\n", spec.label.c_str());
    auto pair = Pair::start(spec, programs);
    if (!pair) return pair.error();
    PairReport rep;
    rep.spec = spec;
    rep.roles = (*pair)->roles();
    for (bool reverse : {false, true}) {
      std::fprintf(stderr, "%s: iperf3 %s, %d s\n", spec.label.c_str(), reverse ? "-R" : "", seconds);
      auto m = (*pair)->run(reverse, seconds);
      if (!m) return m.error();
      (reverse ? rep.down : rep.up) = *m;
    }
    // Read after both directions while the processes still run, so the peak covers set-up and both
    // runs, not one direction.
    rep.peak_kb = (*pair)->peakKb();
    out.push_back(std::move(rep));
  }
  return out;
}

void printReports(const std::vector<PairReport>& reports) {
  fmt::print("{:<28} {:<5} {:>9} {:>8}  {:<44} {}\n", "pair (client <-> node)", "dir", "Mbit/s", "retrans",
             "CPU s/GB per process", "UDP rcvbuf drops");
  for (const auto& r : reports) {
    for (const auto* m : {&r.up, &r.down}) {
      std::string cpu;
      for (const auto& role : r.roles) cpu += fmt::format("{} {:.2f}  ", role, m->cpuPerGb(role));
      // The pointer comparison tells which of the two measures the loop is at.
      fmt::print("{:<28} {:<5} {:>9.1f} {:>8}  {:<44} client {} node {}\n", r.spec.label, m == &r.up ? "up" : "down",
                 m->mbps, m->retransmits < 0 ? std::string("-") : std::to_string(m->retransmits), cpu,
                 m->udp_rcvbuf_drops.at("client"), m->udp_rcvbuf_drops.at("node"));
    }
  }
  fmt::print("\npeak memory (VmHWM of each device process)\n");
  for (const auto& r : reports) {
    std::string mem;
    for (const auto& role : r.roles) mem += fmt::format("{} {} kB  ", role, r.peak_kb.at(role));
    fmt::print("{:<28} {}\n", r.spec.label, mem);
  }
}

namespace {
// 1200 against 1000 gives "1.20". A base of zero has no meaningful ratio and gives "-".
std::string ratio(double x, double base) { return base > 0 ? fmt::format("{:.2f}", x / base) : "-"; }
}  // namespace

// The base has to be an element of reports, not a copy: it is skipped by address, and a copy would
// be listed against itself.
void printRatios(const std::vector<PairReport>& reports, const PairReport& base, const std::string& title) {
  fmt::print("\nratios against {} ({}; Mbit/s: higher is better, CPU and memory: lower is better)\n", base.spec.label,
             title);
  fmt::print("{:<28} {:>9} {:>9}  {:<34} {:<34} {}\n", "pair", "Mbit/s up", "down", "CPU s/GB up", "CPU s/GB down",
             "peak memory");
  for (const auto& r : reports) {
    if (&r == &base) continue;
    std::string cpu_up, cpu_down, mem;
    for (const auto& role : r.roles) {
      // For example, nodebridge is skipped when the base is a plain UDP pair. A role that passes
      // is also in both peak_kb maps, since these come from the same process list, so the at()
      // calls below find it.
      if (!base.up.cpu_s.count(role)) continue;  // roles the base pair has not got
      cpu_up += fmt::format("{} {}  ", role, ratio(r.up.cpuPerGb(role), base.up.cpuPerGb(role)));
      cpu_down += fmt::format("{} {}  ", role, ratio(r.down.cpuPerGb(role), base.down.cpuPerGb(role)));
      mem += fmt::format("{} {}  ", role,
                         ratio(static_cast<double>(r.peak_kb.at(role)), static_cast<double>(base.peak_kb.at(role))));
    }
    fmt::print("{:<28} {:>9} {:>9}  {:<34} {:<34} {}\n", r.spec.label, ratio(r.up.mbps, base.up.mbps),
               ratio(r.down.mbps, base.down.mbps), cpu_up, cpu_down, mem);
  }
}

// Every option except help takes a value, so the loop consumes two arguments at a time. The local
// fail() exits the program, which is why no code follows its calls to handle the error.
Args parseArgs(int argc, char** argv, const std::string& usage) {
  Args a;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), usage.c_str());
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage.c_str(), stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) fail(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "-t") {
      a.seconds = std::atoi(value.c_str());
      if (a.seconds < 1) fail("-t wants whole seconds, at least 1");
    } else if (arg == "--only") {
      // Splits at commas: "a,b" gives "a" and "b". The <= lets the loop run once more at the very
      // end, so "a," yields a trailing empty key, which is harmless unless a pair has an empty
      // key.
      for (size_t at = 0; at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        a.only.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      fail("unknown argument " + arg);
    }
  }
  return a;
}

// Keys must match exactly. Without --only every pair is selected; an unknown key selects nothing
// and raises no error.
bool selected(const Args& args, const std::string& key) {
  if (args.only.empty()) return true;
  for (const auto& k : args.only) {
    if (k == key) return true;
  }
  return false;
}

// Returns 2 when not run as root, as parseArgs() does for bad arguments, and 1 when a pair fails.
int runBenchmark(int argc, char** argv, const Benchmark& b) {
  Args args = parseArgs(argc, argv, b.usage);
  if (!netns::isRoot()) {
    std::fprintf(stderr, "%s: needs root (namespaces, TUN)\n", b.name.c_str());
    return 2;
  }
  std::vector<PairSpec> pairs;
  for (const auto& p : b.pairs) {
    if (selected(args, p.key)) pairs.push_back(p);
  }
  // Taken before any pair starts, so the report can show how busy the machine was without the
  // benchmark's own load.
  std::string load_before = loadAverage();
  auto reports = runPairs(pairs, b.programs, args.seconds);
  if (!reports) {
    std::fprintf(stderr, "%s: %s\n", b.name.c_str(), reports.error().text().c_str());
    return 1;
  }
  fmt::print("load average before {}, after {}; {} CPUs\n", load_before, loadAverage(),
             std::thread::hardware_concurrency());
  fmt::print("iperf3 TCP, {} s each way; up = client sends, down = node sends (-R); MTU 1420\n{}\n", args.seconds,
             b.legend);
  printReports(*reports);
  // The base is the first pair that was selected, so --only can change it. want_ratios has to
  // answer false for an empty list, because front() needs an element.
  if (b.want_ratios(*reports)) printRatios(*reports, reports->front(), b.ratio_title);
  return 0;
}

}  // namespace orv::bench
