#include "wg/device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "support/memory_binding.h"
#include "support/testing.h"
#include "wg/default_binding.h"
#include "wg/memory_device.h"
#include "wg/noise.h"
#include "wg/ratelimiter.h"
#include "wg/timers.h"
#include "wg/uapi.h"

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

struct Keys {
  PrivateKey priv;
  PublicKey pub{};
  std::string priv_hex, pub_hex;
  static Keys make() {
    Keys k;
    k.priv = generatePrivateKey();
    k.pub = publicKeyOf(k.priv);
    k.priv_hex = keyHex(k.priv.view());
    k.pub_hex = keyHex(k.pub);
    return k;
  }
};

// Waits (in real time, as a guard against a hang) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The value of `key` in the first peer section of a configuration read.
std::string field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

std::string configOf(const Device& d) {
  auto r = d.readConfig();
  return r.ok() ? *r : "";
}

std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = IpAddr::parse(src);
  auto d = IpAddr::parse(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

std::vector<uint8_t> ipv6Packet(const std::string& src, const std::string& dst, std::string_view payload) {
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  std::copy_n(IpAddr::parse(src)->bytes.begin(), 16, p.begin() + 8);
  std::copy_n(IpAddr::parse(dst)->bytes.begin(), 16, p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

std::string payloadOf(const std::vector<uint8_t>& packet) {
  size_t header = (packet[0] >> 4) == 6 ? 40 : 20;
  return std::string(packet.begin() + static_cast<ptrdiff_t>(header), packet.end());
}

// A binding in memory: records what the device sends, delivers what the
// test hands it.
class FakeBinding final : public SocketBinding {
 public:
  struct Sent {
    std::vector<uint8_t> data;
    Endpoint to;
    uint16_t port = 0;  // of the sockets it left on
  };

  base::Result<Opened> open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return base::Error("already open");
    open_ = true;
    ++opens_;
    uint64_t gen = ++gen_;
    Opened o;
    o.port = port != 0 ? port : static_cast<uint16_t>(40000 + opens_);
    port_ = o.port;
    o.receivers.push_back([this, gen](auto bufs, auto sizes, auto eps) { return receive(gen, bufs, sizes, eps); });
    return o;
  }
  base::Status close() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      open_ = false;
      ++closes_;
      hook = std::exchange(on_close_, nullptr);
    }
    cv_.notify_all();
    if (hook) hook();
    return {};
  }
  // Runs once, inside the next close(), after the sockets are shut.
  void onClose(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    on_close_ = std::move(hook);
  }
  base::Status setMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    mark_ = mark;
    return {};
  }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    {
      std::unique_lock lk(mu_);
      if (hold_ && !bufs.empty() && classify(bufs[0]) == *hold_) {
        ++held_;
        cv_.wait(lk, [&] { return !open_ || !hold_; });
        --held_;
      }
      if (!open_) {
        ++refused_;
        return errNetClosed();
      }
      for (auto b : bufs) sent_.push_back({std::vector<uint8_t>(b.begin(), b.end()), ep, port_});
    }
    cv_.notify_all();
    return {};
  }
  size_t batchSize() const override { return 1; }

  // Sends of `type` block from now on until release() (or close()).
  void hold(MessageType type) {
    std::lock_guard lk(mu_);
    hold_ = type;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_.reset();
    }
    cv_.notify_all();
  }
  // Sends blocked by hold() right now.
  int held() const {
    std::lock_guard lk(mu_);
    return held_;
  }

  void deliver(ByteView datagram, const Endpoint& from) {
    {
      std::lock_guard lk(mu_);
      inbound_.push_back({std::vector<uint8_t>(datagram.begin(), datagram.end()), from});
    }
    cv_.notify_all();
  }
  // A datagram the receive hands over as the sockets close, as if read just
  // before.
  void deliverOnClose(ByteView datagram, const Endpoint& from) {
    std::lock_guard lk(mu_);
    on_close_inbound_.push_back({std::vector<uint8_t>(datagram.begin(), datagram.end()), from});
  }
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Sent datagrams of one message type.
  std::vector<Sent> sent(MessageType type) const {
    std::vector<Sent> out;
    for (auto& s : sent()) {
      if (classify(s.data) == type) out.push_back(s);
    }
    return out;
  }
  size_t count(MessageType type) const { return sent(type).size(); }
  bool waitCount(MessageType type, size_t n) const {
    return eventually([&] { return count(type) >= n; });
  }
  uint32_t mark() const {
    std::lock_guard lk(mu_);
    return mark_;
  }
  bool isOpen() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  // Sends that found the sockets closed.
  int refused() const {
    std::lock_guard lk(mu_);
    return refused_;
  }

 private:
  BatchResult receive(uint64_t gen, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      std::span<Endpoint> eps) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !open_ || gen != gen_ || !inbound_.empty(); });
    std::deque<Sent>& from = open_ ? inbound_ : on_close_inbound_;
    if (gen != gen_ || from.empty()) return {0, errNetClosed()};
    Sent d = std::move(from.front());
    from.pop_front();
    std::copy(d.data.begin(), d.data.end(), bufs[0].begin());
    sizes[0] = d.data.size();
    eps[0] = d.to;
    return {1, std::nullopt};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int opens_ = 0, closes_ = 0, refused_ = 0;
  uint16_t port_ = 0;
  uint64_t gen_ = 0;
  uint32_t mark_ = 0;
  std::optional<MessageType> hold_;
  std::function<void()> on_close_;
  int held_ = 0;
  std::vector<Sent> sent_;
  std::deque<Sent> inbound_, on_close_inbound_;
};

// The far end of a tunnel played by the test with the protocol core.
struct FarPeer {
  Keys keys = Keys::make();
  std::shared_ptr<const Identity> id = Identity::make(keys.priv);
  std::unique_ptr<Handshake> hs;
  std::shared_ptr<Keypair> kp;
  Endpoint at = *Endpoint::parse("192.0.2.1:51820");

  // Answers an initiation the device sent; the response to deliver.
  std::vector<uint8_t> respond(const std::vector<uint8_t>& initiation, const PublicKey& device_key,
                               base::MonoTime mono) {
    if (!hs) hs = std::make_unique<Handshake>(id, device_key);
    auto msg = Initiation::parse(initiation);
    auto opened = openInitiation(*id, *msg);
    EXPECT_TRUE(opened.ok());
    EXPECT_TRUE(hs->consumeInitiation(*opened, mono).ok());
    auto r = hs->createResponse(1234, mono);
    kp = r->keypair;
    return std::vector<uint8_t>(r->message.begin(), r->message.end());
  }
  std::vector<uint8_t> seal(const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out(Keypair::sealedSize(plaintext.size()));
    out.resize(*kp->seal(plaintext, out));
    return out;
  }
  std::optional<std::vector<uint8_t>> open(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> out(datagram.size());
    auto n = kp->open(datagram, out);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
  }
};

