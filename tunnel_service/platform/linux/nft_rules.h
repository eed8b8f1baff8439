// The service's firewall as nftables text: one table, built whole from the
// inputs, so every rule set can be compared with a golden file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

inline constexpr std::string_view kFirewallTable = "inet orvane";
// An unowned copy of a blocking rule set, where the kernel cannot keep an
// owned table after its owner: it holds the block through a crash.
inline constexpr std::string_view kFirewallCopyTable = "inet orvane_keep";

struct RuleSetInput {
  int tun_index = 0;             // the tunnel's interface; 0 without a tunnel (the hold)
  std::vector<std::string> dns;  // the tunnel's DNS servers; texts that are no address are dropped
  bool block = false;            // the kill switch's block with its exceptions
  // The local resolver stub must stay reachable, or all name resolution stops
  // while DNS is limited to the tunnel's servers.
  bool resolver_stub = false;
};

// The table with every rule for `in`, owned by the process that installs it:
// no other program's flush or delete reaches it.
std::string firewallTableText(const RuleSetInput& in);

// The same rules in the unowned copy.
std::string firewallCopyText(const RuleSetInput& in);

// The rules of a blocking `in` for a table of ours that already exists,
// replacing whatever rules it has: its base chains are added where missing
// (a crash may have left the table before its chains).
std::string firewallRulesText(const RuleSetInput& in);

// One batch that makes `in` the only rule set in force: the old table (when
// there is one) goes in the same transaction that brings the new one.
std::string firewallReplaceBatch(const RuleSetInput& in, bool table_in_force);

// Removes the unowned copy whether or not it is there.
std::string firewallDropCopy();

}  // namespace orv::platform
