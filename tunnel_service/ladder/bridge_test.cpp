/*
 * Runs a bridge that carries UDP datagrams as WebSocket binary frames over TLS against a test node
 * in the same process. In the fixture a datagram goes from the device socket to the bridge's local
 * port, through the node to a UDP echo, and back the same way. The bridge, node and echo work on
 * other threads, so tests wait for counters or recorded state before they check an outcome that
 * has no reply to wait for. Timeouts are driven by a fake clock, and failures are compared by
 * stage and exact text. Local senders are admitted by port, so the device's port must be
 * registered before traffic flows.
 */
#include "ladder/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/thread.h"
#include "ladder/frames.h"
#include "nodebridge/nodebridge.h"
#include "support/testing.h"
#include "wg/default_binding.h"
#include "wg/socket_binding.h"

namespace orv::ladder {
namespace {

using testkit::bytes;
using testkit::repeat;

using testbed::NodeBridge;
using namespace std::chrono_literals;

// The fixture's node expects this value and config() offers it, so a test that wants a refusal
// changes one side.
constexpr char kToken[] = "grant-token-7f3a";

// A UDP socket on 127.0.0.1 with a system-chosen port.
struct Udp {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;

  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the room available and overwrites it with the length used, so it
    // must be set beforehand. Since sin_port is still zero at the bind, the kernel picks the port
    // that getsockname then reports.
    socklen_t len = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void sendTo(const std::string& addr, const std::string& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    size_t colon = addr.rfind(':');
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram, or nothing when none comes within `limit` (a hang guard).
  std::optional<std::string> recv(std::chrono::milliseconds limit = 10s) const {
    // A limit of zero makes poll return at once, which lets a test assert that nothing is waiting
    // right now.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so a datagram is not cut short and its length can be
    // compared exactly.
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    // Zero is a valid result here: an empty datagram comes back as an empty string, distinct from
    // nullopt. The burst test depends on this for its frame of size 0.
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
      // Waits without a timeout on both descriptors. The eventfd has no events until the
      // destructor writes to it, so its first event means stop, even if datagrams are still
      // queued.
      while (::poll(p, 2, -1) >= 0 && p[1].revents == 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          ::sendto(sock_.fd.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The write makes stop_ readable and wakes the poll. The members are then destroyed in reverse
  // order, so thread_ is joined while both descriptors are still open.
  ~Echo() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(sock_.port); }

 private:
  Udp sock_;
  base::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::jthread thread_;  // last: stops before the sockets close
};

// `pattern` with at most one '*' that stands for any text.
bool matches(const std::string& text, const std::string& pattern) {
  // The length test keeps prefix and suffix from sharing characters. With pattern "ab*ba", the
  // text "aba" starts with "ab" and ends with "ba", but 3 is less than 2 + 2, so it does not
  // match.
  size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  return text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix);
}

// Members are destroyed in reverse order, so the node goes before the echo it forwards to. A
// bridge held by a test body is released earlier still, while the node and the port registry
// exist.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeBridge::Options o;
    o.target = echo_.address();
    o.token = kToken;
    auto n = NodeBridge::start(o);
    ASSERT_TRUE(n) << n.error().text();
    node_ = std::move(*n);
    // Without this registration the bridge would count the device's datagrams as foreign and drop
    // them.
    ports_.add(device_.port);
  }

  // Builds a fresh configuration from the node's present address and pin, so a test may alter its
  // copy freely. A call made after setCertificate picks up the new certificate's pin, which
  // matters to tests that want a mismatch.
  BridgeConfig config() const {
    BridgeConfig c;
    c.address = node_->address();
    c.pin_sh_a256 = node_->pin();
    c.token = kToken;
    c.allow_sender = ports_.check();
    return c;
  }

  // Records a failure but lets the caller go on with a null pointer, because a fatal assertion
  // cannot be used in a function that returns a value. Callers therefore assert on the result
  // before using it.
  std::shared_ptr<Bridge> startBridge(BridgeConfig c) {
    auto b = openBridge(base::Context::background(), std::move(c));
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : nullptr;
  }

  // A datagram from the device goes through the node to the echo and back.
  void expectRoundTrip(Bridge& b, const std::string& data) {
    // Besides testing the path, the first datagram tells the bridge where to deliver the node's
    // messages. Several tests call this first for that reason, and must then allow for the extra
    // frame and counts.
    device_.sendTo(b.localAddr(), data);
    auto got = device_.recv();
    ASSERT_TRUE(got) << "no answer through " << b.localAddr() << " (" << b.stats() << ")";
    EXPECT_EQ(*got, data);
  }

