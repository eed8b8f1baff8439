// The real service program on the namespace testbed, started as systemd would
// start it: in the client namespace, with a notify socket, its settings, the
// tenant key file and its folders in a scratch folder, and a private view of
// /etc so that the resolver file it rewrites is never the machine's own. The
// identity is sealed into its store before the first start, so that every
// node already accepts the device's tunnel key.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "hooks/world.h"

namespace orv::testbed {

class ServiceBed {
 public:
  // `program`: the orvanesvc binary. The hub serves a catalogue of `nodes`.
  static base::Result<std::unique_ptr<ServiceBed>> create(const std::vector<NodeSpec>& nodes, std::string program);
  // Kills the service if it still runs; the world goes with its namespaces.
  ~ServiceBed();
  ServiceBed(const ServiceBed&) = delete;
  ServiceBed& operator=(const ServiceBed&) = delete;

  World& world() { return *world_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path state() const { return root() / "state"; }
  std::filesystem::path socket() const { return dir_ / "run" / "orvane-vpn2.sock"; }
  std::filesystem::path log() const { return root() / "vpn2.log"; }
  // What the service wrote into its /etc, which is the machine's with these
  // files over it (the last start's folder).
  std::filesystem::path etcUpper() const { return dir_ / fmt::format("etc-upper{}", starts_); }
  // The environment the service runs with, one "KEY=value" a line.
  std::vector<std::string> environment() const;
  // More of it for the next starts and the unit's steps after them.
  void addEnvironment(std::string line) { extra_env_.push_back(std::move(line)); }
  const std::string& deviceTunnelKey() const { return tunnel_public_; }

  // Starts the program and waits for READY=1.
  base::Status start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` and waits for the end, then runs the unit's steps after the
  // process as systemd does; the wait status, or nothing on time-out.
  std::optional<int> stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Exit codes of the unit's steps after the last end ("after-stop", then
  // "restore-dns"); -1 for one that did not run to an exit.
  struct StopSteps {
    int after_stop = -1;
    int restore_dns = -1;
  };
  StopSteps lastStopSteps() const { return steps_; }
  // Datagrams the program sent to its notify socket since the last call.
  std::vector<std::string> notifications();

  // One request line on a fresh connection; the answer line.
  std::optional<std::string> request(std::string_view json,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The "result" of a "state" request; an empty object when there is none.
  base::json::Value serviceState() const;

 private:
  ServiceBed() = default;
  // The process ended with wait status `status`: the unit's steps after it,
  // with the service's environment and systemd's word for the end
  // (SERVICE_RESULT): an exit 0 and death by SIGHUP, SIGINT, SIGTERM or
  // SIGPIPE are a "success".
  void afterStop(int status);
  // "orvanesvc <step>" in the client namespace, with the last run's /etc
  // when `with_etc`; its exit code, -1 without one.
  int runStep(const std::string& step, std::vector<std::string> env, bool with_etc);

  std::unique_ptr<World> world_;
  std::filesystem::path dir_;
  std::string program_;
  std::string tunnel_public_;
  base::UniqueFd notify_;
  pid_t pid_ = -1;
  int starts_ = 0;
  std::vector<std::string> extra_env_;
  StopSteps steps_;
};

// A server behind the nodes: kUpstreamIP on the router's loopback, reached
// from the tunnel through each node's address translation.
inline constexpr char kUpstreamIP[] = "10.201.250.1";
base::Status addUpstream(World& world);
// A server in `server` on kUpstreamIP:`port` sends `bytes`; a client in
// `client` reads them all. The seconds it took and the client's address as
// the server saw it (a node's, when the download came through the tunnel).
struct Download {
  double seconds = 0;
  std::string seen_from;
};
base::Result<Download> download(const netns::Namespace& server, const netns::Namespace& client, uint16_t port,
                                size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(60));
// The node stops as if its machine died: its WireGuard and its bridge go.
void killNode(WorldNode& node);

// Brings a killed node back: its WireGuard, its resolver and, for a bridged
// node, a new bridge with a new certificate, whose pin the hub's next
// catalogue (`catalog_version`) carries.
base::Status reviveNode(World& world, WorldNode& node, const std::string& tunnel_public_b64, int64_t catalog_version);

// A subscription to the service's state events.
class Subscription {
 public:
  static std::optional<Subscription> open(const std::filesystem::path& socket);
  // The next event line, or nothing when `limit` passes or the service hung up.
  std::optional<std::string> next(std::chrono::milliseconds limit);

 private:
  base::UniqueFd fd_;
  std::string pending_;
};

}  // namespace orv::testbed
