#include "platform/linux/nft_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv::platform {
namespace {

std::string goldenPath(const std::string& name) { return std::string(ORV_NFT_GOLDEN_DIR) + "/" + name + ".nft"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct GoldenCase {
  const char* name;
  RuleSetInput in;
};

// One rule set for each situation of the kill switch, plus the DNS variants
// that change which allow rules exist.
const GoldenCase kCases[] = {
    {"tunnel_switch_off_no_dns", {7, {}, false, false}},
    {"tunnel_switch_off_dns", {7, {"10.0.0.1", "fd00::53"}, false, false}},
    {"tunnel_switch_on_dns4", {7, {"10.0.0.1"}, true, false}},
    {"tunnel_switch_on_dns_stub", {7, {"10.0.0.1", "10.0.0.2"}, true, true}},
    {"hold", {0, {}, true, false}},
};

TEST(NftRules, MatchGoldenFiles) {
  // ORV_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
  const bool update = std::getenv("ORV_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = firewallTableText(c.in);
    if (update) std::ofstream(goldenPath(c.name)) << text;
    EXPECT_EQ(text, readFile(goldenPath(c.name)));
  }
}

TEST(NftRules, DnsServersAreFilteredAndSortedByFamily) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      // A text that is no address is dropped without a trace; both families get their allow rule.
      {{"10.0.0.1", "not-an-address", "fd00::53"},
       {"ip daddr { 10.0.0.1 } accept", "ip6 daddr { fd00::53 } accept", "th dport 53 drop"},
       {"not-an-address"}},
      // An IPv4-mapped address counts as IPv6.
      {{"::ffff:10.0.0.9"}, {"ip6 daddr { ::ffff:10.0.0.9 } accept"}, {"ip daddr {"}},
      // Nothing usable: no DNS rule at all, so no query is blocked.
      {{"junk", "10.0.0.300", "10.0.0.1; drop"}, {}, {"dport 53", "10.0.0.1"}},
      // Several servers of one family are alternatives of one set.
      {{"10.0.0.1", "10.0.0.2"}, {"ip daddr { 10.0.0.1, 10.0.0.2 } accept"}, {"ip6 daddr {"}},
  };
  for (const Case& c : cases) {
    const std::string text = firewallTableText({7, c.dns, false, false});
    SCOPED_TRACE(text);
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s;
  }
}

TEST(NftRules, StubIsAllowedOnlyWhereDnsIsLimited) {
  EXPECT_EQ(firewallTableText({7, {}, true, true}), firewallTableText({7, {}, true, false}));
  EXPECT_NE(firewallTableText({7, {"fd00::53"}, false, true}).find("ip daddr { 127.0.0.53, 127.0.0.54 } accept"),
            std::string::npos);
}

TEST(NftRules, ReplaceBatchDropsTheOldTableInTheSameTransaction) {
  const RuleSetInput hold{0, {}, true, false};
  EXPECT_EQ(firewallReplaceBatch(hold, false), firewallTableText(hold));
  EXPECT_EQ(firewallReplaceBatch(hold, true), "delete table inet orvane\n" + firewallTableText(hold));
  EXPECT_EQ(firewallDropCopy(), "add table inet orvane_keep\ndelete table inet orvane_keep\n");
}

// The copy and the rules for a table that exists say what the owned table
// says, rule for rule.
TEST(NftRules, CopyAndRuleCommandsCarryTheSameRules) {
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string table = firewallTableText(c.in);
    std::string copy = firewallCopyText(c.in);
    ASSERT_EQ(copy.rfind("table inet orvane_keep {\n\tchain output {", 0), 0u) << copy;
    copy.replace(0, copy.find('{'), "table inet orvane ");
    EXPECT_EQ(copy.insert(copy.find('\n') + 1, "\tflags owner\n"), table);
    if (!c.in.block) continue;
    // Each chain as it stands, then each rule line of the table, in its chain, in order.
    std::string chains, rules;
    std::string chain;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("\tchain ", 0) == 0) chain = line.substr(7, line.find(' ', 7) - 7);
      if (line.rfind("\t\ttype filter hook", 0) == 0) {
        chains += "add chain inet orvane " + chain + " { " + line.substr(2) + " }\n";
      } else if (line.rfind("\t\t", 0) == 0) {
        rules += "add rule inet orvane " + chain + " " + line.substr(2) + "\n";
      }
    }
    EXPECT_EQ(firewallRulesText(c.in), chains + "flush table inet orvane\n" + rules);
  }
}

}  // namespace
}  // namespace orv::platform