  Echo echo_;
  std::unique_ptr<NodeBridge> node_;
  Udp device_;  // stands for the WireGuard device's socket
  LocalPorts ports_;
};

TEST_F(BridgeTest, RelaysDatagramsBothWays) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->localAddr().starts_with("127.0.0.1:"));
  expectRoundTrip(*b, "first");
  expectRoundTrip(*b, std::string(1400, 'w'));
  // The text has no "foreign" part while that count is zero; the test with a foreign sender
  // expects " foreign=1" at the end.
  EXPECT_EQ(b->stats(), "local→node=2 node→local=2 local_read_errors=0");
  EXPECT_FALSE(b->err());
  EXPECT_FALSE(b->done().done());

  // Each datagram went as one final, masked binary frame.
  auto frames = node_->frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.opcode, 2);
  }
  EXPECT_EQ(frames[0].payload, "first");
}

// Sends `sizes` datagrams as one message the kernel cuts into them
// (UDP_SEGMENT): the form in which the device writes a burst.
void sendJoined(const Udp& from, uint16_t to_port, const std::vector<std::string>& datagrams) {
  // The kernel gets one buffer and cuts it every `seg` bytes, so all datagrams but the last must
  // be equally long and the last may not be longer. Five of 1400 and one of 600 make 7600 bytes,
  // cut at 1400 into the same six.
  std::string all;
  for (const auto& d : datagrams) all += d;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(to_port);
  iovec iov{all.data(), all.size()};
  // CMSG_SPACE includes the padding around the header and value, and the alignment lets the buffer
  // be accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &to;
  h.msg_namelen = sizeof to;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  auto seg = static_cast<uint16_t>(datagrams.front().size());
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  ASSERT_EQ(::sendmsg(from.fd.get(), &h, 0), static_cast<ssize_t>(all.size())) << std::strerror(errno);
}

// `size` bytes that start with the number `i` (as far as they reach).
std::string numbered(size_t i, size_t size) {
  // The tag and the fill letter both come from `i`, so a lost, swapped or wrongly cut datagram
  // shows up in a plain comparison. numbered(3, 6) gives "0003dd", numbered(3, 2) gives "00", and
  // size 0 gives an empty string.
  std::string d(size, static_cast<char>('a' + i % 26));
  std::string tag = fmt::format("{:04}", i);
  size_t n = std::min(size, tag.size());
  d.replace(0, n, tag, 0, n);
  return d;
}

