/*
 * Exercises decoding, the address filter, the orderings and the UI summaries through the public
 * interface. Several tests share the payload k_fixture and compare node keys in order, so a change
 * to one of its nodes or pairs has to be followed through the expectations of each of them. A
 * scripted Rand replaces chance with chosen draws and records the range asked for, which makes the
 * weighted walk exactly predictable. orderIds() and chainIds() turn an error into a list holding
 * its text, so one table can cover both results and failures.
 */
#include "catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orv::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Replays scripted draws (0 once the script runs out) and records every n asked for.
class ScriptedRand : public Rand {
 public:
  // With no script, each draw is 0 and the shuffle returns its candidates in the order given.
  explicit ScriptedRand(std::vector<int64_t> script = {}) : script_(std::move(script)) {}
  int64_t intn(int64_t n) override {
    // Recorded before the script is consulted, so draws past its end are counted too. The answer
    // is not checked against n, which lets a test return a value out of range.
    asked.push_back(n);
    return next_ < script_.size() ? script_[next_++] : 0;
  }
  std::vector<int64_t> asked;

 private:
  std::vector<int64_t> script_;
  size_t next_ = 0;
};

// Records a failure and carries on with an empty Catalog, since the ASSERT macros cannot be used
// in a function that returns a value.
Catalog mustParse(const std::string& text) {
  auto cat = parse(text);
  EXPECT_TRUE(cat.ok()) << (cat.ok() ? "" : cat.error().text());
  return cat.ok() ? *cat : Catalog{};
}

// Lists key() rather than id, so that two chains to one exit stay distinct: "us1@de1" and
// "us1@de3".
std::vector<std::string> ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.key());
  return out;
}

// order()'s results are compared with a Rand that always draws 0: the walk then
// picks the first remaining node each time, so the result is catalogue order.
std::vector<std::string> orderIds(const Catalog& cat, std::string_view country, const KeySet& excluded = {},
                                  bool skip_leaving = false) {
  ScriptedRand rnd;
  auto r = cat.order(country, excluded, skip_leaving, rnd);
  // The error text becomes the only element, which lets a table row expect a failure in the same
  // field as a list of nodes.
  if (!r.ok()) return {r.error().text()};
  EXPECT_EQ(rnd.asked.size(), r->size()) << "one draw per returned node";
  return ids(*r);
}

// The counterpart of orderIds() for chains, with the same zero draws, so results follow the order
// of multihop_pairs.
std::vector<std::string> chainIds(const Catalog& cat, std::string_view entry, std::string_view exit,
                                  const KeySet& excluded = {}, bool skip_leaving = false) {
  ScriptedRand rnd;
  auto r = cat.chainOrder(entry, exit, excluded, skip_leaving, rnd);
  if (!r.ok()) return {r.error().text()};
  EXPECT_EQ(rnd.asked.size(), r->size());
  return ids(*r);
}

