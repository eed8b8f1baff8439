#include "ladder/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/json.h"
#include "ladder/frames.h"
#include "nodebridge/nodebridge.h"
#include "wg/default_binding.h"
#include "wg/socket_binding.h"

namespace orv::ladder {
namespace {

using testbed::NodeBridge;
using namespace std::chrono_literals;

constexpr char kToken[] = "grant-token-7f3a";

// A UDP socket on 127.0.0.1 with a system-chosen port.
struct Udp {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;

  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void SendTo(const std::string& addr, const std::string& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    size_t colon = addr.rfind(':');
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram, or nothing when none comes within `limit` (a hang guard).
  std::optional<std::string> Recv(std::chrono::milliseconds limit = 10s) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
};

// Sends every datagram back where it came from.
class Echo {
 public:
  Echo() {
    thread_ = std::jthread([this] {
      pollfd p[2] = {{sock_.fd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      std::string buf(65536, '\0');
      while (::poll(p, 2, -1) >= 0 && p[1].revents == 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) ::sendto(sock_.fd.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(sock_.port); }

 private:
  Udp sock_;
  base::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::jthread thread_;  // last: stops before the sockets close
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `pattern` with at most one '*' that stands for any text.
bool Matches(const std::string& text, const std::string& pattern) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  return text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeBridge::Options o;
    o.target = echo_.Address();
    o.token = kToken;
    auto n = NodeBridge::Start(o);
    ASSERT_TRUE(n) << n.error().text();
    node_ = std::move(*n);
    ports_.Add(device_.port);
  }

  BridgeConfig Config() const {
    BridgeConfig c;
    c.Address = node_->address();
    c.PinSHA256 = node_->Pin();
    c.Token = kToken;
    c.AllowSender = ports_.Check();
    return c;
  }

  std::shared_ptr<Bridge> Open(BridgeConfig c) {
    auto b = OpenBridge(base::Context::background(), std::move(c));
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : nullptr;
  }

  // A datagram from the device goes through the node to the echo and back.
  void ExpectRoundTrip(Bridge& b, const std::string& data) {
    device_.SendTo(b.LocalAddr(), data);
    auto got = device_.Recv();
    ASSERT_TRUE(got) << "no answer through " << b.LocalAddr() << " (" << b.Stats() << ")";
    EXPECT_EQ(*got, data);
  }

  Echo echo_;
  std::unique_ptr<NodeBridge> node_;
  Udp device_;  // stands for the WireGuard device's socket
  LocalPorts ports_;
};

TEST_F(BridgeTest, RelaysDatagramsBothWays) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->LocalAddr().starts_with("127.0.0.1:"));
  ExpectRoundTrip(*b, "first");
  ExpectRoundTrip(*b, std::string(1400, 'w'));
  EXPECT_EQ(b->Stats(), "local→node=2 node→local=2 local_read_errors=0");
  EXPECT_FALSE(b->Err());
  EXPECT_FALSE(b->Done().done());

  // Each datagram went as one final, masked binary frame.
  auto frames = node_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.opcode, 2);
  }
  EXPECT_EQ(frames[0].payload, "first");
}

TEST_F(BridgeTest, HelloAndRequestAreExact) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  auto seen = node_->Connections();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].hello;
  EXPECT_FALSE(h.sni);
  EXPECT_EQ(h.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(h.versions, std::vector<uint16_t>{TLS1_3_VERSION});
  EXPECT_EQ(h.negotiated, TLS1_3_VERSION);
  EXPECT_EQ(h.alpn_selected, "http/1.1");

  const std::string& req = seen[0].request;
  const std::string marker = "Sec-WebSocket-Key: ";
  size_t at = req.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string key = req.substr(at + marker.size(), 24);
  auto raw = base::json::b64decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16u);
  EXPECT_EQ(req, detail::UpgradeRequest(node_->address(), key, kToken));
  EXPECT_EQ(seen[0].status, 101);
}

TEST_F(BridgeTest, UpperCasePinMatches) {
  BridgeConfig c = Config();
  for (char& ch : c.PinSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto b = Open(c);
  ASSERT_TRUE(b);
  ExpectRoundTrip(*b, "pin");
}

TEST_F(BridgeTest, OpeningFailuresCarryTheirStage) {
  auto other = testbed::MakeTestPki({"impostor.test"});
  ASSERT_TRUE(other);
  std::string other_pin = testbed::CertificatePin(other->cert_pem);
  Udp closed;  // a port where nothing listens for TCP
  std::string closed_addr = "127.0.0.1:" + std::to_string(closed.port);
  // Nearly all the header the bridge reads: terminal escapes, NULs, lone CRs.
  std::string junk = "\x1b]0;";
  while (junk.size() < 32700) junk += std::string("\0\r", 2);
  junk += "\r\n\r\n";

  struct Case {
    const char* name;
    std::function<void(BridgeConfig&)> setup;
    std::string stage;
    std::string text;  // whole error text; one '*' stands for anything
  } cases[] = {
      {"other certificate", [&](BridgeConfig&) { node_->SetCertificate(*other); }, "pin",
       "tls path: pin: certificate fingerprint " + other_pin.substr(0, 16) + "… is not the catalog pin"},
      {"wrong token", [](BridgeConfig& c) { c.Token = "not-the-token"; }, "upgrade", "tls path: upgrade: upgrade 401"},
      {"refused", [&](BridgeConfig&) { node_->SetAnswer(NodeBridge::Answer::Refuse401); }, "upgrade",
       "tls path: upgrade: upgrade 401"},
      {"wrong accept", [&](BridgeConfig&) { node_->SetAnswer(NodeBridge::Answer::WrongAccept); }, "upgrade",
       "tls path: upgrade: upgrade 101"},
      {"not HTTP", [&](BridgeConfig&) { node_->SetAnswer(NodeBridge::Answer::Malformed); }, "upgrade",
       "tls path: upgrade: malformed HTTP response \"SSH-2.0-nothing-like-http\""},
      {"junk answer", [&](BridgeConfig&) { node_->SetRawAnswer(junk); }, "upgrade",
       "tls path: upgrade: malformed HTTP response \"\\x1b]0;" + Repeat("\\x00\\r", 30) + "\"…"},
      {"header injection", [](BridgeConfig& c) { c.Token = "t\r\nX-Evil: 1"; }, "upgrade",
       "tls path: upgrade: the request would carry a control character"},
      {"nothing listening", [&](BridgeConfig& c) { c.Address = closed_addr; }, "tcp",
       "tls path: tcp: dial tcp " + closed_addr + ": connect: *"},
      {"control refuses",
       [](BridgeConfig& c) {
         c.Control = [](const std::string&, const std::string&, int) -> base::Status { return base::Error("no route"); };
       },
       "tcp", "tls path: tcp: dial tcp *: no route"},
  };
  for (const Case& c : cases) {
    BridgeConfig cfg = Config();
    c.setup(cfg);
    auto b = OpenBridge(base::Context::background(), cfg);
    ASSERT_FALSE(b) << c.name;
    const StageError* se = b.error().as<StageError>();
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->Stage, c.stage) << c.name;
    const std::string& text = b.error().text();
    EXPECT_TRUE(Matches(text, c.text)) << c.name << ": " << text;
    EXPECT_EQ(text, "tls path: " + se->Stage + ": " + se->Detail) << c.name;
    // The node was never offered the token in a request it could misread.
    for (const auto& s : node_->Connections()) EXPECT_EQ(s.request.find("X-Evil"), std::string::npos) << c.name;
    // Put the node back for the next case.
    node_->SetAnswer(NodeBridge::Answer::Upgrade);
  }
}

TEST_F(BridgeTest, TokenNeverReachesANodeWithTheWrongCertificate) {
  auto other = testbed::MakeTestPki({"impostor.test"});
  ASSERT_TRUE(other);
  node_->SetCertificate(*other);
  BridgeConfig c = Config();
  c.PinSHA256 = std::string(64, 'a');
  ASSERT_FALSE(OpenBridge(base::Context::background(), c));
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return !node_->Connections().empty(); }));
  auto seen = node_->Connections();
  EXPECT_TRUE(seen.back().request.empty());
}

