/*
 * Runs a tunnel against WireGuard nodes on loopback. Both ends are full devices with a memory
 * device in place of the system's, so handshakes and packets cross UDP sockets and threads in real
 * time, and the tests wait for results with waitFor(). The protocol's timers follow a fake clock
 * that stands still until a test advances it, so what happens without an advance happened at once,
 * not through a timer. Byte counts, the port a node sees and the log lines serve as evidence.
 */
#include "wg/tunnel.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ladder/local_ports.h"
#include "support/testing.h"
#include "wg/default_binding.h"
#include "wg/memory_device.h"
#include "wg/noise.h"
#include "wg/uapi.h"

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

// ---- a tunnel against nodes on loopback ----

std::vector<uint8_t> ipv4Packet(const char* src, const char* dst, std::string_view payload) {
  // A 20-byte IPv4 header followed directly by the payload. The header checksum stays zero.
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  // The total length, high byte first: the 7 bytes of "through" give 27.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  // Protocol 17 is UDP, though no UDP header follows; the tests compare the payload as it stands.
  p[9] = 17;
  std::copy_n(IpAddr::parse(src)->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(IpAddr::parse(dst)->bytes.begin(), 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

constexpr const char* kOurs = "10.66.0.2";
constexpr const char* kNodeAddr = "10.66.0.1";

// A WireGuard node of our own on loopback, knowing the tunnel's key.
struct Node {
  // priv must stay ahead of pub, which is computed from it during initialization.
  PrivateKey priv = generatePrivateKey();
  PublicKey pub = publicKeyOf(priv);
  std::shared_ptr<MemoryDevice> mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  std::unique_ptr<Device> dev;

  Node(base::Clock& clock, const PublicKey& client) {
    dev = Device::create(mem, nullptr, {}, DeviceOptions{.clock = &clock});
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor does not
    // allow that. The peer gets no endpoint: the node learns it from the tunnel's first
    // authenticated packet, so the tunnel has to begin. The /32 lets in only packets whose source
    // is kOurs.
    EXPECT_TRUE(dev->applyConfig("private_key=" + keyHex(priv.view()) + "\npublic_key=" + keyHex(client) +
                                 "\nallowed_ip=" + kOurs + "/32\n"));
    EXPECT_TRUE(dev->up());
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(dev->port()); }
  std::string stat(const std::string& key) const {
    auto text = dev->readConfig();
    if (!text) return "";
    // The newline before and the equals sign after make the key match as a whole, not as part of a
    // longer one. In "\nrx_bytes=148\n" the match is at 0, the value starts at 0 + 8 + 2 = 10 and
    // ends before the newline at 13. A key on the very first line would not be found.
    size_t at = text->find("\n" + key + "=");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 2;
    return text->substr(from, text->find('\n', from) - from);
  }
  uint64_t rx() const {
    std::string s = stat("rx_bytes");
    return s.empty() ? 0 : std::stoull(s);
  }
  bool handshook() const {
    std::string s = stat("last_handshake_time_sec");
    // Zero seconds means that no handshake has completed, and an empty string that nothing could
    // be read.
    return !s.empty() && s != "0";
  }
  // The port our tunnel's packets come from, as the node sees them.
  uint16_t seenPort() const {
    std::string ep = stat("endpoint");
    // The last colon, as an IPv6 address has colons of its own. The result is 0 until the node has
    // learned an endpoint.
    auto colon = ep.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(ep.substr(colon + 1)));
  }
};

// Counts the closes of the binding beneath the tunnel's.
class CountingBinding final : public SocketBinding {
 public:
  explicit CountingBinding(base::Status open_result = {}) : open_result_(std::move(open_result)) {}
  base::Result<Opened> open(uint16_t port) override {
    // Fails before inner_ is touched, so a test can make the device fail as it comes up.
    if (!open_result_) return open_result_.error();
    return inner_.open(port);
  }
  base::Status close() override {
    // Counts calls, also those with nothing open, which is why the test asks for at least one and
    // not an exact number.
    ++closes;
    return inner_.close();
  }
  base::Status setMark(uint32_t mark) override { return inner_.setMark(mark); }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override {
    return inner_.send(bufs, ep);
  }
  size_t batchSize() const override { return inner_.batchSize(); }

  std::atomic<int> closes{0};

 private:
  base::Status open_result_;
  DefaultBinding inner_;
};

// Tunnels made in a test body are destroyed before the fixture, so the clock they point to and the
// logger's captured this outlive them.
struct TunnelTest : ::testing::Test {
  base::FakeClock clock;
  PrivateKey key = generatePrivateKey();
  PublicKey pub = publicKeyOf(key);
  std::shared_ptr<MemoryDevice> mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  std::mutex mu;
  std::vector<std::string> lines;  // "level: text"
  logx::Logger log{[this](logx::Level level, std::string_view text) {
    // The device logs from its own threads, hence the lock here and the copy in logLines().
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("{}: {}", logx::string(level), text));
  }};

  TunnelConfig config(const Node& node, int keepalive = 25) {
    TunnelConfig c;
    c.private_key = key;
    c.peer_public_key = node.pub;
    // Read at this moment: a node that rebinds later leaves the string with its old port.
    c.endpoint = node.endpoint();
    c.keepalive = keepalive;
    c.disable_roaming = true;
    // As the engine gives it: reporting its port to the bridge's sender check.
    c.bind = ladder::trackPorts(std::make_shared<DefaultBinding>(), ladder::servicePorts());
    return c;
  }
  std::shared_ptr<Tunnel> up(TunnelConfig cfg) {
    auto t = Tunnel::up(mem, log, std::move(cfg), TunnelOptions{.clock = &clock});
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a tunnel.
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : nullptr;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return lines;
  }
  int count(const std::string& line) {
    auto l = logLines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  // A packet from the system through the tunnel arrives at `node`.
  void expectCarried(Node& node, std::string_view payload) {
    mem->inject(ipv4Packet(kOurs, kNodeAddr, payload));
    // A real clock bounds the wait, as the fake one would never reach a deadline by itself.
    base::SystemClock guard;
    auto ctx = base::Context::withTimeout(base::Context::background(), guard, 10s);
    auto got = node.mem->takeWritten(ctx);
    // Leaves only this helper on failure; the calling test goes on.
    ASSERT_TRUE(got) << payload;
    // Skips the 20-byte IPv4 header that ipv4Packet() put in front.
    EXPECT_EQ(std::string(got->begin() + 20, got->end()), payload);
  }
};

TEST_F(TunnelTest, UpHandshakesAtOnceCarriesPacketsAndCloses) {
  Node node(clock, pub);
  auto t = up(config(node));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoint(), node.endpoint());
  EXPECT_EQ(logLines(), std::vector<std::string>{"info: wg: device up → " + node.endpoint() + " keepalive=25s"});

  ASSERT_TRUE(testkit::waitFor([&] { return t->stats().last_handshake != base::WallTime{}; }));
  Stats st = t->stats();
  EXPECT_EQ(st.last_handshake, clock.now()) << "the clock has not moved since";
  ASSERT_TRUE(testkit::waitFor([&] { return t->stats().tx_bytes == 148 + 32; }))
      << "initiation and confirming keepalive";
  // The handshake response is 92 bytes, so nothing else has come back from the node yet.
  EXPECT_EQ(t->stats().rx_bytes, 92u);
  expectCarried(node, "through");

  // The bridge lets the tunnel's sockets send to it, and only while open.
  uint16_t port = node.seenPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(ladder::servicePorts().contains(port));
  t->close();
  // The second close() must do no harm and add no log line; the count below stays 1.
  t->close();
  EXPECT_FALSE(ladder::servicePorts().contains(port));
  EXPECT_TRUE(mem->closed());
  EXPECT_EQ(count("info: wg: device closed"), 1);
  EXPECT_EQ(t->stats().tx_bytes, 0u) << "an unreadable device gives zero counts";
  EXPECT_EQ(t->stats().last_handshake, base::WallTime{});
}

// The cases follow the order of the steps in up(), each failing one later than the one before:
// parsing the endpoint, opening the sockets, protecting them, checking the keepalive. Whatever the
// step, the packet device and the binding must end up closed.
TEST_F(TunnelTest, UpFailuresCloseEverything) {
  static const base::Error kBoom = base::Error::sentinel("boom");
  struct Case {
    const char* what;
    std::function<void(TunnelConfig&)> change;
    base::Status open_result;
    std::string want_prefix;
    bool boom;  // the cause is kept
  } cases[] = {
      {"endpoint no device takes",
       [](TunnelConfig& c) { c.endpoint = "nowhere"; },
       {},
       "wg: configuration refused: ",
       false},
      {"sockets that do not open", nullptr, kBoom, "wg: device did not come up: ", true},
      {"sockets that cannot be protected",
       [](TunnelConfig& c) { c.protect = [](SocketBinding&) -> base::Status { return kBoom; }; },
       {},
       "wg: sockets could not be kept out of the tunnel: boom",
       true},
      {"keepalive out of range", [](TunnelConfig& c) { c.keepalive = 70000; }, {}, "wg: keepalive refused: ", false},
  };
  Node node(clock, pub);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed up() closes the packet device it was given, so each case needs a new one. The node
    // is untouched and can be shared.
    mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
    auto bind = std::make_shared<CountingBinding>(c.open_result);
    TunnelConfig cfg = config(node);
    cfg.bind = bind;
    if (c.change) c.change(cfg);
    auto t = Tunnel::up(mem, log, std::move(cfg), TunnelOptions{.clock = &clock});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text().substr(0, c.want_prefix.size()), c.want_prefix) << t.error().text();
    // The configuration holds the private key, and no error text may repeat it in hex.
    EXPECT_EQ(t.error().text().find(keyHex(key.view())), std::string::npos);
    EXPECT_EQ(t.error().is(kBoom), c.boom);
    EXPECT_TRUE(mem->closed());
    EXPECT_GE(bind->closes.load(), 1);
  }
  // up() closes the device directly and not through Tunnel::close(), so the line for a normal
  // close must be missing.
  EXPECT_EQ(count("info: wg: device closed"), 0);
}

