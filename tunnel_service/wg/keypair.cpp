/*
 * Turns plaintext into transport messages and back for one session. Sealing takes a counter, pads
 * the text, writes the header and encrypts the body in place; opening checks the header and the
 * replay window, decrypts, and only then records the counter. The send counter is atomic and the
 * replay window sits behind a mutex, so threads can share a keypair.
 */
#include "wg/keypair.h"

#include <cstring>

namespace orv::wg {

Keypair::Keypair(const SymmetricKey& send_key, const SymmetricKey& receive_key, uint32_t local_index,
                 uint32_t remote_index, bool initiator, base::MonoTime created)
    : send_key_(send_key),
      receive_key_(receive_key),
      local_index_(local_index),
      remote_index_(remote_index),
      initiator_(initiator),
      created_(created) {}

size_t Keypair::sealedSize(size_t plaintext_size, size_t mtu) {
  size_t padded = (plaintext_size + 15) / 16 * 16;
  // With mtu 1420, 1413 bytes round up to 1424 and are cut to 1420; 1500 bytes are already over it
  // and get no padding.
  if (mtu != 0 && padded > mtu) padded = plaintext_size > mtu ? plaintext_size : mtu;
  return kTransportHeaderSize + padded + kTagSize;
}

std::optional<size_t> Keypair::seal(ByteView plaintext, MutableBytes out, size_t mtu) {
  // Tested before takeCounter(), so a buffer that is too small uses up no counter.
  if (out.size() < sealedSize(plaintext.size(), mtu)) return std::nullopt;
  auto counter = takeCounter();
  if (!counter) return std::nullopt;
  return sealWith(*counter, plaintext, out, mtu);
}

std::optional<uint64_t> Keypair::takeCounter() {
  uint64_t counter = send_counter_.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) {
    // Setting the counter back to the limit keeps repeated calls from wrapping it to zero and
    // handing out used nonces.
    send_counter_.store(kRejectAfterMessages, std::memory_order_relaxed);
    return std::nullopt;
  }
  return counter;
}

size_t Keypair::sealWith(uint64_t counter, ByteView plaintext, MutableBytes out, size_t mtu) const {
  size_t total = sealedSize(plaintext.size(), mtu);
  size_t padded = total - kTransportHeaderSize - kTagSize;
  uint8_t* body = out.data() + kTransportHeaderSize;
  // The plaintext may already sit where the body goes (the caller's headroom).
  if (!plaintext.empty() && plaintext.data() != body) std::memmove(body, plaintext.data(), plaintext.size());
  std::memset(body + plaintext.size(), 0, padded - plaintext.size());
  // Written after the move, since a plaintext overlapping the header area of `out` would otherwise
  // be overwritten before it was copied.
  TransportHeader{remote_index_, counter}.write(out);
  aeadSeal(send_key_.view(), counter, ByteView(body, padded), {}, MutableBytes(body, padded + kTagSize));
  return total;
}

std::optional<size_t> Keypair::open(ByteView datagram, MutableBytes out) {
  auto header = TransportHeader::parse(datagram);
  if (!header || header->receiver != local_index_) return std::nullopt;
  // parse() refuses anything shorter than kTransportMinSize, so this can't underflow.
  size_t size = datagram.size() - kTransportMinSize;
  if (out.size() < size) return std::nullopt;
  {
    std::lock_guard lock(replay_mu_);
    // Refuses a repeat before the decryption; the counter is recorded only after the tag has held,
    // or a forged message could block the real one.
    if (!replay_.check(header->counter)) return std::nullopt;
  }
  if (!aeadOpen(receive_key_.view(), header->counter, datagram.subspan(kTransportHeaderSize), {}, out.first(size))) {
    return std::nullopt;
  }
  {
    // Another thread may have opened the same counter meanwhile.
    std::lock_guard lock(replay_mu_);
    if (!replay_.accept(header->counter)) return std::nullopt;
  }
  received_any_.store(true, std::memory_order_relaxed);
  return size;
}

}  // namespace orv::wg
