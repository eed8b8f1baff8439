#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orv::platform {

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kTcpCsumAt = 16, kUdpCsumAt = 6;  // checksum fields within their headers
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The one's complement sum of big-endian 16-bit words, not yet folded.
uint64_t sum16(const uint8_t* p, size_t n, uint64_t acc = 0) {
  for (; n >= 2; p += 2, n -= 2) acc += be16(p);
  if (n == 1) acc += static_cast<uint64_t>(p[0]) << 8;
  return acc;
}

// The checksum field's value for a sum: a zero result is sent as all ones,
// which every receiver takes the same and UDP needs.
uint16_t finish(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto v = static_cast<uint16_t>(~acc);
  return v == 0 ? 0xffff : v;
}

base::Error malformed(const char* what) { return base::errorf("offloaded packet dropped: {}", what); }

// A packet that needs nothing but perhaps its checksum finished.
wg::BatchResult single(const VirtioHeader& h, std::span<const uint8_t> packet, std::span<uint8_t> buf, size_t& size,
                       size_t offset) {
  if (buf.size() < offset || buf.size() - offset < packet.size()) return {0, malformed("larger than the buffer")};
  uint8_t* out = buf.data() + offset;
  std::memcpy(out, packet.data(), packet.size());
  if ((h.flags & VirtioHeader::kNeedsCsum) != 0) {
    size_t field = size_t{h.csum_start} + h.csum_offset;
    if (h.csum_start >= packet.size() || field + 2 > packet.size()) return {0, malformed("checksum out of range")};
    // The field holds the pseudo-header's sum: summing over it completes it.
    put16(out + field, finish(sum16(out + h.csum_start, packet.size() - h.csum_start)));
  }
  size = packet.size();
  return {1, std::nullopt};
}

// What joining needs of a packet's IP header.
struct IpView {
  bool v4 = false;
  size_t ip_len = 0;
  uint64_t addr_sum = 0;  // the pseudo-header's addresses
};

// A plain IP header carrying `proto` and nothing else: IPv4 without options
// or fragments and with its checksum right, IPv6 without extension headers;
// its length exact.
std::optional<IpView> plainIp(std::span<const uint8_t> p, uint8_t proto) {
  if (p.size() < kIpv4MinHeader) return std::nullopt;
  const uint8_t* in = p.data();
  if (in[0] == 0x45) {
    if (in[9] != proto || (be16(in + 6) & 0x3fff) != 0 || be16(in + 2) != p.size()) return std::nullopt;
    if (sum16(in, kIpv4MinHeader) % 0xffff != 0) return std::nullopt;
    return IpView{true, kIpv4MinHeader, sum16(in + 12, 8)};
  }
  if (in[0] >> 4 == 6) {
    if (p.size() < kIpv6Header || in[6] != proto || be16(in + 4) + kIpv6Header != p.size()) return std::nullopt;
    return IpView{false, kIpv6Header, sum16(in + 8, 32)};
  }
  return std::nullopt;
}

// Whether two plain IP headers of one version belong to one flow: all alike
// but lengths, checksum and the IPv4 identification.
bool sameIpFlow(const uint8_t* a, const uint8_t* b, bool v4) {
  // IPv4: version to TOS, flags, TTL and protocol, addresses.
  if (v4) return std::memcmp(a, b, 2) == 0 && std::memcmp(a + 6, b + 6, 4) == 0 && std::memcmp(a + 12, b + 12, 8) == 0;
  // IPv6: version, class and flow label; next header and hop limit; addresses.
  return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 6, b + 6, 34) == 0;
}

