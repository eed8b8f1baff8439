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

struct Chain {
  std::string name;
  std::string head;  // type, hook, priority and policy
  std::vector<std::string> rules;
};

// DHCP and neighbour discovery pass the block in both directions.
void outgoingExceptions(std::vector<std::string>& out) {
  out.emplace_back("ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept");
  out.emplace_back("ip6 saddr fe80::/10 ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 accept");
  out.emplace_back("ip6 daddr ff02::2 icmpv6 type nd-router-solicit icmpv6 code 0 accept");
  out.emplace_back("icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
}

void incomingExceptions(std::vector<std::string>& out) {
  out.emplace_back("udp sport 67 udp dport 68 accept");
  out.emplace_back("ip6 saddr fe80::/10 ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept");
  out.emplace_back("ip6 saddr fe80::/10 icmpv6 type nd-router-advert icmpv6 code 0 accept");
  out.emplace_back("icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
  out.emplace_back("ip6 saddr fe80::/10 icmpv6 type nd-redirect icmpv6 code 0 accept");
}

Chain outputChain(const RuleSetInput& in, const DnsSets& dns) {
  Chain c{"output", "type filter hook output priority filter - 5; policy accept;", {}};
  // The connection keeps the mark, so the answers to the service pass too.
  c.rules.push_back(fmt::format("meta mark & {:#010x} == {:#010x} accept", kServiceMarkMask, kServiceMark));
  if (!dns.v4.empty() || !dns.v6.empty()) {
    if (!dns.v4.empty()) c.rules.push_back("meta l4proto { tcp, udp } th dport 53 ip daddr " + set(dns.v4) + " accept");
    if (!dns.v6.empty()) {
      c.rules.push_back("meta l4proto { tcp, udp } th dport 53 ip6 daddr " + set(dns.v6) + " accept");
    }
    c.rules.emplace_back("meta l4proto { tcp, udp } th dport 53 drop");
  }
  if (!in.block) return c;
  c.rules.emplace_back("oifname \"lo\" accept");
  if (in.tun_index != 0) c.rules.push_back(fmt::format("oif {} accept", in.tun_index));
  outgoingExceptions(c.rules);
  c.rules.emplace_back("drop");
  return c;
}

Chain inputChain(const RuleSetInput& in, const DnsSets& dns) {
  Chain c{"input", "type filter hook input priority filter - 5; policy accept;", {}};
  // Packets for the service's sockets, found by the socket they reach. The
  // service's sockets never take traffic through the tunnel, so the tunnel's
  // packets skip the lookup, which costs throughput.
  const std::string skip_tun = in.tun_index != 0 ? fmt::format("iif != {} ", in.tun_index) : "";
  c.rules.push_back(
      fmt::format("{}socket mark & {:#010x} == {:#010x} accept", skip_tun, kServiceMarkMask, kServiceMark));
  if (!dns.v4.empty() || !dns.v6.empty()) {
    if (!dns.v4.empty()) c.rules.push_back("meta l4proto { tcp, udp } th sport 53 ip saddr " + set(dns.v4) + " accept");
    if (!dns.v6.empty()) {
      c.rules.push_back("meta l4proto { tcp, udp } th sport 53 ip6 saddr " + set(dns.v6) + " accept");
    }
    c.rules.emplace_back("meta l4proto { tcp, udp } th sport 53 drop");
  }
  if (!in.block) return c;
  c.rules.emplace_back("iifname \"lo\" accept");
  if (in.tun_index != 0) c.rules.push_back(fmt::format("iif {} accept", in.tun_index));
  incomingExceptions(c.rules);
  c.rules.emplace_back("drop");
  return c;
}

// Traffic of containers, virtual machines or devices behind this machine: only
// into the tunnel and its answers back, nothing at all in the hold.
Chain forwardChain(const RuleSetInput& in) {
  Chain c{"forward", "type filter hook forward priority filter - 5; policy accept;", {}};
  if (in.tun_index != 0) {
    c.rules.push_back(fmt::format("oif {} accept", in.tun_index));
    c.rules.push_back(fmt::format("iif {} ct state established,related accept", in.tun_index));
  }
  outgoingExceptions(c.rules);
  incomingExceptions(c.rules);
  c.rules.emplace_back("drop");
  return c;
}

std::vector<Chain> chains(const RuleSetInput& in) {
  const DnsSets dns = splitDns(in);
  std::vector<Chain> out = {outputChain(in, dns), inputChain(in, dns)};
  if (in.block) out.push_back(forwardChain(in));
  return out;
}

std::string tableText(std::string_view table, std::string_view flags, const RuleSetInput& in) {
  std::string out = fmt::format("table {} {{\n", table);
  if (!flags.empty()) out += fmt::format("\tflags {}\n", flags);
  for (const Chain& c : chains(in)) {
    out += fmt::format("\tchain {} {{\n\t\t{}\n", c.name, c.head);
    for (const std::string& rule : c.rules) out += fmt::format("\t\t{}\n", rule);
    out += "\t}\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

std::string firewallTableText(const RuleSetInput& in) { return tableText(kFirewallTable, "owner", in); }

std::string firewallCopyText(const RuleSetInput& in) { return tableText(kFirewallCopyTable, "", in); }

std::string firewallRulesText(const RuleSetInput& in) {
  const std::vector<Chain> all = chains(in);
  std::string out;
  // Adding a chain that is there as it stands changes nothing.
  for (const Chain& c : all) out += fmt::format("add chain {} {} {{ {} }}\n", kFirewallTable, c.name, c.head);
  out += fmt::format("flush table {}\n", kFirewallTable);
  for (const Chain& c : all) {
    for (const std::string& rule : c.rules) out += fmt::format("add rule {} {} {}\n", kFirewallTable, c.name, rule);
  }
  return out;
}

std::string firewallReplaceBatch(const RuleSetInput& in, bool table_in_force) {
  std::string out;
  if (table_in_force) out = fmt::format("delete table {}\n", kFirewallTable);
  return out + firewallTableText(in);
}

std::string firewallDropCopy() {
  // Adding an unowned table that is there changes nothing, so the delete
  // always finds one.
  return fmt::format("add table {0}\ndelete table {0}\n", kFirewallCopyTable);
}

}  // namespace orv::platform