uint16_t portOf(const Bridge& b) {
  std::string a = b.localAddr();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Bursts in both directions arrive whole and in order: local datagrams joined
// into one message by the kernel, with a foreign sender's burst between them,
// and the node's frames written as one, split across TLS records.
TEST_F(BridgeTest, BurstsKeepEveryDatagramAndItsOrder) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  // Gives the bridge its return address before the bursts. It also accounts for the `1 +` in the
  // counter and frame checks below, and for frames[0].
  expectRoundTrip(*b, "hello");
  // Room for a whole burst on the device's side (as the device's own socket has).
  constexpr int kBytes = 4 << 20;
  // The FORCE option may exceed the system's limit but needs a privilege; without it the ordinary
  // option is used, which the kernel caps. The device reads nothing until the bursts are sent, so
  // the echoes must fit in this buffer.
  if (::setsockopt(device_.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBytes, sizeof kBytes) != 0) {
    ::setsockopt(device_.fd.get(), SOL_SOCKET, SO_RCVBUF, &kBytes, sizeof kBytes);
  }

  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // one burst; the first size is the segment size
  } cases[] = {
      {"one size", std::vector<size_t>(24, 1200)},
      {"last shorter", {1400, 1400, 1400, 1400, 1400, 600}},
      {"single", {77}},
  };
  Udp intruder;
  // Runs on across the cases, so tags stay unique: 24 + 6 + 1 datagrams take 0000 to 0030.
  size_t sent = 0;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    std::vector<std::string> burst;
    for (size_t n : c.sizes) burst.push_back(numbered(sent++, n));
    ASSERT_NO_FATAL_FAILURE(sendJoined(device_, portOf(*b), burst)) << c.name;
    // Ten bytes cut every 4 become datagrams of 4, 4 and 2 bytes. Three per case over three cases
    // make the 9 foreign datagrams awaited below.
    ASSERT_NO_FATAL_FAILURE(sendJoined(intruder, portOf(*b), {"x1x1", "x2x2", "x3"})) << c.name;
    expected.insert(expected.end(), burst.begin(), burst.end());
  }
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().from_local == 1 + expected.size(); })) << b->stats();
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().foreign == 9; })) << b->stats();
  // The echo sends each datagram back: the device reads them one by one.
  for (size_t i = 0; i < expected.size(); ++i) {
    auto got = device_.recv();
    ASSERT_TRUE(got) << i << " " << b->stats();
    EXPECT_EQ(*got, expected[i]) << i;
  }
  auto frames = node_->frames();
  ASSERT_EQ(frames.size(), 1 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frames[1 + i].payload, expected[i]) << i;
  // Checked after the device has read every echo, so an answer sent to the wrong socket would have
  // had time to arrive.
  EXPECT_FALSE(intruder.recv(0ms));

  // From the node: one write of many frames of mixed sizes (an empty one, a
  // masked one) that spans several TLS records.
  std::string batch;
  std::vector<std::string> down;
  for (size_t i = 0; i < 40; ++i) {
    // Sizes vary so that frame boundaries fall at uneven places: i = 7 is empty, i = 9 is 1400
    // bytes, i = 10 is 1390.
    size_t size = i == 7 ? 0 : (i % 3 == 0 ? 1400 : 1400 - i);
    down.push_back(numbered(i, size));
    if (i == 9) {
      // Servers normally send unmasked frames. The bridge is expected to unmask this one and
      // deliver its payload like the others.
      std::string masked = ws::clientFrame(ws::kBinary, down.back());
      batch += masked;
    } else {
      batch += ws::serverFrame(ws::kBinary, down.back());
    }
  }
  // A TLS record holds at most 16384 bytes of plaintext. The payloads alone come to 54100 bytes
  // against the 49152 required here, so frames are bound to cross record boundaries.
  ASSERT_GT(batch.size(), 3u * 16384);  // several records
  node_->inject(batch);
  for (size_t i = 0; i < down.size(); ++i) {
    auto got = device_.recv();
    ASSERT_TRUE(got) << i << " " << b->stats();
    EXPECT_EQ(*got, down[i]) << i;
  }
  EXPECT_FALSE(b->err());
}

TEST(QueueMessage, CutsJoinedDatagramsAndKeepsTheLimit) {
  // The rows depend on the value of kQueueLimit: "cut at the limit" needs it to be at least 2, and
  // "many past the limit" at most 100, because that message holds just 100 segments of 10 bytes.
  struct Case {
    const char* name;
    size_t queued_before;
    size_t length;
    size_t segment;
    std::vector<uint32_t> added;  // sizes queued by this message
  } cases[] = {
      {"one datagram", 0, 1400, 0, {1400}},
      {"empty datagram", 0, 0, 0, {0}},
      {"segment not smaller", 0, 900, 900, {900}},
      {"joined, last shorter", 0, 3000, 1000 + 200, {1200, 1200, 600}},
      {"joined, even", 0, 4 * 148, 148, {148, 148, 148, 148}},
      {"cut at the limit", kQueueLimit - 2, 5 * 100, 100, {100, 100}},
      {"queue full", kQueueLimit, 1400, 0, {}},
      {"many past the limit", 0, 100 * 10, 10, std::vector<uint32_t>(kQueueLimit, 10)},
  };
  for (const Case& c : cases) {
    Bridge::Datagrams q;
    // One-byte fillers make the byte offset equal to the datagram count, so queued_before also
    // marks where the new bytes start.
    for (size_t i = 0; i < c.queued_before; ++i) {
      q.bytes += "q";
      q.sizes.push_back(1);
    }
    std::string msg(c.length, '\0');
    // The pattern repeats every 251 bytes, which none of the segment sizes is a multiple of.
    // Neighbouring segments therefore differ, and a wrong offset is visible.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i % 251);
    bool added = detail::queueMessage(q, msg, c.segment, kQueueLimit);
    // True means at least one datagram was queued, even if others were cut off. An empty datagram
    // counts as one, so it gives true with no bytes added.
    EXPECT_EQ(added, !c.added.empty()) << c.name;
    ASSERT_EQ(q.sizes.size(), c.queued_before + c.added.size()) << c.name;
    std::vector<uint32_t> got(q.sizes.begin() + static_cast<ptrdiff_t>(c.queued_before), q.sizes.end());
    EXPECT_EQ(got, c.added) << c.name;
    // What did not fit must leave no bytes behind: in "cut at the limit", 200 of the message's 500
    // bytes are kept.
    size_t total = 0;
    for (uint32_t n : got) total += n;
    EXPECT_EQ(q.bytes.substr(c.queued_before), msg.substr(0, total)) << c.name;
  }
}

