/*
 * Checks the probe in two stages: the packet builders and the reply classifier on plain byte
 * vectors, then whole probe runs over a tap whose far end is a thread in the fixture. That thread
 * reads what the probe injects, records it and writes scripted replies back, while the test thread
 * moves a fake clock one round at a time, after the probe has set its timers. The polling between
 * the threads uses real time, ten seconds at most for one wait.
 */
#include "wg/probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "wg/memory_device.h"

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

const IpAddr kTunnel = ip("10.66.0.2");
const IpAddr kDns = ip("10.66.0.1");
const ProbeIds kIds{.port = 20001, .dns_id = 0x1234, .echo_id = 0xABCD};

// One's-complement sum over the bytes; 0xFFFF when a packet's checksum holds.
uint16_t sum16(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t s = 0) {
  // An odd last byte counts as the high half of a word padded with zero. `s` carries on from an
  // earlier sum, as the UDP check does with its pseudo-header.
  for (size_t i = from; i < to; i += 2) s += static_cast<uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(ProbePackets, DnsQueryAndEchoRequestByteForByte) {
  // Total length 0x0039 is 57: 20 for IPv4, 8 for UDP and 29 for DNS, made of a 12-byte header, 13
  // bytes of name and 4 of type and class. The DNS identifier 1234 also fills the IPv4
  // identification field.
  EXPECT_EQ(dnsQuery(kTunnel, kDns, kIds, "example.com"),
            fromHex("4500003912340000401153fa0a4200020a4200014e2100350025bb25123401000001000000000000076578616d706c"
                    "6503636f6d0000010001"));
  EXPECT_EQ(echoRequest(kTunnel, kDns, kIds, 3),
            fromHex("45000020abcd00004001ba890a4200020a4200010800678cabcd000376706e32"));
}

TEST(ProbePackets, IdsFromRandomBytes) {
  // The first two bytes, big-endian, modulo 20000 plus 20000 give the port: 0xFFFF is 65535,
  // leaves 5535 and becomes 25535. The other two pairs are taken as they are.
  struct Case {
    std::vector<uint8_t> six;
    ProbeIds want;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFE}, {20000, 0x0001, 0xFFFE}},
      {{0x4E, 0x1F, 0x12, 0x34, 0x56, 0x78}, {39999, 0x1234, 0x5678}},  // 19999
      {{0x4E, 0x20, 0, 0, 0, 0}, {20000, 0, 0}},                        // 20000 wraps
      {{0xFF, 0xFF, 0, 0, 0, 0}, {25535, 0, 0}},
  };
  for (const auto& c : cases) {
    ProbeIds got = ProbeIds::from(c.six);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.dns_id, c.want.dns_id);
    EXPECT_EQ(got.echo_id, c.want.echo_id);
  }
  ProbeIds drawn = ProbeIds::draw();
  EXPECT_GE(drawn.port, 20000);
  EXPECT_LE(drawn.port, 39999);
}

// 0 in the UDP checksum field means "none", so a sum of 0 is sent as 0xFFFF;
// either way the receiver's check must hold.
TEST(ProbePackets, UdpChecksumNeverGoesOutAsZero) {
  int all_ones = 0;
  // Running one 16-bit word of the datagram through all its values takes the sum through every
  // remainder, so a checksum that computes to 0 must turn up; the count at the end confirms it
  // did.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    ProbeIds ids = kIds;
    ids.dns_id = static_cast<uint16_t>(id);
    auto p = dnsQuery(kTunnel, kDns, ids, "example.com");
    uint16_t field = static_cast<uint16_t>(p[26] << 8 | p[27]);
    ASSERT_NE(field, 0) << "id " << id;
    if (field == 0xFFFF) ++all_ones;
    // The pseudo-header is both addresses (bytes 12 to 19), a zero, protocol 17 and the UDP length
    // from bytes 24 and 25.
    std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, p[24], p[25]});
    uint16_t s = sum16(p, 20, p.size(), sum16(pseudo, 0, pseudo.size()));
    ASSERT_EQ(s, 0xFFFF) << "id " << id;
    ASSERT_EQ(sum16(p, 0, 20), 0xFFFF) << "IPv4 header, id " << id;
  }
  EXPECT_GE(all_ones, 1);
}

