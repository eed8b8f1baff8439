// A session's transport keys: the send counter and the receive replay window.
// Seal and Open may be called from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "wg/crypto.h"
#include "wg/messages.h"
#include "wg/replay.h"

namespace orv::wg {

class Keypair {
 public:
  Keypair(const SymmetricKey& send_key, const SymmetricKey& receive_key, uint32_t local_index, uint32_t remote_index,
          bool initiator, base::MonoTime created);
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  // Our index (the receiver field of messages to us) and the peer's (the
  // receiver field of messages we send).
  uint32_t localIndex() const { return local_index_; }
  uint32_t remoteIndex() const { return remote_index_; }
  // True when we sent the initiation that made this keypair.
  bool initiator() const { return initiator_; }
  base::MonoTime created() const { return created_; }

  // Size of the transport message for a plaintext of `plaintext_size` bytes:
  // header + padded plaintext + tag. The padding goes to a multiple of 16 but
  // not past `mtu` when one is given (mtu 0: no cap).
  static size_t sealedSize(size_t plaintext_size, size_t mtu = 0);

  // Writes the whole transport message (header included) into `out`, which
  // holds at least sealed_size(plaintext.size(), mtu) bytes; returns the
  // number of bytes written. An empty plaintext is a keepalive. nullopt once
  // the send counter reached REJECT_AFTER_MESSAGES.
  std::optional<size_t> seal(ByteView plaintext, MutableBytes out, size_t mtu = 0);

  // The same in two steps, so that a batch takes its counters in order and
  // is sealed on several threads: the next send counter (nullopt once
  // exhausted), then the message with it (`out` as for seal()).
  std::optional<uint64_t> takeCounter();
  size_t sealWith(uint64_t counter, ByteView plaintext, MutableBytes out, size_t mtu = 0) const;

  // Opens a transport message addressed to this keypair into `out` (at least
  // datagram.size() - 32 bytes); returns the plaintext size with padding (0 for
  // a keepalive). nullopt on a malformed message, a wrong receiver index, a bad
  // tag, a replayed or too old counter.
  std::optional<size_t> open(ByteView datagram, MutableBytes out);

  // Counter of the next message to send (= messages sent so far).
  uint64_t sendCounter() const { return send_counter_.load(std::memory_order_relaxed); }
  // Whether any message (keepalive included) was opened with this keypair.
  bool receivedAny() const { return received_any_.load(std::memory_order_relaxed); }

 private:
  const SymmetricKey send_key_;
  const SymmetricKey receive_key_;
  const uint32_t local_index_;
  const uint32_t remote_index_;
  const bool initiator_;
  const base::MonoTime created_;
  std::atomic<uint64_t> send_counter_{0};
  std::atomic<bool> received_any_{false};
  std::mutex replay_mu_;
  ReplayWindow replay_;
};

}  // namespace orv::wg
