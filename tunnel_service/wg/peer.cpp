/*
 * Carries one peer's traffic and renews its sessions. Outgoing packets are sealed under the
 * current keypair, or wait in staged_ while initiateHandshake() asks for a new one. An accepted
 * response, or the first message on a session we answered, puts a new keypair in current and
 * flushes what waited. Each keypair and each pending initiation holds an index in the device's
 * table, so code that replaces one also has to remove its index. Once stop() clears running_,
 * sending and receiving return early until start().
 */
#include "wg/peer.h"

#include <algorithm>
#include <array>

namespace orv::wg {

using std::chrono::nanoseconds;

// ---- IndexTable ----

uint32_t IndexTable::add(std::weak_ptr<Peer> peer) {
  std::lock_guard lk(mu_);
  for (;;) {
    uint32_t index = 0;
    randomFill(MutableBytes(reinterpret_cast<uint8_t*>(&index), sizeof index));
    // Zero is drawn again because callers use it for "no index" (`pending`, `replaced`); an index
    // in use is drawn again so that no two sessions share one.
    if (index == 0 || entries_.count(index) != 0) continue;
    entries_.emplace(index, Entry{std::move(peer), {}});
    return index;
  }
}

void IndexTable::setKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(index);
  if (it != entries_.end()) it->second.keypair = keypair;
}

void IndexTable::remove(uint32_t index) {
  std::lock_guard lk(mu_);
  entries_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::lookup(uint32_t index) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t IndexTable::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- Peer ----

Peer::Peer(DeviceCore& dev, std::shared_ptr<const Identity> identity, const PublicKey& public_key, int number)
    : dev_(dev),
      public_key_(public_key),
      number_(number),
      timers_(dev.clock, PeerTimerActions{
                             .retransmit_handshake = [this] { return retransmitHandshake(); },
                             .send_keepalive = [this] { sendKeepalive(); },
                             .new_handshake = [this] { initiateHandshake(false); },
                             .zero_key_material = [this] { zeroKeyMaterial(); },
                         }) {
  // Without an identity there is no Handshake, and the methods that need one return early until
  // setIdentity() supplies it.
  if (identity)
    handshake_ = std::make_unique<Handshake>(std::move(identity), public_key_, SymmetricKey(), dev.timestamps);
}

// The timer actions capture `this`, so they must have finished before any member goes; stop() also
// takes this peer's indices out of the table.
Peer::~Peer() { stop(); }

void Peer::setIdentity(std::shared_ptr<const Identity> identity) {
  uint32_t pending = 0;
  {
    std::lock_guard lk(hs_mu_);
    // Only an unanswered initiation owns an index outside the keypairs; it is read before reset()
    // because the Handshake is what remembers it.
    if (handshake_ && handshake_->state() == Handshake::State::kInitiationSent) pending = handshake_->localIndex();
    handshake_.reset();
    if (identity)
      handshake_ = std::make_unique<Handshake>(std::move(identity), public_key_, SymmetricKey(), dev_.timestamps);
    // With the pacing forgotten, the first initiation under the new key need not wait out
    // kRekeyTimeout.
    last_initiation_.reset();
    attempts_ = 0;
  }
  if (pending != 0) dev_.indices.remove(pending);
  Keypairs old;
  {
    std::lock_guard lk(kp_mu_);
    old = std::exchange(keypairs_, {});
  }
  dropKeypairs({old.current, old.previous, old.next});
}

void Peer::setEndpoint(const Endpoint& ep) {
  std::lock_guard lk(ep_mu_);
  endpoint_ = ep;
}

std::optional<Endpoint> Peer::endpoint() const {
  std::lock_guard lk(ep_mu_);
  return endpoint_;
}

std::optional<MacStamper::Cookie> Peer::cookie() const {
  std::lock_guard lk(hs_mu_);
  if (!handshake_) return std::nullopt;
  return handshake_->cookie(dev_.clock.mono());
}

void Peer::adoptCookie(const MacStamper::Cookie& cookie) {
  std::lock_guard lk(hs_mu_);
  if (handshake_) handshake_->adoptCookie(cookie);
}

void Peer::setKeepaliveInterval(uint16_t seconds) { timers_.setPersistentKeepaliveInterval(seconds); }

void Peer::start() {
  timers_.start();
  running_.store(true);
}

void Peer::stop() {
  // Cleared first so that new calls turn back; then the timers are stopped so that no action
  // starts a handshake while the keys are being dropped.
  running_.store(false);
  timers_.stop();
  zeroKeyMaterial();
  {
    std::lock_guard lk(hs_mu_);
    last_initiation_.reset();
    attempts_ = 0;
    last_minute_handshake_ = false;
  }
  std::lock_guard lk(staged_mu_);
  staged_.clear();
}

bool Peer::expired(const Keypair& kp, base::MonoTime now) const { return now - kp.created() >= kRejectAfterTime; }

bool Peer::hasCurrentSession() const {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kp_mu_);
    kp = keypairs_.current;
  }
  return kp && !expired(*kp, dev_.clock.mono()) && kp->sendCounter() < kRejectAfterMessages;
}

