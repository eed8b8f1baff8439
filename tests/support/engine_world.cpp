/*
 * Builds a simulated world around a freshly generated device identity, then creates and drives an
 * engine inside the client's network namespace. SetUp must succeed before the other helpers, which
 * dereference the world and client it fills in. Engine creation, connects, disconnects and
 * destruction all pass through one helper that enters that namespace.
 */
#include "support/engine_world.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace orv::testkit {

std::string textOf(const base::Status& st) { return st.ok() ? "ok" : st.error().text(); }

void EngineWorldTest::SetUp() {
  if (!testbed::netns::isRoot()) GTEST_SKIP() << "needs root";
  // The device's identity exists before the engine, so the nodes know its key.
  identity::Identity id = identity::generate();
  secrets_ = std::make_shared<identity::MemoryStore>();
  ASSERT_TRUE(secrets_->save(identity::encode(id)));
  auto w = testbed::World::create(nodes_, id.tunnelPublicKeyBase64());
  ASSERT_TRUE(w) << w.error().text();
  world_ = std::move(*w);
  // Borrowed from the world, so it is valid only while world_ lives.
  client_ = &world_->client();
  world_->hub().setCatalog(world_->catalogJson(7));
}

void EngineWorldTest::TearDown() {
  // TearDown also runs after a skip, when there is neither engine nor client to enter.
  if (engine_) inClient([&] { engine_.reset(); });
  if (HasFailure()) {
    for (const auto& l : engine_logs_.lines()) std::fprintf(stderr, "engine: %s\n", l.c_str());
  }
}

core::Config EngineWorldTest::engineConfig(const std::string& build) {
  core::Config c;
  c.state_dir = stateDir().string();
  c.network_id = "orvane";
  c.api_base = world_->hub().baseUrl();
  c.trust_roots = {world_->hub().trustRootBase64()};
  c.platform = std::string(core::kPlatform);
  c.app_version = "1.0.2+3";
  c.os_version = core::osVersionText();
  c.build = build;
  c.tenant_key = world_->tenant().private_key;
  c.secrets = secrets_;
  // Hooks are picked up only if useTestHooks ran before this call.
  if (hooks_) c.hooks = hooks_->hooks();
  c.log = engine_logs_.logger();
  return c;
}

core::Runtime EngineWorldTest::engineRuntime() const {
  core::Runtime rt;
  rt.extra_ca_pem = world_->hub().pki().ca_pem;
  return rt;
}

void EngineWorldTest::useTestHooks(testbed::TestHooks::Options o) {
  // Replaces any bypass list the caller put in the options.
  o.bypass = world_->bypass();
  hooks_ = std::make_unique<testbed::TestHooks>(*client_, std::move(o));
}

base::Result<std::unique_ptr<core::Engine>> EngineWorldTest::createEngine(core::Config c, core::Runtime rt) {
  // Stays empty if the lambda never ran, which becomes an error below.
  std::optional<base::Result<std::unique_ptr<core::Engine>>> made;
  inClient([&] { made.emplace(core::Engine::create(std::move(c), std::move(rt))); });
  if (!made) return base::Error("the engine was not built in the client namespace");
  return std::move(*made);
}

// A failed assertion returns from this helper only; the caller carries on.
void EngineWorldTest::inClient(const std::function<void()>& fn) { ASSERT_TRUE(client_->within(fn).ok()); }

base::Status EngineWorldTest::connectTo(core::Request r) {
  base::Status st;
  inClient([&] { st = engine_->connect(base::Context::background(), std::move(r)); });
  return st;
}

void EngineWorldTest::disconnect(const std::string& reason) {
  inClient([&] { engine_->disconnect(reason); });
}

}  // namespace orv::testkit
