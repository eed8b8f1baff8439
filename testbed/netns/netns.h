// Network-namespace test harness: throwaway namespaces joined by veth pairs,
// commands run inside them (fork + setns + exec with a fixed argument vector,
// never a shell), and the outside programs the network tests talk to:
// wireguard-go configured with `wg`, dnsmasq, and nftables tables that drop
// paths. Everything it makes lives inside its own namespaces and is removed
// when the owning object goes away; a sweep removes what a killed run left.
// Needs root.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/result.h"

namespace orv::testbed::netns {

using Argv = std::vector<std::string>;
using Millis = std::chrono::milliseconds;

bool isRoot();

// A socket address for an IP literal (either family) and a port.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};
base::Result<SockAddr> socketAddress(std::string_view ip, uint16_t port);

// Removes "orv-<pid>-<n>" namespaces (with every process in them), their
// scratch folders and wireguard-go control sockets whose creating process is
// gone. Namespaces of live processes are left alone, so parallel runs are safe.
// Returns how many namespaces were removed.
int sweepStale();

// A name unique among live test processes and short enough for an interface
// (15 bytes): "ow<pid>-<n>". wireguard-go control sockets share one folder
// across namespaces, so its interfaces need such names.
std::string uniqueIfname();

// Polls `done` every `step` until it is true or `limit` passes.
bool waitFor(const std::function<bool()>& done, Millis limit, Millis step = Millis(20));

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0; }
  // "exit 1: <stderr>" and the like, for assertion messages.
  std::string describe() const;
};

struct RunOptions {
  std::string input;  // written to the program's standard input
  Millis timeout{10000};
  std::vector<std::string> env;  // "KEY=value" added to the inherited environment
};

class Namespace;

// A long-running program started in a namespace. Its standard output and
// error go to a log file in the namespace's scratch folder. Stopped (SIGTERM,
// then SIGKILL after a grace time, whole process group) when the last owner
// lets go or its namespace is destroyed.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return log_; }

  // Reaps the process if it has ended; true while it still runs.
  bool running();
  // Waits until it ends; the wait status, or nothing on time-out.
  std::optional<int> wait(Millis limit);
  bool signal(int sig);
  // Idempotent; the wait status (SIGKILL's when the grace time ran out).
  int stop(Millis grace = Millis(3000));

  std::string output() const;
  bool waitOutput(std::string_view needle, Millis limit);

 private:
  friend class Namespace;
  Process(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  bool reapLocked(bool block);

  std::mutex mu_;
  pid_t pid_;
  std::string log_;
  bool reaped_ = false;
  int status_ = 0;
};

struct SpawnOptions {
  std::vector<std::string> env;
  std::string log_name;  // defaults to the program's base name
};

// One network namespace "orv-<pid>-<n>" with lo up and a scratch folder
// /tmp/<name> (mode 0700). Destroying it stops every process started in it,
// kills any other process still inside, deletes the namespace and the folder.
class Namespace {
 public:
  // Runs sweepStale once per test process first.
  static base::Result<std::unique_ptr<Namespace>> create();
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  std::string path() const;  // /var/run/netns/<name>
  const std::string& dir() const { return dir_; }

  RunResult run(const Argv& argv, const RunOptions& opts = {}) const;
  base::Result<std::shared_ptr<Process>> spawn(const Argv& argv, const SpawnOptions& opts = {});

  // Runs fn on a thread that entered this namespace; sockets it makes stay
  // in the namespace whichever thread uses them later.
  base::Status within(const std::function<void()>& fn) const;
  base::Result<base::UniqueFd> socket(int domain, int type, int protocol = 0) const;

  // Scratch file in dir() with the given content and mode 0600; returns its path.
  base::Result<std::string> writeFile(std::string_view name, std::string_view content) const;

 private:
  explicit Namespace(std::string name);
  void destroy();

  std::string name_;
  std::string dir_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Process>> procs_;
  int spawned_ = 0;
};

// The command in the test's own namespace (for `ip netns` and `ip link add`).
RunResult runHere(const Argv& argv, const RunOptions& opts = {});
inline RunResult run(const Namespace& ns, const Argv& argv, const RunOptions& opts = {}) { return ns.run(argv, opts); }
inline base::Result<std::shared_ptr<Process>> spawn(Namespace& ns, const Argv& argv, const SpawnOptions& opts = {}) {
  return ns.spawn(argv, opts);
}
// Runs and turns anything but exit 0 into an error naming the command.
base::Status check(const Namespace& ns, const Argv& argv, const RunOptions& opts = {});