// The nodes cover the cases: de2 has weight 0 and us2 a negative one, de3 leaves and lists a
// wstunnel entry before its "wg" one, nl1 has TLS only, nl2 has no usable path, and the last node
// repeats the id de1 in another country. Among the pairs are a TLS-only entry, an unknown exit and
// a port of 0. The unknown member must not make decoding fail.
const char* k_fixture = R"({
  "fmt": "catalog/1", "network_id": "orvane", "version": 9, "issued_at": 100, "expires_at": 200,
  "api": {"base_urls": ["https://a.example/"], "addresses": ["192.0.2.1:443"]},
  "persistent_keepalive_sec": 25,
  "path_policy": {"ladder": {"failures_per_entry": 2, "entries_before_fallback": 3}, "probe": {"window_sec": 4.5}},
  "unknown_member": {"ignored": true},
  "nodes": [
    {"id": "de1", "country_iso": "de", "city": "fra", "tier": "paid",
     "entry_points": [{"address": "198.51.100.1", "port": 51820}]},
    {"id": "de2", "country_iso": "DE", "city": "ber", "weight": 0,
     "entry_points": [{"address": "198.51.100.2", "port": 51820, "path": "wg"}]},
    {"id": "de3", "country_iso": "De", "city": "fra", "tags": ["leave"],
     "entry_points": [{"address": "198.51.100.3", "port": 443, "path": "wstunnel"},
                      {"address": "198.51.100.33", "port": 51820}]},
    {"id": "nl1", "country_iso": "NL", "city": "ams",
     "tls": {"address": "nl1.example", "port": 443, "sha256": "ab"}},
    {"id": "nl2", "country_iso": "nl", "entry_points": [{"address": "x", "port": 1, "path": "other"}]},
    {"id": "fr1", "country_iso": "FR ", "entry_points": [{"address": "203.0.113.1", "port": 51820}]},
    {"id": "nocc", "country_iso": "", "entry_points": [{"address": "203.0.113.2", "port": 51820}]},
    {"id": "us1", "country_iso": "US", "city": "nyc", "tier": "free", "weight": 50,
     "entry_points": [{"address": "2001:db8::1", "port": 51820}],
     "tls": {"address": "us1.example", "port": 443}},
    {"id": "us2", "country_iso": "us", "city": "lax", "tier": "paid", "weight": -3,
     "entry_points": [{"address": "203.0.113.9", "port": 51820}]},
    {"id": "de1", "country_iso": "PL", "entry_points": [{"address": "192.0.2.99", "port": 1}]}
  ],
  "multihop_pairs": [
    {"entry_node": "de1", "exit_node": "us1", "entry_port": 6000},
    {"entry_node": "de3", "exit_node": "us1", "entry_port": 6001},
    {"entry_node": "nl1", "exit_node": "us1", "entry_port": 6002},
    {"entry_node": "de1", "exit_node": "gone", "entry_port": 6003},
    {"entry_node": "de2", "exit_node": "us1", "entry_port": 0},
    {"entry_node": "us1", "exit_node": "de1", "entry_port": 6004},
    {"entry_node": "de2", "exit_node": "us2", "entry_port": 6005}
  ]
})";

TEST(Parse, ReadsEveryMember) {
  Catalog cat = mustParse(k_fixture);
  EXPECT_EQ(cat.fmt, "catalog/1");
  EXPECT_EQ(cat.network_id, "orvane");
  EXPECT_EQ(cat.version, 9);
  EXPECT_EQ(cat.issued_at, 100);
  EXPECT_EQ(cat.expires_at, 200);
  EXPECT_THAT(cat.api.base_urls, ElementsAre("https://a.example/"));
  EXPECT_THAT(cat.api.addresses, ElementsAre("192.0.2.1:443"));
  EXPECT_EQ(cat.persistent_keepalive_sec, 25);
  EXPECT_EQ(cat.path_policy.ladder.failures_per_entry, 2);
  EXPECT_EQ(cat.path_policy.ladder.entries_before_fallback, 3);
  // The fixture does not mention the flag, and absence counts as true.
  EXPECT_TRUE(cat.path_policy.refreshBeforeTerminal());
  EXPECT_DOUBLE_EQ(cat.path_policy.probe.window_sec, 4.5);
  // Ten includes both nodes called de1: decoding does not merge repeated ids.
  ASSERT_EQ(cat.nodes.size(), 10u);
  EXPECT_EQ(cat.multihop_pairs.size(), 7u);
  EXPECT_TRUE(cat.awg_params.is_null());
  EXPECT_THAT(cat.dropped, IsEmpty());

  const Node* de1 = cat.node("de1");
  ASSERT_NE(de1, nullptr);
  EXPECT_EQ(de1->country_iso, "de") << "the first node with the id";
  EXPECT_EQ(cat.node("missing"), nullptr);

  // A given 0 or -3 is reported as it stands; only an absent weight becomes 100.
  EXPECT_EQ(cat.node("de2")->effectiveWeight(), 0);
  EXPECT_EQ(cat.node("us2")->effectiveWeight(), -3);
  EXPECT_EQ(de1->effectiveWeight(), 100);
  EXPECT_TRUE(de1->isPaid());
  EXPECT_FALSE(cat.node("us1")->isPaid());
  EXPECT_TRUE(cat.node("de3")->leaving());
  EXPECT_FALSE(de1->isChain());
  EXPECT_EQ(de1->key(), "de1");

  // The wstunnel entry is passed over, and the second entry qualifies although its path is absent,
  // because an empty path counts as "wg".
  std::vector<EntryPoint> wg = cat.node("de3")->wgEntries();
  ASSERT_EQ(wg.size(), 1u);
  EXPECT_EQ(wg[0].address, "198.51.100.33");
  EXPECT_EQ(wg[0].pathKind(), "wg");
  EXPECT_EQ(cat.node("de3")->entry_points[0].pathKind(), "wstunnel");
  ASSERT_TRUE(cat.node("nl1")->tls.has_value());
  EXPECT_EQ(cat.node("nl1")->tls->sha256, "ab");
  EXPECT_FALSE(de1->tls.has_value());
}