// One device on a fake clock, a fake binding and a memory device, with a far
// peer played by the test.
struct DeviceFixture : ::testing::Test {
  testkit::LogCapture logs;  // outlives the device, for recreate(…, logs.logger())
  base::FakeClock clock;
  Keys keys = Keys::make();
  std::shared_ptr<FakeBinding> bind = std::make_shared<FakeBinding>();
  std::shared_ptr<MemoryDevice> mem =
      std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "mem", .mtu = 1420, .report_up = false});
  std::unique_ptr<Device> dev = Device::create(mem, bind, {}, DeviceOptions{.clock = &clock});
  FarPeer far;
  base::SystemClock guard_clock;

  // A new device (on a new binding and memory device) with other options.
  void recreate(DeviceOptions opts, logx::Logger log = {}) {
    dev.reset();
    bind = std::make_shared<FakeBinding>();
    mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "mem", .mtu = 1420, .report_up = false});
    dev = Device::create(mem, bind, std::move(log), opts);
  }
  void apply(const std::string& text) {
    auto s = dev->applyConfig(text);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  std::string peerSection(uint16_t keepalive = 0) {
    return "public_key=" + far.keys.pub_hex + "\nendpoint=" + far.at.text() +
           "\nallowed_ip=10.9.0.0/16\npersistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  }
  void configureAndUp() {
    apply("private_key=" + keys.priv_hex + "\n" + peerSection());
    ASSERT_TRUE(dev->up().ok());
  }
  base::Context guard() { return base::Context::withTimeout(base::Context::background(), guard_clock, 10s); }

  // A packet for the far peer, through the memory device.
  void sendPacket(std::string_view payload) { mem->inject(ipv4Packet("10.8.0.1", "10.9.0.1", payload)); }

  // Session started by a packet: the far peer answers the initiation and
  // the device sends the waiting packet; the far peer then confirms with a
  // keepalive, so that no timer of the device is left running.
  void establish() {
    size_t inits = bind->count(MessageType::kInitiation);
    size_t transports = bind->count(MessageType::kTransport);
    size_t timers = clock.pending();
    sendPacket("first");
    ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, inits + 1));
    auto resp = far.respond(bind->sent(MessageType::kInitiation).back().data, keys.pub, clock.mono());
    bind->deliver(resp, far.at);
    ASSERT_TRUE(bind->waitCount(MessageType::kTransport, transports + 1));
    auto first = far.open(bind->sent(MessageType::kTransport).back().data);
    ASSERT_TRUE(first);
    EXPECT_EQ(payloadOf(std::vector<uint8_t>(first->begin(), first->begin() + 25)), "first");
    // The response is handled on the device's handshake thread, which arms
    // the retransmit, key expiry and (after sending the packet) new-handshake
    // timers. The far peer's keepalive, handled on a receive thread, clears
    // the last, so it must come after.
    ASSERT_TRUE(eventually([&] { return clock.pending() >= timers + 3; }));
    uint64_t rx = std::stoull(field(configOf(*dev), "rx_bytes"));
    bind->deliver(far.seal({}), far.at);
    ASSERT_TRUE(eventually([&] { return std::stoull(field(configOf(*dev), "rx_bytes")) == rx + 32; }));
  }
};

// ---- configuration text ----

// A thread that cannot be had fails the call that needed it, never the
// process: the device's own threads fail open() with the packet device
// closed, a receive thread fails up() with the sockets closed again.
TEST_F(DeviceFixture, AThreadThatCannotStartIsTheCallersError) {
  struct Case {
    const char* refused;
    bool at_open;
  };
  const Case cases[] = {
      {"wg tun reader", true}, {"wg events", true}, {"wg handshakes", true}, {"wg crypto", true}, {"wg receive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    auto m = std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "mem", .mtu = 1420, .report_up = false});
    auto b = std::make_shared<FakeBinding>();
    std::optional<base::testing::RefuseThreads> refuse(std::in_place, c.refused);
    auto d = Device::open(m, b, {}, DeviceOptions{.clock = &clock, .crypto_threads = 2});
    const std::string want = std::string("start ") + c.refused + ": Resource temporarily unavailable";
    if (c.at_open) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), want);
      EXPECT_TRUE(m->closed());
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().text();
    ASSERT_TRUE((*d)->applyConfig("private_key=" + keys.priv_hex + "\n" + peerSection()).ok());
    auto up = (*d)->up();
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().text(), want);
    refuse.reset();
    auto again = (*d)->up();
    EXPECT_TRUE(again.ok()) << "the sockets were closed again: " << again.error().text();
  }
}

TEST_F(DeviceFixture, ReadShowsPeersAndCountersButNoPrivateKey) {
  apply("private_key=" + keys.priv_hex + "\nfwmark=51\n" + peerSection(0) + "allowed_ip=fd00::/64\n");
  std::string text = configOf(*dev);
  EXPECT_EQ(text,
            "fwmark=51\n"
            "public_key=" +
                far.keys.pub_hex +
                "\n"
                "protocol_version=1\n"
                "endpoint=192.0.2.1:51820\n"
                "last_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\n"
                "tx_bytes=0\n"
                "rx_bytes=0\n"
                "persistent_keepalive_interval=0\n"
                "allowed_ip=10.9.0.0/16\n"
                "allowed_ip=fd00::/64\n"
                "errno=0\n");
  EXPECT_EQ(text.find(keys.priv_hex), std::string::npos);
  EXPECT_EQ(bind->mark(), 51u);
  ASSERT_TRUE(dev->up().ok());
  EXPECT_EQ(field(configOf(*dev), "listen_port"), "40001");
}

TEST_F(DeviceFixture, PeerSectionsFollowReplaceUpdateOnlyAndRemove) {
  Keys other = Keys::make();
  apply("private_key=" + keys.priv_hex + "\n" + peerSection());
  struct Step {
    std::string text;
    std::vector<std::string> peers;  // public keys in the read, in order
    std::string first_endpoint;
  };
  std::vector<Step> steps = {
      // update_only on an unknown peer creates nothing
      {"public_key=" + other.pub_hex + "\nupdate_only=true\nendpoint=10.0.0.1:1\n",
       {far.keys.pub_hex},
       "192.0.2.1:51820"},
      // update_only on a known peer changes it
      {"public_key=" + far.keys.pub_hex + "\nupdate_only=true\nendpoint=10.0.0.2:2\n",
       {far.keys.pub_hex},
       "10.0.0.2:2"},
      {"public_key=" + other.pub_hex + "\nendpoint=10.0.0.3:3\n", {far.keys.pub_hex, other.pub_hex}, "10.0.0.2:2"},
      // replace_peers drops both before the new section
      {"replace_peers=true\npublic_key=" + other.pub_hex + "\n", {other.pub_hex}, ""},
      {"public_key=" + other.pub_hex + "\nremove=true\n", {}, ""},
      // our own key is never a peer
      {"public_key=" + keys.pub_hex + "\n", {}, ""},
  };
  for (const Step& s : steps) {
    apply(s.text);
    std::string text = configOf(*dev);
    std::vector<std::string> got;
    for (size_t at = text.find("public_key="); at != std::string::npos; at = text.find("public_key=", at + 1)) {
      got.push_back(text.substr(at + 11, 64));
    }
    EXPECT_EQ(got, s.peers) << s.text;
    EXPECT_EQ(field(text, "endpoint"), s.first_endpoint) << s.text;
  }
}

TEST_F(DeviceFixture, AllowedPrefixMovesToThePeerNamedLast) {
  Keys other = Keys::make();
  apply("private_key=" + keys.priv_hex + "\n" + peerSection() + "public_key=" + other.pub_hex +
        "\nallowed_ip=10.9.0.0/16\n");
  std::string text = configOf(*dev);
  EXPECT_EQ(text.find("allowed_ip=10.9.0.0/16"), text.rfind("allowed_ip=10.9.0.0/16"));
  EXPECT_GT(text.find("allowed_ip=10.9.0.0/16"), text.find(other.pub_hex));
  apply("public_key=" + other.pub_hex + "\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n");
  EXPECT_EQ(configOf(*dev).find("10.9.0.0/16"), std::string::npos);
}

TEST_F(DeviceFixture, RefusedTextChangesNothingAndHidesKeys) {
  apply("private_key=" + keys.priv_hex + "\n");
  Keys other = Keys::make();
  auto s = dev->applyConfig("replace_peers=true\npublic_key=" + other.pub_hex + "\nendpoint=10.0.0.1:1\n" +
                            "persistent_keepalive_interval=" + other.priv_hex + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "line 4: invalid value for persistent_keepalive_interval");
  EXPECT_EQ(configOf(*dev), "errno=0\n");
  auto bad_key = dev->applyConfig("private_key=" + keys.priv_hex.substr(2) + "zz\n");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().text().find(keys.priv_hex.substr(2)), std::string::npos);
}