TEST_F(TunnelTest, ProtectGetsTheBindingInUse) {
  Node node(clock, pub);
  SocketBinding* seen = nullptr;
  TunnelConfig cfg = config(node);
  cfg.protect = [&](SocketBinding& b) -> base::Status {
    seen = &b;
    return {};
  };
  auto t = up(std::move(cfg));
  ASSERT_TRUE(t);
  // config() wraps the default binding, so comparing addresses tells the one in use from the one
  // inside it.
  EXPECT_EQ(seen, t->bind().get());
}

TEST_F(TunnelTest, SetEndpointRepointsAndKeepsTheOldOneWhenRefused) {
  Node node(clock, pub);
  auto t = up(config(node));
  ASSERT_TRUE(t);
  // Waits for the full 180 bytes, so that no packet of the handshake can still arrive and spoil
  // the count at the end.
  ASSERT_TRUE(testkit::waitFor([&] { return node.rx() == 148 + 32; })) << "initiation and confirming keepalive";
  std::string old_endpoint = node.endpoint();
  // Moves the node to another port, which leaves the tunnel with a stale endpoint, as the next
  // line makes sure.
  ASSERT_TRUE(node.dev->rebind());
  ASSERT_NE(node.endpoint(), old_endpoint);
  uint64_t rx = node.rx();

  auto refused = t->setEndpoint("nowhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("wg: endpoint nowhere refused: ", 0), 0u) << refused.error().text();
  EXPECT_EQ(t->endpoint(), old_endpoint);

  ASSERT_TRUE(t->setEndpoint(node.endpoint()));
  EXPECT_EQ(t->endpoint(), node.endpoint());
  EXPECT_EQ(logLines().back(), "info: wg: endpoint → " + node.endpoint());
  // One keepalive arrives at the new port: the refused change sent none,
  // or it would have come first.
  ASSERT_TRUE(testkit::waitFor([&] { return node.rx() > rx; }));
  // One empty data message is 32 bytes; a new handshake would have added at least 148.
  EXPECT_EQ(node.rx(), rx + 32);
}

TEST_F(TunnelTest, ReplacePeerMovesToAnotherNodeAndHandshakesAtOnce) {
  // Both nodes know the tunnel's public key, so either can answer it without further setup.
  Node a(clock, pub), b(clock, pub);
  auto t = up(config(a));
  ASSERT_TRUE(t);
  ASSERT_TRUE(testkit::waitFor([&] { return a.handshook(); }));

  auto refused = t->replacePeer("nowhere", b.pub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("wg: peer replacement refused: ", 0), 0u) << refused.error().text();
  EXPECT_EQ(t->endpoint(), a.endpoint());

  ASSERT_TRUE(t->replacePeer(b.endpoint(), b.pub));
  EXPECT_EQ(t->endpoint(), b.endpoint());
  EXPECT_EQ(logLines().back(), "info: wg: peer replaced → " + b.endpoint());
  ASSERT_TRUE(testkit::waitFor([&] { return b.handshook(); })) << "without waiting for traffic or timers";
  expectCarried(b, "to b");

  // Rehandshake replaces B by itself. A node takes one initiation per peer
  // every 20 ms at most, and the clock stands still here.
  clock.advance(kInitiationMinInterval + 1ms);
  ASSERT_TRUE(t->rehandshake());
  // One line comes from replacePeer() above and one from rehandshake(), which goes through it with
  // the same endpoint and so logs the same text.
  EXPECT_EQ(count("info: wg: peer replaced → " + b.endpoint()), 2);
  expectCarried(b, "still b");
}

TEST_F(TunnelTest, KickMovesTheSourcePortTheNodeSees) {
  Node node(clock, pub);
  auto t = up(config(node));
  ASSERT_TRUE(t);
  // The node must have seen a source port before the kick, or there would be nothing to compare
  // with.
  ASSERT_TRUE(testkit::waitFor([&] { return node.handshook() && node.seenPort() != 0; }));
  uint16_t before = node.seenPort();
  uint64_t rx = node.rx();

  ASSERT_TRUE(t->kick());
  ASSERT_TRUE(testkit::waitFor([&] { return node.rx() > rx && node.seenPort() != before; })) << "a keepalive follows";
  uint16_t after = node.seenPort();
  EXPECT_NE(after, before);
  // The tracked ports must follow the rebind: the new one is added and the old one removed, or the
  // bridge would turn away the tunnel's own packets.
  EXPECT_TRUE(ladder::servicePorts().contains(after));
  EXPECT_FALSE(ladder::servicePorts().contains(before));
  EXPECT_EQ(t->endpoint(), node.endpoint());
  expectCarried(node, "after the kick");

  t->close();
  // On a closed device both halves of the kick fail, which shows where each goes: the rebind
  // failure to the log, the endpoint failure to the caller.
  auto failed = t->kick();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("wg: re-applying endpoint failed: ", 0), 0u) << failed.error().text();
  EXPECT_EQ(logLines().back().rfind("warn: wg: socket rebind failed: ", 0), 0u) << logLines().back();
}

