#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orv::platform {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOffset = 16;  // headroom the device asks for
constexpr uint8_t kAck = 0x10, kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
constexpr uint8_t kSrc4[4] = {10, 0, 0, 1}, kDst4[4] = {10, 0, 0, 2};

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
void set16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The folded one's complement sum; a region with a right checksum in it sums
// to 0xffff.
uint16_t fold(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  if (n % 2 != 0) acc += static_cast<uint32_t>(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The pseudo-header's sum for a transport segment of `len` bytes.
uint32_t pseudo(const Bytes& pkt, uint8_t proto, size_t len) {
  bool v4 = pkt[0] >> 4 == 4;
  return fold(pkt.data() + (v4 ? 12 : 8), v4 ? 8 : 32) + proto + static_cast<uint32_t>(len);
}

size_t ipLen(const Bytes& pkt) { return pkt[0] >> 4 == 4 ? size_t{pkt[0] & 0x0fu} * 4 : 40; }

// An IPv4 or IPv6 TCP packet (20-byte TCP header) with `payload` bytes
// counting up; its checksums are left for the code under test.
Bytes tcpPacket(int version, size_t payload, uint8_t flags, uint32_t seq = 0xfffff000, uint16_t id = 0xfffe) {
  size_t ip = version == 4 ? 20 : 40;
  Bytes p(ip + 20 + payload);
  if (version == 4) {
    p[0] = 0x45;
    set16(&p[2], static_cast<uint32_t>(p.size()));
    set16(&p[4], id);
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], kSrc4, 4);
    std::memcpy(&p[16], kDst4, 4);
  } else {
    p[0] = 0x60;
    set16(&p[4], static_cast<uint32_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  uint8_t* tcp = &p[ip];
  set16(tcp, 40000);
  set16(tcp + 2, 5201);
  set16(tcp + 4, seq >> 16);
  set16(tcp + 6, seq);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  for (size_t i = 0; i < payload; ++i) p[ip + 20 + i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

VirtioHeader gso(const Bytes& pkt, uint16_t mss) {
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsCsum;
  h.gso_type = pkt[0] >> 4 == 4 ? VirtioHeader::kGsoTcpV4 : VirtioHeader::kGsoTcpV6;
  h.csum_start = static_cast<uint16_t>(ipLen(pkt));
  h.csum_offset = 16;
  h.hdr_len = static_cast<uint16_t>(ipLen(pkt) + 20);
  h.gso_size = mss;
  return h;
}

struct Out {
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;

  Out(size_t n, size_t each = 2000) : storage(n, Bytes(each, 0xaa)), sizes(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  wg::BatchResult split(const VirtioHeader& h, const Bytes& pkt) { return splitSegments(h, pkt, bufs, sizes, kOffset); }
  Bytes packet(size_t i) const {
    return Bytes(storage[i].begin() + kOffset, storage[i].begin() + static_cast<std::ptrdiff_t>(kOffset + sizes[i]));
  }
};

// The IP header of the i-th packet cut from a large one: its own length, an id
// counted on from the large packet's 0xfffe (IPv4, with its checksum).
void expectCutIpHeader(const Bytes& p, int version, size_t i) {
  if (version == 4) {
    EXPECT_EQ(get16(&p[2]), p.size());
    EXPECT_EQ(get16(&p[4]), static_cast<uint16_t>(0xfffe + i));
    EXPECT_EQ(fold(p.data(), 20), 0xffff) << "IPv4 header checksum";
  } else {
    EXPECT_EQ(get16(&p[4]), p.size() - 40);
  }
}

// A large segment comes out as packets the receiver takes one by one: each
// with its own lengths, IPv4 identification, sequence number, flags and
// checksums, and together the payload in order.
TEST(TunOffloadTest, SplitsLargeTcpSegments) {
  struct Case {
    std::string name;
    int version;
    size_t payload;
    uint16_t mss;
    size_t want;
  };
  const Case cases[] = {
      {"v4 even", 4, 3000, 1000, 3}, {"v4 short last", 4, 2500, 1000, 3}, {"v6 short last", 6, 2900, 1200, 3},
      {"v4 one", 4, 700, 1000, 1},   {"v6 no payload", 6, 0, 1200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t seq = 0xfffff000;  // wraps within the segment
    Bytes in = tcpPacket(c.version, c.payload, kAck | kFin | kPsh | kCwr, seq);
    Out out(8);
    auto r = out.split(gso(in, c.mss), in);
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.count, c.want);
    const size_t ip = ipLen(in);
    Bytes joined;
    for (size_t i = 0; i < r.count; ++i) {
      SCOPED_TRACE(i);
      Bytes p = out.packet(i);
      ASSERT_GE(p.size(), ip + 20);
      size_t seg = p.size() - ip - 20;
      EXPECT_EQ(seg, std::min<size_t>(c.mss, c.payload - i * c.mss));
      expectCutIpHeader(p, c.version, i);
      const uint8_t* tcp = &p[ip];
      EXPECT_EQ(get32(tcp + 4), static_cast<uint32_t>(seq + i * c.mss));
      bool last = i + 1 == r.count;
      EXPECT_EQ(tcp[13] & kFin, last ? kFin : 0);
      EXPECT_EQ(tcp[13] & kPsh, last ? kPsh : 0);
      EXPECT_EQ(tcp[13] & kCwr, i == 0 ? kCwr : 0);
      EXPECT_EQ(tcp[13] & kAck, kAck);
      EXPECT_EQ(fold(tcp, 20 + seg, pseudo(p, 6, 20 + seg)), 0xffff) << "TCP checksum";
      joined.insert(joined.end(), tcp + 20, tcp + 20 + seg);
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.begin() + static_cast<std::ptrdiff_t>(ip + 20), in.end()));
  }
}

// An IPv4 or IPv6 UDP packet with `payload` bytes counting up, its checksum
// field holding the pseudo-header's sum as the kernel leaves it.
Bytes udpPacket(int version, size_t payload) {
  Bytes p = tcpPacket(version, 0, 0);
  const size_t ip = ipLen(p);
  p.resize(ip + 8 + payload);
  if (version == 4) {
    p[9] = 17;
    set16(&p[2], static_cast<uint32_t>(p.size()));
  } else {
    p[6] = 17;
    set16(&p[4], static_cast<uint32_t>(p.size() - 40));
  }
  set16(&p[ip + 4], static_cast<uint32_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) p[ip + 8 + i] = static_cast<uint8_t>(i * 13 + 5);
  set16(&p[ip + 6], fold(nullptr, 0, pseudo(p, 17, 8 + payload)));
  return p;
}

VirtioHeader udpGso(const Bytes& pkt, uint16_t size) {
  VirtioHeader h;
  h.flags = VirtioHeader::kNeedsCsum;
  h.gso_type = VirtioHeader::kGsoUdpL4;
  h.csum_start = static_cast<uint16_t>(ipLen(pkt));
  h.csum_offset = 6;
  h.hdr_len = static_cast<uint16_t>(ipLen(pkt) + 8);
  h.gso_size = size;
  return h;
}

// Datagrams sent as one (UDP_SEGMENT) come out as the datagrams they were:
// each with its own lengths, IPv4 identification and a whole checksum, and
// together the payload in order.
TEST(TunOffloadTest, SplitsUdpDatagramTrains) {
  struct Case {
    std::string name;
    int version;
    size_t payload;
    uint16_t size;
    size_t want;
  };
  const Case cases[] = {
      {"v4 even", 4, 3000, 1000, 3},
      {"v6 short last", 6, 2900, 1200, 3},
      {"v4 one", 4, 700, 1000, 1},
      {"v6 empty", 6, 0, 1200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = udpPacket(c.version, c.payload);
    Out out(8);
    auto r = out.split(udpGso(in, c.size), in);
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.count, c.want);
    const size_t ip = ipLen(in);
    Bytes joined;
    for (size_t i = 0; i < r.count; ++i) {
      SCOPED_TRACE(i);
      Bytes p = out.packet(i);
      ASSERT_GE(p.size(), ip + 8);
      size_t seg = p.size() - ip - 8;
      EXPECT_EQ(seg, std::min<size_t>(c.size, c.payload - i * c.size));
      expectCutIpHeader(p, c.version, i);
      const uint8_t* udp = &p[ip];
      EXPECT_EQ(get16(udp), 40000);
      EXPECT_EQ(get16(udp + 2), 5201);
      EXPECT_EQ(get16(udp + 4), 8 + seg);
      EXPECT_NE(get16(udp + 6), 0) << "zero means no checksum";
      EXPECT_EQ(fold(udp, 8 + seg, pseudo(p, 17, 8 + seg)), 0xffff) << "UDP checksum";
      joined.insert(joined.end(), udp + 8, udp + 8 + seg);
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.begin() + static_cast<std::ptrdiff_t>(ip + 8), in.end()));
  }
}

// A packet without segmentation is passed on whole; one whose checksum the
// kernel left to us (only the pseudo-header's sum in the field) gets it done.
TEST(TunOffloadTest, FinishesPartialChecksumsAndPassesPlainPackets) {
  Bytes udp = tcpPacket(4, 0, 0);
  udp.resize(20 + 8 + 37);
  udp[9] = 17;
  set16(&udp[2], static_cast<uint32_t>(udp.size()));
  set16(&udp[24], 8 + 37);
  for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i);
  set16(&udp[26], fold(nullptr, 0, pseudo(udp, 17, 8 + 37)));
  VirtioHeader partial;
  partial.flags = VirtioHeader::kNeedsCsum;
  partial.csum_start = 20;
  partial.csum_offset = 6;

  Out out(1);
  auto r = out.split(partial, udp);
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_EQ(r.count, 1u);
  Bytes p = out.packet(0);
  ASSERT_EQ(p.size(), udp.size());
  EXPECT_EQ(fold(&p[20], 8 + 37, pseudo(p, 17, 8 + 37)), 0xffff);
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + 26, udp.begin()));

  r = out.split(VirtioHeader{}, udp);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(out.packet(0), udp);
}