// ---- typed configuration and status ----

// Each text is parsed and applied with configure() on one device and as text
// on another; status() written out must read as the text path's read.
TEST_F(DeviceFixture, TypedApiAndTextFormAgree) {
  Keys a = Keys::make(), b = Keys::make();
  auto sub = [&](std::string t) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"<own>", keys.priv_hex}, {"<a>", a.pub_hex}, {"<b>", b.pub_hex}}) {
      for (size_t at; (at = t.find(from)) != std::string::npos;) t.replace(at, from.size(), to);
    }
    return t;
  };
  auto counters = [](const std::string& ep, const std::string& keepalive) {
    return "protocol_version=1\n" + (ep.empty() ? "" : "endpoint=" + ep + "\n") +
           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
           "persistent_keepalive_interval=" +
           keepalive + "\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // applied in turn
    std::string read;
  };
  std::vector<Case> cases = {
      {"every setting",
       {"private_key=<own>\nlisten_port=51820\nfwmark=7\npublic_key=<a>\nendpoint=[2001:db8::1]:443\n"
        "allowed_ip=10.1.2.3/8\nallowed_ip=fd00::/64\npersistent_keepalive_interval=25\n"},
       "listen_port=51820\nfwmark=7\npublic_key=<a>\n" + counters("[2001:db8::1]:443", "25") +
           "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\nerrno=0\n"},
      {"empty fwmark clears the mark", {"fwmark=9\n", "fwmark=\n"}, "errno=0\n"},
      {"update_only leaves an unknown peer out",
       {"public_key=<a>\n", "public_key=<b>\nupdate_only=true\nendpoint=10.0.0.1:1\n"},
       "public_key=<a>\n" + counters("", "0") + "errno=0\n"},
      {"remove and replace_peers",
       {"public_key=<a>\npublic_key=<b>\n", "public_key=<a>\nremove=true\n",
        "replace_peers=true\npublic_key=<a>\nendpoint=10.0.0.2:2\n"},
       "public_key=<a>\n" + counters("10.0.0.2:2", "0") + "errno=0\n"},
      {"a prefix moves to the peer named last; replace_allowed_ips",
       {"public_key=<a>\nallowed_ip=10.9.0.0/16\nallowed_ip=10.8.0.0/16\npublic_key=<b>\nallowed_ip=10.9.0.0/16\n",
        "public_key=<a>\nreplace_allowed_ips=true\nallowed_ip=10.7.0.0/16\n"},
       "public_key=<a>\n" + counters("", "0") + "allowed_ip=10.7.0.0/16\npublic_key=<b>\n" + counters("", "0") +
           "allowed_ip=10.9.0.0/16\nerrno=0\n"},
      {"our own key is never a peer", {"private_key=<own>\npublic_key=" + keys.pub_hex + "\n"}, "errno=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto typed_bind = std::make_shared<FakeBinding>();
    auto typed = Device::create(
        std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "typed", .mtu = 1420, .report_up = false}),
        typed_bind, {}, DeviceOptions{.clock = &clock});
    recreate(DeviceOptions{.clock = &clock});
    for (const std::string& text : c.texts) {
      auto cfg = parseConfig(sub(text), [](std::string_view t) { return Endpoint::parse(t); });
      ASSERT_TRUE(cfg.ok()) << cfg.error().text();
      auto s = typed->configure(*cfg);
      ASSERT_TRUE(s.ok()) << s.error().text();
      apply(sub(text));
    }
    auto st = typed->status();
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(formatStatus(*st), sub(c.read));
    EXPECT_EQ(configOf(*dev), sub(c.read));
    EXPECT_EQ(typed_bind->mark(), bind->mark());
  }
}

TEST_F(DeviceFixture, StatusCarriesTheCountersOfASession) {
  configureAndUp();
  establish();
  auto st = dev->status();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->peers.size(), 1u);
  const PeerStatus& p = st->peers[0];
  EXPECT_EQ(p.public_key, far.keys.pub);
  EXPECT_EQ(p.last_handshake, clock.now());
  EXPECT_GT(p.tx_bytes, 0u);
  EXPECT_EQ(std::to_string(p.rx_bytes), field(configOf(*dev), "rx_bytes"));
  EXPECT_EQ(st->listen_port, dev->port());
}

// A configuration built in the process gets the checks the parser gives text:
// a refused one changes nothing.
TEST_F(DeviceFixture, ConfigureRefusesAllowedIpsThatAreNotPrefixes) {
  apply("private_key=" + keys.priv_hex + "\n" + peerSection());
  const std::string before = configOf(*dev);
  auto prefix = [](uint8_t family, std::string_view ip, uint8_t bits) {
    Prefix p;
    if (family != 0) p.addr = *IpAddr::parse(ip);
    p.bits = bits;
    return p;
  };
  struct Case {
    std::string name;
    Prefix bad;
  };
  for (const Case& c : std::vector<Case>{{"host bits set", prefix(4, "10.1.2.3", 8)},
                                         {"too long for IPv4", prefix(4, "10.0.0.0", 33)},
                                         {"too long for IPv6", prefix(6, "fd00::", 129)},
                                         {"no address", prefix(0, "", 0)}}) {
    SCOPED_TRACE(c.name);
    DeviceConfig cfg;
    cfg.replace_peers = true;
    PeerConfig good, bad;
    good.public_key = far.keys.pub;
    good.allowed_ips = {*Prefix::parse("10.5.0.0/16")};
    bad.public_key = Keys::make().pub;
    bad.allowed_ips = {*Prefix::parse("::/0"), c.bad};
    cfg.peers = {good, bad};
    auto s = dev->configure(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "peer 2: allowed IP 2 is not a prefix with its host bits clear");
    EXPECT_EQ(configOf(*dev), before);
  }
}

TEST_F(DeviceFixture, ClosedDeviceHasNoStatus) {
  configureAndUp();
  ASSERT_TRUE(dev->close().ok());
  EXPECT_FALSE(dev->status().ok());
  EXPECT_FALSE(dev->configure(DeviceConfig{}).ok());
}

// ---- timers and the rules that start handshakes ----

TEST_F(DeviceFixture, KeepaliveTurnedOnSendsExactlyOneInitiation) {
  configureAndUp();
  EXPECT_EQ(bind->count(MessageType::kInitiation), 0u);
  apply("public_key=" + far.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
  EXPECT_EQ(bind->sent(MessageType::kInitiation)[0].to, far.at);
  // Already on, or on again within REKEY_TIMEOUT: nothing more.
  apply("public_key=" + far.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
  apply("public_key=" + far.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=0\n");
  apply("public_key=" + far.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=10\n");
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
  EXPECT_EQ(field(configOf(*dev), "tx_bytes"), "148");
  clock.advance(kRekeyTimeout - 1ns);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
  clock.advance(kRekeyTimeoutJitterMax);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 2u);
}

TEST_F(DeviceFixture, KeepaliveSetBeforeUpStartsOnUp) {
  apply("private_key=" + keys.priv_hex + "\n" + peerSection(25));
  EXPECT_EQ(bind->count(MessageType::kInitiation), 0u);
  ASSERT_TRUE(dev->up().ok());
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
}

TEST_F(DeviceFixture, RetransmitsUntilRekeyAttemptTimeThenGivesUp) {
  configureAndUp();
  sendPacket("x");
  ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, 1));
  std::vector<base::MonoTime> at = {clock.mono()};
  for (int i = 0; i < 60; ++i) {
    size_t before = bind->count(MessageType::kInitiation);
    clock.advance(100ms);
    if (bind->count(MessageType::kInitiation) > before) at.push_back(clock.mono());
  }
  clock.advance(200s);
  size_t total = bind->count(MessageType::kInitiation);
  EXPECT_EQ(total, size_t(1 + kMaxHandshakeAttempts));
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], kRekeyTimeout);
    EXPECT_LE(at[i] - at[i - 1], kRekeyTimeout + kRekeyTimeoutJitterMax + 100ms);
  }
  // Each initiation is new (fresh ephemeral key), not a copy.
  auto inits = bind->sent(MessageType::kInitiation);
  EXPECT_NE(inits[0].data, inits[1].data);
  // After giving up, a new packet starts over.
  sendPacket("y");
  EXPECT_TRUE(bind->waitCount(MessageType::kInitiation, total + 1));
}