TEST_F(BridgeTest, HelloAndRequestAreExact) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  auto seen = node_->connections();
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
  // Sixteen bytes in base64 take six groups of four characters, hence 24. The key is taken from
  // the request itself, so the whole request can be rebuilt with it and compared byte for byte.
  std::string key = req.substr(at + marker.size(), 24);
  auto raw = base::json::b64decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16u);
  EXPECT_EQ(req, detail::upgradeRequest(node_->address(), key, kToken));
  EXPECT_EQ(seen[0].status, 101);
}

TEST_F(BridgeTest, UpperCasePinMatches) {
  BridgeConfig c = config();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : c.pin_sh_a256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto b = startBridge(c);
  ASSERT_TRUE(b);
  expectRoundTrip(*b, "pin");
}

TEST_F(BridgeTest, OpeningFailuresCarryTheirStage) {
  auto other = testbed::makeTestPki({"impostor.test"});
  ASSERT_TRUE(other);
  std::string other_pin = testbed::certificatePin(other->cert_pem);
  Udp closed;  // a port where nothing listens for TCP
  std::string closed_addr = "127.0.0.1:" + std::to_string(closed.port);
  // Nearly all the header the bridge reads: terminal escapes, NULs, lone CRs.
  std::string junk = "\x1b]0;";
  while (junk.size() < 32700) junk += std::string("\0\r", 2);
  // The loop stops at exactly 32700 bytes, so the blank line brings the answer to 32704. The error
  // is expected to quote just the first 64, escaped: 4 bytes of the terminal sequence and 30 NUL
  // and CR pairs.
  junk += "\r\n\r\n";

  struct Case {
    const char* name;
    std::function<void(BridgeConfig&)> setup;
    std::string stage;
    std::string text;  // whole error text; one '*' stands for anything
  } cases[] = {
      {"other certificate", [&](BridgeConfig&) { node_->setCertificate(*other); }, "pin",
       "tls path: pin: certificate fingerprint " + other_pin.substr(0, 16) + "… is not the catalog pin"},
      {"wrong token", [](BridgeConfig& c) { c.token = "not-the-token"; }, "upgrade", "tls path: upgrade: upgrade 401"},
      {"refused", [&](BridgeConfig&) { node_->setAnswer(NodeBridge::Answer::kRefuse401); }, "upgrade",
       "tls path: upgrade: upgrade 401"},
      {"wrong accept", [&](BridgeConfig&) { node_->setAnswer(NodeBridge::Answer::kWrongAccept); }, "upgrade",
       "tls path: upgrade: upgrade 101"},
      {"not HTTP", [&](BridgeConfig&) { node_->setAnswer(NodeBridge::Answer::kMalformed); }, "upgrade",
       "tls path: upgrade: malformed HTTP response \"SSH-2.0-nothing-like-http\""},
      {"junk answer", [&](BridgeConfig&) { node_->setRawAnswer(junk); }, "upgrade",
       "tls path: upgrade: malformed HTTP response \"\\x1b]0;" + repeat("\\x00\\r", 30) + "\"…"},
      {"header injection", [](BridgeConfig& c) { c.token = "t\r\nX-Evil: 1"; }, "upgrade",
       "tls path: upgrade: the request would carry a control character"},
      {"nothing listening", [&](BridgeConfig& c) { c.address = closed_addr; }, "tcp",
       "tls path: tcp: dial tcp " + closed_addr + ": connect: *"},
      {"control refuses",
       [](BridgeConfig& c) {
         c.control = [](const std::string&, const std::string&, int) -> base::Status {
           return base::Error("no route");
         };
       },
       "tcp", "tls path: tcp: dial tcp *: no route"},
  };
  for (const Case& c : cases) {
    // Must come before setup: in the first case cfg then holds the pin of the certificate being
    // replaced. That certificate is not put back, but later cases read the pin afresh and so get
    // past the pin stage.
    BridgeConfig cfg = config();
    c.setup(cfg);
    auto b = openBridge(base::Context::background(), cfg);
    ASSERT_FALSE(b) << c.name;
    const StageError* se = b.error().as<StageError>();
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->stage, c.stage) << c.name;
    const std::string& text = b.error().text();
    EXPECT_TRUE(matches(text, c.text)) << c.name << ": " << text;
    // Ties the text to the structured fields, so code that reads stage and detail sees the same
    // failure as the log.
    EXPECT_EQ(text, "tls path: " + se->stage + ": " + se->detail) << c.name;
    // The node was never offered the token in a request it could misread.
    for (const auto& s : node_->connections()) EXPECT_EQ(s.request.find("X-Evil"), std::string::npos) << c.name;
    // Put the node back for the next case.
    node_->setAnswer(NodeBridge::Answer::kUpgrade);
  }
}

