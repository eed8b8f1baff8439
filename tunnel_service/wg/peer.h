// One peer of a device: its handshake, session keypairs, endpoint, counters
// and the protocol's timers. Internal to the device.
//
// Threads (the device's, see device.h): the packet device's reader sends;
// the receive threads open transport messages; the handshake thread takes
// initiations, responses and cookie replies; the clock's timer callbacks run
// the timers' actions; configuration, start and stop come from the device's
// callers, serialised by the device.
//
// Locks: hs_mu_ (handshake and initiation pacing) → the index table's and
// the timestamp source's. kp_mu_ (keypairs), ep_mu_ (endpoint) and
// staged_mu_ (staged packets) are each taken alone, as is each timer's. No
// lock of the peer is held while sending or while calling into the timers;
// stop() waits for running timer actions, so it is called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "logx/logx.h"
#include "wg/crypto_pool.h"
#include "wg/keypair.h"
#include "wg/noise.h"
#include "wg/socket_binding.h"
#include "wg/timers.h"

namespace orv::wg {

class Peer;

// Our receiver indices: each names a pending handshake of a peer or one of
// its keypairs. Thread safe.
class IndexTable {
 public:
  struct Entry {
    std::weak_ptr<Peer> peer;
    std::weak_ptr<Keypair> keypair;  // empty while only a handshake uses it
  };
  // A fresh random index for a handshake of `peer`.
  uint32_t add(std::weak_ptr<Peer> peer);
  void setKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void remove(uint32_t index);
  std::optional<Entry> lookup(uint32_t index) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::mt19937 rng_{std::random_device{}()};
};

// What peers use of their device.
struct DeviceCore {
  DeviceCore(base::Clock& c, logx::Logger l, TimestampSource* t) : clock(c), log(std::move(l)), timestamps(t) {}

  base::Clock& clock;
  logx::Logger log;
  TimestampSource* timestamps = nullptr;
  IndexTable indices;
  std::atomic<bool> roaming{true};
  std::atomic<size_t> mtu{1420};
  // Seals and opens batches; owned by the device.
  CryptoPool* pool = nullptr;
  // Sends through the device's binding.
  std::function<base::Status(std::span<const std::span<const uint8_t>>, const Endpoint&)> send;
};

// A packet from the packet device in the buffer it was read into: the packet
// at kTransportHeaderSize, then room, so that it is sealed where it is.
struct OutboundPacket {
  std::span<uint8_t> buf;
  size_t size = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // At most this many packets wait for a session; older ones are dropped.
  static constexpr size_t kMaxStaged = 128;

  Peer(DeviceCore& dev, std::shared_ptr<const Identity> identity, const PublicKey& public_key, int number);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PublicKey& publicKey() const { return public_key_; }
  // The peer's name in log lines; keys never appear there.
  int number() const { return number_; }

  // ---- configuration (serialised by the device) ----
  // A new static key of ours: handshake state and sessions start over.
  void setIdentity(std::shared_ptr<const Identity> identity);
  void setEndpoint(const Endpoint& ep);
  std::optional<Endpoint> endpoint() const;
  uint16_t keepaliveInterval() const { return timers_.persistentKeepaliveInterval(); }
  void setKeepaliveInterval(uint16_t seconds);
  // The peer's fresh cookie, to hand to a peer that replaces this one, and
  // taking one over (before start()).
  std::optional<MacStamper::Cookie> cookie() const;
  void adoptCookie(const MacStamper::Cookie& cookie);

  // Timers run and traffic flows only while started (device up).
  void start();
  // Stops timers, forgets sessions, the pending handshake and staged packets.
  // Call without holding device or peer locks.
  void stop();
  bool running() const { return running_.load(); }

  // ---- traffic ----
  // Packets from the packet device for this peer (those of one read), in
  // order, sealed and sent together. With a session and nothing staged they
  // are sealed in their buffers; else copied and staged.
  void sendPackets(std::span<const OutboundPacket> packets);
  // A keepalive now: over the current session, or by starting a handshake.
  void sendKeepalive();
  bool hasCurrentSession() const;
  // Sends an initiation unless one went out less than REKEY_TIMEOUT ago.
  void initiateHandshake(bool retry);

  // ---- received, already matched to this peer ----
  void onInitiation(const OpenedInitiation& opened, const Endpoint& source, size_t wire_size);
  void onResponse(const Response& msg, const Endpoint& source, size_t wire_size);
  void onCookieReply(const CookieReply& msg, size_t wire_size);
  // Opens a transport message for `keypair` (one of ours) into `out`; the
  // plaintext size (0: keepalive), or nothing when it does not authenticate.
  std::optional<size_t> openTransport(const std::shared_ptr<Keypair>& keypair, ByteView datagram,
                                      const Endpoint& source, MutableBytes out);
  // After a data packet (not a keepalive) was received and delivered.
  void onDataReceived();

  // ---- status ----
  uint64_t rxBytes() const { return rx_bytes_.load(); }
  uint64_t txBytes() const { return tx_bytes_.load(); }
  base::WallTime lastHandshake() const;

 private:
  struct Keypairs {
    std::shared_ptr<Keypair> current, previous, next;
  };

  void sendStaged();
  void stage(std::span<const OutboundPacket> packets);
  // Whether `kp` may seal now; else a handshake is due.
  bool usable(const std::shared_ptr<Keypair>& kp, base::MonoTime now) const;
  // After sending with `kp`: a new handshake when it ran out or is old.
  void maybeRekey(const Keypair& kp, base::MonoTime now, bool exhausted);
  base::Status sendDatagrams(std::span<const std::span<const uint8_t>> bufs, bool data);
  void dropKeypairs(std::initializer_list<std::shared_ptr<Keypair>> victims);
  void zeroKeyMaterial();
  void handshakeComplete();
  void roam(const Endpoint& source);
  bool expired(const Keypair& kp, base::MonoTime now) const;

  // The retransmit timer's action: false once the peer gives up.
  bool retransmitHandshake();

  DeviceCore& dev_;
  const PublicKey public_key_;
  const int number_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> rx_bytes_{0}, tx_bytes_{0};
  std::atomic<int64_t> last_handshake_ns_{0};

  mutable std::mutex ep_mu_;
  std::optional<Endpoint> endpoint_;

  // Handshake state and the initiation pacing.
  mutable std::mutex hs_mu_;
  std::unique_ptr<Handshake> handshake_;
  std::optional<base::MonoTime> last_initiation_;
  int attempts_ = 0;
  bool last_minute_handshake_ = false;

  mutable std::mutex kp_mu_;
  Keypairs keypairs_;

  std::mutex staged_mu_;
  std::deque<std::vector<uint8_t>> staged_;

  // Last, so they stop before the state their actions use goes away.
  PeerTimers timers_;
};

}  // namespace orv::wg