TEST_F(DeviceFixture, ResponseCompletesTheHandshakeAndAKeepaliveConfirmsIt) {
  configureAndUp();
  apply("public_key=" + far.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
  ASSERT_EQ(bind->count(MessageType::kInitiation), 1u);
  base::WallTime handshake_at = clock.now();
  auto resp = far.respond(bind->sent(MessageType::kInitiation)[0].data, keys.pub, clock.mono());
  bind->deliver(resp, far.at);
  ASSERT_TRUE(bind->waitCount(MessageType::kTransport, 1));
  auto keepalive = bind->sent(MessageType::kTransport)[0];
  EXPECT_EQ(keepalive.data.size(), kTransportMinSize);
  auto opened = far.open(keepalive.data);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // Initiation + keepalive; the sender counts the keepalive just after it left.
  EXPECT_TRUE(eventually([&] { return field(configOf(*dev), "tx_bytes") == "180"; }));
  std::string text = configOf(*dev);
  EXPECT_EQ(field(text, "last_handshake_time_sec"),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(handshake_at.time_since_epoch()).count()));
  EXPECT_EQ(field(text, "tx_bytes"), "180");
  EXPECT_EQ(field(text, "rx_bytes"), "92");
  // No retransmit once answered.
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
  // The persistent keepalive goes out every 25 s over the session.
  clock.advance(25s);
  EXPECT_EQ(bind->count(MessageType::kTransport), 2u);
}

TEST_F(DeviceFixture, InboundPacketsAreCheckedBeforeDelivery) {
  configureAndUp();
  apply("public_key=" + far.keys.pub_hex + "\nallowed_ip=fd00:9::/64\n");
  ASSERT_NO_FATAL_FAILURE(establish());
  bind->deliver(far.seal(ipv6Packet("fd00:9::5", "fd00:8::1", "six")), far.at);
  bind->deliver(far.seal(ipv6Packet("fd00:7::5", "fd00:8::1", "six outside")), far.at);
  auto hello = far.seal(ipv4Packet("10.9.3.4", "10.8.0.1", "hello"));
  bind->deliver(hello, far.at);
  bind->deliver(hello, far.at);  // a replay
  bind->deliver(far.seal(ipv4Packet("10.7.0.1", "10.8.0.1", "outside")), far.at);
  auto tampered = far.seal(ipv4Packet("10.9.3.4", "10.8.0.1", "tampered"));
  tampered[20] ^= 1;
  bind->deliver(tampered, far.at);
  // Padding after the packet's own length is cut off.
  auto padded = ipv4Packet("10.9.3.4", "10.8.0.1", "again");
  padded.resize(padded.size() + 7);
  bind->deliver(far.seal(padded), far.at);
  auto ctx = guard();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto p = mem->takeWritten(ctx);
    ASSERT_TRUE(p);
    got.push_back(payloadOf(*p));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"six", "hello", "again"}));
  EXPECT_EQ(mem->writtenCount(), 3u);
}

TEST_F(DeviceFixture, PassiveKeepaliveAfterDataReceived) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  size_t transports = bind->count(MessageType::kTransport);
  bind->deliver(far.seal(ipv4Packet("10.9.3.4", "10.8.0.1", "hello")), far.at);
  auto ctx = guard();
  ASSERT_TRUE(mem->takeWritten(ctx));
  clock.advance(kKeepaliveTimeout - 1ms);
  EXPECT_EQ(bind->count(MessageType::kTransport), transports);
  clock.advance(1ms);
  ASSERT_EQ(bind->count(MessageType::kTransport), transports + 1);
  EXPECT_EQ(bind->sent(MessageType::kTransport).back().data.size(), kTransportMinSize);
}

// Data sent and nothing heard back: a new handshake after KEEPALIVE_TIMEOUT +
// REKEY_TIMEOUT and up to a third of a second of jitter, not on the dot.
TEST_F(DeviceFixture, NewHandshakeAfterUnansweredDataHasJitter) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  size_t transports = bind->count(MessageType::kTransport);
  sendPacket("unanswered");
  // The second is sent after the first has set the timer (one thread).
  sendPacket("unanswered too");
  ASSERT_TRUE(bind->waitCount(MessageType::kTransport, transports + 2));
  clock.advance(kKeepaliveTimeout + kRekeyTimeout);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);
  clock.advance(kRekeyTimeoutJitterMax);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 2u);
}

TEST_F(DeviceFixture, RekeyAfterRekeyAfterTime) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  size_t transports = bind->count(MessageType::kTransport);
  clock.advance(kRekeyAfterTime + 1s);
  EXPECT_EQ(bind->count(MessageType::kInitiation), 1u);  // time alone sends nothing
  sendPacket("later");
  // Still sent on the old session, then a new handshake begins.
  ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, 2));
  EXPECT_EQ(bind->count(MessageType::kTransport), transports + 1);
  auto sent = bind->sent();
  EXPECT_EQ(classify(sent.back().data), MessageType::kInitiation);
  EXPECT_EQ(classify(sent[sent.size() - 2].data), MessageType::kTransport);
}

TEST_F(DeviceFixture, RejectAfterRejectAfterTime) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  size_t transports = bind->count(MessageType::kTransport);
  clock.advance(kRejectAfterTime);
  // An old session neither sends nor receives.
  bind->deliver(far.seal(ipv4Packet("10.9.3.4", "10.8.0.1", "stale")), far.at);
  sendPacket("later");
  ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, 2));
  EXPECT_EQ(bind->count(MessageType::kTransport), transports);
  dev->sendKeepalives();  // no current session: nothing
  EXPECT_EQ(bind->count(MessageType::kTransport), transports);
  EXPECT_EQ(mem->writtenCount(), 0u);
}

TEST_F(DeviceFixture, SendKeepalivesOnlyOverACurrentSession) {
  configureAndUp();
  dev->sendKeepalives();
  EXPECT_TRUE(bind->sent().empty());
  ASSERT_NO_FATAL_FAILURE(establish());
  size_t transports = bind->count(MessageType::kTransport);
  dev->sendKeepalives();
  EXPECT_EQ(bind->count(MessageType::kTransport), transports + 1);
}

TEST_F(DeviceFixture, ReplacedPeerIsFreshAndHandshakesAtOnce) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  EXPECT_NE(field(configOf(*dev), "last_handshake_time_sec"), "0");
  // Same key again through replace_peers: new state, no rate-limit history,
  // and its keepalive goes from none to 25 on a running device.
  apply("replace_peers=true\n" + peerSection(25));
  EXPECT_EQ(bind->count(MessageType::kInitiation), 2u);
  std::string text = configOf(*dev);
  EXPECT_EQ(field(text, "last_handshake_time_sec"), "0");
  EXPECT_EQ(field(text, "tx_bytes"), "148");
}