base::WallTime Peer::lastHandshake() const { return base::WallTime(nanoseconds(last_handshake_ns_.load())); }

void Peer::dropKeypairs(std::initializer_list<std::shared_ptr<Keypair>> victims) {
  for (const auto& kp : victims) {
    // Datagrams with this index no longer find the keypair. The object lives on until its last
    // shared_ptr goes, so a batch being sealed with it can finish.
    if (kp) dev_.indices.remove(kp->localIndex());
  }
}

void Peer::zeroKeyMaterial() {
  Keypairs old;
  {
    std::lock_guard lk(kp_mu_);
    old = std::exchange(keypairs_, {});
  }
  dropKeypairs({old.current, old.previous, old.next});
  uint32_t pending = 0;
  {
    std::lock_guard lk(hs_mu_);
    if (handshake_) {
      // Read before clear(), while the state still tells that an initiation is out.
      if (handshake_->state() == Handshake::State::kInitiationSent) pending = handshake_->localIndex();
      handshake_->clear();
    }
  }
  if (pending != 0) dev_.indices.remove(pending);
}

// ---- sending ----

void Peer::stage(std::span<const OutboundPacket> packets) {
  std::lock_guard lk(staged_mu_);
  for (const OutboundPacket& p : packets) {
    // With 128 waiting, the next packet pushes out the oldest, so the queue keeps the newest
    // traffic.
    if (staged_.size() >= kMaxStaged) staged_.pop_front();
    const uint8_t* at = p.buf.data() + kTransportHeaderSize;
    staged_.emplace_back(at, at + p.size);
  }
}

void Peer::sendPackets(std::span<const OutboundPacket> packets) {
  if (!running_.load() || packets.empty()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kp_mu_);
    // Holding a reference keeps the keypair alive through sealing even if a handshake replaces it
    // meanwhile.
    kp = keypairs_.current;
  }
  base::MonoTime now = dev_.clock.mono();
  bool staged;
  {
    std::lock_guard lk(staged_mu_);
    staged = !staged_.empty();
  }
  // Packets waiting for a session go first, in order.
  if (staged || !usable(kp, now)) {
    stage(packets);
    sendStaged();
    return;
  }
  size_t mtu = dev_.mtu.load();
  constexpr size_t kMax = 128;
  std::array<uint64_t, kMax> counters;
  std::array<std::span<const uint8_t>, kMax> sealed;
  bool exhausted = false;
  // Works through up to kMax packets a round: 300 packets go as 128, 128 and 44.
  while (!packets.empty() && !exhausted) {
    size_t n = 0;
    bool data = false;
    for (; n < packets.size() && n < kMax; ++n) {
      const OutboundPacket& p = packets[n];
      size_t total = Keypair::sealedSize(p.size, mtu);
      if (total > p.buf.size()) break;  // no room to seal in place: staged below
      // Taken on this thread in packet order, so the numbering stays in order however the pool
      // schedules the sealing. The room check comes first so that no counter is spent on a packet
      // left for staging.
      auto counter = kp->takeCounter();
      if (!counter) {
        exhausted = true;
        break;
      }
      counters[n] = *counter;
      sealed[n] = p.buf.first(total);
      data = data || p.size > 0;
    }
    dev_.pool->forEach(n, [&](size_t i) {
      const OutboundPacket& p = packets[i];
      kp->sealWith(counters[i], ByteView(p.buf.data() + kTransportHeaderSize, p.size), p.buf, mtu);
    });
    if (n > 0) (void)sendDatagrams(std::span(sealed.data(), n), data);
    packets = packets.subspan(n);
    // A short round with packets left means one had no room or the counters ran out. Leaving here
    // also prevents an endless loop when the very first packet does not fit and n is 0.
    if (!packets.empty() && n < kMax) break;
  }
  if (!packets.empty()) {
    // Out of counters, the rest waits for the next session; too large to
    // seal in place, it is sealed from a copy.
    stage(packets);
    if (!exhausted) sendStaged();
  }
  maybeRekey(*kp, now, exhausted);
}

