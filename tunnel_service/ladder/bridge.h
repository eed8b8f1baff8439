// The TLS bridge: WireGuard datagrams carried as binary WebSocket messages in
// a TLS 1.3 connection to a node's TLS entry, for networks that block UDP.
// The tunnel's WireGuard device talks to a local UDP socket on 127.0.0.1 and
// never knows the difference.
//
// Threads: the reader (local UDP socket → queue), one pump per connection
// (queue → node, node → local UDP socket; the only thread that touches the
// connection's TLS state), and the callers of reconnect(), updateConfig(), close()
// and stats().
// Locks: mu_ (configuration, connection, retired connections) and qmu_ (the
// queue) are never held together; neither is held while a pump is joined, a
// connection dials or a connection's done() callbacks run. A pump is started
// under mu_, so close() (which sets closed_ under it) joins every pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "ladder/local_ports.h"

namespace orv::ladder {

// Applied to every TCP socket before it connects (the host pins it to the
// physical interface). network is "tcp4" or "tcp6", address "ip:port".
using ControlFunc = std::function<base::Status(const std::string& network, const std::string& address, int fd)>;

struct BridgeConfig {
  std::string address;                  // "host:port" of the node's TLS entry
  std::string pin_sh_a256;              // expected leaf fingerprint, hex in either case
  std::string token;                    // the grant's bearer token; never logged
  std::chrono::nanoseconds timeout{0};  // for opening; 0 means 8 s
  ControlFunc control;
  // Any local process can send to the bridge's port; only datagrams this
  // accepts are relayed and may become the return address. Without one,
  // every local datagram is dropped. Taken at openBridge(); updateConfig() keeps
  // the bridge's check.
  SenderCheck allow_sender;
  base::Clock* clock = nullptr;  // for the opening deadline; none = the system clock
};

inline constexpr std::chrono::seconds kDefaultOpenTimeout{8};
inline constexpr size_t kQueueLimit = 64;
// Bytes of frames (datagrams and ping answers alike) a link writes ahead of
// the node's reading; past it datagrams wait in the queue and pings unread.
inline constexpr size_t kUnsentLimit = 256 * 1024;
// A node that takes nothing for this long while kUnsentLimit bytes wait has
// stopped reading: the link fails.
inline constexpr std::chrono::seconds kStallLimit{30};

// A failure to open a bridge, with the step that failed: "tcp", "tls", "pin"
// or "upgrade". Find it in an error chain with as<StageError>().
struct StageError {
  std::string stage;
  std::string detail;
};
// "tls path: <stage>: <detail>", carrying the StageError.
base::Error makeStageError(std::string stage, std::string detail);

// The error a closed bridge reports ("use of closed network connection").
const base::Error& errClosed();

// An open bridge as the round and the session hold it.
class Link {
 public:
  virtual ~Link() = default;
  virtual void close() = 0;
  // Done when the current connection failed; its cause() is the reason. Its
  // callbacks may run on the bridge's own thread: they must not close(),
  // reconnect() or destroy the link themselves.
  virtual base::Context done() const = 0;
  // Why the current connection failed; none while it works.
  virtual std::optional<base::Error> err() const = 0;
  // "127.0.0.1:<port>", the WireGuard endpoint; stable across reconnects.
  virtual std::string localAddr() const = 0;
  // A new connection with the current configuration in place of the old.
  virtual base::Status reconnect(const base::Context& ctx) = 0;
  // Used by the next reconnect().
  virtual void updateConfig(BridgeConfig cfg) = 0;
};

class Bridge final : public Link {
 public:
  struct Counters {
    uint64_t from_local = 0;   // relayed local datagrams
    uint64_t from_node = 0;    // datagram messages from the node
    uint64_t read_errors = 0;  // failed local reads
    uint64_t foreign = 0;      // local datagrams from senders not allowed, dropped
    uint64_t unsent = 0;       // bytes of frames the current link has yet to write
  };

  ~Bridge() override;  // closes
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void close() override;
  base::Context done() const override;
  std::optional<base::Error> err() const override;
  std::string localAddr() const override;
  base::Status reconnect(const base::Context& ctx) override;
  void updateConfig(BridgeConfig cfg) override;

  // "local→node=%d node→local=%d local_read_errors=%d", and " foreign=%d"
  // once a datagram from a foreign sender was dropped.
  std::string stats() const;
  Counters counters() const;

  struct Conn;  // one TLS + WebSocket connection and its pump

  // Datagrams back to back in one buffer, so that a batch moves between the
  // reader and the pump without an allocation per datagram.
  struct Datagrams {
    std::string bytes;
    std::vector<uint32_t> sizes;
    void clear() {
      bytes.clear();
      sizes.clear();
    }
  };

 private:
  friend base::Result<std::shared_ptr<Bridge>> openBridge(const base::Context&, BridgeConfig);
  Bridge(std::shared_ptr<const BridgeConfig> cfg, base::UniqueFd udp, uint16_t port);

  void readLocal();
  // Starts the connection's pump; the error when no thread could be had.
  base::Status start(const std::shared_ptr<Conn>& conn);
  void retire(std::shared_ptr<Conn> conn);
  // The link pump takes queued datagrams through these.
  friend struct Conn;
  // Swaps the queue with `into` (emptied first), keeping both buffers.
  void takeQueued(Datagrams& into);
  // Sends the node's datagrams to the last accepted local sender.
  void toLocal(const Datagrams& batch);

  mutable std::mutex mu_;  // cfg_, conn_, closed_, retired_
  std::shared_ptr<const BridgeConfig> cfg_;
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Conn>> retired_;  // failed conns whose pump is not yet joined

  const SenderCheck allow_;
  base::Clock* const clock_;
  base::UniqueFd udp_;
  const uint16_t port_;
  base::Context life_;  // ends at close()

  std::mutex qmu_;
  Datagrams out_;          // at most kQueueLimit waiting for the node
  base::UniqueFd queued_;  // eventfd: datagrams wait in out_

  std::atomic<bool> segment_{true};  // whether sends to the local socket may go as one (UDP_SEGMENT)
  std::atomic<uint32_t> peer_{0};    // port of the last accepted local sender, 0 = none
  std::atomic<uint64_t> from_local_{0}, from_node_{0}, read_errors_{0}, foreign_{0};

  std::jthread reader_;
};

// Dials the node, checks its pin, upgrades to a WebSocket and starts
// relaying. Opening failures are StageErrors.
base::Result<std::shared_ptr<Bridge>> openBridge(const base::Context& ctx, BridgeConfig cfg);

namespace detail {
// What the upgrade's answer said.
struct Upgrade {
  int status = 0;  // 0 when no answer arrived
  std::optional<base::Error> error;
  std::string rest;  // bytes read past the answer's header: the first frames
};
// The request "GET /wg" with the given host, key and token, byte for byte.
std::string upgradeRequest(const std::string& host, const std::string& key, const std::string& token);
// base64(SHA-1(key + RFC 6455 GUID)).
std::string acceptKey(const std::string& key);
// Judges one complete answer header (everything up to and including the
// blank line) against the request key.
Upgrade checkAnswer(std::string_view header, const std::string& key);
// Adds the datagrams of one message read from the local socket to `queue`:
// `segment` bytes each, the last perhaps shorter (the kernel joined datagrams
// of one size), or the whole message as one when `segment` is 0 or not less
// than it; none past `limit` datagrams. Whether any was added.
bool queueMessage(Bridge::Datagrams& queue, std::string_view message, size_t segment, size_t limit);
}  // namespace detail

}  // namespace orv::ladder