TEST_F(DeviceFixture, RoamingFollowsTheSourceUnlessDisabled) {
  for (bool roaming : {true, false}) {
    SCOPED_TRACE(roaming);
    auto b = std::make_shared<FakeBinding>();
    auto m = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
    auto d = Device::create(m, b, {}, DeviceOptions{.clock = &clock});
    if (!roaming) d->disableRoaming();
    FarPeer p;
    ASSERT_TRUE(d->applyConfig("private_key=" + keys.priv_hex + "\npublic_key=" + p.keys.pub_hex +
                               "\nendpoint=" + p.at.text() + "\nallowed_ip=10.9.0.0/16\n")
                    .ok());
    ASSERT_TRUE(d->up().ok());
    ASSERT_TRUE(d->applyConfig("public_key=" + p.keys.pub_hex + "\npersistent_keepalive_interval=25\n").ok());
    ASSERT_TRUE(b->waitCount(MessageType::kInitiation, 1));
    b->deliver(p.respond(b->sent(MessageType::kInitiation)[0].data, keys.pub, clock.mono()), p.at);
    ASSERT_TRUE(b->waitCount(MessageType::kTransport, 1));
    Endpoint moved = *Endpoint::parse("198.51.100.7:4444");
    b->deliver(p.seal({}), moved);
    ASSERT_TRUE(eventually([&] { return field(configOf(*d), "rx_bytes") == "124"; }));
    EXPECT_EQ(field(configOf(*d), "endpoint"), roaming ? moved.text() : p.at.text());
    d->sendKeepalives();
    EXPECT_EQ(b->sent().back().to, roaming ? moved : p.at);
  }
}

TEST_F(DeviceFixture, AnswersInitiationsFromConfiguredPeersOnly) {
  configureAndUp();
  auto initiation = [&](FarPeer& p) {
    Handshake hs(p.id, keys.pub);
    auto msg = hs.createInitiation(77, clock.now(), clock.mono());
    return std::make_pair(std::vector<uint8_t>(msg->begin(), msg->end()), std::move(msg));
  };
  FarPeer stranger;
  auto [unknown, _u] = initiation(stranger);
  bind->deliver(unknown, stranger.at);
  Handshake hs(far.id, keys.pub);
  auto msg = hs.createInitiation(77, clock.now(), clock.mono());
  Endpoint from = *Endpoint::parse("203.0.113.9:1000");
  bind->deliver(*msg, from);
  ASSERT_TRUE(bind->waitCount(MessageType::kResponse, 1));
  EXPECT_EQ(bind->count(MessageType::kResponse), 1u);  // none for the stranger
  auto resp = bind->sent(MessageType::kResponse)[0];
  EXPECT_EQ(resp.to, from);  // answered where it came from
  auto kp = hs.consumeResponse(*Response::parse(resp.data), clock.mono());
  ASSERT_TRUE(kp.ok());
  // The session counts as complete once the initiator's first message arrives.
  EXPECT_EQ(field(configOf(*dev), "last_handshake_time_sec"), "0");
  std::vector<uint8_t> keepalive(kTransportMinSize);
  ASSERT_TRUE((*kp)->seal({}, keepalive));
  bind->deliver(keepalive, from);
  ASSERT_TRUE(eventually([&] { return field(configOf(*dev), "last_handshake_time_sec") != "0"; }));
  // The same initiation again (a replay) gets no answer.
  bind->deliver(*msg, from);
  dev->sendKeepalives();
  ASSERT_TRUE(bind->waitCount(MessageType::kTransport, 1));
  EXPECT_EQ(bind->count(MessageType::kResponse), 1u);
}

// A handshake stuck in the device (here: its answer cannot be sent) holds up
// no transport packet. Handshake messages wait behind it, those past the
// queue's size are dropped, and the backlog puts the device under load:
// cookie replies instead of answers, until a second after it has gone.
TEST_F(DeviceFixture, HandshakesWaitOffTheDataPathAndABacklogMeansLoad) {
  configureAndUp();
  ASSERT_NO_FATAL_FAILURE(establish());
  bind->hold(MessageType::kResponse);
  Handshake hs(far.id, keys.pub);
  auto first = hs.createInitiation(1, clock.now(), clock.mono());
  bind->deliver(*first, far.at);
  ASSERT_TRUE(eventually([&] { return bind->held() == 1; }));
  for (size_t i = 0; i < kHandshakeQueueSize + 10; ++i) bind->deliver(*first, far.at);
  bind->deliver(far.seal(ipv4Packet("10.9.3.4", "10.8.0.1", "meanwhile")), far.at);
  auto ctx = guard();
  auto got = mem->takeWritten(ctx);
  ASSERT_TRUE(got) << "a transport packet waited for a handshake";
  EXPECT_EQ(payloadOf(*got), "meanwhile");

  bind->release();
  ASSERT_TRUE(bind->waitCount(MessageType::kCookieReply, kHandshakeQueueSize));
  EXPECT_EQ(bind->count(MessageType::kResponse), 1u);
  // Within the second after the backlog, a fresh initiation gets a cookie too;
  // being last in line, it also shows that nothing past the queue's size came.
  auto fresh = hs.createInitiation(2, clock.now(), clock.mono());
  bind->deliver(*fresh, far.at);
  ASSERT_TRUE(bind->waitCount(MessageType::kCookieReply, kHandshakeQueueSize + 1));
  EXPECT_EQ(bind->count(MessageType::kCookieReply), kHandshakeQueueSize + 1);
  EXPECT_EQ(bind->count(MessageType::kResponse), 1u);

  clock.advance(kUnderLoadAfter);
  auto later = hs.createInitiation(3, clock.now(), clock.mono());
  bind->deliver(*later, far.at);
  ASSERT_TRUE(bind->waitCount(MessageType::kResponse, 2));
  EXPECT_EQ(bind->count(MessageType::kCookieReply), kHandshakeQueueSize + 1);
}

// Under load a valid cookie proves an address, nothing more: each address
// (whatever its ports) gets a burst of handshakes, then one every 50 ms.
TEST_F(DeviceFixture, UnderLoadEachAddressGetsABurstOfHandshakes) {
  recreate(DeviceOptions{.clock = &clock, .always_under_load = true});
  const size_t burst = RateLimiter::kBurst;
  std::vector<FarPeer> peers(burst + 2);
  std::string text = "private_key=" + keys.priv_hex + "\n";
  for (const FarPeer& p : peers) text += "public_key=" + p.keys.pub_hex + "\n";
  apply(text);
  ASSERT_TRUE(dev->up().ok());

  // Peers on ports of one address, the last one from another address. Each
  // first earns the cookie for its address and port.
  std::vector<Endpoint> from;
  std::vector<std::unique_ptr<Handshake>> hs;
  std::vector<std::array<uint8_t, kInitiationSize>> stamped;
  for (size_t i = 0; i < peers.size(); ++i) {
    bool last = i + 1 == peers.size();
    from.push_back(*Endpoint::parse(last ? "198.51.100.1:1000" : "192.0.2.1:" + std::to_string(1000 + i)));
    hs.push_back(std::make_unique<Handshake>(peers[i].id, keys.pub));
    bind->deliver(*hs[i]->createInitiation(1, clock.now(), clock.mono()), from[i]);
    ASSERT_TRUE(bind->waitCount(MessageType::kCookieReply, i + 1));
    auto reply = CookieReply::parse(bind->sent(MessageType::kCookieReply).back().data);
    ASSERT_TRUE(hs[i]->consumeCookieReply(*reply, clock.mono()).ok());
    stamped.push_back(*hs[i]->createInitiation(2, clock.now(), clock.mono()));
  }
  EXPECT_EQ(bind->count(MessageType::kResponse), 0u);

  for (size_t i = 0; i < peers.size(); ++i) bind->deliver(stamped[i], from[i]);
  ASSERT_TRUE(bind->waitCount(MessageType::kResponse, burst + 1));
  std::vector<Endpoint> answered;
  for (const auto& r : bind->sent(MessageType::kResponse)) answered.push_back(r.to);
  std::vector<Endpoint> want(from.begin(), from.begin() + static_cast<ptrdiff_t>(burst));
  want.push_back(from.back());
  EXPECT_EQ(answered, want) << "the one past the burst is dropped";

  clock.advance(std::chrono::milliseconds(1000) / RateLimiter::kPerSecond);
  bind->deliver(stamped[burst], from[burst]);
  ASSERT_TRUE(bind->waitCount(MessageType::kResponse, burst + 2));
  EXPECT_EQ(bind->sent(MessageType::kResponse).back().to, from[burst]);
}

