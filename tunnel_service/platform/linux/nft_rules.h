// The service's firewall as nftables text: one table, built whole from the
// inputs, so every rule set can be compared with a golden file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

inline constexpr std::string_view kFirewallTable = "inet orvane";

struct RuleSetInput {
  int tun_index = 0;             // the tunnel's interface; 0 without a tunnel (the hold)
  std::vector<std::string> dns;  // the tunnel's DNS servers; texts that are no address are dropped
  bool block = false;            // the kill switch's block with its exceptions
  // The local resolver stub must stay reachable, or all name resolution stops
  // while DNS is limited to the tunnel's servers.
  bool resolver_stub = false;
};

// The table with every rule for `in`; owned by the process that installs it
// unless it blocks.
std::string firewallTableText(const RuleSetInput& in);

// One batch that makes `in` the only rule set in force: the old table (when
// there is one) goes in the same transaction that brings the new one.
std::string firewallReplaceBatch(const RuleSetInput& in, bool table_in_force);

}  // namespace orv::platform