// Null and absence must mean the same for optional members, while an explicit false or an empty
// object must be kept as a value.
TEST(Parse, OptionalMembers) {
  EXPECT_FALSE(mustParse(R"({"path_policy":{"ladder":{"refresh_catalog_before_terminal":false}}})")
                   .path_policy.refreshBeforeTerminal());
  EXPECT_TRUE(mustParse(R"({"path_policy":{"ladder":{"refresh_catalog_before_terminal":null}}})")
                  .path_policy.refreshBeforeTerminal());
  EXPECT_FALSE(mustParse(R"({"nodes":[{"id":"a","tls":null}]})").nodes[0].tls.has_value());
  // An empty object is still a TLS entry, with default fields; this is what sets it apart from the
  // null above.
  EXPECT_TRUE(mustParse(R"({"nodes":[{"id":"a","tls":{}}]})").nodes[0].tls.has_value());
  EXPECT_FALSE(mustParse(R"({"nodes":[{"id":"a","weight":null}]})").nodes[0].weight.has_value());

  Catalog with_null = mustParse(R"({"version":1,"awg_params":null})");
  Catalog without = mustParse(R"({"version":1})");
  EXPECT_TRUE(with_null.awg_params.is_null());
  // Null and absent parameters compare equal, so a consumer cannot tell them apart.
  EXPECT_EQ(with_null.awg_params, without.awg_params);
  // The parameters are kept as received, nested array included, without a struct of their own.
  EXPECT_EQ(mustParse(R"({"awg_params":{"jc":4,"h":[1,2]}})").awg_params,
            base::json::Value::parse(R"({"jc":4,"h":[1,2]})"));
}

TEST(Parse, Failures) {
  // Covers broken syntax, a wrong type at the top level and in nested records, and numbers an
  // int64 cannot hold: 1.5 has a fraction and 99999999999999999999 is beyond the range.
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"version": 1)",
      R"([1,2])",
      R"({"version": "9"})",
      R"({"version": 1.5})",
      R"({"version": 99999999999999999999})",
      R"({"nodes": "x"})",
      R"({"nodes": [{"weight": "heavy"}]})",
      R"({"nodes": [{"tls": 5}]})",
      R"({"nodes": [{"entry_points": [{"port": "443"}]}]})",
      R"({"multihop_pairs": [{"entry_port": true}]})",
      R"({"path_policy": {"probe": {"window_sec": "6"}}})",
  };
  for (const std::string& text : bad) {
    auto r = parse(text);
    // Has to stop the test here, because the next line reads the error.
    ASSERT_FALSE(r.ok()) << text;
    // Only the prefix is fixed; the cause after it comes from the decoder.
    EXPECT_THAT(r.error().text(), StartsWith("catalog: payload does not decode: ")) << text;
  }
  // The literal null decodes to an empty catalogue, as for any record.
  EXPECT_TRUE(parse("null").ok());
}