// A reply as the DNS server would send it: src/dst swapped and the given
// protocol header after a 20-byte (or longer) IPv4 header.
std::vector<uint8_t> reply(uint8_t proto, std::vector<uint8_t> l4, const IpAddr& from = kDns,
                           const IpAddr& to = kTunnel, size_t ihl = 20) {
  // `ihl` is in bytes and must be a multiple of 4, since the header stores 4-byte words: 24 gives
  // 0x46. The checksums stay zero, so these packets are recognised only as long as answerKind()
  // does not verify them.
  std::vector<uint8_t> p(ihl, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
  p[8] = 64;
  p[9] = proto;
  std::copy_n(from.bytes.begin(), 4, p.begin() + 12);
  std::copy_n(to.bytes.begin(), 4, p.begin() + 16);
  p.insert(p.end(), l4.begin(), l4.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}
// The sequence number is fixed at 1 whatever the request carried, so matching goes by identifier
// and address. `type` 8 or 3 gives the same layout as a message that must not count as a reply.
std::vector<uint8_t> echoReply(uint16_t id, const IpAddr& from = kDns, uint8_t type = 0) {
  return reply(1, {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1, 'v', 'p', 'n', '2'},
               from);
}
std::vector<uint8_t> dnsAnswer(uint16_t sport, uint16_t dport, const IpAddr& from = kDns) {
  // SERVFAIL: an answer with an error code still shows the server answers.
  return reply(17,
               {static_cast<uint8_t>(sport >> 8),
                static_cast<uint8_t>(sport),
                static_cast<uint8_t>(dport >> 8),
                static_cast<uint8_t>(dport),
                0,
                20,
                0,
                0,
                0x12,
                0x34,
                0x81,
                0x82,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0},
               from);
}

TEST(ProbePackets, AnswerKind) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    Answer want;
  };
  // A 24-byte header moves the identifier from offset 24 to 28, so this case fails if the header
  // is taken to be 20 bytes long.
  auto with_options = reply(1, {0, 0, 0, 0, 0xAB, 0xCD, 0, 1}, kDns, kTunnel, 24);
  auto short_udp = dnsAnswer(53, kIds.port);
  short_udp.resize(27);
  auto v6 = echoReply(kIds.echo_id);
  v6[0] = 0x65;
  auto tiny_ihl = echoReply(kIds.echo_id);
  tiny_ihl[0] = 0x44;
  auto long_ihl = echoReply(kIds.echo_id);  // 32 bytes; a 28-byte header leaves 4
  long_ihl[0] = 0x47;
  Case cases[] = {
      {"echo reply", echoReply(kIds.echo_id), Answer::kEchoReply},
      {"echo reply after IP options", with_options, Answer::kEchoReply},
      {"dns answer with an error code", dnsAnswer(53, kIds.port), Answer::kDns},
      {"echo reply with another identifier", echoReply(0x1111), Answer::kNeither},
      {"echo reply from another address", echoReply(kIds.echo_id, ip("10.66.0.9")), Answer::kNeither},
      {"echo reply to another address", reply(1, {0, 0, 0, 0, 0xAB, 0xCD, 0, 1}, kDns, ip("10.66.0.3")),
       Answer::kNeither},
      {"echo request", echoReply(kIds.echo_id, kDns, 8), Answer::kNeither},
      {"port unreachable", echoReply(kIds.echo_id, kDns, 3), Answer::kNeither},
      {"udp from another port", dnsAnswer(5353, kIds.port), Answer::kNeither},
      {"udp to another port", dnsAnswer(53, 20002), Answer::kNeither},
      {"dns answer from another address", dnsAnswer(53, kIds.port, ip("10.66.0.9")), Answer::kNeither},
      {"shorter than 28 bytes", short_udp, Answer::kNeither},
      {"not IPv4", v6, Answer::kNeither},
      {"header shorter than 20", tiny_ihl, Answer::kNeither},
      {"header leaves no 8 bytes", long_ihl, Answer::kNeither},
  };
  for (const auto& c : cases) EXPECT_EQ(answerKind(c.packet, kTunnel, kDns, kIds), c.want) << c.what;
}

// ---- the probe behind a tap ----

// The tap's WireGuard side played by the test: it takes what the probe
// injects, notes when (on the fake clock) and answers as scripted, by
// writing into the tap as the device writes what comes out of the tunnel.
struct ProbeRun : ::testing::Test {
  struct Script {
    bool dns = false;            // answer queries
    bool echo = false;           // answer echo requests
    std::optional<IpAddr> from;  // answer from this address instead
    bool other_id = false;       // answer echoes with another identifier
  };