// ---- two of our devices over loopback UDP ----

struct Node {
  Keys keys = Keys::make();
  std::string addr;  // tunnel address
  std::shared_ptr<MemoryDevice> mem;
  std::unique_ptr<Device> dev;

  std::string stat(const std::string& key) const { return field(configOf(*dev), key); }
  bool handshaken() const {
    std::string s = stat("last_handshake_time_sec");
    return !s.empty() && s != "0";
  }
};

struct Loopback : ::testing::Test {
  base::FakeClock clock;
  base::SystemClock guard_clock;
  Node a, b;

  // Fresh devices (the keys stay); also between the rounds of a table.
  void SetUp() override {
    a.addr = "10.0.0.1";
    b.addr = "10.0.0.2";
    for (Node* n : {&a, &b}) {
      n->dev.reset();
      n->mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
      n->dev = Device::create(n->mem, nullptr, {}, DeviceOptions{.clock = &clock});
    }
  }
  // `self` knows `other`, at `endpoint` when given.
  static void configure(Node& self, const Node& other, const std::string& endpoint) {
    std::string text = "private_key=" + self.keys.priv_hex + "\npublic_key=" + other.keys.pub_hex +
                       "\nallowed_ip=" + other.addr + "/32\n";
    if (!endpoint.empty()) text += "endpoint=" + endpoint + "\n";
    auto s = self.dev->applyConfig(text);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  void startKeepalive(Node& self, const Node& other) {
    ASSERT_TRUE(
        self.dev
            ->applyConfig("public_key=" + other.keys.pub_hex + "\nupdate_only=true\npersistent_keepalive_interval=25\n")
            .ok());
  }
  // A packet from `from` arrives at `to`.
  void expectPacket(Node& from, Node& to, const std::string& payload) {
    from.mem->inject(ipv4Packet(from.addr, to.addr, payload));
    auto ctx = base::Context::withTimeout(base::Context::background(), guard_clock, 10s);
    auto got = to.mem->takeWritten(ctx);
    ASSERT_TRUE(got) << payload;
    EXPECT_EQ(payloadOf(*got), payload);
  }
};

TEST_F(Loopback, HandshakeAndPacketsBothWays) {
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    SetUp();
    ASSERT_TRUE(b.dev->up().ok());
    configure(b, a, "");
    configure(a, b, host + ":" + std::to_string(b.dev->port()));
    ASSERT_TRUE(a.dev->up().ok());
    startKeepalive(a, b);
    ASSERT_TRUE(eventually([&] { return a.handshaken() && b.handshaken(); }));
    // The initiation and the confirming keepalive; the counter may trail the
    // peer's receipt of the keepalive by a moment.
    EXPECT_TRUE(eventually([&] { return a.stat("tx_bytes") == "180"; })) << a.stat("tx_bytes");
    EXPECT_EQ(a.stat("rx_bytes"), "92");
    expectPacket(a, b, "ping");
    expectPacket(b, a, "pong");  // b learnt a's endpoint from its packets
    EXPECT_EQ(b.stat("endpoint"), (host == "[::1]" ? "[::1]:" : "127.0.0.1:") + std::to_string(a.dev->port()));
    EXPECT_TRUE(eventually(
        [&] { return a.stat("tx_bytes") == b.stat("rx_bytes") && b.stat("tx_bytes") == a.stat("rx_bytes"); }));
  }
}

TEST_F(Loopback, TheNodeMayInitiate) {
  ASSERT_TRUE(a.dev->up().ok());
  configure(a, b, "");  // ours knows no endpoint yet: it answers
  configure(b, a, "127.0.0.1:" + std::to_string(a.dev->port()));
  ASSERT_TRUE(b.dev->up().ok());
  expectPacket(b, a, "from the node");
  EXPECT_TRUE(a.handshaken());
  expectPacket(a, b, "answer");
}

TEST_F(Loopback, RebindMovesThePortAndRoamingDecidesWhetherThePeerFollows) {
  for (bool roaming : {true, false}) {
    SCOPED_TRACE(roaming);
    SetUp();
    if (!roaming) b.dev->disableRoaming();
    ASSERT_TRUE(a.dev->up().ok());
    ASSERT_TRUE(b.dev->up().ok());
    uint16_t before = a.dev->port();
    configure(b, a, "127.0.0.1:" + std::to_string(before));
    configure(a, b, "127.0.0.1:" + std::to_string(b.dev->port()));
    startKeepalive(a, b);
    ASSERT_TRUE(eventually([&] { return a.handshaken() && b.handshaken(); }));

    ASSERT_TRUE(a.dev->rebind().ok());
    uint16_t after = a.dev->port();
    EXPECT_NE(after, before);
    std::string rx = b.stat("rx_bytes");
    a.dev->sendKeepalives();
    ASSERT_TRUE(eventually([&] { return b.stat("rx_bytes") != rx; }));
    EXPECT_EQ(b.stat("endpoint"), "127.0.0.1:" + std::to_string(roaming ? after : before));
    if (roaming) expectPacket(b, a, "follows");
  }
}

TEST_F(Loopback, CookieReplyUnderLoadThenMac2) {
  b.dev = Device::create(b.mem, nullptr, {}, DeviceOptions{.clock = &clock, .always_under_load = true});
  ASSERT_TRUE(b.dev->up().ok());
  configure(b, a, "");
  configure(a, b, "127.0.0.1:" + std::to_string(b.dev->port()));
  ASSERT_TRUE(a.dev->up().ok());
  startKeepalive(a, b);
  // The first initiation only earns a cookie.
  ASSERT_TRUE(eventually([&] { return a.stat("rx_bytes") == std::to_string(kCookieReplySize); }));
  EXPECT_FALSE(a.handshaken());
  EXPECT_EQ(b.stat("rx_bytes"), "0");
  // The retransmit carries mac2 and is answered.
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  EXPECT_TRUE(eventually([&] { return a.handshaken() && b.handshaken(); }));
}