// More segments than buffers: those that fit, and the error that says some
// were dropped (reading goes on).
TEST(TunOffloadTest, TooManySegmentsDeliversWhatFits) {
  Bytes in = tcpPacket(4, 3000, kAck);
  Out out(2);
  auto r = out.split(gso(in, 1000), in);
  EXPECT_EQ(r.count, 2u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(wg::errTooManySegments()));
  EXPECT_EQ(out.packet(1).size(), 20 + 20 + 1000u);
}

// Headers that do not add up drop the read and nothing is written past a
// buffer: never a crash, never a packet, never the error that keeps packets.
TEST(TunOffloadTest, RefusesHeadersThatDoNotAddUp) {
  struct Case {
    std::string name;
    std::function<void(VirtioHeader&, Bytes&)> spoil;
  };
  const Case cases[] = {
      {"zero segment size", [](VirtioHeader& h, Bytes&) { h.gso_size = 0; }},
      {"unknown GSO type", [](VirtioHeader& h, Bytes&) { h.gso_type = 3; }},
      {"v6 type on v4", [](VirtioHeader& h, Bytes&) { h.gso_type = VirtioHeader::kGsoTcpV6; }},
      {"IP header length", [](VirtioHeader& h, Bytes&) { h.csum_start = 24; }},
      {"not TCP", [](VirtioHeader&, Bytes& p) { p[9] = 17; }},
      {"checksum field", [](VirtioHeader& h, Bytes&) { h.csum_offset = 6; }},
      {"TCP header past the end",
       [](VirtioHeader&, Bytes& p) {
         p[32] = 0xf0;
         p.resize(50);
       }},
      {"TCP header too short", [](VirtioHeader&, Bytes& p) { p[32] = 0x40; }},
      {"truncated", [](VirtioHeader&, Bytes& p) { p.resize(30); }},
      {"empty", [](VirtioHeader&, Bytes& p) { p.clear(); }},
      {"checksum past the end",
       [](VirtioHeader& h, Bytes& p) {
         p.resize(100);
         h = {};
         h.flags = VirtioHeader::kNeedsCsum;
         h.csum_start = 60;
         h.csum_offset = 2000;
       }},
      {"segment larger than a buffer", [](VirtioHeader& h, Bytes&) { h.gso_size = 2000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = tcpPacket(4, 2500, kAck);
    VirtioHeader h = gso(in, 1000);
    c.spoil(h, in);
    Out out(4, 1200);
    auto r = out.split(h, in);
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->is(wg::errTooManySegments()));
  }
}

TEST(TunOffloadTest, RefusesUdpTrainsThatDoNotAddUp) {
  struct Case {
    std::string name;
    std::function<void(VirtioHeader&, Bytes&)> spoil;
  };
  const Case cases[] = {
      {"TCP packet", [](VirtioHeader&, Bytes& p) { p[6] = 6; }},
      {"checksum field", [](VirtioHeader& h, Bytes&) { h.csum_offset = 16; }},
      {"UDP header past the end", [](VirtioHeader&, Bytes& p) { p.resize(44); }},
      {"IP header length", [](VirtioHeader& h, Bytes&) { h.csum_start = 36; }},
      {"not IP", [](VirtioHeader&, Bytes& p) { p[0] = 0x50; }},
      {"zero segment size", [](VirtioHeader& h, Bytes&) { h.gso_size = 0; }},
      {"segment larger than a buffer", [](VirtioHeader& h, Bytes&) { h.gso_size = 2000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = udpPacket(6, 2500);
    VirtioHeader h = udpGso(in, 1000);
    c.spoil(h, in);
    Out out(4, 1200);
    auto r = out.split(h, in);
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->is(wg::errTooManySegments()));
  }
}

// Fills in the checksums a sender would have: packets as they come out of
// the tunnel.
void checksum(Bytes& p) {
  size_t ip = ipLen(p);
  if (p[0] >> 4 == 4) {
    set16(&p[10], 0);
    set16(&p[10], static_cast<uint16_t>(~fold(p.data(), ip)));
  }
  size_t seg = p.size() - ip;
  set16(&p[ip + 16], 0);
  set16(&p[ip + 16], static_cast<uint16_t>(~fold(&p[ip], seg, pseudo(p, 6, seg))));
}

// A flow's packets one after another: sizes[i] bytes of payload each, the
// last with PSH when `push`; IPv4 identifications count up.
std::vector<Bytes> flow(int version, const std::vector<size_t>& sizes, bool push) {
  std::vector<Bytes> out;
  uint32_t seq = 0xffffff00;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint8_t flags = kAck | (push && i + 1 == sizes.size() ? kPsh : 0);
    Bytes p = tcpPacket(version, sizes[i], flags, seq, static_cast<uint16_t>(100 + i));
    // Payload bytes that differ between packets, so a mix-up shows.
    for (size_t j = 0; j < sizes[i]; ++j) p[ipLen(p) + 20 + j] = static_cast<uint8_t>(seq + j);
    checksum(p);
    out.push_back(std::move(p));
    seq += static_cast<uint32_t>(sizes[i]);
  }
  return out;
}

// What one write with `header` carries: the first packet, then the others'
// payloads.
Bytes joinedWrite(std::vector<Bytes>& packets, size_t count, const VirtioHeader& header) {
  Bytes out = packets[0];
  for (size_t i = 1; i < count; ++i) out.insert(out.end(), packets[i].begin() + header.hdr_len, packets[i].end());
  return out;
}

std::vector<std::span<uint8_t>> spans(std::vector<Bytes>& packets) {
  return std::vector<std::span<uint8_t>>(packets.begin(), packets.end());
}

// `coalesce` joins the first `joined` of `packets`; a packet left on its own
// is left as it was, with a header that asks for nothing.
void expectJoined(size_t (*coalesce)(std::span<const std::span<uint8_t>>, VirtioHeader&), std::vector<Bytes>& packets,
                  size_t joined) {
  const auto originals = packets;
  VirtioHeader h;
  size_t n = coalesce(spans(packets), h);
  EXPECT_EQ(n, joined);
  if (n == 1) {
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.gso_type, VirtioHeader::kGsoNone);
    EXPECT_EQ(packets[0], originals[0]);
  }
}