TEST_F(BridgeTest, TLS12NodeFailsAtStageTls) {
  NodeBridge::Options o;
  o.target = echo_.Address();
  o.token = kToken;
  o.tls12_only = true;
  auto old = NodeBridge::Start(o);
  ASSERT_TRUE(old);
  BridgeConfig c = Config();
  c.Address = (*old)->address();
  c.PinSHA256 = (*old)->Pin();
  auto b = OpenBridge(base::Context::background(), c);
  ASSERT_FALSE(b);
  const StageError* se = b.error().as<StageError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Stage, "tls") << b.error().text();
}

TEST_F(BridgeTest, ControlSeesTheSocketBeforeItConnects) {
  std::string network, address;
  BridgeConfig c = Config();
  c.Control = [&](const std::string& n, const std::string& a, int fd) -> base::Status {
    network = n;
    address = a;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    EXPECT_NE(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);  // not yet connected
    return {};
  };
  auto b = Open(c);
  ASSERT_TRUE(b);
  EXPECT_EQ(network, "tcp4");
  EXPECT_EQ(address, node_->address());
}

TEST_F(BridgeTest, OpeningDeadlineCoversTheUpgrade) {
  base::FakeClock clock;
  node_->SetAnswer(NodeBridge::Answer::Silent);
  BridgeConfig c = Config();
  c.Clock = &clock;
  std::optional<base::Result<std::shared_ptr<Bridge>>> result;
  std::jthread opener([&] { result.emplace(OpenBridge(base::Context::background(), c)); });
  // Once the node holds the request, only the deadline can end the wait.
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return !node_->Connections().empty(); }));
  clock.advance(kDefaultOpenTimeout);
  opener.join();
  ASSERT_FALSE(*result);
  const StageError* se = result->error().as<StageError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(result->error().text(), "tls path: upgrade: context deadline exceeded");
}

