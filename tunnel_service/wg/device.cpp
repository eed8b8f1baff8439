#include "wg/device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "wg/cookie.h"
#include "wg/default_binding.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/peer.h"
#include "wg/ratelimiter.h"
#include "wg/uapi.h"

namespace orv::wg {

namespace {

using std::chrono::nanoseconds;

// Room in front of each packet read from the packet device, where a
// transport header fits.
constexpr size_t kHeadroom = kTransportHeaderSize;
constexpr size_t kMaxPacket = 65535;
// Datagrams one receive takes at most.
constexpr size_t kMaxBatch = 64;
// A packet device with segmentation offload yields a whole segment's packets
// in one read.
constexpr size_t kMaxReadBatch = 128;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Handshake messages on their way from the receive threads to the handshake
// thread. The slots are fixed, so a flood costs a receive thread one copy per
// message and no allocation; when they are all taken, what comes is dropped.
class HandshakeQueue {
 public:
  struct Item {
    MessageType type{};
    std::array<uint8_t, kInitiationSize> data{};  // the largest handshake message
    size_t size = 0;
    Endpoint source;

    ByteView bytes() const { return ByteView(data.data(), size); }
  };

  explicit HandshakeQueue(size_t capacity) : slots_(capacity) {}

  // False when full (or `data` is larger than any handshake message).
  bool push(MessageType type, ByteView data, const Endpoint& source) {
    if (data.size() > kInitiationSize) return false;
    {
      std::lock_guard lk(mu_);
      if (count_ == slots_.size()) return false;
      Item& item = slots_[(head_ + count_) % slots_.size()];
      item.type = type;
      std::copy(data.begin(), data.end(), item.data.begin());
      item.size = data.size();
      item.source = source;
      ++count_;
    }
    cv_.notify_one();
    return true;
  }

  // Blocks for the oldest message; `behind` gets how many wait after it.
  // False once `stop` is requested.
  bool pop(Item& out, size_t& behind, const std::stop_token& stop) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [&] { return count_ > 0; })) return false;
    out = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    behind = --count_;
    return true;
  }

  void clear() {
    std::lock_guard lk(mu_);
    head_ = 0;
    count_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Item> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Lets sends through to the binding, or holds them while its sockets are
// replaced: a send meanwhile would find them closed and be lost. A move
// waits for the sends already on their way; sends that come while it lasts
// wait for it, and a steady flow of them cannot keep it out.
class SendGate {
 public:
  // Blocks while a move lasts.
  void enter(const logx::Logger& log) {
    {
      std::lock_guard lk(mu_);
      if (!moving_) {
        ++active_;
        return;
      }
    }
    log.debugf("a send waits for the sockets to move");
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !moving_; });
    ++active_;
  }
  void leave() {
    bool last;
    {
      std::lock_guard lk(mu_);
      last = --active_ == 0 && moving_;
    }
    if (last) cv_.notify_all();  // only a move waits for sends to end
  }

  // Holds new sends and waits for those on their way.
  void beginMove() {
    std::unique_lock lk(mu_);
    moving_ = true;
    cv_.wait(lk, [&] { return active_ == 0; });
  }
  void endMove() {
    {
      std::lock_guard lk(mu_);
      moving_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool moving_ = false;
};

// What the text form's parser guarantees, checked again for configurations
// built in the process: every allowed IP a prefix with its host bits clear.
// Errors count peers and prefixes from 1 and name no key.
base::Status checkConfig(const DeviceConfig& cfg) {
  for (size_t i = 0; i < cfg.peers.size(); ++i) {
    const std::vector<Prefix>& ips = cfg.peers[i].allowed_ips;
    for (size_t j = 0; j < ips.size(); ++j) {
      const Prefix& p = ips[j];
      bool ok = p.addr.valid() && p.bits <= p.addr.size() * 8;
      if (ok) {
        auto exact = Prefix::parse(p.text());
        ok = exact && *exact == p;
      }
      if (!ok) return base::errorf("peer {}: allowed IP {} is not a prefix with its host bits clear", i + 1, j + 1);
    }
  }
  return {};
}

}  // namespace