// Packets that continue one flow are joined into a segment that, cut again
// as the system would cut it, gives back the very same packets.
TEST(TunOffloadTest, JoinsAFlowIntoASegmentThatSplitsBackExactly) {
  struct Case {
    std::string name;
    int version;
    std::vector<size_t> sizes;
    bool push;
  };
  const Case cases[] = {
      {"v4 short last with push", 4, {1000, 1000, 1000, 400}, true},
      {"v6 equal", 6, {1200, 1200, 1200}, false},
      {"v4 two", 4, {1380, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = flow(c.version, c.sizes, c.push);
    const auto originals = packets;
    VirtioHeader h;
    ASSERT_EQ(coalesceTcp(spans(packets), h), c.sizes.size());
    EXPECT_EQ(h.flags, VirtioHeader::kNeedsCsum);
    EXPECT_EQ(h.gso_size, c.sizes[0]);
    Bytes joined = joinedWrite(packets, c.sizes.size(), h);
    Out out(8);
    auto r = out.split(h, joined);
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.count, originals.size());
    for (size_t i = 0; i < r.count; ++i) EXPECT_EQ(out.packet(i), originals[i]) << "packet " << i;

    // Delivered whole, the system only finishes the checksum from what the
    // field holds: that must come out right for the joined segment too.
    VirtioHeader whole_header = h;
    whole_header.gso_type = VirtioHeader::kGsoNone;
    Out whole(1, 70000);
    ASSERT_EQ(whole.split(whole_header, joined).count, 1u);
    Bytes w = whole.packet(0);
    size_t ip = ipLen(w);
    EXPECT_EQ(fold(&w[ip], w.size() - ip, pseudo(w, 6, w.size() - ip)), 0xffff);
  }
}

// What must reach the system as it came: a packet that does not continue the
// flow ends the segment before it, and what may not be joined at all goes
// alone, untouched.
TEST(TunOffloadTest, JoinsOnlyWhatContinuesTheFlow) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Bytes>&)> spoil;  // of a v4 flow of four 1000-byte packets
    size_t joined;                                   // from the first packet on
  };
  auto at = [](size_t i, std::function<void(Bytes&)> f) {
    return [i, f](std::vector<Bytes>& ps) {
      f(ps[i]);
      checksum(ps[i]);
    };
  };
  const Case cases[] = {
      {"all four", [](std::vector<Bytes>&) {}, 4},
      {"gap in sequence", at(2, [](Bytes& p) { p[27] ^= 1; }), 2},
      {"other port", at(1, [](Bytes& p) { p[21] ^= 1; }), 1},
      {"other acknowledgement", at(2, [](Bytes& p) { p[31] ^= 1; }), 2},
      {"other window", at(3, [](Bytes& p) { p[35] ^= 1; }), 3},
      {"other TTL", at(1, [](Bytes& p) { p[8] = 1; }), 1},
      {"other TOS", at(1, [](Bytes& p) { p[1] = 2; }), 1},
      {"second with FIN", at(1, [](Bytes& p) { p[33] |= kFin; }), 1},
      {"first with SYN", at(0, [](Bytes& p) { p[33] |= 0x02; }), 1},
      {"first with PSH", at(0, [](Bytes& p) { p[33] |= kPsh; }), 1},
      {"third with PSH ends it", at(2, [](Bytes& p) { p[33] |= kPsh; }), 3},
      {"fragment", at(1, [](Bytes& p) { p[6] = 0x20; }), 1},
      {"UDP", at(0, [](Bytes& p) { p[9] = 17; }), 1},
      {"second longer than the first",
       at(1,
          [](Bytes& p) {
            p.push_back(0);
            set16(&p[2], static_cast<uint32_t>(p.size()));
          }),
       1},
      {"bad TCP checksum", [](std::vector<Bytes>& ps) { ps[2][36] ^= 1; }, 2},
      {"bad IPv4 checksum", [](std::vector<Bytes>& ps) { ps[1][10] ^= 1; }, 1},
      {"short in the middle",
       [](std::vector<Bytes>& ps) {
         ps = flow(4, {1000, 500, 1000, 1000}, false);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = flow(4, {1000, 1000, 1000, 1000}, false);
    c.spoil(packets);
    expectJoined(coalesceTcp, packets, c.joined);
  }
}

// A segment never grows past what one IP packet can carry, nor past the
// number of packets the system's own offload would join.
TEST(TunOffloadTest, JoinsNoMoreThanOneSegmentHolds) {
  auto big = flow(4, std::vector<size_t>(80, 1400), false);
  VirtioHeader h;
  size_t n = coalesceTcp(spans(big), h);
  EXPECT_EQ(n, (65535 - 40) / 1400);
  auto small = flow(6, std::vector<size_t>(80, 100), false);
  EXPECT_EQ(coalesceTcp(spans(small), h), kMaxCoalesced);
}

// A flow's datagrams one after another, as a sender's socket puts them out:
// sizes[i] bytes of payload each, IPv4 identifications counting up, every
// checksum done.
std::vector<Bytes> datagrams(int version, const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes p = udpPacket(version, sizes[i]);
    const size_t ip = ipLen(p);
    // Payload bytes that differ between datagrams, so a mix-up shows.
    for (size_t j = 0; j < sizes[i]; ++j) p[ip + 8 + j] = static_cast<uint8_t>(i * 17 + j);
    if (version == 4) {
      set16(&p[4], static_cast<uint16_t>(0xfffe + i));  // wraps within the train
      set16(&p[6], 0x4000);                             // DF, as a socket sends
      set16(&p[10], 0);
      set16(&p[10], static_cast<uint16_t>(~fold(p.data(), 20)));
    }
    set16(&p[ip + 6], 0);
    set16(&p[ip + 6], static_cast<uint16_t>(~fold(&p[ip], 8 + sizes[i], pseudo(p, 17, 8 + sizes[i]))));
    out.push_back(std::move(p));
  }
  return out;
}

