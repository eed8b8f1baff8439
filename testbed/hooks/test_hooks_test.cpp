// The test hooks' TUN in a namespace: addresses, split routes for both
// families, the bypass route through the gateway, and a clean close.
#include "hooks/test_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv::testbed {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TestHooks, OpensRoutesAndCleansUp) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  auto c = netns::Namespace::create();
  ASSERT_TRUE(c) << c.error().text();
  auto g = netns::Namespace::create();
  ASSERT_TRUE(g) << g.error().text();
  auto v = netns::connect(**c, **g, 3);
  ASSERT_TRUE(v) << v.error().text();
  netns::Namespace& client = **c;
  ASSERT_TRUE(netns::check(client, {"ip", "route", "add", "default", "via", v->b.ip4}));

  TestHooks::Options o;
  o.tun_name = "orvtest0";
  o.bypass = {"192.0.2.7"};
  TestHooks hooks(client, o);
  core::Hooks h = hooks.hooks();

  // Nothing usable: an error, and nothing made.
  auto bad = h.open_tun({"10.66.0.2/33", {}, 1280});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(hooks.interfacePresent());

  auto dev = h.open_tun({"10.66.0.2/32, fd66::2", {"10.66.0.1"}, 1280});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ(hooks.live(), 1);
  auto link = client.run({"ip", "-o", "link", "show", "dev", "orvtest0"});
  EXPECT_THAT(link.out, HasSubstr("mtu 1280"));
  EXPECT_THAT(link.out, HasSubstr(",UP"));
  auto addrs = client.run({"ip", "-o", "addr", "show", "dev", "orvtest0"});
  EXPECT_THAT(addrs.out, HasSubstr("10.66.0.2/32"));
  EXPECT_THAT(addrs.out, HasSubstr("fd66::2/128"));
  auto v4 = client.run({"ip", "route", "show"});
  EXPECT_THAT(v4.out, HasSubstr("0.0.0.0/1 dev orvtest0"));
  EXPECT_THAT(v4.out, HasSubstr("128.0.0.0/1 dev orvtest0"));
  EXPECT_THAT(v4.out, HasSubstr("192.0.2.7 via " + v->b.ip4 + " dev " + v->a.ifname));
  auto v6 = client.run({"ip", "-6", "route", "show"});
  EXPECT_THAT(v6.out, HasSubstr("::/1 dev orvtest0"));
  EXPECT_THAT(v6.out, HasSubstr("8000::/1 dev orvtest0"));
  // Everything else now goes into the tunnel; the bypassed address does not.
  EXPECT_THAT(client.run({"ip", "-o", "route", "get", "198.51.100.1"}).out, HasSubstr("dev orvtest0"));
  EXPECT_THAT(client.run({"ip", "-o", "route", "get", "192.0.2.7"}).out, HasSubstr("dev " + v->a.ifname));

  ASSERT_TRUE((*dev)->close());
  ASSERT_TRUE((*dev)->close());  // a second close does nothing
  EXPECT_EQ(hooks.live(), 0);
  EXPECT_FALSE(hooks.interfacePresent());
  EXPECT_THAT(client.run({"ip", "route", "show"}).out, Not(HasSubstr("192.0.2.7")));
  ASSERT_EQ(hooks.opened().size(), 2u);
  EXPECT_EQ(hooks.opened()[1].dns, std::vector<std::string>{"10.66.0.1"});
}

}  // namespace
}  // namespace orv::testbed