struct Device::Impl {
  struct PeerEntry {
    std::shared_ptr<Peer> peer;
    std::vector<Prefix> allowed_ips;
  };

  Impl(std::shared_ptr<PacketDevice> t, std::shared_ptr<SocketBinding> b, logx::Logger log, DeviceOptions o)
      : tun(std::move(t)),
        bind(std::move(b)),
        opts(o),
        pool(opts.crypto_threads),
        core(opts.clock != nullptr ? *opts.clock : base::machineClock(), std::move(log), opts.timestamps) {
    core.pool = &pool;
    core.send = [this](std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
      sends.enter(core.log);
      base::Status s = bind->send(bufs, ep);
      sends.leave();
      return s;
    };
  }

  std::shared_ptr<PacketDevice> tun;
  std::shared_ptr<SocketBinding> bind;
  DeviceOptions opts;
  CryptoPool pool;
  DeviceCore core;
  // Every send to the binding passes it; a move of the sockets closes it.
  SendGate sends;

  // Serialises configuration, up, down, rebind and close; never taken by the
  // device's own tasks except on the way out after a packet device failure.
  std::mutex op_mu;
  std::vector<std::jthread> receivers;  // under op_mu

  // Cookies of removed peers by public key, for a peer that comes back
  // with the same key (a re-handshake replaces the peer with itself).
  std::map<PublicKey, MacStamper::Cookie> kept_cookies;  // under op_mu

  mutable std::mutex mu;  // the fields below
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<CookieChecker> cookies;
  std::vector<PeerEntry> peers;
  uint16_t listen_port = 0;
  uint16_t bound_port = 0;
  uint32_t fwmark = 0;
  bool is_up = false;
  bool is_closed = false;
  int next_peer_number = 1;

  std::mutex write_mu;  // one writer at a time on the packet device

  HandshakeQueue handshakes{kHandshakeQueueSize};
  // The handshake thread's own.
  base::MonoTime under_load_until{};
  RateLimiter limiter;

  mutable std::mutex closed_mu;
  mutable std::condition_variable closed_cv;
  bool finished = false;  // under closed_mu

  std::jthread tun_reader;
  std::jthread events;
  std::jthread handshake_worker;

  // ---- lookups ----

  std::shared_ptr<Peer> peerFor(const IpAddr& ip) const {
    std::lock_guard lk(mu);
    const PeerEntry* best = nullptr;
    int best_bits = -1;
    for (const PeerEntry& e : peers) {
      for (const Prefix& p : e.allowed_ips) {
        if (p.bits > best_bits && p.contains(ip)) {
          best = &e;
          best_bits = p.bits;
        }
      }
    }
    return best ? best->peer : nullptr;
  }