TEST_F(BridgeTest, TokenNeverReachesANodeWithTheWrongCertificate) {
  auto other = testbed::makeTestPki({"impostor.test"});
  ASSERT_TRUE(other);
  node_->setCertificate(*other);
  BridgeConfig c = config();
  // config() ran after the certificate was changed and so holds a matching pin; this value forces
  // the mismatch.
  c.pin_sh_a256 = std::string(64, 'a');
  ASSERT_FALSE(openBridge(base::Context::background(), c));
  // The node records connections on its own side, possibly after the open has already failed here.
  ASSERT_TRUE(NodeBridge::waitFor([&] { return !node_->connections().empty(); }));
  auto seen = node_->connections();
  // The TLS connection was made, but the pin check came before any HTTP request, so the token was
  // not sent.
  EXPECT_TRUE(seen.back().request.empty());
}

TEST_F(BridgeTest, TLS12NodeFailsAtStageTls) {
  NodeBridge::Options o;
  o.target = echo_.address();
  o.token = kToken;
  o.tls12_only = true;
  auto old = NodeBridge::start(o);
  ASSERT_TRUE(old);
  BridgeConfig c = config();
  c.address = (*old)->address();
  // Uses this node's own pin, so the failure can only come from the protocol version and not from
  // the certificate.
  c.pin_sh_a256 = (*old)->pin();
  auto b = openBridge(base::Context::background(), c);
  ASSERT_FALSE(b);
  const StageError* se = b.error().as<StageError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->stage, "tls") << b.error().text();
}

TEST_F(BridgeTest, ControlSeesTheSocketBeforeItConnects) {
  std::string network, address;
  BridgeConfig c = config();
  // Runs inside openBridge, so the captured locals are still alive. It uses EXPECT because a fatal
  // assertion cannot be used in a lambda that returns a Status.
  c.control = [&](const std::string& n, const std::string& a, int fd) -> base::Status {
    network = n;
    address = a;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    EXPECT_NE(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);  // not yet connected
    return {};
  };
  auto b = startBridge(c);
  ASSERT_TRUE(b);
  EXPECT_EQ(network, "tcp4");
  EXPECT_EQ(address, node_->address());
}

TEST_F(BridgeTest, OpeningDeadlineCoversTheUpgrade) {
  // Declared before the opener thread, so it outlives the open that waits on it.
  base::FakeClock clock;
  node_->setAnswer(NodeBridge::Answer::kSilent);
  BridgeConfig c = config();
  c.clock = &clock;
  // Filled by the opener thread and read after the join, which makes the access ordered. `*result`
  // is then the open's Result, so ASSERT_FALSE(*result) checks that the open failed and not that
  // the optional is empty.
  std::optional<base::Result<std::shared_ptr<Bridge>>> result;
  std::jthread opener([&] { result.emplace(openBridge(base::Context::background(), c)); });
  // Once the node holds the request, only the deadline can end the wait.
  ASSERT_TRUE(NodeBridge::waitFor([&] { return !node_->connections().empty(); }));
  // Fake time stands still until this step, so the whole default timeout passes at once and
  // without a real wait.
  clock.advance(kDefaultOpenTimeout);
  opener.join();
  ASSERT_FALSE(*result);
  const StageError* se = result->error().as<StageError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(result->error().text(), "tls path: upgrade: context deadline exceeded");
}