  base::FakeClock clock;
  std::shared_ptr<MemoryDevice> system = std::make_shared<MemoryDevice>(MemoryDevice::Options{.report_up = false});
  std::shared_ptr<Tap> tap = newTap(system).value();
  // Taken by the device thread for `script`, the echo records and `queries`, and by the logger for
  // `log_lines`. It is not recursive, so runProbe(), rounds() and echoes() must be called without
  // holding it.
  std::mutex mu;
  std::condition_variable cv;
  Script script;
  std::vector<std::chrono::milliseconds> echo_at;  // fake time of each echo request
  std::vector<uint16_t> echo_seq;
  int queries = 0;
  std::vector<std::string> log_lines;
  logx::Logger log{[this](logx::Level, std::string_view t) {
    std::lock_guard lk(mu);
    log_lines.emplace_back(t);
  }};
  base::MonoTime start = clock.mono();
  // Declared last because members are built in order of declaration, and the thread uses the tap,
  // the mutex, `script` and `start` as soon as it runs.
  std::jthread device{[this] { play(); }};

  // Closing the tap makes the read in play() return an error, which ends the thread; joining first
  // would wait for ever.
  ~ProbeRun() override {
    (void)tap->close();
    device.join();
  }

  // The tap takes a packet at an offset, so kHeadroom zero bytes go in front and the span covers
  // both.
  void write(std::vector<uint8_t> p) {
    p.insert(p.begin(), Tap::kHeadroom, 0);
    std::span<uint8_t> buf(p);
    (void)tap->write(std::span(&buf, 1), Tap::kHeadroom);
  }

  void play() {
    std::vector<uint8_t> storage(Tap::kBufferSize);
    std::span<uint8_t> buf(storage);
    size_t size = 0;
    for (;;) {
      BatchResult r = tap->read(std::span(&buf, 1), std::span(&size, 1), Tap::kHeadroom);
      if (r.err) return;
      std::vector<uint8_t> p(storage.begin() + Tap::kHeadroom,
                             storage.begin() + static_cast<ptrdiff_t>(Tap::kHeadroom + size));
      // Copied so that the lock is not held while write() calls into the tap.
      Script s;
      {
        std::lock_guard lk(mu);
        s = script;
      }
      IpAddr from = s.from.value_or(kDns);
      // Byte 9 is the protocol: 1 is ICMP, anything else is taken for the DNS query. The fixed
      // offsets below rely on the probe's 20-byte IPv4 headers.
      if (p[9] == 1) {
        uint16_t id = static_cast<uint16_t>(p[24] << 8 | p[25]);
        // The reply is written before the request is recorded: once echoes() counts a request, its
        // reply is already in the tap, and moving the clock cannot overtake it.
        if (s.echo) write(echoReply(s.other_id ? static_cast<uint16_t>(id + 1) : id, from));
        std::lock_guard lk(mu);
        echo_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start));
        echo_seq.push_back(static_cast<uint16_t>(p[26] << 8 | p[27]));
      } else {
        // The query's source port, at bytes 20 and 21, becomes the answer's destination port.
        if (s.dns) write(dnsAnswer(53, static_cast<uint16_t>(p[20] << 8 | p[21]), from));
        std::lock_guard lk(mu);
        ++queries;
      }
      cv.notify_all();
    }
  }

  size_t echoes() {
    std::lock_guard lk(mu);
    return echo_at.size();
  }
  static bool finished(std::future<ProbeVerdict>& result) { return result.wait_for(0s) == std::future_status::ready; }

  // Polls (in real time, against a hang) until the probe is done or the
  // round's echo request went out and its tick is set (with the deadline,
  // two timers).
  bool awaitRound(size_t n, std::future<ProbeVerdict>& result) {
    // Both timers must be set before the caller moves the clock, or the probe would count its next
    // tick from the later time. A finished probe also gives true, so run() asks finished() again
    // before it advances.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (finished(result) || (echoes() >= n && clock.pending() >= 2)) return true;
      std::this_thread::sleep_for(100us);
    }
    return false;
  }

  // Runs a probe and moves the clock one round at a time.
  ProbeVerdict run(const base::Context& ctx = base::Context::background(), std::chrono::nanoseconds timeout = 4s) {
    std::future<ProbeVerdict> result = std::async(
        std::launch::async, [&] { return runProbe(*tap, clock, log, kDefaultProbeName, ctx, kTunnel, kDns, timeout); });
    for (size_t round = 1; round < 100; ++round) {
      EXPECT_TRUE(awaitRound(round, result));
      if (finished(result)) break;
      clock.advance(kProbeRound);
    }
    return result.get();
  }
  std::vector<std::chrono::milliseconds> rounds() {
    std::lock_guard lk(mu);
    return echo_at;
  }
};