TEST(Parse, LeavesOutNodesWithUnsafeAddresses) {
  Catalog cat = mustParse(R"({"nodes":[
    {"id":"ok4","entry_points":[{"address":"198.51.100.1","port":1}]},
    {"id":"ok6","entry_points":[{"address":"2001:db8::1","port":1}],"tls":{"address":"[2001:db8::2]","port":443}},
    {"id":"nl","entry_points":[{"address":"1.2.3.4\nallowed_ip=0.0.0.0/0","port":1}]},
    {"id":"eq","entry_points":[{"address":"a=b","port":1}]},
    {"id":"blank","entry_points":[{"address":"a b","port":1}]},
    {"id":"ctl","tls":{"address":"host\u0001","port":1}},
    {"id":"cr","tls":{"address":"host\r\nX-Evil: 1","port":1}},
    {"id":"del","entry_points":[{"address":"host\u007f","port":1}]}
  ]})");
  // Colons and brackets are allowed, so both spellings of an IPv6 address pass.
  EXPECT_THAT(ids(cat.nodes), ElementsAre("ok4", "ok6"));
  // The order is that of the payload. For "ctl" and "cr" the TLS address alone is enough to drop
  // the node.
  EXPECT_THAT(cat.dropped, ElementsAre("nl", "eq", "blank", "ctl", "cr", "del"));
}

TEST(HostPort, JoinsWithBracketsForIPv6Only) {
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  } cases[] = {
      {"198.51.100.1", 51820, "198.51.100.1:51820"},
      {"node.example", 443, "node.example:443"},
      {"2001:db8::1", 51820, "[2001:db8::1]:51820"},
      {"::1", 1, "[::1]:1"},
      {"fe80::1%eth0", 7, "[fe80::1%eth0]:7"},
      {"[2001:db8::1]", 51820, "[2001:db8::1]:51820"},
      {"", 0, ":0"},
  };
  for (const Case& c : cases) {
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Both structs are tried because each has its own hostPort().
    EXPECT_EQ((EntryPoint{c.address, c.port, "", ""}.hostPort()), c.want);
    EXPECT_EQ((TLSEntry{c.address, c.port, ""}.hostPort()), c.want);
  }
}

// With zero draws the expected lists follow fixture order. The first row ends in a second de1, the
// one in PL, because order() walks the nodes themselves and does not look them up by id.
TEST(Order, SelectsCandidates) {
  Catalog cat = mustParse(k_fixture);
  struct Case {
    std::string name;
    std::string country;
    KeySet excluded;
    bool skip_leaving;
    std::vector<std::string> want;
  } cases[] = {
      // de2 has weight 0 while others are positive; nl2 has no usable path;
      // fr1's own code has a trailing blank; nocc is in no country.
      {"every country", "", {}, false, {"de1", "de3", "nl1", "fr1", "nocc", "us1", "de1"}},
      {"upper", "DE", {}, false, {"de1", "de3"}},
      {"lower", "de", {}, false, {"de1", "de3"}},
      {"blanks and mixed case", " \tdE\n", {}, false, {"de1", "de3"}},
      {"skip leaving", "DE", {}, true, {"de1"}},
      {"excluded", "DE", {"de1"}, false, {"de3"}},
      {"excluded and leaving leave only weight 0", "DE", {"de1"}, true, {"de2"}},
      {"TLS-only node", "NL", {}, false, {"nl1"}},
      {"node without any path", "NL", {"nl1"}, false, {"catalog: no node in this country"}},
      {"node code with trailing blank", "FR", {}, false, {"catalog: no node in this country"}},
      {"node code matched as written", "FR ", {}, false, {"catalog: no node in this country"}},
      {"unknown", "XX", {}, false, {"catalog: no node in this country"}},
      {"negative weight dropped", "US", {}, false, {"us1"}},
      {"only non-positive weights", "US", {"us1"}, false, {"us2"}},
      {"chain key does not exclude the node", "US", {"us1@de1"}, false, {"us1"}},
  };
  // Compares whole lists, so an extra candidate or a changed order fails as well as an absent one.
  for (const Case& c : cases) {
    EXPECT_EQ(orderIds(cat, c.country, c.excluded, c.skip_leaving), c.want) << c.name;
  }

  ScriptedRand rnd;
  auto none = cat.order("XX", {}, false, rnd);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(errNoNode()));
  // An empty candidate list must be reported before the shuffle asks for a draw.
  EXPECT_THAT(rnd.asked, IsEmpty());
}

