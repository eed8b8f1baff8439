// The usefulness probe: a DNS query and an ICMP echo request sent through the
// tunnel to the grant's DNS server every 700 ms, and whether a DNS answer,
// only an echo reply, or nothing came back. The answers are taken out of the
// tunnel by a capture on the tap and never reach the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "logx/logx.h"
#include "wg/crypto.h"
#include "wg/socket_binding.h"
#include "wg/tap.h"

namespace orv::wg {

// The probe's verdicts.
enum class ProbeVerdict {
  kUseful,  // a DNS answer came back, or the probe was skipped
  kSilent,  // nothing came back
  kNoDns,   // something came back, but no DNS answer
};

inline constexpr std::chrono::milliseconds kProbeRound{700};
// Reserved for documentation and tests, so asking for it leaks nothing; any
// answer, an error code included, shows the server is reachable.
inline constexpr std::string_view kDefaultProbeName = "example.com";

// What one probe sends from and matches answers by.
struct ProbeIds {
  uint16_t port = 0;  // UDP source port, 20000..39999
  uint16_t dns_id = 0;
  uint16_t echo_id = 0;

  // From 6 random bytes.
  static ProbeIds draw();
  static ProbeIds from(ByteView six);
};

enum class Answer { kNeither, kEchoReply, kDns };

// The Internet checksum (RFC 1071) of `data`, continuing a partial sum.
uint16_t internetChecksum(ByteView data, uint32_t sum = 0);

// IPv4 + UDP + DNS query for `name` (type A, class IN, recursion desired)
// from tunnel:ids.port to dns:53.
std::vector<uint8_t> dnsQuery(const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids, std::string_view name);
// IPv4 + ICMP echo request with the probe's identifier, sequence `seq` and
// the payload "vpn2".
std::vector<uint8_t> echoRequest(const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids, uint16_t seq);

// What a packet coming out of the tunnel is to the probe: an echo reply or
// a DNS answer from dns to tunnel carrying the probe's identifier or port.
Answer answerKind(ByteView packet, const IpAddr& tunnel, const IpAddr& dns, const ProbeIds& ids);

// Runs one probe through `tap`; one of the verdicts above. An address that
// is not IPv4 skips the probe (a warning in `log`) with ProbeVerdict::kUseful.
ProbeVerdict runProbe(Tap& tap, base::Clock& clock, const logx::Logger& log, std::string_view name,
                      const base::Context& ctx, const IpAddr& tunnel, const IpAddr& dns,
                      std::chrono::nanoseconds timeout);

}  // namespace orv::wg