// Datagrams of one flow are joined into a train that, cut again as the
// system would cut it, gives back the very same datagrams.
TEST(TunOffloadTest, JoinsUdpDatagramsIntoATrainThatSplitsBackExactly) {
  struct Case {
    std::string name;
    int version;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"v4 equal", 4, {1300, 1300, 1300, 1300}},
      {"v6 short last", 6, {1200, 1200, 1200, 77}},
      {"v4 two, short last", 4, {200, 1}},
      {"v6 one-byte datagrams", 6, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = datagrams(c.version, c.sizes);
    const auto originals = packets;
    VirtioHeader h;
    ASSERT_EQ(coalesceUdp(spans(packets), h), c.sizes.size());
    EXPECT_EQ(h.flags, VirtioHeader::kNeedsCsum);
    EXPECT_EQ(h.gso_type, VirtioHeader::kGsoUdpL4);
    EXPECT_EQ(h.gso_size, c.sizes[0]);
    EXPECT_EQ(h.hdr_len, ipLen(originals[0]) + 8);
    EXPECT_EQ(h.csum_start, ipLen(originals[0]));
    EXPECT_EQ(h.csum_offset, 6);
    Bytes joined = joinedWrite(packets, c.sizes.size(), h);
    const size_t ip = ipLen(joined);
    // The train's own headers: its lengths, and a right IPv4 header checksum.
    EXPECT_EQ(get16(&joined[ip + 4]), joined.size() - ip);
    if (c.version == 4) {
      EXPECT_EQ(get16(&joined[2]), joined.size());
      EXPECT_EQ(fold(joined.data(), 20), 0xffff);
    } else {
      EXPECT_EQ(get16(&joined[4]), joined.size() - 40);
    }
    Out out(8);
    auto r = out.split(h, joined);
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.count, originals.size());
    for (size_t i = 0; i < r.count; ++i) EXPECT_EQ(out.packet(i), originals[i]) << "datagram " << i;

    // Delivered whole (a socket that takes trains), the system finishes the
    // checksum from what the field holds: right for the whole train too.
    VirtioHeader whole_header = h;
    whole_header.gso_type = VirtioHeader::kGsoNone;
    Out whole(1, 70000);
    ASSERT_EQ(whole.split(whole_header, joined).count, 1u);
    Bytes w = whole.packet(0);
    EXPECT_EQ(fold(&w[ip], w.size() - ip, pseudo(w, 17, w.size() - ip)), 0xffff);
  }
}