  std::shared_ptr<Peer> peerWithKey(const PublicKey& key) const {
    std::lock_guard lk(mu);
    for (const PeerEntry& e : peers) {
      if (e.peer->publicKey() == key) return e.peer;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Peer>> allPeers() const {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<Peer>> out;
    for (const PeerEntry& e : peers) out.push_back(e.peer);
    return out;
  }

  void refreshMtu() {
    if (auto m = tun->mtu(); m && *m > 0) core.mtu.store(static_cast<size_t>(*m));
  }

  // A backlog of handshake messages, now or less than a second ago.
  bool underLoad(size_t behind, base::MonoTime now) {
    if (opts.always_under_load) return true;
    if (behind >= kUnderLoadQueueDepth) {
      under_load_until = now + kUnderLoadAfter;
      return true;
    }
    return now < under_load_until;
  }

  // ---- packets from the packet device ----

  // The packets of one read, by peer, so each peer seals and sends them
  // together. Entries are reused from read to read.
  struct Route {
    std::shared_ptr<Peer> peer;
    std::vector<OutboundPacket> packets;
  };

  void routeOutbound(std::span<uint8_t> buf, size_t size, std::vector<Route>& routes, size_t& used) {
    std::span<const uint8_t> pkt(buf.data() + kHeadroom, size);
    IpAddr dst;
    if (pkt.empty()) return;
    switch (pkt[0] >> 4) {
      case 4:
        if (pkt.size() < 20) return;
        dst = IpAddr::v4(pkt.subspan(16, 4));
        break;
      case 6:
        if (pkt.size() < 40) return;
        dst = IpAddr::v6(pkt.subspan(24, 16));
        break;
      default:
        return;
    }
    auto peer = peerFor(dst);
    if (!peer) {
      core.log.debugf("no peer for a packet to {}", dst.text());
      return;
    }
    auto it = std::find_if(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(used),
                           [&](const Route& r) { return r.peer == peer; });
    if (it == routes.begin() + static_cast<std::ptrdiff_t>(used)) {
      if (used == routes.size()) routes.emplace_back();
      it = routes.begin() + static_cast<std::ptrdiff_t>(used++);
      it->peer = std::move(peer);
    }
    it->packets.push_back({buf, size});
  }

  void readPackets(std::stop_token stop) {
    size_t batch = std::clamp<size_t>(tun->batchSize(), 1, kMaxReadBatch);
    // Left uninitialised: a segment's packets touch only the start of each.
    // Packets are sealed where they were read: the transport header goes in
    // the headroom, padding and tag after the packet.
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < batch; ++i) {
      storage.push_back(std::make_unique_for_overwrite<uint8_t[]>(kHeadroom + kMaxPacket));
      bufs.emplace_back(storage.back().get(), kHeadroom + kMaxPacket);
    }
    std::vector<size_t> sizes(batch);
    std::vector<Route> routes;
    size_t used = 0;
    while (!stop.stop_requested()) {
      BatchResult r = tun->read(bufs, sizes, kHeadroom);
      for (size_t i = 0; i < r.count && i < batch; ++i)
        routeOutbound(bufs[i], std::min(sizes[i], kMaxPacket), routes, used);
      for (size_t i = 0; i < used; ++i) {
        routes[i].peer->sendPackets(routes[i].packets);
        routes[i].peer.reset();
        routes[i].packets.clear();
      }
      used = 0;
      if (!r.err) continue;
      if (r.err->is(errTooManySegments())) {
        core.log.debugf("packets dropped while reading the packet device: {}", *r.err);
        continue;
      }
      if (r.err->is(errFileClosed())) return;
      core.log.errorf("failed to read from the packet device: {}", *r.err);
      fail();
      return;
    }
  }

  // A packet device that fails ends the device: sockets and peers stop and
  // the packet device is closed. The threads are joined by close().
  void fail() {
    {
      std::lock_guard op(op_mu);
      {
        std::lock_guard lk(mu);
        is_closed = true;
      }
      downLocked();
    }
    (void)tun->close();
    (void)bind->close();
    std::lock_guard lk(closed_mu);
    finished = true;
    closed_cv.notify_all();
  }

  void watchEvents(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = tun->nextEvent();
      if (!e) return;
      switch (*e) {
        case PacketEvent::kUp:
          if (auto s = up(); !s && !stop.stop_requested()) {
            core.log.errorf("failed to bring the device up: {}", s.error());
          }
          break;
        case PacketEvent::kDown:
          (void)down();
          break;
        case PacketEvent::kMtuChanged:
          refreshMtu();
          break;
      }
    }
  }

  // ---- datagrams from the binding ----

