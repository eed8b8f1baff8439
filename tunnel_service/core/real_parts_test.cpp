// The engine on the real ladder round and tunnel, against one of our own
// WireGuard devices standing in for a node on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/engine.h"
#include "core/engine_test_support.h"
#include "fakehub/fakehub.h"
#include "support/testing.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/memory_device.h"

namespace orv::core {
namespace {

using testkit::LogCapture;
using testkit::TempDir;

using testing::unixNow;

std::string hex(const wg::PublicKey& k) { return base::hex(std::string(k.begin(), k.end())); }

TEST(RealParts, ConnectsThroughARealKnockAndTunnel) {
  TempDir tmp;
  LogCapture logs;
  auto tenant = base::crypto::ed25519Generate();
  testbed::FakeHub::Options o;
  o.tenant_public_key = tenant.public_key;
  o.server_names = {"127.0.0.1"};
  auto hub = testbed::FakeHub::start(o);
  ASSERT_TRUE(hub.ok()) << hub.error().text();

  // The device's identity, made up front so that the node can know its key.
  auto secrets = std::make_shared<identity::MemoryStore>();
  identity::Identity me = identity::generate();
  ASSERT_TRUE(secrets->save(identity::encode(me)).ok());
  const wg::PublicKey my_pub = wg::publicKeyOf(wg::PrivateKey(wg::bytesOf(me.tunnel_key.view())));

  // The node: our own device on a loopback port, knowing our key.
  const wg::PrivateKey node_priv = wg::generatePrivateKey();
  const wg::PublicKey node_pub = wg::publicKeyOf(node_priv);
  auto node_mem = std::make_shared<wg::MemoryDevice>(wg::MemoryDevice::Options{.report_up = false});
  auto node = wg::Device::create(node_mem, nullptr, {});
  ASSERT_TRUE(node->applyConfig("private_key=" + base::hex(std::string(node_priv.data(), node_priv.data() + 32)) +
                                "\npublic_key=" + hex(my_pub) + "\nallowed_ip=10.66.0.2/32\n")
                  .ok());
  ASSERT_TRUE(node->up().ok());

  (*hub)->setCatalog(fmt::format(
      R"({{"fmt":"catalog/1","network_id":"orvane","version":1,"expires_at":{},"persistent_keepalive_sec":25,)"
      R"("nodes":[{{"id":"lo1","country_iso":"DE","city":"lo","public_key":"{}",)"
      R"("entry_points":[{{"address":"127.0.0.1","port":{}}}]}}]}})",
      unixNow() + 3600, base::json::b64encode(std::string(node_pub.begin(), node_pub.end())), node->port()));
  // Without a DNS server the usefulness probe is skipped.
  (*hub)->setGrant(R"({"dns":[]})");

  std::shared_ptr<wg::MemoryDevice> tun;
  // Set: the tunnel's thread starts of that name are refused from the moment
  // its interface is made (the knocks before it run).
  std::string refuse;
  std::optional<base::testing::RefuseThreads> refusing;
  Config c;
  c.state_dir = (tmp.path() / "state").string();
  c.network_id = "orvane";
  c.api_base = (*hub)->baseUrl();
  c.trust_roots = {(*hub)->trustRootBase64()};
  c.platform = std::string(kPlatform);
  c.tenant_key = tenant.private_key;
  c.secrets = secrets;
  c.hooks.open_tun = [&](const TunSettings&) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    if (!refuse.empty()) refusing.emplace(refuse);
    tun = std::make_shared<wg::MemoryDevice>();
    return std::shared_ptr<wg::PacketDevice>(tun);
  };
  c.log = logs.logger();
  Runtime rt;
  rt.extra_ca_pem = (*hub)->pki().ca_pem;
  auto engine = Engine::create(std::move(c), rt);
  ASSERT_TRUE(engine.ok()) << engine.error().text();

  Request req;
  req.country = "DE";
  // A knock that cannot have its threads fails the connect at once as one
  // that could not start, before any interface is made; never as a node
  // that did not answer.
  for (const char* name : {"wg ", "knock"}) {
    SCOPED_TRACE(name);
    base::Status failed = [&] {
      base::testing::RefuseThreads refusing_knocks(name);
      return (*engine)->connect(base::Context::background(), req);
    }();
    ASSERT_FALSE(failed.ok());
    const Failure* f = failed.error().as<Failure>();
    ASSERT_NE(f, nullptr) << failed.error().text();
    EXPECT_EQ(f->outcome, "C_EXTENSION_START_FAILED");
    EXPECT_EQ(f->stage, "start");
    EXPECT_THAT(f->text, ::testing::HasSubstr(fmt::format("start {}", name)));
    EXPECT_EQ((*engine)->state().phase, "failed");
    EXPECT_FALSE(tun) << "an interface was made";
  }
  // A thread of the tunnel that cannot be had fails the connect as a tunnel
  // that could not start, with its interface closed; the engine goes on.
  for (const char* name : {"wg tap pump", "wg tun reader", "wg events", "wg handshakes", "wg receive"}) {
    SCOPED_TRACE(name);
    refuse = name;
    base::Status failed = (*engine)->connect(base::Context::background(), req);
    refusing.reset();
    refuse.clear();
    ASSERT_FALSE(failed.ok());
    const Failure* f = failed.error().as<Failure>();
    ASSERT_NE(f, nullptr) << failed.error().text();
    EXPECT_EQ(f->outcome, "C_EXTENSION_START_FAILED");
    EXPECT_EQ(f->stage, "start");
    EXPECT_THAT(f->text, ::testing::HasSubstr(fmt::format("start {}: ", name)));
    EXPECT_EQ((*engine)->state().phase, "failed");
    ASSERT_TRUE(tun);
    EXPECT_TRUE(tun->closed());
  }
  base::Status s = (*engine)->connect(base::Context::background(), req);
  ASSERT_TRUE(s.ok()) << s.error().text();
  State st = (*engine)->state();
  EXPECT_EQ(st.phase, "connected");
  EXPECT_EQ(st.node_id, "lo1");
  EXPECT_EQ(st.path, "wg");
  EXPECT_EQ(st.port, node->port());
  EXPECT_THAT(logs.warnings(), ::testing::Contains("usefulness probe skipped: tunnel_ip=\"10.66.0.2/32\" dns=[]"));
  auto traffic = (*engine)->traffic();
  ASSERT_TRUE(traffic);
  EXPECT_GT(traffic->rx_bytes, 0u);

  (*engine)->disconnect();
  EXPECT_TRUE(tun->closed());
  (void)node->close();
}

}  // namespace
}  // namespace orv::core
