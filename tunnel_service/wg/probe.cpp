/*
 * Tests whether a tunnel carries traffic by sending DNS queries and ICMP echo requests, built byte
 * by byte as IPv4 packets, to a DNS server through it. runProbe() installs a capture on the tap,
 * injects both packets each round and waits for a matching answer, the next round or the deadline.
 * A DNS answer ends the probe as useful; at the deadline, echo replies alone give kNoDns and no
 * answer at all gives kSilent. The ids drawn once per probe tie answers to its requests.
 */
#include "wg/probe.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"

namespace orv::wg {

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kDnsPort = 53;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The one's-complement sum of `data` as 16-bit big-endian words, unfolded.
uint32_t addWords(ByteView data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += get16(&data[i]);
  // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

// An IPv4 header of 20 bytes in front of `payload_len` bytes.
std::vector<uint8_t> ipv4Packet(const IpAddr& src, const IpAddr& dst, uint8_t proto, uint16_t id, size_t payload_len) {
  std::vector<uint8_t> p(kIpHeader + payload_len);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[4], id);
  p[8] = 64;
  p[9] = proto;
  std::copy_n(src.bytes.begin(), 4, p.begin() + 12);
  std::copy_n(dst.bytes.begin(), 4, p.begin() + 16);
  // Comes last: the sum must cover the finished header with its own two bytes still zero.
  put16(&p[10], internetChecksum(ByteView(p.data(), kIpHeader)));
  return p;
}

std::string questionName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // Empty labels are skipped, since a zero length byte would end the name early: "a..io."
    // becomes 1 a 2 io 0.
    if (!label.empty()) {
      out += static_cast<char>(label.size());
      out += label;
    }
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out += '\0';
  return out;
}

}  // namespace

ProbeIds ProbeIds::from(ByteView six) {
  ProbeIds ids;
  // Ports fall in 20000 to 39999; a drawn 65535 gives 20000 + 5535 = 25535. `six` must hold at
  // least 6 bytes.
  ids.port = static_cast<uint16_t>(20000 + get16(&six[0]) % 20000);
  ids.dns_id = get16(&six[2]);
  ids.echo_id = get16(&six[4]);
  return ids;
}

ProbeIds ProbeIds::draw() {
  std::string r = base::crypto::randomBytes(6);
  return from(bytesOf(r));
}

