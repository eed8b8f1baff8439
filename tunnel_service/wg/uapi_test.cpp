/*
 * Checks the configuration text in both directions, and the endpoint and prefix parsing it relies
 * on. The parse tests feed whole texts to parseConfig and look at the resulting fields, or at the
 * error text when the input is refused. The format test compares formatStatus output as one exact
 * string, so a change in line order or in which lines are left out fails it. The tests share two
 * sample keys and a default endpoint parser, and keep no state between them.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

namespace orv::wg {
namespace {

// Both samples are 64 lower-case digits and include letters, so the upper-case case below really
// differs from the original.
const std::string kKeyA = "a8dc4f5bd1a1cb5fa0ff5f6e3ba2c6f6c9ba15d3ba6e13a32d8bb1c1c8e71d61";
const std::string kKeyB = "58e2e95f9d8ed8b8d9a4e1f9b9c8f1a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1";

// The ordinary endpoint parser, for tests that do not care which one is used.
EndpointParser plain() {
  return [](std::string_view t) { return Endpoint::parse(t); };
}

TEST(UapiParse, ReadsEveryKey) {
  // The text ends in a blank line, which must be skipped. remove is left out on purpose of the
  // peer section, so its default of false can be checked below.
  std::string text = "private_key=" + kKeyA + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                     "public_key=" + kKeyB +
                     "\nprotocol_version=1\nupdate_only=true\nreplace_allowed_ips=true\nendpoint=[2001:db8::1]:443\n"
                     "allowed_ip=0.0.0.0/0\nallowed_ip=10.1.2.3/8\npersistent_keepalive_interval=25\n\n";
  auto cfg = parseConfig(text, plain());
  // ASSERT rather than EXPECT, because the lines below dereference cfg and would be invalid after
  // a failed parse.
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  ASSERT_TRUE(cfg->private_key);
  // Going back through keyHex compares the full key, so swapped digits or a lost byte would show.
  EXPECT_EQ(keyHex(cfg->private_key->view()), kKeyA);
  EXPECT_EQ(cfg->listen_port, 51820);
  EXPECT_EQ(cfg->fwmark, 7u);
  EXPECT_TRUE(cfg->replace_peers);
  ASSERT_EQ(cfg->peers.size(), 1u);
  const PeerConfig& p = cfg->peers[0];
  EXPECT_EQ(keyHex(p.public_key), kKeyB);
  EXPECT_TRUE(p.update_only);
  EXPECT_TRUE(p.replace_allowed_ips);
  EXPECT_FALSE(p.remove);
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(p.endpoint->text(), "[2001:db8::1]:443");
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].text(), "0.0.0.0/0");
  EXPECT_EQ(p.allowed_ips[1].text(), "10.0.0.0/8");  // host bits cleared
  EXPECT_EQ(p.persistent_keepalive, 25);
}

TEST(UapiParse, PeerSectionsKeepTheirOrderAndKeys) {
  // Each peer gets a setting that the other lacks. If the second public_key did not switch the
  // current peer, remove would land on the first one.
  std::string text = "public_key=" + kKeyA + "\nendpoint=127.0.0.1:1\npublic_key=" + kKeyB + "\nremove=true\n";
  auto cfg = parseConfig(text, plain());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  ASSERT_EQ(cfg->peers.size(), 2u);
  EXPECT_TRUE(cfg->peers[0].endpoint);
  EXPECT_FALSE(cfg->peers[0].remove);
  EXPECT_FALSE(cfg->peers[1].endpoint);
  EXPECT_TRUE(cfg->peers[1].remove);
  EXPECT_FALSE(cfg->private_key);
}

TEST(UapiParse, EmptyFwmarkClearsIt) {
  auto cfg = parseConfig("fwmark=\n", plain());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->fwmark, 0u);
}

// Refused texts: the error names the line and the key, never the value.
TEST(UapiParse, RefusesWithoutRepeatingValues) {
  std::string upper = kKeyA;
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string want;    // part of the error
    std::string secret;  // must not appear in it
  };
  const std::string peer = "public_key=" + kKeyB + "\n";
  std::vector<Case> cases = {
      {"private_key=" + kKeyA.substr(0, 62) + "\n", "line 1: invalid value for private_key", kKeyA.substr(0, 62)},
      {"private_key=" + upper + "\n", "invalid value for private_key", upper},
      {"private_key=" + kKeyA + "00\n", "invalid value for private_key", kKeyA},
      {"private_key=" + kKeyA.substr(0, 63) + "g\n", "invalid value for private_key", kKeyA.substr(0, 63)},
      {kKeyA + "\n", "line 1: no \"=\"", kKeyA},
      {kKeyA + "=1\n", "line 1: unknown key", kKeyA},
      {"listen_port=70000\n", "invalid value for listen_port", "70000"},
      {"listen_port=-1\n", "invalid value for listen_port", "-1"},
      {"fwmark=0x10\n", "invalid value for fwmark", "0x10"},
      {"replace_peers=yes\n", "invalid value for replace_peers", "yes"},
      {"public_key=" + kKeyB.substr(1) + "\n", "invalid value for public_key", kKeyB.substr(1)},
      {peer + "endpoint=10.0.0.1\n", "line 2: invalid value for endpoint", "10.0.0.1"},
      {peer + "endpoint=2001:db8::1:51820\n", "invalid value for endpoint", "2001:db8"},
      {peer + "endpoint=[10.0.0.1]:5\n", "invalid value for endpoint", "10.0.0.1"},
      {peer + "endpoint=example.com:51820\n", "invalid value for endpoint", "example.com"},
      {peer + "endpoint=10.0.0.1:65536\n", "invalid value for endpoint", "65536"},
      {peer + "persistent_keepalive_interval=65536\n", "invalid value for persistent_keepalive_interval", "65536"},
      {peer + "persistent_keepalive_interval= 5\n", "invalid value for persistent_keepalive_interval", " 5"},
      {peer + "allowed_ip=10.0.0.0/33\n", "invalid value for allowed_ip", "10.0.0.0"},
      {peer + "allowed_ip=10.0.0.0\n", "invalid value for allowed_ip", "10.0.0.0"},
      {peer + "update_only=1\n", "invalid value for update_only", "=1"},
      {peer + "protocol_version=2\n", "invalid value for protocol_version", "=2"},
      {peer + "preshared_key=" + kKeyA + "\n", "line 2: unknown key preshared_key", kKeyA},
      {peer + "private_key=" + kKeyA + "\n", "private_key belongs before the first public_key", kKeyA},
      {"endpoint=10.0.0.1:5\n", "endpoint needs a public_key line before it", "10.0.0.1"},
      {"allowed_ip=10.0.0.0/8\n", "allowed_ip needs a public_key", "10.0.0.0"},
  };
  for (const Case& c : cases) {
    auto cfg = parseConfig(c.text, plain());
    ASSERT_FALSE(cfg.ok()) << c.text;
    // Both checks are needed: the first shows that the intended rule refused the text, the second
    // that the value stayed out of the message.
    EXPECT_NE(cfg.error().text().find(c.want), std::string::npos) << cfg.error().text();
    EXPECT_EQ(cfg.error().text().find(c.secret), std::string::npos) << cfg.error().text();
  }
}

TEST(UapiParse, UsesTheBindingsEndpointParser) {
  bool called = false;
  // Ignores its input and returns a fixed address. "anything" is not an endpoint, so the parse
  // succeeds only if parseConfig calls the function it was given.
  EndpointParser fixed = [&](std::string_view) -> base::Result<Endpoint> {
    called = true;
    return Endpoint::parse("192.0.2.1:7");
  };
  auto cfg = parseConfig("public_key=" + kKeyB + "\nendpoint=anything\n", fixed);
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(cfg->peers[0].endpoint->text(), "192.0.2.1:7");
}

TEST(UapiFormat, WritesTheReadForm) {
  DeviceStatus st;
  // fwmark stays unset, so the expected text has no line for it.
  st.listen_port = 40000;
  PeerStatus p;
  parseKeyHex(kKeyB, MutableBytes(p.public_key));
  p.endpoint = *Endpoint::parse("10.0.0.1:51820");
  // The 5 extra nanoseconds check that the fraction is written apart from the seconds.
  p.last_handshake = base::WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  p.tx_bytes = 180;
  p.rx_bytes = 92;
  p.persistent_keepalive = 25;
  p.allowed_ips = {*Prefix::parse("0.0.0.0/0"), *Prefix::parse("::/0")};
  st.peers.push_back(p);
  // A peer with nothing but its key. It shows that the endpoint line disappears while times,
  // counters and keepalive are still written as 0.
  PeerStatus fresh;
  parseKeyHex(kKeyA, MutableBytes(fresh.public_key));
  st.peers.push_back(fresh);
  EXPECT_EQ(formatStatus(st),
            "listen_port=40000\n"
            "public_key=" +
                kKeyB +
                "\n"
                "protocol_version=1\n"
                "endpoint=10.0.0.1:51820\n"
                "last_handshake_time_sec=1700000000\n"
                "last_handshake_time_nsec=5\n"
                "tx_bytes=180\n"
                "rx_bytes=92\n"
                "persistent_keepalive_interval=25\n"
                "allowed_ip=0.0.0.0/0\n"
                "allowed_ip=::/0\n"
                "public_key=" +
                kKeyA +
                "\n"
                "protocol_version=1\n"
                "last_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\n"
                "tx_bytes=0\n"
                "rx_bytes=0\n"
                "persistent_keepalive_interval=0\n"
                "errno=0\n");
}

TEST(Addresses, EndpointsAndPrefixes) {
  struct Case {
    std::string text;
    bool ok;
    std::string back;
  };
  // An IPv4 address mapped into IPv6 comes back in plain IPv4 form. The refused texts lack a port,
  // lack a host, or have a character after the port number.
  for (const Case& c : std::vector<Case>{{"1.2.3.4:5", true, "1.2.3.4:5"},
                                         {"[::1]:80", true, "[::1]:80"},
                                         {"[::ffff:1.2.3.4]:9", true, "1.2.3.4:9"},
                                         {"1.2.3.4:", false, ""},
                                         {":80", false, ""},
                                         {"[::1]", false, ""},
                                         {"1.2.3.4:5x", false, ""}}) {
    auto ep = Endpoint::parse(c.text);
    EXPECT_EQ(ep.ok(), c.ok) << c.text;
    if (ep.ok()) {
      EXPECT_EQ(ep->text(), c.back);
    }
  }
  auto p = *Prefix::parse("10.64.0.0/10");
  EXPECT_TRUE(p.contains(*IpAddr::parse("10.127.255.255")));
  EXPECT_FALSE(p.contains(*IpAddr::parse("10.128.0.0")));
  EXPECT_FALSE(p.contains(*IpAddr::parse("::a40:1")));
  // Even a zero-length prefix matches only its own family.
  auto any6 = *Prefix::parse("::/0");
  EXPECT_TRUE(any6.contains(*IpAddr::parse("2001:db8::1")));
  EXPECT_FALSE(any6.contains(*IpAddr::parse("1.2.3.4")));
}

}  // namespace
}  // namespace orv::wg