// A country that has a node but no way to reach it gives the same error as an unknown country.
TEST(Order, CountryWithOnlyUnusableNode) {
  Catalog cat = mustParse(R"({"nodes":[{"id":"a","country_iso":"SE","tls":null,"entry_points":[]}]})");
  EXPECT_EQ(orderIds(cat, "se"), std::vector<std::string>{"catalog: no node in this country"});
}

// Builds nodes with the given weights (nullopt = absent) for the shuffle.
std::vector<Node> weighted(const std::vector<std::optional<int64_t>>& weights) {
  std::vector<Node> out;
  for (size_t i = 0; i < weights.size(); ++i) {
    Node n;
    // The id records the starting position, so results show where each node came from. Entry
    // points are left out because the shuffle does not look at them.
    n.id = "n" + std::to_string(i);
    n.weight = weights[i];
    out.push_back(n);
  }
  return out;
}

// `asked` lists the total weight left before each draw. In the row of 0, -7 and 0 each node counts
// as 1: draw 1 of 3 takes n1, draw 1 of 2 takes n2 from the remaining n0 and n2, and n0 comes
// last. The final row shows that removal keeps the order: after n2 goes, draw 0 takes n0, and draw
// 1 then picks n3 from n1 and n3.
TEST(WeightedShuffle, WalksDrawWeights) {
  struct Case {
    std::string name;
    std::vector<std::optional<int64_t>> weights;
    std::vector<int64_t> draws;
    std::vector<std::string> want;
    std::vector<int64_t> asked;
  } cases[] = {
      {"first bucket", {100, 300}, {99}, {"n0", "n1"}, {400, 300}},
      {"second bucket", {100, 300}, {100}, {"n1", "n0"}, {400, 100}},
      {"absent weight is 100", {std::nullopt, 300}, {399}, {"n1", "n0"}, {400, 100}},
      {"zero and negative draw as 1", {0, -7, 0}, {1, 1}, {"n1", "n2", "n0"}, {3, 2, 1}},
      {"single candidate still draws", {0}, {}, {"n0"}, {1}},
      {"remaining keep their order", {1, 1, 1, 1}, {2, 0, 1}, {"n2", "n0", "n3", "n1"}, {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    // A new generator for each row, so no script position or recorded draw carries over.
    ScriptedRand rnd(c.draws);
    EXPECT_EQ(ids(weightedShuffle(weighted(c.weights), rnd)), c.want) << c.name;
    EXPECT_EQ(rnd.asked, c.asked) << c.name;
  }
}

TEST(WeightedShuffle, HeavierNodeFirstThreeTimesInFour) {
  int heavy_first = 0;
  // Tries each possible first draw once instead of sampling. Draws 0 to 99 select n0 and 100 to
  // 399 select n1, so the count is exactly 300 and the test cannot fail by chance.
  for (int64_t r = 0; r < 400; ++r) {
    ScriptedRand rnd({r});
    if (weightedShuffle(weighted({100, 300}), rnd).front().id == "n1") ++heavy_first;
  }
  EXPECT_EQ(heavy_first, 300);
}

TEST(WeightedShuffle, WeightsBeyondTheRangeStillOrderEveryNode) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ScriptedRand rnd({kMax - 1, -5});  // the second draw is out of range on purpose
  // The first total stops at kMax, and draw kMax - 1 less the weight kMax gives -1, which picks
  // n0. The remaining kMax + 1 is capped again, and -5 is raised to 0, which picks n1. Only n2 is
  // then left, with a total of 1.
  std::vector<Node> out = weightedShuffle(weighted({kMax, kMax, 1}), rnd);
  EXPECT_THAT(ids(out), ElementsAre("n0", "n1", "n2"));
  EXPECT_EQ(rnd.asked, (std::vector<int64_t>{kMax, kMax, 1}));
}

TEST(ChainOrder, BuildsChainNodes) {
  Catalog cat = mustParse(k_fixture);
  ScriptedRand rnd;
  // Three pairs join DE to US with a usable port and entry. The one to us2 goes because of its
  // weight of -3, which leaves the two chains to us1.
  auto r = cat.chainOrder("DE", "US", {}, false, rnd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Stops the test on a wrong size, since both elements are indexed below.
  ASSERT_EQ(r->size(), 2u);
  const Node& chain = (*r)[0];
  EXPECT_EQ(chain.id, "us1");
  EXPECT_EQ(chain.via, "de1");
  EXPECT_EQ(chain.via_port, 6000);
  EXPECT_TRUE(chain.isChain());
  EXPECT_EQ(chain.key(), "us1@de1");
  EXPECT_EQ(chain.country_iso, "US");
  EXPECT_EQ(chain.effectiveWeight(), 50) << "the exit node's weight";
  // us1 has a TLS entry in the fixture, so this shows that the chain lost it.
  EXPECT_FALSE(chain.tls.has_value());
  ASSERT_EQ(chain.entry_points.size(), 1u);
  // The address is de1's while the port is the pair's 6000, not the 51820 of de1's own entry
  // point.
  EXPECT_EQ(chain.entry_points[0].address, "198.51.100.1");
  EXPECT_EQ(chain.entry_points[0].port, 6000);
  EXPECT_EQ(chain.entry_points[0].path, "wg");
  EXPECT_EQ(chain.entry_points[0].transport, "udp");

  // Through the leaving de3: the chain leaves, the exit node's own tags do not.
  const Node& leaving = (*r)[1];
  EXPECT_EQ(leaving.key(), "us1@de3");
  EXPECT_EQ(leaving.entry_points[0].address, "198.51.100.33") << "first wg entry of the entry node";
  EXPECT_EQ(leaving.via_port, 6001);
  EXPECT_TRUE(leaving.leaving());
  EXPECT_THAT(leaving.tags, ElementsAre("leave"));
  // The tag was added to a copy, so the exit node in the catalogue must still have none.
  EXPECT_THAT(cat.node("us1")->tags, IsEmpty());
}

// With zero draws the chains come in pair order. In the row that leaves only non-positive weights,
// us1@de1 is excluded and us1@de3 is skipped as leaving, so the reserve us2@de2 is returned
// instead of an error.
TEST(ChainOrder, SelectsChains) {
  Catalog cat = mustParse(k_fixture);
  struct Case {
    std::string name;
    std::string entry, exit;
    KeySet excluded;
    bool skip_leaving;
    std::vector<std::string> want;
  } cases[] = {
      // nl1 relays nothing (TLS only); "gone" is missing; port 0 is skipped;
      // us2@de2 has weight -3 against positive ones.
      {"any to any", "", "", {}, false, {"us1@de1", "us1@de3", "de1@us1"}},
      {"entry only", " de ", "", {}, false, {"us1@de1", "us1@de3"}},
      {"exit only", "", "de", {}, false, {"de1@us1"}},
      {"skip leaving", "DE", "US", {}, true, {"us1@de1"}},
      {"excluded chain key", "DE", "US", {"us1@de1"}, false, {"us1@de3"}},
      {"exit node id does not exclude the chain", "DE", "US", {"us1"}, false, {"us1@de1", "us1@de3"}},
      {"only non-positive weights left", "DE", "US", {"us1@de1"}, true, {"us2@de2"}},
      {"TLS-only entry", "NL", "US", {}, false, {"catalog: no chain between these countries"}},
      {"no pair", "US", "US", {}, false, {"catalog: no chain between these countries"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chainIds(cat, c.entry, c.exit, c.excluded, c.skip_leaving), c.want) << c.name;
  }
  ScriptedRand rnd;
  auto none = cat.chainOrder("NL", "", {}, false, rnd);
  ASSERT_FALSE(none.ok());
  // Chains have a sentinel of their own, so a caller can tell this failure from that of order().
  EXPECT_TRUE(none.error().is(errNoChain()));
}

TEST(Summaries, Countries) {
  Catalog cat = mustParse(k_fixture);
  // Sorted by code. A tier other than "paid" counts as free, so DE has both kinds through de1 and
  // its two neighbours. The city "fra" occurs twice there but is listed once, PL comes from the
  // repeated de1, and nocc is absent because it has no code.
  std::vector<Country> want = {
      {"DE", true, true, {"ber", "fra"}, 3},
      {"FR ", true, false, {}, 1},
      {"NL", true, false, {"ams"}, 2},  // nl2 counts although it has no usable path
      {"PL", true, false, {}, 1},
      {"US", true, true, {"lax", "nyc"}, 2},
  };
  EXPECT_EQ(cat.countries(), want);
  EXPECT_EQ(base::json::dump(to_json(want[0])),
            R"({"iso":"DE","has_free":true,"has_paid":true,"cities":["ber","fra"],"nodes":3})");
  // A country without cities must still give an array, not null.
  EXPECT_EQ(base::json::dump(to_json(want[1])),
            R"({"iso":"FR ","has_free":true,"has_paid":false,"cities":[],"nodes":1})");
}

TEST(Summaries, Chains) {
  Catalog cat = mustParse(k_fixture);
  // de1->us1, de3->us1 and de2->us2 give DE->US once; nl1 relays nothing.
  EXPECT_EQ(cat.chains(), (std::vector<Chain>{{"DE", "US"}, {"US", "DE"}}));
  EXPECT_EQ(base::json::dump(to_json(Chain{"DE", "US"})), R"({"entry":"DE","exit":"US"})");

  // The entries of a and b have no path and so count as "wg". Node c has TLS only and cannot
  // relay, and the pair with port -1 is skipped.
  Catalog sorted = mustParse(R"({"nodes":[
      {"id":"b","country_iso":"b","entry_points":[{"port":1}]},
      {"id":"a","country_iso":"A","entry_points":[{"port":1}]},
      {"id":"c","country_iso":"c","tls":{}}],
    "multihop_pairs":[
      {"entry_node":"b","exit_node":"a","entry_port":1},
      {"entry_node":"a","exit_node":"b","entry_port":1},
      {"entry_node":"a","exit_node":"a","entry_port":1},
      {"entry_node":"c","exit_node":"a","entry_port":1},
      {"entry_node":"b","exit_node":"a","entry_port":-1}]})");
  // Sorted by entry and then by exit, with codes in upper case although b is written in lower
  // case. A chain may enter and leave in the same country.
  EXPECT_EQ(sorted.chains(), (std::vector<Chain>{{"A", "A"}, {"A", "B"}, {"B", "A"}}));
  EXPECT_THAT(Catalog{}.chains(), IsEmpty());
  EXPECT_THAT(Catalog{}.countries(), IsEmpty());
}

TEST(SeededRand, SameSeedSameOrderAndInRange) {
  Catalog cat = mustParse(k_fixture);
  // Two generators with one seed are compared with each other, not with a fixed list, because
  // std::uniform_int_distribution may give different sequences in different standard libraries.
  SeededRand a(42), b(42);
  auto ra = cat.order("", {}, false, a);
  auto rb = cat.order("", {}, false, b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ids(*ra), ids(*rb));
  // A range of one value has a single possible answer.
  EXPECT_EQ(a.intn(1), 0);
  for (int i = 0; i < 100; ++i) {
    // Checks the bounds only: 0 is allowed and 3 is not.
    int64_t v = a.intn(3);
    EXPECT_TRUE(v >= 0 && v < 3);
  }
}

}  // namespace
}  // namespace orv::catalog