TEST_F(BridgeTest, CancelledOpenStops) {
  node_->setAnswer(NodeBridge::Answer::kSilent);
  auto ctx = base::Context::withCancel(base::Context::background());
  std::optional<base::Result<std::shared_ptr<Bridge>>> result;
  std::jthread opener([&] { result.emplace(openBridge(ctx, config())); });
  ASSERT_TRUE(NodeBridge::waitFor([&] { return !node_->connections().empty(); }));
  // No fake clock is involved: cancelling the context must by itself wake an open that is waiting
  // for the node's answer.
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
      {"fragment", [&] { node_->inject(ws::serverFrame(ws::kBinary, "part", false)); }, "message is fragmented"},
      {"continuation",
       [&] {
         // 0x80 is a final frame with opcode 0, a continuation, here with one byte of payload. No
         // message was begun, and the bridge reports it just as it does an unfinished one.
         node_->inject(bytes({0x80, 1, 'x'}));
       },
       "message is fragmented"},
      {"oversized", [&] { node_->inject(ws::serverFrame(ws::kBinary, std::string(65536, 'o'))); },
       "message of 65536 bytes is longer than a datagram"},
      {"close", [&] { node_->inject(ws::serverFrame(ws::kClose, "")); }, "the node closed the connection"},
      {"dropped", [&] { node_->dropAll(); }, "EOF"},
      {"garbage",
       [&] {
         // 0x82 is a final binary frame; the next 0xff sets the mask bit and length code 127, so
         // eight more bytes give the length, 2^64 - 1. Neither mask key nor payload follows, so
         // the bridge has to refuse on the length alone, without overflowing or waiting for more.
         node_->inject(bytes({0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
       },
       "message of 18446744073709551615 bytes is longer than a datagram"},
      {"long ping", [&] { node_->inject(ws::serverFrame(ws::kPing, std::string(126, 'p'))); },
       "control frame of 126 bytes is longer than 125"},
  };
  for (const Case& c : cases) {
    // Each case ends its link, so the next one needs a new bridge; the node is shared by all.
    auto b = startBridge(config());
    ASSERT_TRUE(b) << c.name;
    expectRoundTrip(*b, "before");
    // Taken before the act, so the wait below is tied to the link that is about to break.
    base::Context done = b->done();
    c.act();
    ASSERT_TRUE(NodeBridge::waitFor([&] { return done.done(); })) << c.name;
    auto err = b->err();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text(), c.err) << c.name;
    b->close();
  }
}

TEST_F(BridgeTest, LargestMessagePassesAndPingIsAnswered) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  expectRoundTrip(*b, "hello");
  // 65535 bytes is the longest message accepted, yet an IPv4 UDP payload holds at most 65507. The
  // local send fails, and the link must survive that.
  node_->inject(ws::serverFrame(ws::kBinary, std::string(65535, 'L')));  // too big for the loopback send
  node_->inject(ws::serverFrame(ws::kPing, "are you there"));
  const std::string longest(ws::kMaxControl, 'c');
  node_->inject(ws::serverFrame(ws::kPing, longest));
  auto pongs = [&] {
    std::vector<NodeBridge::Frame> got;
    for (const auto& f : node_->frames()) {
      if (f.opcode == ws::kPong) got.push_back(f);
    }
    return got;
  };
  ASSERT_TRUE(NodeBridge::waitFor([&] { return pongs().size() == 2; }));
  auto answers = pongs();
  EXPECT_EQ(answers[0].payload, "are you there");
  EXPECT_EQ(answers[1].payload, longest);
  for (const auto& f : answers) EXPECT_TRUE(f.masked);
  EXPECT_FALSE(b->err());
  expectRoundTrip(*b, "after");
  // The two echoes and the 65535-byte message; pings are not counted.
  EXPECT_EQ(b->counters().from_node, 3u);
}