// Rewrites the first packet's IP header for a joined segment of `total`
// bytes. Returns what the transport checksum field then holds for the system
// to finish: only the pseudo-header's sum, folded, not inverted.
uint16_t rewriteIp(uint8_t* in, const IpView& ip, uint8_t proto, size_t total) {
  if (ip.v4) {
    put16(in + 2, static_cast<uint16_t>(total));
    put16(in + 10, 0);
    put16(in + 10, finish(sum16(in, kIpv4MinHeader)));
  } else {
    put16(in + 4, static_cast<uint16_t>(total - kIpv6Header));
  }
  uint64_t acc = ip.addr_sum + proto + (total - ip.ip_len);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// What coalescing needs to know of a TCP packet.
struct TcpView {
  IpView ip;
  size_t tcp_len = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kTcpAck = 0x10;

// A TCP packet fit to be joined: plain IP headers, nothing but ACK (and PSH)
// set, its checksum right. The checksum counts: a joined segment gets a
// fresh one, which would hide a packet damaged on its way.
std::optional<TcpView> joinableTcp(std::span<const uint8_t> p) {
  auto ip = plainIp(p, kProtoTcp);
  if (!ip) return std::nullopt;
  TcpView v{.ip = *ip};
  if (p.size() < ip->ip_len + kTcpMinHeader) return std::nullopt;
  const uint8_t* tcp = p.data() + ip->ip_len;
  v.tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (v.tcp_len < kTcpMinHeader || ip->ip_len + v.tcp_len > p.size()) return std::nullopt;
  v.payload = p.size() - ip->ip_len - v.tcp_len;
  v.flags = tcp[13];
  if ((v.flags & ~kTcpPsh) != kTcpAck || v.payload == 0) return std::nullopt;
  size_t seg = v.tcp_len + v.payload;
  if (sum16(tcp, seg, ip->addr_sum + kProtoTcp + seg) % 0xffff != 0) return std::nullopt;
  v.seq = be32(tcp + 4);
  return v;
}

// Whether `next` continues the segment that `head` starts, `joined` payload
// bytes long so far: the same flow and header fields, the next bytes.
bool continuesTcp(std::span<const uint8_t> head, const TcpView& h, std::span<const uint8_t> next, const TcpView& n,
                  size_t joined) {
  if (n.ip.v4 != h.ip.v4 || n.tcp_len != h.tcp_len || n.payload > h.payload) return false;
  if (n.seq != static_cast<uint32_t>(h.seq + joined)) return false;
  if (h.ip.ip_len + h.tcp_len + joined + n.payload > 65535) return false;
  if (!sameIpFlow(head.data(), next.data(), h.ip.v4)) return false;
  const uint8_t* ta = head.data() + h.ip.ip_len;
  const uint8_t* tb = next.data() + h.ip.ip_len;
  // Ports, acknowledgement, data offset, window, urgent pointer, options.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + 18, tb + 18, h.tcp_len - 18) == 0;
}

// What coalescing needs to know of a UDP datagram.
struct UdpView {
  IpView ip;
  size_t payload = 0;
};

// A UDP datagram fit to be joined: plain IP headers, a payload, a UDP length
// that matches, a checksum present and right (a joined segment gets a fresh
// one, and one that had none must not gain one).
std::optional<UdpView> joinableUdp(std::span<const uint8_t> p) {
  auto ip = plainIp(p, kProtoUdp);
  if (!ip || p.size() <= ip->ip_len + kUdpHeader) return std::nullopt;
  const uint8_t* udp = p.data() + ip->ip_len;
  const size_t len = p.size() - ip->ip_len;
  if (be16(udp + 4) != len || be16(udp + kUdpCsumAt) == 0) return std::nullopt;
  if (sum16(udp, len, ip->addr_sum + kProtoUdp + len) % 0xffff != 0) return std::nullopt;
  return UdpView{*ip, len - kUdpHeader};
}

// Whether `next`, the `index`-th datagram after `head`, may follow it in one
// train: the same flow, no larger, the train still one IP packet, and an IPv4
// identification counted on from the head's, as cutting the train gives back.
bool continuesUdp(std::span<const uint8_t> head, const UdpView& h, std::span<const uint8_t> next, const UdpView& n,
                  size_t joined, size_t index) {
  if (n.ip.v4 != h.ip.v4 || n.payload > h.payload) return false;
  if (h.ip.ip_len + kUdpHeader + joined + n.payload > 65535) return false;
  const uint8_t* a = head.data();
  const uint8_t* b = next.data();
  if (!sameIpFlow(a, b, h.ip.v4)) return false;
  if (h.ip.v4 && be16(b + 4) != static_cast<uint16_t>(be16(a + 4) + index)) return false;
  // Ports.
  return std::memcmp(a + h.ip.ip_len, b + h.ip.ip_len, 4) == 0;
}

}  // namespace

void writeHeader(const VirtioHeader& h, std::span<uint8_t, VirtioHeader::kSize> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  const uint16_t f[4] = {h.hdr_len, h.gso_size, h.csum_start, h.csum_offset};
  std::memcpy(out.data() + 2, f, sizeof f);
}

size_t coalesceTcp(std::span<const std::span<uint8_t>> packets, VirtioHeader& header) {
  header = {};
  if (packets.empty()) return 0;
  std::span<uint8_t> head = packets[0];
  auto h = joinableTcp(head);
  if (!h || (h->flags & kTcpPsh) != 0) return 1;
  size_t count = 1;
  size_t joined = h->payload;
  bool push = false;
  size_t limit = std::min(packets.size(), kMaxCoalesced);
  while (count < limit) {
    auto n = joinableTcp(packets[count]);
    if (!n || !continuesTcp(head, *h, packets[count], *n, joined)) break;
    joined += n->payload;
    ++count;
    push = (n->flags & kTcpPsh) != 0;
    // After a short packet or a push, the segment ends.
    if (push || n->payload < h->payload) break;
  }
  if (count == 1) return 1;

  const size_t hdr = h->ip.ip_len + h->tcp_len;
  uint8_t* tcp = head.data() + h->ip.ip_len;
  if (push) tcp[13] |= kTcpPsh;
  put16(tcp + kTcpCsumAt, rewriteIp(head.data(), h->ip, kProtoTcp, hdr + joined));

  header.flags = VirtioHeader::kNeedsCsum;
  header.gso_type = h->ip.v4 ? VirtioHeader::kGsoTcpV4 : VirtioHeader::kGsoTcpV6;
  header.hdr_len = static_cast<uint16_t>(hdr);
  header.gso_size = static_cast<uint16_t>(h->payload);
  header.csum_start = static_cast<uint16_t>(h->ip.ip_len);
  header.csum_offset = kTcpCsumAt;
  return count;
}

size_t coalesceUdp(std::span<const std::span<uint8_t>> packets, VirtioHeader& header) {
  header = {};
  if (packets.empty()) return 0;
  std::span<uint8_t> head = packets[0];
  auto h = joinableUdp(head);
  if (!h) return 1;
  size_t count = 1;
  size_t joined = h->payload;
  size_t limit = std::min(packets.size(), kMaxCoalesced);
  while (count < limit) {
    auto n = joinableUdp(packets[count]);
    if (!n || !continuesUdp(head, *h, packets[count], *n, joined, count)) break;
    joined += n->payload;
    ++count;
    // Only the last datagram may be shorter.
    if (n->payload < h->payload) break;
  }
  if (count == 1) return 1;

  const size_t hdr = h->ip.ip_len + kUdpHeader;
  uint8_t* udp = head.data() + h->ip.ip_len;
  put16(udp + 4, static_cast<uint16_t>(kUdpHeader + joined));
  put16(udp + kUdpCsumAt, rewriteIp(head.data(), h->ip, kProtoUdp, hdr + joined));

  header.flags = VirtioHeader::kNeedsCsum;
  header.gso_type = VirtioHeader::kGsoUdpL4;
  header.hdr_len = static_cast<uint16_t>(hdr);
  header.gso_size = static_cast<uint16_t>(h->payload);
  header.csum_start = static_cast<uint16_t>(h->ip.ip_len);
  header.csum_offset = kUdpCsumAt;
  return count;
}

VirtioHeader VirtioHeader::parse(std::span<const uint8_t, kSize> b) {
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  return {b[0], b[1], u16(2), u16(4), u16(6), u16(8)};
}

wg::BatchResult splitSegments(const VirtioHeader& h, std::span<const uint8_t> packet,
                              std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  size_t room = std::min(bufs.size(), sizes.size());
  if (room == 0) return {0, wg::errTooManySegments()};
  if (packet.empty()) return {0, malformed("empty")};
  uint8_t type = h.gso_type & static_cast<uint8_t>(~VirtioHeader::kGsoEcn);
  if (type == VirtioHeader::kGsoNone) return single(h, packet, bufs[0], sizes[0], offset);
  const bool udp = type == VirtioHeader::kGsoUdpL4;
  if (!udp && type != VirtioHeader::kGsoTcpV4 && type != VirtioHeader::kGsoTcpV6) {
    return {0, malformed("unknown GSO type")};
  }

  // Our own reading of the headers; the header's hdr_len is only a hint.
  const uint8_t* in = packet.data();
  // UDP's type covers both IP versions: the packet says which.
  const bool v4 = udp ? (in[0] >> 4) == 4 : type == VirtioHeader::kGsoTcpV4;
  const uint8_t proto = udp ? kProtoUdp : kProtoTcp;
  const size_t ip_len = h.csum_start;
  if ((in[0] >> 4) != (v4 ? 4 : 6)) return {0, malformed("IP version does not match the GSO type")};
  if (v4) {
    if (ip_len < kIpv4MinHeader || ip_len != size_t{in[0] & 0x0fu} * 4) return {0, malformed("IPv4 header length")};
    if (packet.size() < ip_len || in[9] != proto) return {0, malformed("other protocol than the GSO type")};
  } else {
    if (ip_len < kIpv6Header || packet.size() < kIpv6Header) return {0, malformed("IPv6 header length")};
    if (ip_len == kIpv6Header && in[6] != proto) return {0, malformed("other protocol than the GSO type")};
  }
  size_t l4_len;
  if (udp) {
    if (h.csum_offset != kUdpCsumAt || packet.size() < ip_len + kUdpHeader) return {0, malformed("UDP header")};
    l4_len = kUdpHeader;
  } else {
    if (h.csum_offset != kTcpCsumAt || packet.size() < ip_len + kTcpMinHeader) return {0, malformed("TCP header")};
    l4_len = static_cast<size_t>(in[ip_len + 12] >> 4) * 4;
    if (l4_len < kTcpMinHeader || ip_len + l4_len > packet.size()) return {0, malformed("TCP header length")};
  }
  const size_t hdr = ip_len + l4_len;
  if (h.gso_size == 0) return {0, malformed("zero segment size")};

  const size_t payload = packet.size() - hdr;
  const size_t mss = h.gso_size;
  const size_t count = std::max<size_t>(1, (payload + mss - 1) / mss);
  const uint16_t ip_id = v4 ? be16(in + 4) : 0;
  const uint32_t seq = udp ? 0 : be32(in + ip_len + 4);
  const uint8_t tcp_flags = udp ? 0 : in[ip_len + 13];
  // The pseudo-header's addresses, the same for every segment.
  const uint64_t addr_sum = v4 ? sum16(in + 12, 8) : sum16(in + 8, 32);

  size_t done = 0;
  for (; done < count && done < room; ++done) {
    size_t start = done * mss;
    size_t seg = std::min(mss, payload - std::min(payload, start));
    std::span<uint8_t> buf = bufs[done];
    if (buf.size() < offset || buf.size() - offset < hdr + seg) return {0, malformed("segment larger than the buffer")};
    uint8_t* out = buf.data() + offset;
    std::memcpy(out, in, hdr);
    std::memcpy(out + hdr, in + hdr + start, seg);
    if (v4) {
      put16(out + 2, static_cast<uint16_t>(hdr + seg));
      put16(out + 4, static_cast<uint16_t>(ip_id + done));
      put16(out + 10, 0);
      put16(out + 10, finish(sum16(out, ip_len)));
    } else {
      put16(out + 4, static_cast<uint16_t>(hdr + seg - kIpv6Header));
    }
    uint8_t* l4 = out + ip_len;
    if (udp) {
      put16(l4 + 4, static_cast<uint16_t>(l4_len + seg));
    } else {
      put32(l4 + 4, static_cast<uint32_t>(seq + start));
      uint8_t flags = tcp_flags;
      if (done + 1 < count) flags = static_cast<uint8_t>(flags & ~(kTcpFin | kTcpPsh));
      if (done > 0) flags = static_cast<uint8_t>(flags & ~kTcpCwr);
      l4[13] = flags;
    }
    uint8_t* csum = l4 + h.csum_offset;
    put16(csum, 0);
    uint64_t acc = addr_sum + proto + l4_len + seg;
    put16(csum, finish(sum16(l4, l4_len + seg, acc)));
    sizes[done] = hdr + seg;
  }
  if (done < count) return {done, wg::errTooManySegments()};
  return {done, std::nullopt};
}

}  // namespace orv::platform