uint16_t internetChecksum(ByteView data, uint32_t sum) {
  sum = addWords(data, sum);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries are folded back in until 16 bits remain: 0x1FFFE becomes 0xFFFF, whose complement
  // is 0.
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> dnsQuery(const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids, std::string_view name) {
  std::string qname = questionName(name);
  // A 12-byte header, the name, then type and class. For "a.io" that is 12 + 6 + 4 = 22, so 30
  // with UDP and 50 in all.
  size_t msg_len = 12 + qname.size() + 4;
  size_t udp_len = kUdpHeader + msg_len;
  std::vector<uint8_t> p = ipv4Packet(tunnel, dns, kProtoUdp, ids.dns_id, udp_len);

  uint8_t* udp = p.data() + kIpHeader;
  put16(&udp[0], ids.port);
  put16(&udp[2], kDnsPort);
  put16(&udp[4], static_cast<uint16_t>(udp_len));
  uint8_t* msg = udp + kUdpHeader;
  put16(&msg[0], ids.dns_id);
  put16(&msg[2], 0x0100);  // recursion desired
  put16(&msg[4], 1);       // one question
  std::copy(qname.begin(), qname.end(), msg + 12);
  put16(&msg[12 + qname.size()], 1);      // A
  put16(&msg[12 + qname.size() + 2], 1);  // IN

  uint8_t pseudo[12] = {};
  std::copy_n(tunnel.bytes.begin(), 4, pseudo);
  std::copy_n(dns.bytes.begin(), 4, pseudo + 4);
  pseudo[9] = kProtoUdp;
  put16(&pseudo[10], static_cast<uint16_t>(udp_len));
  // The pseudo-header's 12 bytes are an even count, so its sum can simply be carried on into the
  // UDP data, whose checksum field is still zero.
  uint16_t sum = internetChecksum(ByteView(udp, udp_len), addWords(ByteView(pseudo, sizeof pseudo), 0));
  // 0 on the wire means "no checksum"; its one's-complement twin says the same sum.
  put16(&udp[6], sum == 0 ? 0xFFFF : sum);
  return p;
}

std::vector<uint8_t> echoRequest(const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids, uint16_t seq) {
  constexpr size_t kEcho = 12;
  std::vector<uint8_t> p = ipv4Packet(tunnel, dns, kProtoIcmp, ids.echo_id, kEcho);
  uint8_t* icmp = p.data() + kIpHeader;
  icmp[0] = 8;  // echo request, code 0
  put16(&icmp[4], ids.echo_id);
  put16(&icmp[6], seq);
  std::copy_n("vpn2", 4, icmp + 8);
  put16(&icmp[2], internetChecksum(ByteView(icmp, kEcho)));
  return p;
}

Answer answerKind(ByteView p, const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids) {
  // The shortest IPv4 header plus the 8 bytes of UDP or ICMP read below; the next check repeats
  // this with the real header length, such as 24 + 8 with options.
  if (p.size() < 28 || p[0] >> 4 != 4) return Answer::kNeither;
  size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (ihl < kIpHeader || p.size() < ihl + 8) return Answer::kNeither;
  if (!std::equal(p.begin() + 12, p.begin() + 16, dns.bytes.begin()) ||
      !std::equal(p.begin() + 16, p.begin() + 20, tunnel.bytes.begin())) {
    return Answer::kNeither;
  }
  const uint8_t* l4 = p.data() + ihl;
  if (p[9] == kProtoIcmp && l4[0] == 0 && get16(&l4[4]) == ids.echo_id) return Answer::kEchoReply;
  // The ports alone decide, so a DNS reply that reports an error also counts.
  if (p[9] == kProtoUdp && get16(&l4[0]) == kDnsPort && get16(&l4[2]) == ids.port) return Answer::kDns;
  return Answer::kNeither;
}

ProbeVerdict runProbe(Tap& tap, base::Clock& clock, const logx::Logger& log, std::string_view name,
                      const base::Context& ctx, const IpAddr& tunnel, const IpAddr& dns,
                      std::chrono::nanoseconds timeout) {
  if (tunnel.family != 4 || dns.family != 4) {
    log.warnf("probe skipped: tunnel_ip={} dns={} are not IPv4", tunnel.text(), dns.text());
    // Only IPv4 probes can be built, so other families pass untested instead of failing the
    // tunnel.
    return ProbeVerdict::kUseful;
  }
  const ProbeIds ids = ProbeIds::draw();
  // By value: a write that loaded the capture may still match after we return.
  auto cap = std::make_shared<Capture>(
      [tunnel, dns, ids](ByteView p) { return answerKind(p, tunnel, dns, ids) != Answer::kNeither; });
  // Installed before the first inject, so that a quick answer is not missed.
  tap.setCapture(cap);
  struct Uninstall {
    Tap& tap;
    const std::shared_ptr<Capture>& cap;
    ~Uninstall() { tap.clearCapture(cap); }
  } uninstall{tap, cap};

  base::Context deadline = base::Context::withTimeout(ctx, clock, timeout);
  base::Context::Registration woken = deadline.onDone([cap] { cap->wake(); });
  base::MonoTime tick = clock.mono() + kProbeRound;
  bool got_any = false;

  for (uint16_t round = 1;; ++round) {
    tap.inject(dnsQuery(tunnel, dns, ids, name));
    tap.inject(echoRequest(tunnel, dns, ids, round));
    std::unique_ptr<base::Clock::Timer> ticker = clock.after(tick - clock.mono(), [cap] { cap->wake(); });
    for (;;) {
      auto packet = cap->wait([&] { return deadline.done() || clock.mono() >= tick; });
      if (packet) {
        got_any = true;
        if (answerKind(*packet, tunnel, dns, ids) == Answer::kDns) return ProbeVerdict::kUseful;
        continue;
      }
      if (deadline.done()) return got_any ? ProbeVerdict::kNoDns : ProbeVerdict::kSilent;
      break;  // the next round is due
    }
    // A tick missed while busy is dropped, as a ticker does.
    base::MonoTime now = clock.mono();
    // Moves tick past now in whole rounds: if now is 2.3 rounds late, tick advances by 3.
    tick += ((now - tick) / kProbeRound + 1) * kProbeRound;
  }
}

}  // namespace orv::wg