bool Peer::usable(const std::shared_ptr<Keypair>& kp, base::MonoTime now) const {
  return kp && !expired(*kp, now) && kp->sendCounter() < kRejectAfterMessages;
}

void Peer::maybeRekey(const Keypair& kp, base::MonoTime now, bool exhausted) {
  // Age and message count prompt only the side that initiated the session, which keeps both ends
  // from starting handshakes at once; running out of counters prompts either side.
  if (exhausted ||
      (kp.initiator() && (kp.sendCounter() > kRekeyAfterMessages || now - kp.created() > kRekeyAfterTime))) {
    initiateHandshake(false);
  }
}

void Peer::sendKeepalive() {
  if (!running_.load()) return;
  {
    std::lock_guard lk(staged_mu_);
    // An empty packet is the keepalive. It is added only to an empty queue, since packets already
    // waiting show the same sign of life when they are sent.
    if (staged_.empty()) staged_.emplace_back();
  }
  sendStaged();
}

void Peer::sendStaged() {
  if (!running_.load()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kp_mu_);
    kp = keypairs_.current;
  }
  base::MonoTime now = dev_.clock.mono();
  if (!usable(kp, now)) {
    // The packets stay staged; onResponse() or openTransport() brings them out once a session
    // exists.
    initiateHandshake(false);
    return;
  }
  std::deque<std::vector<uint8_t>> packets;
  {
    std::lock_guard lk(staged_mu_);
    packets.swap(staged_);
  }
  if (packets.empty()) return;

  // Counters in order here; the sealing itself spread over the pool.
  size_t mtu = dev_.mtu.load();
  std::vector<std::vector<uint8_t>> sealed;
  std::vector<uint64_t> counters;
  sealed.reserve(packets.size());
  counters.reserve(packets.size());
  bool data = false;
  for (const std::vector<uint8_t>& p : packets) {
    auto counter = kp->takeCounter();
    if (!counter) break;
    counters.push_back(*counter);
    sealed.emplace_back(Keypair::sealedSize(p.size(), mtu));
    data = data || !p.empty();
  }
  dev_.pool->forEach(sealed.size(), [&](size_t i) { kp->sealWith(counters[i], packets[i], sealed[i], mtu); });
  const bool exhausted = sealed.size() < packets.size();
  if (exhausted) {
    // The session ran out of counters: the rest waits for the next one.
    std::lock_guard lk(staged_mu_);
    // Put back from last to first to keep the order: with 8 packets and 5 sealed, 7, 6 and 5 are
    // pushed to the front, leaving 5, 6, 7 ahead of newer arrivals. The trim below then drops the
    // oldest.
    for (size_t i = packets.size(); i-- > sealed.size();) staged_.push_front(std::move(packets[i]));
    while (staged_.size() > kMaxStaged) staged_.pop_front();
  }
  if (!sealed.empty()) {
    std::vector<std::span<const uint8_t>> spans(sealed.begin(), sealed.end());
    (void)sendDatagrams(spans, data);
  }
  maybeRekey(*kp, now, exhausted);
}

base::Status Peer::sendDatagrams(std::span<const std::span<const uint8_t>> bufs, bool data) {
  auto ep = endpoint();
  if (!ep) {
    dev_.log.debugf("peer {}: no known endpoint, nothing sent", number_);
    return base::Error("no known endpoint for peer");
  }
  if (auto s = dev_.send(bufs, *ep); !s) {
    if (!s.error().is(errNetClosed())) dev_.log.errorf("peer {}: failed to send: {}", number_, s.error());
    return s;
  }
  uint64_t total = 0;
  for (const auto& b : bufs) total += b.size();
  tx_bytes_.fetch_add(total);
  timers_.anyAuthenticatedPacketSent();
  timers_.anyAuthenticatedPacketTraversal();
  if (data) timers_.dataSent();
  return {};
}