TEST_F(BridgeTest, CancelledOpenStops) {
  node_->SetAnswer(NodeBridge::Answer::Silent);
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::optional<base::Result<std::shared_ptr<Bridge>>> result;
  std::jthread opener([&] { result.emplace(OpenBridge(ctx, Config())); });
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return !node_->Connections().empty(); }));
  ctx.cancel();
  opener.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "tls path: upgrade: context canceled");
}

TEST_F(BridgeTest, NodeMisbehaviourEndsTheLink) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string err;
  } cases[] = {
      {"fragment", [&] { node_->Inject(ws::ServerFrame(ws::kBinary, "part", false)); }, "message is fragmented"},
      {"continuation", [&] { node_->Inject(bytes({0x80, 1, 'x'})); }, "message is fragmented"},
      {"oversized", [&] { node_->Inject(ws::ServerFrame(ws::kBinary, std::string(65536, 'o'))); },
       "message of 65536 bytes is longer than a datagram"},
      {"close", [&] { node_->Inject(ws::ServerFrame(ws::kClose, "")); }, "the node closed the connection"},
      {"dropped", [&] { node_->DropAll(); }, "EOF"},
      {"garbage", [&] { node_->Inject(bytes({0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})); },
       "message of 18446744073709551615 bytes is longer than a datagram"},
      {"long ping", [&] { node_->Inject(ws::ServerFrame(ws::kPing, std::string(126, 'p'))); },
       "control frame of 126 bytes is longer than 125"},
  };
  for (const Case& c : cases) {
    auto b = Open(Config());
    ASSERT_TRUE(b) << c.name;
    ExpectRoundTrip(*b, "before");
    base::Context done = b->Done();
    c.act();
    ASSERT_TRUE(NodeBridge::WaitFor([&] { return done.done(); })) << c.name;
    auto err = b->Err();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text(), c.err) << c.name;
    b->Close();
  }
}

