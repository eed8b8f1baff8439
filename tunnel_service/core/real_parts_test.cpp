// The engine on the real ladder round and tunnel, against one of our own
// WireGuard devices standing in for a node on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/engine.h"
#include "fakehub/fakehub.h"
#include "support/testing.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/memory_device.h"

namespace orv::core {
namespace {

using testkit::LogCapture;
using testkit::TempDir;

int64_t UnixNow() { return base::unixSeconds(std::chrono::system_clock::now()); }

std::string Hex(const wg::PublicKey& k) { return base::hex(std::string(k.begin(), k.end())); }

TEST(RealParts, ConnectsThroughARealKnockAndTunnel) {
  TempDir tmp;
  LogCapture logs;
  auto tenant = base::crypto::ed25519_generate();
  testbed::FakeHub::Options o;
  o.tenant_public_key = tenant.public_key;
  o.server_names = {"127.0.0.1"};
  auto hub = testbed::FakeHub::Start(o);
  ASSERT_TRUE(hub.ok()) << hub.error().text();

  // The device's identity, made up front so that the node can know its key.
  auto secrets = std::make_shared<identity::MemoryStore>();
  identity::Identity me = identity::Generate();
  ASSERT_TRUE(secrets->Save(identity::Encode(me)).ok());
  const wg::PublicKey my_pub = wg::public_key_of(wg::PrivateKey(wg::bytes_of(me.tunnel_key.view())));

  // The node: our own device on a loopback port, knowing our key.
  const wg::PrivateKey node_priv = wg::generate_private_key();
  const wg::PublicKey node_pub = wg::public_key_of(node_priv);
  auto node_mem = std::make_shared<wg::MemoryDevice>(wg::MemoryDevice::Options{.report_up = false});
  auto node = wg::Device::create(node_mem, nullptr, {});
  ASSERT_TRUE(node->apply_config("private_key=" + base::hex(std::string(node_priv.data(), node_priv.data() + 32)) +
                                 "\npublic_key=" + Hex(my_pub) + "\nallowed_ip=10.66.0.2/32\n")
                  .ok());
  ASSERT_TRUE(node->up().ok());

  (*hub)->SetCatalog(fmt::format(
      R"({{"fmt":"catalog/1","network_id":"orvane","version":1,"expires_at":{},"persistent_keepalive_sec":25,)"
      R"("nodes":[{{"id":"lo1","country_iso":"DE","city":"lo","public_key":"{}",)"
      R"("entry_points":[{{"address":"127.0.0.1","port":{}}}]}}]}})",
      UnixNow() + 3600, base::json::b64encode(std::string(node_pub.begin(), node_pub.end())), node->port()));
  // Without a DNS server the usefulness probe is skipped.
  (*hub)->SetGrant(R"({"dns":[]})");

  std::shared_ptr<wg::MemoryDevice> tun;
  Config c;
  c.StateDir = (tmp.path() / "state").string();
  c.NetworkID = "orvane";
  c.APIBase = (*hub)->base_url();
  c.TrustRoots = {(*hub)->TrustRootBase64()};
  c.Platform = std::string(kPlatform);
  c.TenantKey = tenant.private_key;
  c.Secrets = secrets;
  c.Hooks.OpenTUN = [&](const TunSettings&) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    tun = std::make_shared<wg::MemoryDevice>();
    return std::shared_ptr<wg::PacketDevice>(tun);
  };
  c.Log = logs.logger();
  Runtime rt;
  rt.ExtraCAPem = (*hub)->pki().ca_pem;
  auto engine = Engine::New(std::move(c), rt);
  ASSERT_TRUE(engine.ok()) << engine.error().text();

  Request req;
  req.Country = "DE";
  base::Status s = (*engine)->Connect(base::Context::background(), req);
  ASSERT_TRUE(s.ok()) << s.error().text();
  State st = (*engine)->State();
  EXPECT_EQ(st.Phase, "connected");
  EXPECT_EQ(st.NodeID, "lo1");
  EXPECT_EQ(st.Path, "wg");
  EXPECT_EQ(st.Port, node->port());
  EXPECT_THAT(logs.warnings(), ::testing::Contains("usefulness probe skipped: tunnel_ip=\"10.66.0.2/32\" dns=[]"));
  auto traffic = (*engine)->Traffic();
  ASSERT_TRUE(traffic);
  EXPECT_GT(traffic->RxBytes, 0u);

  (*engine)->Disconnect();
  EXPECT_TRUE(tun->closed());
  (void)node->close();
}

}  // namespace
}  // namespace orv::core