void Peer::initiateHandshake(bool retry) {
  if (!running_.load()) return;
  std::array<uint8_t, kInitiationSize> msg;
  uint32_t replaced = 0;
  {
    std::lock_guard lk(hs_mu_);
    if (!handshake_) return;
    // A handshake asked for anew gets the full number of retries; a retransmission keeps counting.
    if (!retry) attempts_ = 0;
    base::MonoTime now = dev_.clock.mono();
    // Many callers can ask in quick succession, for example each batch sent while no session
    // exists; this lets one initiation out per kRekeyTimeout.
    if (last_initiation_ && now - *last_initiation_ < kRekeyTimeout) return;
    last_initiation_ = now;
    if (handshake_->state() == Handshake::State::kInitiationSent) replaced = handshake_->localIndex();
    uint32_t index = dev_.indices.add(weak_from_this());
    auto made = handshake_->createInitiation(index, dev_.clock.now(), now);
    if (!made) {
      dev_.indices.remove(index);
      dev_.log.errorf("peer {}: failed to create a handshake initiation: {}", number_, made.error());
      return;
    }
    msg = *made;
  }
  if (replaced != 0) dev_.indices.remove(replaced);
  dev_.log.debugf("peer {}: sending handshake initiation", number_);
  timers_.handshakeInitiated();
  std::span<const uint8_t> one(msg);
  (void)sendDatagrams(std::span(&one, 1), false);
}

bool Peer::retransmitHandshake() {
  bool give_up = false;
  int attempt = 0;
  {
    std::lock_guard lk(hs_mu_);
    // With a limit of 3, calls one to three retry and the fourth gives up; counting the first
    // initiation, that makes the four attempts the log reports.
    if (attempts_ >= kMaxHandshakeAttempts) {
      give_up = true;
    } else {
      attempt = ++attempts_;
    }
  }
  if (give_up) {
    dev_.log.debugf("peer {}: handshake did not complete after {} attempts, giving up", number_,
                    kMaxHandshakeAttempts + 1);
    std::lock_guard lk(staged_mu_);
    staged_.clear();
    return false;
  }
  dev_.log.debugf("peer {}: handshake not answered, retrying (retry {})", number_, attempt);
  initiateHandshake(true);
  return true;
}

// ---- receiving ----

void Peer::roam(const Endpoint& source) {
  // Called only after the message has been accepted by the handshake or opened by a keypair. With
  // roaming off, the endpoint set by setEndpoint() stays.
  if (!dev_.roaming.load()) return;
  std::lock_guard lk(ep_mu_);
  endpoint_ = source;
}

void Peer::handshakeComplete() {
  timers_.handshakeComplete();
  {
    std::lock_guard lk(hs_mu_);
    attempts_ = 0;
    // Allows the new session its own last-minute renewal in openTransport().
    last_minute_handshake_ = false;
  }
  last_handshake_ns_.store(std::chrono::duration_cast<nanoseconds>(dev_.clock.now().time_since_epoch()).count());
}

void Peer::onInitiation(const OpenedInitiation& opened, const Endpoint& source, size_t wire_size) {
  if (!running_.load()) return;
  Handshake::ResponseAndKeypair made;
  uint32_t replaced = 0;
  {
    std::lock_guard lk(hs_mu_);
    if (!handshake_) return;
    // Read before consumeInitiation(), because accepting the peer's initiation abandons the one we
    // sent.
    if (handshake_->state() == Handshake::State::kInitiationSent) replaced = handshake_->localIndex();
    if (auto s = handshake_->consumeInitiation(opened, dev_.clock.mono()); !s) {
      dev_.log.debugf("peer {}: initiation refused: {}", number_, s.error());
      return;
    }
    uint32_t index = dev_.indices.add(weak_from_this());
    auto r = handshake_->createResponse(index, dev_.clock.mono());
    if (!r) {
      dev_.indices.remove(index);
      dev_.log.debugf("peer {}: no response: {}", number_, r.error());
      return;
    }
    made = std::move(*r);
  }
  if (replaced != 0) dev_.indices.remove(replaced);
  // Registered before the response leaves, so the initiator's first message finds the keypair.
  dev_.indices.setKeypair(made.keypair->localIndex(), made.keypair);
  std::shared_ptr<Keypair> old_next;
  {
    std::lock_guard lk(kp_mu_);
    // Not current yet: nothing shows that the initiator has the response until it sends under
    // these keys, so openTransport() promotes the pair then. Sending continues on the old session,
    // and an earlier unconfirmed pair is displaced.
    old_next = std::exchange(keypairs_.next, made.keypair);
  }
  dropKeypairs({old_next});
  roam(source);
  timers_.anyAuthenticatedPacketReceived();
  timers_.anyAuthenticatedPacketTraversal();
  timers_.sessionDerived();
  rx_bytes_.fetch_add(wire_size);

  // The response goes back where the initiation came from.
  dev_.log.debugf("peer {}: sending handshake response", number_);
  std::span<const uint8_t> one(made.message);
  if (auto s = dev_.send(std::span(&one, 1), source); !s) {
    if (!s.error().is(errNetClosed()))
      dev_.log.errorf("peer {}: failed to send handshake response: {}", number_, s.error());
    return;
  }
  tx_bytes_.fetch_add(made.message.size());
  timers_.anyAuthenticatedPacketSent();
  timers_.anyAuthenticatedPacketTraversal();
}

