// The node choice of the walk and its small helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/session.h"

namespace orv::core {
namespace {

// Without the tls flag the node keeps an empty TLS entry, and that entry is what sets the
// candidates apart in the token test.
catalog::Node n(std::string id, bool tls = false) {
  catalog::Node n;
  n.id = std::move(id);
  if (tls) n.tls = catalog::TLSEntry{"10.0.0.1", 443, "ab"};
  return n;
}

// The ids nextNode picks in a row, each pick then marked tried.
std::vector<std::string> picks(const std::vector<catalog::Node>& cands, bool token, int n) {
  catalog::KeySet tried;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const catalog::Node& pick = nextNode(cands, tried, token);
    out.push_back(pick.id);
    // The key goes into the set, not the id, because two nodes may share an id and differ in via.
    tried.insert(pick.key());
  }
  return out;
}

// The loop in picks only inserts, so getting b again as the fourth pick needs nextNode to reset
// the set when it starts over at a.
TEST(NextNode, WalksInOrderAndStartsOverWhenAllWereTried) {
  EXPECT_THAT(picks({n("a"), n("b")}, false, 5), ::testing::ElementsAre("a", "b", "a", "b", "a"));
  EXPECT_THAT(picks({n("a")}, true, 3), ::testing::ElementsAre("a", "a", "a"));
}

TEST(NextNode, WithATokenLaterPicksPreferNodesWithATLSEntry) {
  // The first pick is always the first candidate.
  EXPECT_THAT(picks({n("a"), n("b"), n("c", true), n("d", true)}, true, 5),
              ::testing::ElementsAre("a", "c", "d", "b", "a"));
  // Without a token the TLS entry gives no priority, so c keeps its place in the list.
  EXPECT_THAT(picks({n("a"), n("b"), n("c", true)}, false, 3), ::testing::ElementsAre("a", "b", "c"));
}

TEST(NextNode, ChainNodesAreTriedByTheirKey) {
  catalog::Node x1 = n("x");
  x1.via = "e1";
  catalog::Node x2 = n("x");
  x2.via = "e2";
  EXPECT_THAT(picks({x1, x2}, false, 2), ::testing::ElementsAre("x", "x"));
  catalog::KeySet tried{"x@e1"};
  // Two picks of x look alike by id, so via is checked here: x@e1 is tried, which leaves the node
  // behind e2.
  EXPECT_EQ(nextNode({x1, x2}, tried, false).via, "e2");
}

TEST(DecodeKey, OnlyStandardBase64Of32Bytes) {
  const std::string raw(32, '\x07');
  auto ok = decodeKey(base::json::b64encode(raw));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), raw);
  // Encodings of 31, 32 and 33 bytes are all 44 characters long, so text length alone can't tell
  // them apart. The last case cuts the padding character off a good key.
  for (const std::string& bad :
       {std::string(""), base::json::b64encode(std::string(31, 'a')), base::json::b64encode(std::string(33, 'a')),
        std::string("not base64 at all"), base::json::b64encode(raw).substr(0, 43)}) {
    auto r = decodeKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "not a 32-byte base64 key");
  }
}

TEST(BringUp, TextsOfTheWalksResults) {
  struct Case {
    BringUp result;
    std::string_view want;
  };
  for (const Case& c : std::vector<Case>{{BringUp::kUp, ""},
                                         {BringUp::kNoHandshake, "handshake"},
                                         {BringUp::kNoData, "no_data"},
                                         {BringUp::kDnsFailed, "dns_failed"},
                                         {BringUp::kFailed, ""}}) {
    EXPECT_EQ(bringUpText(c.result), c.want) << static_cast<int>(c.result);
  }
}

}  // namespace
}  // namespace orv::core