  void receive(std::stop_token stop, ReceiveFunc fn) {
    size_t batch = std::clamp<size_t>(bind->batchSize(), 1, kMaxBatch);
    // Left uninitialised: a datagram touches only the start of its buffer.
    auto buffers = [&] {
      std::vector<std::unique_ptr<uint8_t[]>> out;
      for (size_t i = 0; i < batch; ++i)
        out.push_back(std::make_unique_for_overwrite<uint8_t[]>(kHeadroom + kMaxPacket));
      return out;
    };
    auto storage = buffers(), plain = buffers();
    std::vector<std::span<uint8_t>> bufs, plain_bufs, out;
    for (size_t i = 0; i < batch; ++i) {
      bufs.emplace_back(storage[i].get(), kMaxPacket);
      plain_bufs.emplace_back(plain[i].get(), kHeadroom + kMaxPacket);
    }
    out.reserve(batch);
    std::vector<size_t> sizes(batch);
    std::vector<Endpoint> eps(batch);
    std::vector<size_t> lens(batch);
    while (!stop.stop_requested()) {
      BatchResult r = fn(bufs, sizes, eps);
      size_t count = std::min(r.count, batch);
      // Handshake messages join their queue in the order they came; only
      // transport messages are opened in parallel.
      for (size_t i = 0; i < count; ++i) {
        sizes[i] = std::min(sizes[i], kMaxPacket);
        lens[i] = 0;
        if (classify(bufs[i].first(sizes[i])) != MessageType::kTransport) {
          handleDatagram(bufs[i].first(sizes[i]), eps[i], plain_bufs[i]);
          sizes[i] = 0;
        }
      }
      pool.forEach(count, [&](size_t i) {
        if (sizes[i] > 0) lens[i] = handleDatagram(bufs[i].first(sizes[i]), eps[i], plain_bufs[i]);
      });
      for (size_t i = 0; i < count; ++i) {
        if (lens[i] > 0) out.push_back(plain_bufs[i].first(kHeadroom + lens[i]));
      }
      // A batch's packets go to the packet device together, so it can join
      // those of one flow.
      if (!out.empty()) {
        BatchResult w;
        {
          std::lock_guard lk(write_mu);
          w = tun->write(out, kHeadroom);
        }
        if (w.err && !w.err->is(errFileClosed())) core.log.errorf("failed to write to the packet device: {}", *w.err);
        out.clear();
      }
      if (!r.err) continue;
      if (r.err->is(errNetClosed()) || stop.stop_requested()) return;
      core.log.debugf("failed to receive a datagram: {}", *r.err);
      // A failing socket is not worth a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A transport message's packet for the packet device lands in
  // plain[kHeadroom..kHeadroom+n); returns n, 0 when there is none.
  size_t handleDatagram(ByteView data, const Endpoint& source, std::span<uint8_t> plain) {
    auto type = classify(data);
    if (!type) return 0;
    switch (*type) {
      case MessageType::kInitiation:
      case MessageType::kResponse:
      case MessageType::kCookieReply:
        // Handshakes never hold up the packets behind them; a full queue
        // drops them.
        (void)handshakes.push(*type, data, source);
        return 0;
      case MessageType::kTransport: {
        auto header = TransportHeader::parse(data);
        if (!header) return 0;
        auto entry = core.indices.lookup(header->receiver);
        if (!entry) return 0;
        auto peer = entry->peer.lock();
        auto kp = entry->keypair.lock();
        if (!peer || !kp) return 0;
        auto n =
            peer->openTransport(kp, data, source, MutableBytes(plain.data() + kHeadroom, plain.size() - kHeadroom));
        if (!n || *n == 0) return 0;  // not authentic, or a keepalive
        return accept(peer, plain, *n);
      }
    }
    return 0;
  }

  // ---- handshake messages, on the handshake thread ----

  void processHandshakes(std::stop_token stop) {
    HandshakeQueue::Item item;
    size_t behind = 0;
    while (handshakes.pop(item, behind, stop)) handleHandshake(item, behind);
  }

  void handleHandshake(const HandshakeQueue::Item& item, size_t behind) {
    ByteView data = item.bytes();
    const Endpoint& source = item.source;
    if (item.type == MessageType::kCookieReply) {
      auto msg = CookieReply::parse(data);
      if (!msg) return;
      auto entry = core.indices.lookup(msg->receiver);
      if (!entry) return;
      if (auto peer = entry->peer.lock()) peer->onCookieReply(*msg, data.size());
      return;
    }
    std::shared_ptr<const Identity> id;
    std::shared_ptr<CookieChecker> checker;
    {
      std::lock_guard lk(mu);
      id = identity;
      checker = cookies;
    }
    if (!id || !checker) return;
    if (!checker->checkMac1(data)) {
      core.log.debugf("handshake message with an invalid mac1 from {}", source.text());
      return;
    }
    base::MonoTime now = core.clock.mono();
    if (underLoad(behind, now)) {
      // The cookie binds the address and port: address bytes, then the port.
      std::array<uint8_t, 18> src_bytes{};
      size_t n = source.ip.size();
      std::copy_n(source.ip.bytes.begin(), n, src_bytes.begin());
      src_bytes[n] = static_cast<uint8_t>(source.port >> 8);
      src_bytes[n + 1] = static_cast<uint8_t>(source.port);
      ByteView src(src_bytes.data(), n + 2);
      if (!checker->checkMac2(data, src, now)) {
        if (auto reply = checker->makeReply(data, src, now)) {
          std::span<const uint8_t> one(*reply);
          (void)core.send(std::span(&one, 1), source);
        }
        return;
      }
      // A valid cookie proves the address, not good intent.
      if (!limiter.allow(source.ip, now)) return;
    }
    if (item.type == MessageType::kInitiation) {
      auto msg = Initiation::parse(data);
      if (!msg) return;
      auto opened = openInitiation(*id, *msg);
      if (!opened) {
        core.log.debugf("initiation from {} does not open: {}", source.text(), opened.error());
        return;
      }
      auto peer = peerWithKey(opened->remote_static);
      if (!peer) {
        core.log.debugf("initiation from {} by an unknown peer", source.text());
        return;
      }
      peer->onInitiation(*opened, source, data.size());
      return;
    }
    auto msg = Response::parse(data);
    if (!msg) return;
    auto entry = core.indices.lookup(msg->receiver);
    if (!entry) return;
    if (auto peer = entry->peer.lock()) peer->onResponse(*msg, source, data.size());
  }

  // A decrypted packet at plain[kHeadroom..kHeadroom+n): its length as its
  // IP header gives it when the peer may send it, else 0.
  size_t accept(const std::shared_ptr<Peer>& peer, std::span<uint8_t> plain, size_t n) {
    const uint8_t* pkt = plain.data() + kHeadroom;
    size_t len = 0;
    IpAddr src;
    switch (pkt[0] >> 4) {
      case 4:
        if (n < 20) return 0;
        len = be16(pkt + 2);
        if (len < 20 || len > n) return 0;
        src = IpAddr::v4(std::span<const uint8_t>(pkt + 12, 4));
        break;
      case 6:
        if (n < 40) return 0;
        len = 40 + size_t{be16(pkt + 4)};
        if (len > n) return 0;
        src = IpAddr::v6(std::span<const uint8_t>(pkt + 8, 16));
        break;
      default:
        core.log.debugf("peer {}: packet of unknown IP version", peer->number());
        return 0;
    }
    if (peerFor(src) != peer) {
      core.log.debugf("peer {}: packet from a source address it may not use", peer->number());
      return 0;
    }
    peer->onDataReceived();
    return len;
  }

  // ---- operations ----

  // What the sockets open with: the configured port and mark.
  std::pair<uint16_t, uint32_t> socketSettings() const {
    std::lock_guard lk(mu);
    return {listen_port, fwmark};
  }

  base::Result<SocketBinding::Opened> openBinding(uint16_t port, uint32_t mark) {
    auto opened = bind->open(port);
    if (!opened) return base::wrap(opened.error(), "failed to open the sockets");
    if (mark != 0) {
      if (auto s = bind->setMark(mark); !s) core.log.errorf("failed to set the socket mark: {}", s.error());
    }
    return opened;
  }

  // A receiver that cannot start closes the sockets again: a device bound
  // to a port it never reads would swallow every answer.
  base::Status startReceivingLocked(SocketBinding::Opened& opened) {
    for (ReceiveFunc& fn : opened.receivers) {
      auto t = base::startThread("wg receive",
                                 [this, fn = std::move(fn)](std::stop_token stop) { receive(std::move(stop), fn); });
      if (!t.ok()) {
        closeSocketsLocked();
        return t.error();
      }
      receivers.push_back(std::move(*t));
    }
    std::lock_guard lk(mu);
    bound_port = opened.port;
    return {};
  }

  base::Status openSocketsLocked() {
    auto [port, mark] = socketSettings();
    auto opened = openBinding(port, mark);
    if (!opened) return opened.error();
    return startReceivingLocked(*opened);
  }

  void closeSocketsLocked() {
    for (auto& t : receivers) t.request_stop();
    (void)bind->close();
    receivers.clear();   // joins
    handshakes.clear();  // what came over the closed sockets
    std::lock_guard lk(mu);
    bound_port = 0;
  }

  // Replaces the sockets of a running device. Sends wait at the gate from
  // the closing of the old sockets to the opening of the new ones, so none
  // is lost in between (a lost initiation waits REKEY_TIMEOUT for its
  // retransmit). The old receive threads are joined only after: one may be
  // waiting at the gate to send.
  base::Status moveSocketsLocked() {
    for (auto& t : receivers) t.request_stop();
    std::vector<std::jthread> old = std::exchange(receivers, {});
    auto [port, mark] = socketSettings();
    sends.beginMove();
    (void)bind->close();
    auto opened = openBinding(port, mark);
    sends.endMove();
    old.clear();         // joins
    handshakes.clear();  // what came over the closed sockets
    if (!opened) {
      std::lock_guard lk(mu);
      bound_port = 0;
      return opened.error();
    }
    return startReceivingLocked(*opened);
  }

  base::Status up() {
    std::vector<std::shared_ptr<Peer>> started;
    {
      std::lock_guard op(op_mu);
      {
        std::lock_guard lk(mu);
        if (is_closed) return base::Error("device is closed");
        if (is_up) return {};
      }
      refreshMtu();
      if (auto s = openSocketsLocked(); !s) return s;
      {
        std::lock_guard lk(mu);
        is_up = true;
      }
      started = allPeers();
      for (auto& p : started) p->start();
    }
    for (auto& p : started) {
      if (p->keepaliveInterval() > 0) p->sendKeepalive();
    }
    return {};
  }

  void downLocked() {
    {
      std::lock_guard lk(mu);
      if (!is_up) return;
      is_up = false;
    }
    closeSocketsLocked();
    for (auto& p : allPeers()) p->stop();
  }

  base::Status down() {
    std::lock_guard op(op_mu);
    downLocked();
    return {};
  }

  base::Status rebind() {
    std::lock_guard op(op_mu);
    {
      std::lock_guard lk(mu);
      if (is_closed) return base::Error("device is closed");
      if (!is_up) return {};
    }
    return moveSocketsLocked();
  }

  base::Status configure(const DeviceConfig& cfg) {
    if (auto s = checkConfig(cfg); !s) return s;

    std::lock_guard op(op_mu);
    std::vector<std::shared_ptr<Peer>> removed, created, keepalive_now;
    bool reopen = false;
    bool running = false;
    {
      std::lock_guard lk(mu);
      if (is_closed) return base::Error("device is closed");
      running = is_up;
      if (cfg.private_key) {
        std::shared_ptr<const Identity> next;
        if (!cfg.private_key->isZero()) next = Identity::make(*cfg.private_key);
        bool same =
            (!next && !identity) || (next && identity && equal(next->private_key.view(), identity->private_key.view()));
        if (!same) {
          identity = next;
          cookies = next ? std::make_shared<CookieChecker>(next->public_key) : nullptr;
          // A peer with our own key would be ourselves.
          for (auto it = peers.begin(); it != peers.end();) {
            if (next && it->peer->publicKey() == next->public_key) {
              removed.push_back(it->peer);
              it = peers.erase(it);
            } else {
              it->peer->setIdentity(next);
              ++it;
            }
          }
        }
      }
      if (cfg.listen_port && *cfg.listen_port != listen_port) {
        listen_port = *cfg.listen_port;
        reopen = running;
      }
      if (cfg.fwmark && *cfg.fwmark != fwmark) {
        fwmark = *cfg.fwmark;
        if (auto s = bind->setMark(fwmark); !s) return base::wrap(s.error(), "failed to set the socket mark");
      }
      if (cfg.replace_peers) {
        for (auto& e : peers) removed.push_back(e.peer);
        peers.clear();
      }
      for (const PeerConfig& pc : cfg.peers) {
        if (identity && pc.public_key == identity->public_key) continue;
        auto it = std::find_if(peers.begin(), peers.end(),
                               [&](const PeerEntry& e) { return e.peer->publicKey() == pc.public_key; });
        if (pc.remove) {
          if (it != peers.end()) {
            removed.push_back(it->peer);
            peers.erase(it);
          }
          continue;
        }
        bool fresh = it == peers.end();
        if (fresh) {
          if (pc.update_only) continue;
          peers.push_back({std::make_shared<Peer>(core, identity, pc.public_key, next_peer_number++), {}});
          it = peers.end() - 1;
          created.push_back(it->peer);
        }
        PeerEntry& entry = *it;
        if (pc.replace_allowed_ips) entry.allowed_ips.clear();
        for (const Prefix& p : pc.allowed_ips) {
          // A prefix has one owner: the peer named last.
          for (PeerEntry& other : peers) {
            if (&other == &entry) continue;
            std::erase(other.allowed_ips, p);
          }
          if (std::find(entry.allowed_ips.begin(), entry.allowed_ips.end(), p) == entry.allowed_ips.end()) {
            entry.allowed_ips.push_back(p);
          }
        }
        if (pc.endpoint) entry.peer->setEndpoint(*pc.endpoint);
        if (pc.persistent_keepalive) {
          uint16_t before = fresh ? 0 : entry.peer->keepaliveInterval();
          entry.peer->setKeepaliveInterval(*pc.persistent_keepalive);
          if (running && before == 0 && *pc.persistent_keepalive > 0) keepalive_now.push_back(entry.peer);
        }
      }
    }
    keepCookies(removed, created);
    for (auto& p : removed) p->stop();
    // The sockets move before new peers start, so their first sends need
    // not wait for the move.
    base::Status reopened;
    if (reopen) reopened = moveSocketsLocked();
    if (running) {
      for (auto& p : created) p->start();
    }
    if (!reopened) return reopened;
    for (auto& p : keepalive_now) p->sendKeepalive();
    return {};
  }

  // A cookie the node sent outlives the peer that took it: the peer that
  // replaces it (the same key again on a re-handshake) starts with it, so a
  // node under load answers its very first initiation. Called under op_mu.
  void keepCookies(const std::vector<std::shared_ptr<Peer>>& removed,
                   const std::vector<std::shared_ptr<Peer>>& created) {
    base::MonoTime now = core.clock.mono();
    std::erase_if(kept_cookies, [&](const auto& e) { return now - e.second.received >= kCookieRefreshTime; });
    for (const auto& p : removed) {
      if (auto c = p->cookie()) kept_cookies[p->publicKey()] = *c;
    }
    for (const auto& p : created) {
      auto it = kept_cookies.find(p->publicKey());
      if (it != kept_cookies.end()) p->adoptCookie(it->second);
    }
  }

  base::Result<DeviceStatus> status() const {
    DeviceStatus st;
    {
      std::lock_guard lk(mu);
      if (is_closed) return base::Error("device is closed");
      st.listen_port = is_up ? bound_port : listen_port;
      st.fwmark = fwmark;
      for (const PeerEntry& e : peers) {
        PeerStatus p;
        p.public_key = e.peer->publicKey();
        p.endpoint = e.peer->endpoint();
        p.last_handshake = e.peer->lastHandshake();
        p.tx_bytes = e.peer->txBytes();
        p.rx_bytes = e.peer->rxBytes();
        p.persistent_keepalive = e.peer->keepaliveInterval();
        p.allowed_ips = e.allowed_ips;
        st.peers.push_back(std::move(p));
      }
    }
    return st;
  }

  base::Status close() {
    bool first = false;
    {
      std::lock_guard op(op_mu);
      {
        std::lock_guard lk(mu);
        first = !is_closed;
        is_closed = true;
      }
      downLocked();
    }
    (void)tun->close();
    (void)bind->close();
    for (std::jthread* t : {&tun_reader, &events, &handshake_worker}) {
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) {
        t->request_stop();
        t->join();
      }
    }
    std::vector<PeerEntry> gone;
    {
      std::lock_guard lk(mu);
      gone.swap(peers);
      identity.reset();
      cookies.reset();
    }
    for (auto& e : gone) e.peer->stop();
    gone.clear();
    {
      std::lock_guard lk(closed_mu);
      finished = true;
    }
    closed_cv.notify_all();
    if (first) core.log.debugf("device closed");
    return {};
  }
};

base::Result<std::unique_ptr<Device>> Device::open(std::shared_ptr<PacketDevice> tun,
                                                   std::shared_ptr<SocketBinding> bind, logx::Logger log,
                                                   DeviceOptions opts) {
  if (!bind) bind = std::make_shared<DefaultBinding>();
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(log), opts);
  impl->refreshMtu();
  Impl* p = impl.get();
  // From here a failure closes the device, joining the threads already started.
  std::unique_ptr<Device> dev(new Device(std::move(impl)));
  if (base::Status s = p->pool.started(); !s.ok()) return s.error();
  auto tun_reader = base::startThread("wg tun reader", [p](std::stop_token stop) { p->readPackets(std::move(stop)); });
  if (!tun_reader.ok()) return tun_reader.error();
  p->tun_reader = std::move(*tun_reader);
  auto events = base::startThread("wg events", [p](std::stop_token stop) { p->watchEvents(std::move(stop)); });
  if (!events.ok()) return events.error();
  p->events = std::move(*events);
  auto handshakes =
      base::startThread("wg handshakes", [p](std::stop_token stop) { p->processHandshakes(std::move(stop)); });
  if (!handshakes.ok()) return handshakes.error();
  p->handshake_worker = std::move(*handshakes);
  return dev;
}

