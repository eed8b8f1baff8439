#include "platform/linux/nft_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "platform/linux/marks.h"

namespace orv::platform {
namespace {

constexpr std::string_view kResolverStubs[] = {"127.0.0.53", "127.0.0.54"};

struct DnsSets {
  std::vector<std::string> v4;
  std::vector<std::string> v6;  // IPv4-mapped addresses count as IPv6
};

DnsSets splitDns(const RuleSetInput& in) {
  DnsSets out;
  for (const std::string& s : in.dns) {
    unsigned char buf[16];
    char text[INET6_ADDRSTRLEN];
    // Printed back from the parsed bytes, so nothing but an address reaches the rule text.
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
      out.v4.emplace_back(::inet_ntop(AF_INET, buf, text, sizeof text));
    } else if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
      out.v6.emplace_back(::inet_ntop(AF_INET6, buf, text, sizeof text));
    }
  }
  if (!out.v4.empty() || !out.v6.empty()) {
    if (in.resolver_stub) {
      for (std::string_view stub : kResolverStubs) out.v4.emplace_back(stub);
    }
  }
  return out;
}

std::string set(const std::vector<std::string>& items) { return fmt::format("{{ {} }}", fmt::join(items, ", ")); }

void line(std::string& out, std::string_view rule) {
  out += "\t\t";
  out += rule;
  out += '\n';
}

// DHCP and neighbour discovery pass the block in both directions.
void outgoingExceptions(std::string& out) {
  line(out, "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept");
  line(out, "ip6 saddr fe80::/10 ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 accept");
  line(out, "ip6 daddr ff02::2 icmpv6 type nd-router-solicit icmpv6 code 0 accept");
  line(out, "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
}

void incomingExceptions(std::string& out) {
  line(out, "udp sport 67 udp dport 68 accept");
  line(out, "ip6 saddr fe80::/10 ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept");
  line(out, "ip6 saddr fe80::/10 icmpv6 type nd-router-advert icmpv6 code 0 accept");
  line(out, "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
  line(out, "ip6 saddr fe80::/10 icmpv6 type nd-redirect icmpv6 code 0 accept");
}

void outputChain(std::string& out, const RuleSetInput& in, const DnsSets& dns) {
  out += "\tchain output {\n\t\ttype filter hook output priority filter - 5; policy accept;\n";
  // The connection keeps the mark, so the answers to the service pass too.
  line(out, fmt::format("meta mark & {:#010x} == {:#010x} accept", kServiceMarkMask, kServiceMark));
  if (!dns.v4.empty() || !dns.v6.empty()) {
    if (!dns.v4.empty()) line(out, "meta l4proto { tcp, udp } th dport 53 ip daddr " + set(dns.v4) + " accept");
    if (!dns.v6.empty()) line(out, "meta l4proto { tcp, udp } th dport 53 ip6 daddr " + set(dns.v6) + " accept");
    line(out, "meta l4proto { tcp, udp } th dport 53 drop");
  }
  if (!in.block) {
    out += "\t}\n";
    return;
  }
  line(out, "oifname \"lo\" accept");
  if (in.tun_index != 0) line(out, fmt::format("oif {} accept", in.tun_index));
  outgoingExceptions(out);
  line(out, "drop");
  out += "\t}\n";
}

void inputChain(std::string& out, const RuleSetInput& in, const DnsSets& dns) {
  out += "\tchain input {\n\t\ttype filter hook input priority filter - 5; policy accept;\n";
  // Packets for the service's sockets, found by the socket they reach. The
  // service's sockets never take traffic through the tunnel, so the tunnel's
  // packets skip the lookup, which costs throughput.
  const std::string skip_tun = in.tun_index != 0 ? fmt::format("iif != {} ", in.tun_index) : "";
  line(out, fmt::format("{}socket mark & {:#010x} == {:#010x} accept", skip_tun, kServiceMarkMask, kServiceMark));
  if (!dns.v4.empty() || !dns.v6.empty()) {
    if (!dns.v4.empty()) line(out, "meta l4proto { tcp, udp } th sport 53 ip saddr " + set(dns.v4) + " accept");
    if (!dns.v6.empty()) line(out, "meta l4proto { tcp, udp } th sport 53 ip6 saddr " + set(dns.v6) + " accept");
    line(out, "meta l4proto { tcp, udp } th sport 53 drop");
  }
  if (!in.block) {
    out += "\t}\n";
    return;
  }
  line(out, "iifname \"lo\" accept");
  if (in.tun_index != 0) line(out, fmt::format("iif {} accept", in.tun_index));
  incomingExceptions(out);
  line(out, "drop");
  out += "\t}\n";
}

// Traffic of containers, virtual machines or devices behind this machine: only
// into the tunnel and its answers back, nothing at all in the hold.
void forwardChain(std::string& out, const RuleSetInput& in) {
  if (!in.block) return;
  out += "\tchain forward {\n\t\ttype filter hook forward priority filter - 5; policy accept;\n";
  if (in.tun_index != 0) {
    line(out, fmt::format("oif {} accept", in.tun_index));
    line(out, fmt::format("iif {} ct state established,related accept", in.tun_index));
  }
  outgoingExceptions(out);
  incomingExceptions(out);
  line(out, "drop");
  out += "\t}\n";
}

}  // namespace

std::string firewallTableText(const RuleSetInput& in) {
  const DnsSets dns = splitDns(in);
  std::string out = fmt::format("table {} {{\n", kFirewallTable);
  // The block outlives the process, so a crash opens nothing: the tunnel's
  // permit goes with its interface, and the next start or the unit's step
  // after the process replaces the rest. Without the block the table is the
  // process's own and goes with it.
  if (!in.block) out += "\tflags owner\n";
  outputChain(out, in, dns);
  inputChain(out, in, dns);
  forwardChain(out, in);
  out += "}\n";
  return out;
}

std::string firewallReplaceBatch(const RuleSetInput& in, bool table_in_force) {
  std::string out;
  if (table_in_force) out = fmt::format("delete table {}\n", kFirewallTable);
  return out + firewallTableText(in);
}

}  // namespace orv::platform
