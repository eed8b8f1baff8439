// A WireGuard device: peers, sessions and timers between one packet device
// (plaintext IP packets) and one socket binding (UDP datagrams).
//
// Threads:
// - tun reader: packets from the packet device, sealed and sent by their
//   peer on this thread (a batch's sealing shared with the crypto pool's
//   threads);
// - one receive thread per socket of the binding: transport messages are
//   opened and written to the packet device on this thread; handshake
//   (a batch's opening shared with the crypto pool's threads, the writing
//   in the batch's order); handshake
//   messages (initiation, response, cookie reply) are only copied into the
//   bounded handshake queue, and dropped when it is full;
// - handshake thread: takes the queue in order: mac1, the load check (a
//   backlog past kUnderLoadQueueDepth, or one less than kUnderLoadAfter
//   ago), then mac2 or a cookie reply and the per-address rate limit, then
//   the Noise work and the answer;
// - events: the packet device's up, down and MTU events;
// - the clock's timer callbacks: each peer's protocol timers;
// - callers: configuration, up, down, rebind, read, keepalives, close.
//
// Locks, outer first: op_mu (configuration, up, down, rebind, close) → mu
// (identity, peers, ports) → a peer's locks (handshake, then the index
// table's and the timestamp source's; keypairs, endpoint, staged packets and
// each timer's on their own) → the clock's. The handshake queue, the packet
// device's write lock, the closed flag's, the cookie checker's, each
// keypair's replay window and the binding's own are leaves.
//
// The send gate: every send to the binding passes it, with no device or peer
// lock held. Moving the sockets (rebind, a new listen port) closes it under
// op_mu, once the sends on their way are done, from the closing of the old
// sockets to the opening of the new ones; sends meanwhile wait for the new
// sockets instead of being lost. Inside it the mover takes the binding's
// own locks and nothing else, and joins the old receive threads only after
// (they may be waiting to send).
//
// Log lines: verbose ones at debug level, failures at error level; neither
// ever carries a key or configuration text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "logx/logx.h"
#include "wg/device_config.h"
#include "wg/packet_device.h"
#include "wg/socket_binding.h"
#include "wg/tai64n.h"

namespace orv::wg {

// Handshake messages waiting for the handshake thread at most.
inline constexpr size_t kHandshakeQueueSize = 1024;
// With this many waiting behind the one at hand, the device is under load:
// a message needs a valid mac2 (else it gets a cookie reply) and passes the
// per-address rate limit. It stays under load this long after.
inline constexpr size_t kUnderLoadQueueDepth = kHandshakeQueueSize / 8;
inline constexpr std::chrono::seconds kUnderLoadAfter{1};

struct DeviceOptions {
  // Protocol timers and handshake times; the process's system clock when unset.
  base::Clock* clock = nullptr;
  // Initiation timestamps; the process-wide source when unset.
  TimestampSource* timestamps = nullptr;
  // Under load at all times, whatever the queue: handshake messages without
  // a valid mac2 get a cookie reply, the others pass the rate limit.
  bool always_under_load = false;
  // Threads that seal and open batches besides the device's own (see
  // CryptoPool::threadsForThisMachine()). None by default: on a machine
  // shared with the traffic's other ends, handing batches over cost more CPU
  // than it saved (bench/throughput).
  size_t crypto_threads = 0;
};

class Device {
 public:
  // `bind` may be null: a DefaultBinding is made. Reading from the packet
  // device starts at once; the sockets open with up() (or the packet
  // device's Up event).
  // A thread that cannot be had gives the error, with the packet device and
  // the binding closed.
  static base::Result<std::unique_ptr<Device>> open(std::shared_ptr<PacketDevice> tun,
                                                    std::shared_ptr<SocketBinding> bind, logx::Logger log,
                                                    DeviceOptions opts = {});
  // open() for tools and tests: a refused thread start throws std::system_error.
  static std::unique_ptr<Device> create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<SocketBinding> bind,
                                        logx::Logger log, DeviceOptions opts = {});
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration. The whole of it is checked first; a refused one
  // changes nothing.
  base::Status configure(const DeviceConfig& config);
  // The configuration and counters; never the private key.
  base::Result<DeviceStatus> status() const;

  // The same in the text form (see uapi.h), for the configuration interface:
  // parsed whole, with the binding's endpoint parser, then configure(); and
  // status() written out.
  base::Status applyConfig(std::string_view text);
  base::Result<std::string> readConfig() const;

  // Opens the sockets and starts every peer. Up twice is one up.
  base::Status up();
  // Closes the sockets and stops every peer (sessions are forgotten).
  base::Status down();
  // Closes the binding's sockets and opens them again on the configured port
  // (0: a fresh one). Sends meanwhile wait for the new sockets.
  base::Status rebind();
  // A keepalive now to every peer that has a current session.
  void sendKeepalives();
  // From now on a peer's endpoint stays as configured and never follows the
  // source of packets received from it.
  void disableRoaming();

  // Stops every task of the device and closes the packet device and the
  // binding. Must not be called from the device's own tasks (its clock's
  // timer callbacks included). Closing twice is fine.
  base::Status close();
  // True once closed, by close() or because reading the packet device failed
  // (which closes the packet device and the binding too).
  bool closed() const;
  // Blocks until closed().
  void waitClosed() const;

  // The port the sockets are bound to; 0 while down.
  uint16_t port() const;
  const std::shared_ptr<SocketBinding>& binding() const;
  const std::shared_ptr<PacketDevice>& packetDevice() const;

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::wg