void Peer::onResponse(const Response& msg, const Endpoint& source, size_t wire_size) {
  if (!running_.load()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(hs_mu_);
    if (!handshake_) return;
    auto r = handshake_->consumeResponse(msg, dev_.clock.mono());
    if (!r) {
      dev_.log.debugf("peer {}: response refused: {}", number_, r.error());
      return;
    }
    kp = std::move(*r);
  }
  dev_.indices.setKeypair(kp->localIndex(), kp);
  Keypairs old;
  {
    std::lock_guard lk(kp_mu_);
    // The old session stays as previous so that datagrams still under way can be opened. With
    // previous A, current B, next C and new pair D, the result is previous B and current D, and
    // the indices of A and C are removed.
    old.previous = std::exchange(keypairs_.previous, keypairs_.current);
    old.next = std::exchange(keypairs_.next, nullptr);
    keypairs_.current = kp;
  }
  dropKeypairs({old.previous, old.next});
  roam(source);
  handshakeComplete();
  timers_.sessionDerived();
  timers_.anyAuthenticatedPacketReceived();
  timers_.anyAuthenticatedPacketTraversal();
  rx_bytes_.fetch_add(wire_size);
  dev_.log.debugf("peer {}: handshake complete", number_);
  // Confirms the session to the responder (and flushes what waited for it).
  sendKeepalive();
}

void Peer::onCookieReply(const CookieReply& msg, size_t wire_size) {
  if (!running_.load()) return;
  std::lock_guard lk(hs_mu_);
  if (!handshake_) return;
  // Nothing is sent in answer; the cookie is kept for later handshake messages, and neither the
  // endpoint nor the timers change.
  if (auto s = handshake_->consumeCookieReply(msg, dev_.clock.mono()); !s) {
    dev_.log.debugf("peer {}: cookie reply refused: {}", number_, s.error());
    return;
  }
  rx_bytes_.fetch_add(wire_size);
  dev_.log.debugf("peer {}: cookie received", number_);
}

std::optional<size_t> Peer::openTransport(const std::shared_ptr<Keypair>& keypair, ByteView datagram,
                                          const Endpoint& source, MutableBytes out) {
  if (!running_.load()) return std::nullopt;
  base::MonoTime now = dev_.clock.mono();
  if (expired(*keypair, now)) return std::nullopt;
  // Nothing about the peer changes until the datagram has opened, so one that fails leaves
  // sessions, endpoint, timers and counters untouched.
  auto n = keypair->open(datagram, out);
  if (!n) return std::nullopt;

  bool confirmed = false;
  bool current = false;
  std::shared_ptr<Keypair> old_previous;
  {
    std::lock_guard lk(kp_mu_);
    if (keypairs_.next == keypair) {
      // The initiator's first message on the session we answered: it becomes
      // the one we send with.
      old_previous = std::exchange(keypairs_.previous, keypairs_.current);
      keypairs_.current = std::exchange(keypairs_.next, nullptr);
      confirmed = true;
    } else if (keypairs_.current != keypair && keypairs_.previous != keypair) {
      return std::nullopt;  // dropped meanwhile
    }
    current = keypairs_.current == keypair;
  }
  if (confirmed) {
    dropKeypairs({old_previous});
    handshakeComplete();
    dev_.log.debugf("peer {}: session confirmed", number_);
  }
  roam(source);
  timers_.anyAuthenticatedPacketReceived();
  timers_.anyAuthenticatedPacketTraversal();
  // Counted last: a reader that sees the bytes sees their effects too.
  rx_bytes_.fetch_add(datagram.size());

  // An initiator that mostly receives may seldom reach maybeRekey(), so it renews here shortly
  // before the session dies. With WireGuard's 180, 10 and 5 seconds, that is once the session is
  // older than 165 seconds.
  if (current && keypair->initiator() &&
      now - keypair->created() > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    bool go = false;
    {
      std::lock_guard lk(hs_mu_);
      // Many datagrams can arrive in this window; the exchange lets only the first of them start a
      // handshake.
      go = !std::exchange(last_minute_handshake_, true);
    }
    if (go) initiateHandshake(false);
  }
  // What was staged while we waited as responder can now go out under the promoted keypair.
  if (confirmed) sendStaged();
  return n;
}

void Peer::onDataReceived() { timers_.dataReceived(); }

}  // namespace orv::wg