// The node pings as fast as it can and reads nothing. Small socket buffers on
// both ends make the bridge's own queue the only place pings can pile up.
TEST_F(BridgeTest, NodeThatPingsAndNeverReadsIsCutOff) {
  constexpr int kBuffer = 16 * 1024;
  constexpr size_t kFlood = 4 * 1024 * 1024;  // far more than the bound and every buffer
  NodeBridge::Options o;
  o.target = echo_.address();
  o.token = kToken;
  o.socket_buffer = kBuffer;
  auto started = NodeBridge::start(o);
  ASSERT_TRUE(started);
  std::unique_ptr<NodeBridge> hostile = std::move(*started);
  hostile->setPingFlood(kFlood);

  // Keeps the stall limit from running out while the queue is still filling.
  base::FakeClock clock;
  BridgeConfig c = config();
  c.address = hostile->address();
  c.pin_sh_a256 = hostile->pin();
  c.clock = &clock;
  // The hook runs before the connect, so the small buffers are in force from the start of the
  // connection.
  c.control = [&](const std::string&, const std::string&, int fd) -> base::Status {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    return {};
  };
  auto b = startBridge(c);
  ASSERT_TRUE(b);

  // The bridge answers until its bound is reached, then stops taking pings,
  // and the node's writes stall (or its flood ends, if the bridge never stops).
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().unsent >= kUnsentLimit; }));
  ASSERT_TRUE(NodeBridge::waitFor([&] {
    // Accepting either state ends the wait even when the bridge keeps taking pings; the check on
    // unsent bytes then tells the two apart.
    auto f = hostile->floodState();
    return f.blocked || f.finished;
  }));
  // The largest overshoot: a ping taken while the queue is just under the limit may still add one
  // whole pong. With a 125-byte payload that is 2 + 4 + 125 = 131 bytes.
  const size_t largest_pong = ws::clientFrame(ws::kPong, std::string(ws::kMaxControl, 'p')).size();
  EXPECT_LT(b->counters().unsent, kUnsentLimit + largest_pong);
  EXPECT_FALSE(b->err());

  // Time alone ends it: the stall limit passes with the queue still full.
  ASSERT_TRUE(NodeBridge::waitFor([&] {
    // Time moves only while a timer is pending, since an advance made before the bridge sets its
    // stall timer would be lost. The step is repeated on each poll until the link ends.
    if (clock.pending() > 0) clock.advance(kStallLimit);
    return b->done().done();
  })) << b->counters().unsent
      << " bytes unsent";
  auto err = b->err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(matches(err->text(), "the node stopped reading: * bytes unsent for 30s")) << err->text();
  EXPECT_LT(b->counters().unsent, kUnsentLimit + largest_pong);
}

TEST_F(BridgeTest, NodeMessagesBeforeAnyLocalDatagramAreDropped) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  node_->inject(ws::serverFrame(ws::kBinary, "early"));
  // Makes sure "early" was handled while the bridge had no return address. Otherwise it could be
  // delivered after the next line's datagram and be taken for the echo.
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().from_node == 1; }));
  expectRoundTrip(*b, "mine");  // the first datagram the device gets is its own echo
}

TEST_F(BridgeTest, ForeignLocalSenderIsNeitherRelayedNorAdopted) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  expectRoundTrip(*b, "device");
  Udp intruder;
  intruder.sendTo(b->localAddr(), "intruder");
  // The intruder must be dealt with before the node sends, or the next check would not show that
  // the return address stayed with the device.
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().foreign == 1; }));
  // The node's next message still goes to the device.
  node_->inject(ws::serverFrame(ws::kBinary, "for the device"));
  auto got = device_.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "for the device");
  EXPECT_FALSE(intruder.recv(0ms));
  for (const auto& f : node_->frames()) EXPECT_NE(f.payload, "intruder");
  EXPECT_EQ(b->stats(), "local→node=1 node→local=2 local_read_errors=0 foreign=1");

  // Without a check nothing local is trusted.
  BridgeConfig open = config();
  open.allow_sender = nullptr;
  auto strict = startBridge(open);
  ASSERT_TRUE(strict);
  device_.sendTo(strict->localAddr(), "device");
  ASSERT_TRUE(NodeBridge::waitFor([&] { return strict->counters().foreign == 1; }));
  // The device's port is still registered, but with no check set its datagram is counted as
  // foreign and not relayed.
  EXPECT_EQ(strict->counters().from_local, 0u);
}

TEST_F(BridgeTest, ReconnectKeepsTheLocalPort) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  expectRoundTrip(*b, "one");
  std::string addr = b->localAddr();
  // Holds the first link's context; after the reconnect b->done() belongs to the new link. So the
  // old one can report its cause while b->err() is empty.
  base::Context first = b->done();

  ASSERT_TRUE(b->reconnect(base::Context::background()));
  EXPECT_EQ(b->localAddr(), addr);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.cause()->text(), "replaced by a new connection");
  EXPECT_FALSE(b->err());
  expectRoundTrip(*b, "two");
  EXPECT_EQ(node_->connections().size(), 2u);

  // After the node drops it, a reconnect brings traffic back on the same port.
  node_->dropAll();
  // Blocks until the bridge has noticed the drop, so that err() is set and the reconnect starts
  // from a broken link.
  b->done().wait();
  ASSERT_TRUE(b->err());
  ASSERT_TRUE(b->reconnect(base::Context::background()));
  EXPECT_EQ(b->localAddr(), addr);
  expectRoundTrip(*b, "three");
}