// A handshake up to 1 s older than the start counts; the context has ended,
// so each call checks once.
TEST_F(TunnelTest, WaitHandshakeThreshold) {
  Node node(clock, pub);
  auto t = up(config(node));
  ASSERT_TRUE(t);
  ASSERT_TRUE(testkit::waitFor([&] { return t->stats().last_handshake != base::WallTime{}; }));
  base::WallTime hs = t->stats().last_handshake;
  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  struct Case {
    std::chrono::nanoseconds start_after;
    bool want;
  } cases[] = {{-5s, true}, {0s, true}, {999ms, true}, {1s, false}, {3s, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(t->waitHandshake(ended, hs + c.start_after), c.want) << c.start_after.count();
  }
}

TEST_F(TunnelTest, AwaitHandshakeWithAnEndedContextChecksOnceAndRestartsNothing) {
  Node node(clock, pub);
  auto t = up(config(node, 0));  // no keepalive: no handshake at once
  ASSERT_TRUE(t);
  auto ended = base::Context::withCancel(base::Context::background());
  ended.cancel();
  // The context for the first step ends together with its parent, so waitHandshake() looks once,
  // and the check of ctx then returns before rehandshake() is reached. The 1500 ms play no part.
  EXPECT_FALSE(t->awaitHandshake(ended, clock.now(), 1500ms));
  EXPECT_EQ(count("info: wg: peer replaced → " + node.endpoint()), 0);
  EXPECT_FALSE(node.handshook());
}

// The first initiation finds the node's port closed; after a step without a
// handshake the peer is replaced, which handshakes at once.
TEST_F(TunnelTest, AwaitHandshakeRestartsAfterAStepWithoutOne) {
  Node node(clock, pub);
  const std::string endpoint = node.endpoint();
  // Pins the port the node already has, so that coming up again after down() gives the same
  // endpoint; this is asserted further down.
  ASSERT_TRUE(node.dev->applyConfig("listen_port=" + std::to_string(node.dev->port()) + "\n"));
  ASSERT_TRUE(node.dev->down());
  TunnelConfig cfg = config(node);
  cfg.endpoint = endpoint;
  auto t = up(std::move(cfg));
  ASSERT_TRUE(t);
  // 148 bytes is the size of one initiation. The node must stay down until it has left, or it
  // would be answered and no restart needed.
  ASSERT_TRUE(testkit::waitFor([&] { return t->stats().tx_bytes >= 148; })) << "the lost initiation";
  ASSERT_TRUE(node.dev->up());
  ASSERT_EQ(node.endpoint(), endpoint);
  base::WallTime start = clock.now();

  // Runs on a second thread because its polls wait on the fake clock, which this thread moves.
  // Each round advances 50 ms, one poll interval, so 30 rounds use up the 1500 ms step.
  auto verdict =
      std::async(std::launch::async, [&] { return t->awaitHandshake(base::Context::background(), start, 1500ms); });
  while (verdict.wait_for(1ms) != std::future_status::ready) clock.advance(50ms);
  EXPECT_TRUE(verdict.get());
  // At least one: the fake clock may pass several steps while the handshake crosses the sockets in
  // real time.
  EXPECT_GE(count("info: wg: peer replaced → " + endpoint), 1);
  // Our side is done once the response arrives, but the node is done only when our first data
  // message reaches it, so this may come a little later.
  EXPECT_TRUE(testkit::waitFor([&] { return node.handshook(); })) << "confirmed by our keepalive";
}

TEST_F(TunnelTest, AwaitHandshakeGivesUpWhenTheRestartFails) {
  Node node(clock, pub);
  auto t = up(config(node, 0));
  ASSERT_TRUE(t);
  // With the device closed no handshake can show up, and after the first step the peer replacement
  // is refused. The background context does not end, so only that refusal can stop the loop.
  t->close();
  auto verdict = std::async(std::launch::async,
                            [&] { return t->awaitHandshake(base::Context::background(), clock.now(), 1500ms); });
  while (verdict.wait_for(1ms) != std::future_status::ready) clock.advance(50ms);
  EXPECT_FALSE(verdict.get());
  EXPECT_EQ(logLines().back().rfind("warn: wg: restarting the handshake failed: wg: peer replacement refused: ", 0), 0u)
      << logLines().back();
}

// A packet device whose writes fail (while reads work).
class FailingWrites final : public PacketDevice {
 public:
  std::shared_ptr<MemoryDevice> mem = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return mem->read(bufs, sizes, offset);
  }
  // Reports no packet written, together with an error. The other methods except batchSize() go to
  // the memory device, so the failure stays limited to this direction.
  BatchResult write(std::span<const std::span<uint8_t>>, size_t) override {
    return {0, base::Error("no buffer space available")};
  }
  base::Result<int> mtu() override { return mem->mtu(); }
  base::Result<std::string> name() override { return mem->name(); }
  std::optional<PacketEvent> nextEvent() override { return mem->nextEvent(); }
  base::Status close() override { return mem->close(); }
  size_t batchSize() const override { return 1; }
};