// Only what the system would take datagram by datagram exactly as it came is
// joined: anything else ends the train before it, or goes alone, untouched.
TEST(TunOffloadTest, JoinsOnlyDatagramsThatContinueTheTrain) {
  struct Case {
    std::string name;
    int version;
    std::function<void(std::vector<Bytes>&)> spoil;  // of a flow of four 1000-byte datagrams
    size_t joined;                                   // from the first datagram on
  };
  // Changes datagram i, then gives it right checksums again.
  auto at = [](size_t i, std::function<void(Bytes&)> f) {
    return [i, f](std::vector<Bytes>& ps) {
      f(ps[i]);
      Bytes& p = ps[i];
      const size_t ip = ipLen(p);
      if (p[0] >> 4 == 4) {
        set16(&p[10], 0);
        set16(&p[10], static_cast<uint16_t>(~fold(p.data(), ip)));
      }
      const size_t len = p.size() - ip;
      set16(&p[ip + 6], 0);
      set16(&p[ip + 6], static_cast<uint16_t>(~fold(&p[ip], len, pseudo(p, 17, len))));
    };
  };
  auto resize = [](size_t payload) {
    return [payload](Bytes& p) {
      const size_t ip = ipLen(p);
      p.resize(ip + 8 + payload, 0x5a);
      if (p[0] >> 4 == 4) {
        set16(&p[2], static_cast<uint32_t>(p.size()));
      } else {
        set16(&p[4], static_cast<uint32_t>(p.size() - 40));
      }
      set16(&p[ip + 4], static_cast<uint32_t>(8 + payload));
    };
  };
  const Case cases[] = {
      {"all four, v4", 4, [](std::vector<Bytes>&) {}, 4},
      {"all four, v6", 6, [](std::vector<Bytes>&) {}, 4},
      {"other source port", 4, at(2, [](Bytes& p) { p[21] ^= 1; }), 2},
      {"other destination port", 6, at(1, [](Bytes& p) { p[43] ^= 1; }), 1},
      {"other destination address", 4, at(3, [](Bytes& p) { p[19] ^= 1; }), 3},
      {"other source address, v6", 6, at(2, [](Bytes& p) { p[23] ^= 1; }), 2},
      {"other TTL", 4, at(1, [](Bytes& p) { p[8] = 1; }), 1},
      {"other flow label", 6, at(1, [](Bytes& p) { p[3] ^= 1; }), 1},
      {"IPv4 identification out of step", 4, at(2, [](Bytes& p) { p[5] ^= 4; }), 2},
      {"second larger than the first", 4, at(1, resize(1001)), 1},
      {"short one in the middle", 6, at(1, resize(500)), 2},
      {"empty datagram", 4, at(2, resize(0)), 2},
      {"empty first", 6, at(0, resize(0)), 1},
      {"bad UDP checksum", 4, [](std::vector<Bytes>& ps) { ps[2][40] ^= 1; }, 2},
      {"bad UDP checksum, v6", 6, [](std::vector<Bytes>& ps) { ps[1][60] ^= 1; }, 1},
      // Zero in the field means none, even where the bytes would sum right.
      {"no UDP checksum", 4,
       [](std::vector<Bytes>& ps) {
         Bytes& p = ps[1];
         set16(&p[26], 0);
         uint32_t w = get16(&p[28]) + 0xffffu - fold(&p[20], 1008, pseudo(p, 17, 1008));
         set16(&p[28], (w & 0xffff) + (w >> 16));
         ASSERT_EQ(fold(&p[20], 1008, pseudo(p, 17, 1008)), 0xffff);
       },
       1},
      {"bad IPv4 header checksum", 4, [](std::vector<Bytes>& ps) { ps[1][10] ^= 1; }, 1},
      {"UDP length off", 4, at(1, [](Bytes& p) { set16(&p[24], 1007); }), 1},
      {"IPv4 options", 4,
       at(1,
          [](Bytes& p) {
            p.insert(p.begin() + 20, 4, 1);  // four NOPs
            p[0] = 0x46;
            set16(&p[2], static_cast<uint32_t>(p.size()));
          }),
       1},
      {"first fragment", 4, at(1, [](Bytes& p) { set16(&p[6], 0x2000); }), 1},
      {"later fragment", 4, at(0, [](Bytes& p) { set16(&p[6], 0x0010); }), 1},
      {"IPv6 extension header", 6, at(2, [](Bytes& p) { p[6] = 0; }), 2},
      {"TCP", 4, at(0, [](Bytes& p) { p[9] = 6; }), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = datagrams(c.version, {1000, 1000, 1000, 1000});
    c.spoil(packets);
    expectJoined(coalesceUdp, packets, c.joined);
  }
}

// A train never grows past one IP packet, nor past the number of datagrams
// the system's own offload would join; TCP's joining leaves UDP alone.
TEST(TunOffloadTest, JoinsNoMoreDatagramsThanOneTrainHolds) {
  struct Case {
    std::string name;
    int version;
    size_t payload;
    size_t want;
  };
  const Case cases[] = {
      {"v4 large", 4, 1400, (65535 - 28) / 1400},
      {"v6 large", 6, 1400, (65535 - 48) / 1400},
      {"v6 small", 6, 100, kMaxCoalesced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = datagrams(c.version, std::vector<size_t>(80, c.payload));
    VirtioHeader h;
    EXPECT_EQ(coalesceTcp(spans(packets), h), 1u);
    EXPECT_EQ(coalesceUdp(spans(packets), h), c.want);
  }
}

TEST(TunOffloadTest, ReadsAndWritesTheHeaderInMachineOrder) {
  uint8_t raw[VirtioHeader::kSize];
  const uint16_t f[4] = {54, 1448, 34, 16};
  raw[0] = VirtioHeader::kNeedsCsum;
  raw[1] = VirtioHeader::kGsoTcpV4 | VirtioHeader::kGsoEcn;
  std::memcpy(raw + 2, f, sizeof f);
  auto h = VirtioHeader::parse(raw);
  uint8_t back[VirtioHeader::kSize];
  writeHeader(h, back);
  EXPECT_EQ(std::memcmp(raw, back, sizeof raw), 0);
  EXPECT_EQ(h.flags, VirtioHeader::kNeedsCsum);
  EXPECT_EQ(h.gso_type, VirtioHeader::kGsoTcpV4 | VirtioHeader::kGsoEcn);
  EXPECT_EQ(h.hdr_len, 54);
  EXPECT_EQ(h.gso_size, 1448);
  EXPECT_EQ(h.csum_start, 34);
  EXPECT_EQ(h.csum_offset, 16);
}

}  // namespace
}  // namespace orv::platform