// One end of a veth pair: interface name and addresses without prefix length.
struct VethEnd {
  std::string ifname;
  std::string ip4;  // 10.201.<subnet>.1 or .2
  std::string ip6;  // fd00:201:0:<subnet>::1 or ::2
};
struct Veth {
  VethEnd a;
  VethEnd b;
};
// A veth pair created directly inside the two namespaces (never in the test's
// own), named "v<subnet>" on both sides, addressed 10.201.<subnet>.0/24 and
// fd00:201:0:<subnet>::/64, both ends up. subnet: 1..99.
base::Result<Veth> connect(Namespace& a, Namespace& b, int subnet);

// `ping` from inside ns (exit 0 when at least one reply came back).
RunResult runPing(const Namespace& ns, std::string_view address, int count = 3);

// --- WireGuard ------------------------------------------------------------

struct WgKey {
  base::crypto::Secret private_key;  // 32 bytes
  std::string public_key;            // 32 bytes

  static WgKey generate();
  std::string privateB64() const;
  std::string publicB64() const;
  std::string privateHex() const;
  std::string publicHex() const;
};

struct WgGoConfig {
  std::string ifname;  // uniqueIfname()
  const WgKey* key = nullptr;
  uint16_t listen_port = 0;
  std::string peer_public_b64;
  std::vector<std::string> allowed_ips;
  std::string endpoint;                // "ip:port" or "[ip6]:port"; empty = none
  int persistent_keepalive = 0;        // seconds, 0 = off
  std::vector<std::string> addresses;  // with prefix length, set on the interface
  int mtu = 1420;
};

// wireguard-go in the foreground on its own TUN in ns, configured with
// `wg set` and brought up with `ip`. Stop it with the returned process (or
// let the namespace do it).
base::Result<std::shared_ptr<Process>> startWireguardGo(Namespace& ns, const WgGoConfig& cfg);

struct WgPeerShow {
  std::string public_key;  // base64
  std::string endpoint;    // "(none)" when unknown
  std::string allowed_ips;
  int64_t latest_handshake = 0;  // Unix seconds, 0 = none yet
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::string keepalive;  // "off" or seconds
};
struct WgShowResult {
  std::string public_key;
  uint16_t listen_port = 0;
  std::vector<WgPeerShow> peers;
};
// Parsed `wg show <ifname> dump`.
base::Result<WgShowResult> wgShow(const Namespace& ns, std::string_view ifname);
base::Result<WgShowResult> parseWgDump(std::string_view dump);

// --- DNS ------------------------------------------------------------------

inline constexpr std::string_view kProbeName = "probe.test";
inline constexpr std::string_view kProbeAnswer = "10.201.9.9";

// dnsmasq on `address`:53 in ns answering A queries for `name` with `answer`
// (and nothing else: no upstream, no hosts file).
base::Result<std::shared_ptr<Process>> startDns(Namespace& ns, std::string_view address,
                                                std::string_view name = kProbeName,
                                                std::string_view answer = kProbeAnswer);
// An A query sent from inside ns; the answer's IPv4 addresses (empty on
// NXDOMAIN and the like).
base::Result<std::vector<std::string>> queryA(const Namespace& ns, std::string_view server, std::string_view name,
                                              Millis limit = Millis(3000));

// --- nftables -------------------------------------------------------------

// A table in one namespace, deleted again when this goes away.
class NftTable {
 public:
  ~NftTable();
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;
  base::Status remove();

 private:
  friend base::Result<std::unique_ptr<NftTable>> nft(Namespace&, std::string_view, std::string_view, std::string_view);
  NftTable(Namespace& ns, std::string family, std::string name)
      : ns_(&ns), family_(std::move(family)), name_(std::move(name)) {}
  Namespace* ns_;
  std::string family_;
  std::string name_;
  bool removed_ = false;
};
// Applies "table <family> <name> { <body> }" with `nft -f -`, e.g. body
// "chain in { type filter hook input priority 0; udp dport 51820 drop; }".
base::Result<std::unique_ptr<NftTable>> nft(Namespace& ns, std::string_view family, std::string_view name,
                                            std::string_view body);

// --- TCP ------------------------------------------------------------------

// Sends `bytes` of a pseudo-random pattern over TCP from client_ns to a
// listener in server_ns on address:port and checks every byte arrived intact.
base::Status tcpTransfer(const Namespace& server_ns, std::string_view address, uint16_t port,
                         const Namespace& client_ns, size_t bytes, Millis limit = Millis(30000));

}  // namespace orv::testbed::netns