// The device's failures reach the tunnel's log at warn; its chatter (the
// handshake's steps) does not.
TEST_F(TunnelTest, DeviceLinesMapToWarnOrNothing) {
  Node node(clock, pub);
  auto failing = std::make_shared<FailingWrites>();
  // Called directly, since the fixture's up() uses its own memory device.
  auto up = Tunnel::up(failing, log, config(node), TunnelOptions{.clock = &clock});
  ASSERT_TRUE(up) << up.error().text();
  auto t = *up;
  // Until the handshake is done the node has neither a session nor an endpoint to send the packet
  // to.
  ASSERT_TRUE(testkit::waitFor([&] { return node.handshook(); }));
  // A single packet gives a single failed write, so exactly one warning is expected.
  node.mem->inject(ipv4Packet(kNodeAddr, kOurs, "undeliverable"));
  ASSERT_TRUE(testkit::waitFor([&] {
    return count("warn: wg: failed to write to the packet device: no buffer space available") == 1;
  })) << fmt::format("{}", fmt::join(logLines(), "\n"));
  t->close();
  // Compares the whole log, so that any further line from the device fails the test.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "info: wg: device up → " + node.endpoint() + " keepalive=25s",
                            "warn: wg: failed to write to the packet device: no buffer space available",
                            "info: wg: device closed",
                        }));
}

