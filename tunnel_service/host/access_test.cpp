/*
 * Runs admitPeer over a table of peers: user id 0, membership of the admin group or a local
 * session is enough on its own, and a peer with none of these is refused.
 */
#include "host/access.h"

#include <gtest/gtest.h>

namespace orv::host {
namespace {

TEST(AccessRuleTest, Table) {
  constexpr gid_t kAdmin = 27;
  struct Case {
    const char* name;
    PeerFacts peer;
    bool admitted;
  };
  const Case cases[] = {
      {"root without a session", {0, {0}, SessionKind::kNone}, true},
      {"root from a remote session", {0, {0}, SessionKind::kRemote}, true},
      {"admin from a remote session", {1000, {1000, kAdmin}, SessionKind::kRemote}, true},
      {"user at the console", {1000, {1000}, SessionKind::kLocal}, true},
      {"user over ssh", {1000, {1000}, SessionKind::kRemote}, false},
      {"user in no session", {1000, {1000}, SessionKind::kNone}, false},
      {"group root is not root", {1000, {0}, SessionKind::kNone}, false},
  };
  // EXPECT lets the later rows run after a mismatch, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(admitPeer(c.peer, kAdmin), c.admitted) << c.name;
}

}  // namespace
}  // namespace orv::host