std::unique_ptr<Device> Device::create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<SocketBinding> bind,
                                       logx::Logger log, DeviceOptions opts) {
  auto dev = open(std::move(tun), std::move(bind), std::move(log), opts);
  if (!dev.ok()) throw std::system_error(EAGAIN, std::generic_category(), dev.error().text());
  return std::move(*dev);
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() { (void)impl_->close(); }

base::Status Device::configure(const DeviceConfig& config) { return impl_->configure(config); }
base::Result<DeviceStatus> Device::status() const { return impl_->status(); }

base::Status Device::applyConfig(std::string_view text) {
  auto parsed = parseConfig(text, [this](std::string_view t) { return impl_->bind->parseEndpoint(t); });
  if (!parsed) return parsed.error();
  return configure(*parsed);
}

base::Result<std::string> Device::readConfig() const {
  auto st = status();
  if (!st) return st.error();
  return formatStatus(*st);
}
base::Status Device::up() { return impl_->up(); }
base::Status Device::down() { return impl_->down(); }
base::Status Device::rebind() { return impl_->rebind(); }

void Device::sendKeepalives() {
  for (auto& p : impl_->allPeers()) {
    if (p->hasCurrentSession()) p->sendKeepalive();
  }
}

void Device::disableRoaming() { impl_->core.roaming.store(false); }

base::Status Device::close() { return impl_->close(); }

bool Device::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->is_closed;
}

void Device::waitClosed() const {
  std::unique_lock lk(impl_->closed_mu);
  impl_->closed_cv.wait(lk, [&] { return impl_->finished; });
}

uint16_t Device::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound_port;
}

const std::shared_ptr<SocketBinding>& Device::binding() const { return impl_->bind; }
const std::shared_ptr<PacketDevice>& Device::packetDevice() const { return impl_->tun; }

}  // namespace orv::wg