TEST_F(BridgeTest, LargestMessagePassesAndPingIsAnswered) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  ExpectRoundTrip(*b, "hello");
  node_->Inject(ws::ServerFrame(ws::kBinary, std::string(65535, 'L')));  // too big for the loopback send
  node_->Inject(ws::ServerFrame(ws::kPing, "are you there"));
  const std::string longest(ws::kMaxControl, 'c');
  node_->Inject(ws::ServerFrame(ws::kPing, longest));
  auto pongs = [&] {
    std::vector<NodeBridge::Frame> got;
    for (const auto& f : node_->Frames()) {
      if (f.opcode == ws::kPong) got.push_back(f);
    }
    return got;
  };
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return pongs().size() == 2; }));
  auto answers = pongs();
  EXPECT_EQ(answers[0].payload, "are you there");
  EXPECT_EQ(answers[1].payload, longest);
  for (const auto& f : answers) EXPECT_TRUE(f.masked);
  EXPECT_FALSE(b->Err());
  ExpectRoundTrip(*b, "after");
  EXPECT_EQ(b->counters().from_node, 3u);
}

// The node pings as fast as it can and reads nothing. Small socket buffers on
// both ends make the bridge's own queue the only place pings can pile up.
TEST_F(BridgeTest, NodeThatPingsAndNeverReadsIsCutOff) {
  constexpr int kBuffer = 16 * 1024;
  constexpr size_t kFlood = 4 * 1024 * 1024;  // far more than the bound and every buffer
  NodeBridge::Options o;
  o.target = echo_.Address();
  o.token = kToken;
  o.socket_buffer = kBuffer;
  auto started = NodeBridge::Start(o);
  ASSERT_TRUE(started);
  std::unique_ptr<NodeBridge> hostile = std::move(*started);
  hostile->SetPingFlood(kFlood);

  base::FakeClock clock;
  BridgeConfig c = Config();
  c.Address = hostile->address();
  c.PinSHA256 = hostile->Pin();
  c.Clock = &clock;
  c.Control = [&](const std::string&, const std::string&, int fd) -> base::Status {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    return {};
  };
  auto b = Open(c);
  ASSERT_TRUE(b);

  // The bridge answers until its bound is reached, then stops taking pings,
  // and the node's writes stall (or its flood ends, if the bridge never stops).
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return b->counters().unsent >= kUnsentLimit; }));
  ASSERT_TRUE(NodeBridge::WaitFor([&] {
    auto f = hostile->FloodState();
    return f.blocked || f.finished;
  }));
  const size_t largest_pong = ws::ClientFrame(ws::kPong, std::string(ws::kMaxControl, 'p')).size();
  EXPECT_LT(b->counters().unsent, kUnsentLimit + largest_pong);
  EXPECT_FALSE(b->Err());

  // Time alone ends it: the stall limit passes with the queue still full.
  ASSERT_TRUE(NodeBridge::WaitFor([&] {
    if (clock.pending() > 0) clock.advance(kStallLimit);
    return b->Done().done();
  })) << b->counters().unsent << " bytes unsent";
  auto err = b->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Matches(err->text(), "the node stopped reading: * bytes unsent for 30s")) << err->text();
  EXPECT_LT(b->counters().unsent, kUnsentLimit + largest_pong);
}

TEST_F(BridgeTest, NodeMessagesBeforeAnyLocalDatagramAreDropped) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  node_->Inject(ws::ServerFrame(ws::kBinary, "early"));
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return b->counters().from_node == 1; }));
  ExpectRoundTrip(*b, "mine");  // the first datagram the device gets is its own echo
}

TEST_F(BridgeTest, ForeignLocalSenderIsNeitherRelayedNorAdopted) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  ExpectRoundTrip(*b, "device");
  Udp intruder;
  intruder.SendTo(b->LocalAddr(), "intruder");
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return b->counters().foreign == 1; }));
  // The node's next message still goes to the device.
  node_->Inject(ws::ServerFrame(ws::kBinary, "for the device"));
  auto got = device_.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "for the device");
  EXPECT_FALSE(intruder.Recv(0ms));
  for (const auto& f : node_->Frames()) EXPECT_NE(f.payload, "intruder");
  EXPECT_EQ(b->Stats(), "local→node=1 node→local=2 local_read_errors=0 foreign=1");

  // Without a check nothing local is trusted.
  BridgeConfig open = Config();
  open.AllowSender = nullptr;
  auto strict = Open(open);
  ASSERT_TRUE(strict);
  device_.SendTo(strict->LocalAddr(), "device");
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return strict->counters().foreign == 1; }));
  EXPECT_EQ(strict->counters().from_local, 0u);
}