// Rounds are 700 ms apart and the timeout is 4 s: the sixth request goes out at 3500 ms, and the
// next clock step lands on 4200 ms, past the deadline, so there is no seventh.
const std::vector<std::chrono::milliseconds> kSixRounds{0ms, 700ms, 1400ms, 2100ms, 2800ms, 3500ms};

TEST_F(ProbeRun, DnsAnswerIsUsefulAtOnce) {
  script.dns = true;
  // The clock stands still here, so neither the deadline nor another round can end the probe; the
  // answer has to.
  std::future<ProbeVerdict> result = std::async(std::launch::async, [&] {
    return runProbe(*tap, clock, log, kDefaultProbeName, base::Context::background(), kTunnel, kDns, 4s);
  });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "no answer taken without the clock moving";
  EXPECT_EQ(result.get(), ProbeVerdict::kUseful);
  // The answer can end the probe before the device thread has taken the
  // round's echo request out of the tap.
  for (auto end = std::chrono::steady_clock::now() + 10s; echoes() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(rounds(), std::vector<std::chrono::milliseconds>{0ms});

  // The capture went with the probe: a late answer reaches the system.
  size_t before = system->writtenCount();
  write(dnsAnswer(53, 20001));
  EXPECT_EQ(system->writtenCount(), before + 1);
}

TEST_F(ProbeRun, VerdictsAfterSixRounds) {
  struct Case {
    const char* what;
    Script script;
    ProbeVerdict want;
    size_t reach_system;  // replies that were not captured
  } cases[] = {
      {"nothing comes back", {false, false, std::nullopt, false}, ProbeVerdict::kSilent, 0},
      {"only echo replies", {false, true, std::nullopt, false}, ProbeVerdict::kNoDns, 0},
      {"echo replies from another address", {false, true, ip("10.66.0.9"), false}, ProbeVerdict::kSilent, 6},
      {"echo replies with another identifier", {false, true, std::nullopt, true}, ProbeVerdict::kSilent, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The cases share one fixture and one device thread. The records are cleared and `start`
      // moves to the present fake time; otherwise the second case would see its rounds begin at
      // 4200 ms.
      std::lock_guard lk(mu);
      script = c.script;
      echo_at.clear();
      echo_seq.clear();
      queries = 0;
      start = clock.mono();
    }
    // The count grows over all cases, so the difference is compared: one uncaptured reply in each
    // of six rounds makes 6.
    size_t before = system->writtenCount();
    EXPECT_EQ(run(), c.want);
    EXPECT_EQ(rounds(), kSixRounds);
    std::lock_guard lk(mu);
    EXPECT_EQ(echo_seq, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(queries, 6);
    EXPECT_EQ(system->writtenCount() - before, c.reach_system);
  }
}

TEST_F(ProbeRun, CallersContextEndsIt) {
  script.echo = true;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::future<ProbeVerdict> result = std::async(
      std::launch::async, [&] { return runProbe(*tap, clock, log, kDefaultProbeName, ctx, kTunnel, kDns, 4s); });
  // The clock is not moved, so the cancel is what ends the probe, and with `dns` off the verdict
  // cannot be kUseful.
  ASSERT_TRUE(awaitRound(1, result));
  // The echo reply may or may not be taken before the end is seen.
  ctx.cancel();
  ProbeVerdict got = result.get();
  EXPECT_TRUE(got == ProbeVerdict::kNoDns || got == ProbeVerdict::kSilent) << static_cast<int>(got);
}

TEST_F(ProbeRun, NotIPv4IsSkippedAsUseful) {
  struct Case {
    IpAddr tunnel, dns;
    const char* line;
  } cases[] = {
      {ip("fd00::2"), kDns, "probe skipped: tunnel_ip=fd00::2 dns=10.66.0.1 are not IPv4"},
      {kTunnel, ip("fd00::1"), "probe skipped: tunnel_ip=10.66.0.2 dns=fd00::1 are not IPv4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runProbe(*tap, clock, log, kDefaultProbeName, base::Context::background(), c.tunnel, c.dns, 4s),
              ProbeVerdict::kUseful);
    std::lock_guard lk(mu);
    ASSERT_FALSE(log_lines.empty());
    EXPECT_EQ(log_lines.back(), c.line);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(queries, 0);
  EXPECT_TRUE(echo_at.empty());
}

}  // namespace
}  // namespace orv::wg