TEST_F(BridgeTest, FailedReconnectKeepsTheLinkAndUpdateConfigApplies) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  BridgeConfig wrong = config();
  wrong.pin_sh_a256 = std::string(64, '0');
  wrong.allow_sender = nullptr;  // the bridge keeps the check it opened with
  b->updateConfig(wrong);
  // The new configuration is used here, and the pin fails before the old link is given up. The
  // round trip below therefore still runs over the first connection.
  auto st = b->reconnect(base::Context::background());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<StageError>(), nullptr);
  EXPECT_EQ(st.error().as<StageError>()->stage, "pin");
  EXPECT_FALSE(b->err());
  expectRoundTrip(*b, "still here");

  b->updateConfig(config());
  ASSERT_TRUE(b->reconnect(base::Context::background()));
  expectRoundTrip(*b, "again");
}

// A thread that cannot be had fails the open, or the reconnect with its link
// ended; never the process.
TEST_F(BridgeTest, AThreadThatCannotStartIsTheCallersError) {
  for (const char* name : {"tls bridge reader", "tls bridge pump"}) {
    SCOPED_TRACE(name);
    // The refusal lasts as long as this object, so the bridge opened after the loop gets its
    // threads. The expected text is the system's message for EAGAIN, the error a failed thread
    // start gives.
    base::testing::RefuseThreads refuse(name);
    auto b = openBridge(base::Context::background(), config());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), std::string("start ") + name + ": Resource temporarily unavailable");
  }
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  {
    base::testing::RefuseThreads refuse("tls bridge pump");
    auto st = b->reconnect(base::Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "start tls bridge pump: Resource temporarily unavailable");
  }
  // Unlike a failed pin check, this failure comes after the old link has ended, so the bridge has
  // no link until a later reconnect succeeds.
  ASSERT_TRUE(b->err()) << "a link without its pump is broken";
  ASSERT_TRUE(b->reconnect(base::Context::background()));
  expectRoundTrip(*b, "again");
}

TEST_F(BridgeTest, CloseActsOnceAndEndsEverything) {
  auto b = startBridge(config());
  ASSERT_TRUE(b);
  expectRoundTrip(*b, "x");
  std::string addr = b->localAddr();
  b->close();
  b->close();
  ASSERT_TRUE(b->err());
  // The same error matches both the ladder's and the network layer's closed error, so callers may
  // test for either.
  EXPECT_TRUE(b->err()->is(errClosed()));
  EXPECT_TRUE(b->err()->is(wg::errNetClosed()));
  auto st = b->reconnect(base::Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errClosed()));
  // A reconnect after close must fail before it dials, so the node has still seen one connection.
  EXPECT_EQ(node_->connections().size(), 1u);
  EXPECT_TRUE(NodeBridge::waitFor([&] { return node_->live() == 0; }));
  // The local port is released.
  base::UniqueFd again(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  // Binding without SO_REUSEADDR succeeds only if no other socket holds the port.
  EXPECT_EQ(::bind(again.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST(LocalPortsTest, CountsEachRegistration) {
  LocalPorts p;
  // Made while the registry is empty, yet it sees ports added later, because the check looks at
  // the registry when it is called.
  auto check = p.check();
  EXPECT_FALSE(check(5000));
  p.add(5000);
  p.add(5000);  // two sockets of one set may report the same port
  // The count goes from 2 to 1, so the port stays allowed until the second remove.
  p.remove(5000);
  EXPECT_TRUE(check(5000));
  p.remove(5000);
  EXPECT_FALSE(check(5000));
}

TEST_F(BridgeTest, TrackedBindingIsAnAllowedSender) {
  LocalPorts ours;
  BridgeConfig c = config();
  // Replaces the fixture's registry with an empty one, so a datagram is relayed only if the
  // tracked binding registered its own port.
  c.allow_sender = ours.check();
  auto b = startBridge(c);
  ASSERT_TRUE(b);
  auto binding = trackPorts(std::make_shared<wg::DefaultBinding>(), ours);
  auto opened = binding->open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(ours.contains(opened->port));
  auto to = wg::Endpoint::parse(b->localAddr());
  ASSERT_TRUE(to);
  auto send = [&](const std::string& text) {
    // The binding sends a batch, given as a span of datagrams; here the batch is one datagram that
    // points into `text`.
    std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(binding->send(std::span<const std::span<const uint8_t>>(&one, 1), *to));
  };
  send("from the device");
  ASSERT_TRUE(NodeBridge::waitFor([&] { return b->counters().from_local == 1; }));

  uint16_t port = opened->port;
  // Closing must take the port out of the registry, since the system may later give that number to
  // another process.
  ASSERT_TRUE(binding->close());
  EXPECT_FALSE(ours.contains(port));
}

}  // namespace
}  // namespace orv::ladder