TEST_F(BridgeTest, ReconnectKeepsTheLocalPort) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  ExpectRoundTrip(*b, "one");
  std::string addr = b->LocalAddr();
  base::Context first = b->Done();

  ASSERT_TRUE(b->Reconnect(base::Context::background()));
  EXPECT_EQ(b->LocalAddr(), addr);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.cause()->text(), "replaced by a new connection");
  EXPECT_FALSE(b->Err());
  ExpectRoundTrip(*b, "two");
  EXPECT_EQ(node_->Connections().size(), 2u);

  // After the node drops it, a reconnect brings traffic back on the same port.
  node_->DropAll();
  b->Done().wait();
  ASSERT_TRUE(b->Err());
  ASSERT_TRUE(b->Reconnect(base::Context::background()));
  EXPECT_EQ(b->LocalAddr(), addr);
  ExpectRoundTrip(*b, "three");
}

TEST_F(BridgeTest, FailedReconnectKeepsTheLinkAndUpdateConfigApplies) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  BridgeConfig wrong = Config();
  wrong.PinSHA256 = std::string(64, '0');
  wrong.AllowSender = nullptr;  // the bridge keeps the check it opened with
  b->UpdateConfig(wrong);
  auto st = b->Reconnect(base::Context::background());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<StageError>(), nullptr);
  EXPECT_EQ(st.error().as<StageError>()->Stage, "pin");
  EXPECT_FALSE(b->Err());
  ExpectRoundTrip(*b, "still here");

  b->UpdateConfig(Config());
  ASSERT_TRUE(b->Reconnect(base::Context::background()));
  ExpectRoundTrip(*b, "again");
}

TEST_F(BridgeTest, CloseActsOnceAndEndsEverything) {
  auto b = Open(Config());
  ASSERT_TRUE(b);
  ExpectRoundTrip(*b, "x");
  std::string addr = b->LocalAddr();
  b->Close();
  b->Close();
  ASSERT_TRUE(b->Err());
  EXPECT_TRUE(b->Err()->is(ErrClosed()));
  EXPECT_TRUE(b->Err()->is(wg::ErrNetClosed()));
  auto st = b->Reconnect(base::Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrClosed()));
  EXPECT_EQ(node_->Connections().size(), 1u);
  EXPECT_TRUE(NodeBridge::WaitFor([&] { return node_->Live() == 0; }));
  // The local port is released.
  base::UniqueFd again(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  EXPECT_EQ(::bind(again.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST(LocalPortsTest, CountsEachRegistration) {
  LocalPorts p;
  auto check = p.Check();
  EXPECT_FALSE(check(5000));
  p.Add(5000);
  p.Add(5000);  // two sockets of one set may report the same port
  p.Remove(5000);
  EXPECT_TRUE(check(5000));
  p.Remove(5000);
  EXPECT_FALSE(check(5000));
}

TEST_F(BridgeTest, TrackedBindingIsAnAllowedSender) {
  LocalPorts ours;
  BridgeConfig c = Config();
  c.AllowSender = ours.Check();
  auto b = Open(c);
  ASSERT_TRUE(b);
  auto binding = TrackPorts(std::make_shared<wg::DefaultBinding>(), ours);
  auto opened = binding->open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(ours.Contains(opened->port));
  auto to = wg::Endpoint::parse(b->LocalAddr());
  ASSERT_TRUE(to);
  auto send = [&](const std::string& text) {
    std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(binding->send(std::span<const std::span<const uint8_t>>(&one, 1), *to));
  };
  send("from the device");
  ASSERT_TRUE(NodeBridge::WaitFor([&] { return b->counters().from_local == 1; }));

  uint16_t port = opened->port;
  ASSERT_TRUE(binding->close());
  EXPECT_FALSE(ours.Contains(port));
}

}  // namespace
}  // namespace orv::ladder