// A node under load answers our first initiation with a cookie. The peer that
// a re-handshake puts in its place (the same key again) keeps that cookie,
// so its first initiation carries mac2 and is answered, without waiting for
// a retransmit.
TEST_F(Loopback, ReplacedPeerKeepsTheCookieOfANodeUnderLoad) {
  b.dev.reset();
  b.mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  b.dev = Device::create(b.mem, nullptr, {}, DeviceOptions{.clock = &clock, .always_under_load = true});
  ASSERT_TRUE(b.dev->up().ok());
  configure(b, a, "");
  std::string endpoint = "127.0.0.1:" + std::to_string(b.dev->port());
  configure(a, b, endpoint);
  ASSERT_TRUE(a.dev->up().ok());
  startKeepalive(a, b);
  ASSERT_TRUE(eventually([&] { return a.stat("rx_bytes") == std::to_string(kCookieReplySize); }));

  auto s = a.dev->applyConfig("replace_peers=true\npublic_key=" + b.keys.pub_hex + "\nendpoint=" + endpoint +
                              "\nallowed_ip=" + b.addr + "/32\npersistent_keepalive_interval=25\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(eventually([&] { return a.handshaken() && b.handshaken(); }));
  EXPECT_EQ(a.stat("rx_bytes"), std::to_string(kResponseSize)) << "no second cookie was needed";
  expectPacket(a, b, "through");
}

// ---- lifecycle ----

TEST_F(DeviceFixture, CloseClosesPacketDeviceAndBinding) {
  configureAndUp();
  EXPECT_TRUE(bind->isOpen());
  ASSERT_TRUE(dev->close().ok());
  EXPECT_TRUE(mem->closed());
  EXPECT_FALSE(bind->isOpen());
  EXPECT_TRUE(dev->closed());
  EXPECT_TRUE(dev->close().ok());
  EXPECT_FALSE(dev->up().ok());
  EXPECT_FALSE(dev->applyConfig("fwmark=1\n").ok());
}

TEST_F(DeviceFixture, UpDownRebindReopenTheSockets) {
  configureAndUp();
  EXPECT_EQ(dev->port(), 40001);
  ASSERT_TRUE(dev->rebind().ok());
  EXPECT_EQ(dev->port(), 40002);
  EXPECT_EQ(bind->closes(), 1);
  ASSERT_TRUE(dev->down().ok());
  EXPECT_FALSE(bind->isOpen());
  EXPECT_EQ(dev->port(), 0);
  ASSERT_TRUE(dev->up().ok());
  ASSERT_TRUE(dev->up().ok());
  EXPECT_EQ(dev->port(), 40003);
  apply("listen_port=5000\n");
  EXPECT_EQ(dev->port(), 5000);
}

// A memory device that counts the reads begun, so a test knows when the
// device has dealt with what one read gave it (it is back for the next).
class CountingDevice final : public PacketDevice {
 public:
  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    reads_.fetch_add(1);
    return mem->read(bufs, sizes, offset);
  }
  BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return mem->write(bufs, offset);
  }
  base::Result<int> mtu() override { return mem->mtu(); }
  base::Result<std::string> name() override { return mem->name(); }
  std::optional<PacketEvent> nextEvent() override { return mem->nextEvent(); }
  base::Status close() override { return mem->close(); }
  size_t batchSize() const override { return mem->batchSize(); }
  int reads() const { return reads_.load(); }

  std::shared_ptr<MemoryDevice> mem =
      std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "mem", .mtu = 1420, .report_up = false});

 private:
  std::atomic<int> reads_{0};
};

// A device brought up before its configuration (as on the packet device's Up
// event) moves its sockets to the configured port: a packet read meanwhile
// must not spend the new peer's first initiation on sockets that are gone.
TEST_F(DeviceFixture, NewPeerStartsOnlyOnTheMovedSockets) {
  auto counting = std::make_shared<CountingDevice>();
  dev.reset();
  bind = std::make_shared<FakeBinding>();
  dev = Device::create(counting, bind, {}, DeviceOptions{.clock = &clock});
  ASSERT_TRUE(dev->up().ok());
  ASSERT_TRUE(eventually([&] { return counting->reads() >= 1; }));  // the reader waits
  bind->onClose([&] {
    int before = counting->reads();
    counting->mem->inject(ipv4Packet("10.8.0.1", "10.9.0.1", "early"));
    EXPECT_TRUE(eventually([&] { return counting->reads() > before; }));
  });
  apply("private_key=" + keys.priv_hex + "\nlisten_port=5000\n" + peerSection());
  EXPECT_EQ(bind->closes(), 1);
  EXPECT_EQ(dev->port(), 5000);
  counting->mem->inject(ipv4Packet("10.8.0.1", "10.9.0.1", "first"));
  ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, 1));
  EXPECT_EQ(bind->sent(MessageType::kInitiation)[0].to, far.at);
}