// A scripted DNS server behind the node: the probe's query comes back answered.
TEST_F(TunnelTest, ProbeThroughTheTunnel) {
  Node node(clock, pub);
  auto t = up(config(node));
  ASSERT_TRUE(t);
  ASSERT_TRUE(testkit::waitFor([&] { return node.handshook(); }));
  // Declared after the node and the tunnel, so it is stopped and joined before either is
  // destroyed.
  std::jthread server([&](std::stop_token stop) {
    base::SystemClock guard;
    while (!stop.stop_requested()) {
      // A short real-time wait brings the loop back to the stop check, or the join could hang on a
      // quiet device.
      auto ctx = base::Context::withTimeout(base::Context::background(), guard, 100ms);
      auto q = node.mem->takeWritten(ctx);
      // Passes over timeouts and whatever is not UDP; byte 9 of the IPv4 header is the protocol.
      if (!q || (*q)[9] != 17) continue;
      // 20 bytes of IPv4 header, 8 of UDP and 12 of DNS header make 40, with no question or answer
      // behind them. A UDP checksum of zero means none over IPv4.
      std::vector<uint8_t> a(28 + 12, 0);
      a[0] = 0x45;
      a[3] = static_cast<uint8_t>(a.size());
      a[8] = 64;
      a[9] = 17;
      std::copy_n(q->begin() + 16, 4, a.begin() + 12);  // from the server
      std::copy_n(q->begin() + 12, 4, a.begin() + 16);  // to the tunnel
      // Swaps the ports: the query's destination becomes the source and its source the
      // destination, as the addresses above.
      a[20] = (*q)[22], a[21] = (*q)[23], a[22] = (*q)[20], a[23] = (*q)[21];
      // The UDP length, 8 + 12; its high byte stays zero.
      a[25] = 20;
      // The DNS flags, at offset 2 of the header that starts at 28: a response, recursion desired
      // and available, no error.
      a[30] = 0x81, a[31] = 0x80;
      node.mem->inject(a);
    }
  });
  EXPECT_EQ(t->probe(base::Context::background(), *IpAddr::parse(kOurs), *IpAddr::parse(kNodeAddr), 4s),
            ProbeVerdict::kUseful);
}

}  // namespace
}  // namespace orv::wg