// A running device that moves its sockets (a network change, a new listen
// port) while a peer sends: the send waits for the new sockets instead of
// going into the gap, where an initiation would be lost until its retransmit
// and a packet for good.
TEST_F(DeviceFixture, SendsDuringASocketMoveLeaveOnTheNewSockets) {
  struct Case {
    const char* name;
    bool session;
    std::function<base::Status(Device&)> move;
  };
  auto rebind = [](Device& d) { return d.rebind(); };
  auto new_port = [](Device& d) { return d.applyConfig("listen_port=5000\n"); };
  const Case cases[] = {
      {"rebind, no session yet", false, rebind},
      {"rebind, over a session", true, rebind},
      {"new listen port, no session yet", false, new_port},
      {"new listen port, over a session", true, new_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    recreate(DeviceOptions{.clock = &clock}, logs.logger());
    far.hs.reset();
    configureAndUp();
    if (c.session) {
      ASSERT_NO_FATAL_FAILURE(establish());
    }
    const MessageType type = c.session ? MessageType::kTransport : MessageType::kInitiation;
    const size_t before = bind->count(type);
    // Between closing the old sockets and opening the new ones, a packet
    // comes, and the device's reader has tried to send it (or waits to).
    bind->onClose([&] {
      sendPacket("meanwhile");
      EXPECT_TRUE(eventually([&] {
        auto lines = logs.texts(logx::Level::kDebug);
        bool waits = std::find(lines.begin(), lines.end(), "a send waits for the sockets to move") != lines.end();
        return waits || bind->refused() > 0;
      }));
    });
    auto s = c.move(*dev);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(bind->closes(), 1);
    // At once, not after a retransmit: the clock stands still.
    ASSERT_TRUE(bind->waitCount(type, before + 1));
    FakeBinding::Sent sent = bind->sent(type).back();
    EXPECT_EQ(sent.to, far.at);
    EXPECT_EQ(sent.port, dev->port());
    EXPECT_EQ(bind->refused(), 0);
    if (c.session) {
      auto opened = far.open(sent.data);
      ASSERT_TRUE(opened);
      EXPECT_EQ(payloadOf(std::vector<uint8_t>(opened->begin(), opened->begin() + 29)), "meanwhile");
    }
  }
}

// A receive thread of the old sockets may still have a datagram in hand whose
// handling sends (here: the far peer's first message confirms the session we
// answered, and the packet staged meanwhile leaves). It waits for the new
// sockets like any send, and the move does not wait for it.
TEST_F(DeviceFixture, ReceiveThreadSendingDuringTheMoveHoldsNothingUp) {
  recreate(DeviceOptions{.clock = &clock}, logs.logger());
  configureAndUp();
  Handshake hs(far.id, keys.pub);
  bind->deliver(*hs.createInitiation(7, clock.now(), clock.mono()), far.at);
  ASSERT_TRUE(bind->waitCount(MessageType::kResponse, 1));
  auto response = Response::parse(bind->sent(MessageType::kResponse)[0].data);
  ASSERT_TRUE(response);
  auto kp = hs.consumeResponse(*response, clock.mono());
  ASSERT_TRUE(kp.ok());
  far.kp = *kp;
  // Unconfirmed, the session does not carry our packets yet: staged, and a
  // handshake of our own starts.
  sendPacket("staged");
  ASSERT_TRUE(bind->waitCount(MessageType::kInitiation, 1));

  bind->deliverOnClose(far.seal({}), far.at);
  bind->onClose([&] {
    EXPECT_TRUE(eventually([&] {
      auto lines = logs.texts(logx::Level::kDebug);
      return std::find(lines.begin(), lines.end(), "a send waits for the sockets to move") != lines.end();
    }));
  });
  ASSERT_TRUE(dev->rebind().ok());
  ASSERT_TRUE(bind->waitCount(MessageType::kTransport, 1));
  FakeBinding::Sent sent = bind->sent(MessageType::kTransport)[0];
  EXPECT_EQ(sent.port, dev->port());
  auto opened = far.open(sent.data);
  ASSERT_TRUE(opened);
  EXPECT_EQ(payloadOf(std::vector<uint8_t>(opened->begin(), opened->begin() + 26)), "staged");
}

// A packet device whose reading fails: the device closes itself.
class BrokenDevice final : public PacketDevice {
 public:
  BatchResult read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return broken_ || closed_; });
    if (closed_) return {0, errFileClosed()};
    return {0, base::Error("device vanished")};
  }
  BatchResult write(std::span<const std::span<uint8_t>> b, size_t) override { return {b.size(), std::nullopt}; }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("broken"); }
  std::optional<PacketEvent> nextEvent() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return std::nullopt;
  }
  base::Status close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  size_t batchSize() const override { return 1; }
  void doBreak() {
    {
      std::lock_guard lk(mu_);
      broken_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool broken_ = false, closed_ = false;
};

TEST(DeviceFailure, AFailingPacketDeviceClosesTheDevice) {
  base::FakeClock clock;
  auto broken = std::make_shared<BrokenDevice>();
  auto bind = std::make_shared<FakeBinding>();
  std::vector<std::string> errors;
  std::mutex mu;
  logx::Logger log([&](logx::Level level, std::string_view text) {
    std::lock_guard lk(mu);
    if (level == logx::Level::kError) errors.emplace_back(text);
  });
  auto dev = Device::create(broken, bind, log, DeviceOptions{.clock = &clock});
  ASSERT_TRUE(dev->up().ok());
  broken->doBreak();
  dev->waitClosed();
  EXPECT_TRUE(dev->closed());
  EXPECT_TRUE(broken->closed());
  EXPECT_FALSE(bind->isOpen());
  std::lock_guard lk(mu);
  EXPECT_EQ(errors, std::vector<std::string>{"failed to read from the packet device: device vanished"});
}

// Two devices on the two ends of an in-memory binding pair: a handshake
// started by a packet, then a packet each way; the answering device learns
// the first one's endpoint from what it received.
TEST(MemoryBindingPair, TwoDevicesHandshakeAndCarryPackets) {
  base::FakeClock clock;
  base::SystemClock guard_clock;
  auto [bind_a, bind_b] = testkit::MemoryBinding::pair();
  auto mem_a = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  auto mem_b = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  auto a = Device::create(mem_a, bind_a, {}, DeviceOptions{.clock = &clock});
  auto b = Device::create(mem_b, bind_b, {}, DeviceOptions{.clock = &clock});
  ASSERT_TRUE(a->up().ok());
  ASSERT_TRUE(b->up().ok());
  Keys ka = Keys::make(), kb = Keys::make();

  auto config = [](const Keys& own, const Keys& peer, std::optional<Endpoint> at, const char* allowed) {
    DeviceConfig c;
    c.private_key = own.priv;
    PeerConfig& p = c.peers.emplace_back();
    p.public_key = peer.pub;
    p.endpoint = at;
    p.allowed_ips = {*Prefix::parse(allowed)};
    return c;
  };
  ASSERT_TRUE(a->configure(config(ka, kb, bind_b->endpoint(), "10.9.0.0/16")).ok());
  ASSERT_TRUE(b->configure(config(kb, ka, std::nullopt, "10.8.0.0/16")).ok());

  auto carried = [&](MemoryDevice& from, MemoryDevice& to, const char* src, const char* dst, std::string_view text) {
    from.inject(ipv4Packet(src, dst, text));
    auto got = to.takeWritten(base::Context::withTimeout(base::Context::background(), guard_clock, 10s));
    return got ? payloadOf(*got) : std::string("(nothing)");
  };
  EXPECT_EQ(carried(*mem_a, *mem_b, "10.8.0.1", "10.9.0.1", "to b"), "to b");
  EXPECT_EQ(carried(*mem_b, *mem_a, "10.9.0.1", "10.8.0.1", "to a"), "to a");

  auto st = b->status();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->peers.size(), 1u);
  EXPECT_EQ(st->peers[0].endpoint, bind_a->endpoint());
  EXPECT_NE(st->peers[0].last_handshake, base::WallTime{});
}

// ---- batches ----

// A packet device that hands over everything injected so far in one read, as
// a TUN with segmentation offload does; it writes nowhere.
class BatchDevice final : public PacketDevice {
 public:
  void inject(std::vector<std::vector<uint8_t>> packets) {
    {
      std::lock_guard lk(mu_);
      for (auto& p : packets) queue_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return {0, errFileClosed()};
    size_t n = std::min(queue_.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) {
      std::copy(queue_.front().begin(), queue_.front().end(), bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = queue_.front().size();
      queue_.pop_front();
    }
    return {n, std::nullopt};
  }
  BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t) override { return {bufs.size(), std::nullopt}; }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("batch"); }
  std::optional<PacketEvent> nextEvent() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return std::nullopt;
  }
  base::Status close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  size_t batchSize() const override { return 128; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
};

// Large batches between two devices over the loopback, their crypto on pools
// and the kernel's UDP offloads on or off: every packet arrives once, whole
// and in the order it was read.
class DeviceBatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceBatchTest, ABatchArrivesWholeAndInOrder) {
  Keys ka = Keys::make(), kb = Keys::make();
  auto batch = std::make_shared<BatchDevice>();
  auto mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.name = "mem", .mtu = 1420, .report_up = false});
  BindingOptions bo{.offloads = GetParam()};
  auto a = Device::create(batch, std::make_shared<DefaultBinding>(bo), {}, DeviceOptions{.crypto_threads = 3});
  auto b = Device::create(mem, std::make_shared<DefaultBinding>(bo), {}, DeviceOptions{.crypto_threads = 3});
  ASSERT_TRUE(
      b->applyConfig("private_key=" + kb.priv_hex + "\npublic_key=" + ka.pub_hex + "\nallowed_ip=10.8.0.0/16\n").ok());
  ASSERT_TRUE(b->up().ok());
  ASSERT_TRUE(a->applyConfig("private_key=" + ka.priv_hex + "\npublic_key=" + kb.pub_hex +
                             "\nendpoint=127.0.0.1:" + std::to_string(b->port()) + "\nallowed_ip=10.9.0.0/16\n")
                  .ok());
  ASSERT_TRUE(a->up().ok());
  base::SystemClock clock;
  auto guard = base::Context::withTimeout(base::Context::background(), clock, 10s);

  // The first packet waits for the handshake.
  batch->inject({ipv4Packet("10.8.0.1", "10.9.0.1", "first")});
  auto first = mem->takeWritten(guard);
  ASSERT_TRUE(first);
  EXPECT_EQ(payloadOf(*first), "first");

  // Rounds of one read each, small enough for the smallest socket buffers a
  // system may impose.
  constexpr size_t kRounds = 5, kPerRound = 40;
  for (size_t round = 0; round < kRounds; ++round) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < kPerRound; ++i) {
      // Sizes that vary, so runs of one size are broken now and then.
      std::string payload(i % 7 == 0 ? 200 : 1300, static_cast<char>('a' + i % 26));
      payload.replace(0, 6, fmt::format("{:03}{:03}", round, i));
      packets.push_back(ipv4Packet("10.8.0.1", "10.9.0.1", payload));
    }
    auto sent = packets;
    batch->inject(std::move(packets));
    for (size_t i = 0; i < kPerRound; ++i) {
      auto got = mem->takeWritten(guard);
      ASSERT_TRUE(got) << "round " << round << ", packet " << i;
      ASSERT_EQ(*got, sent[i]) << "round " << round << ", packet " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Offloads, DeviceBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace orv::wg
