// The ground the namespace end-to-end suites share: the device's identity in
// memory, a testbed world whose nodes accept its tunnel key, and an engine
// built in the client namespace with its log kept for a failure. Needs root:
// without it every test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "support/testing.h"

namespace orv::testkit {

std::string textOf(const base::Status& st);

class EngineWorldTest : public ::testing::Test {
 protected:
  explicit EngineWorldTest(std::vector<testbed::NodeSpec> nodes) : nodes_(std::move(nodes)) {}

  // A suite's SetUp calls this first and returns when the test is skipped or
  // has failed.
  void SetUp() override;
  // Destroys the engine in the client namespace; prints its log on a failure.
  void TearDown() override;

  // The engine's settings for this world: its state in the client's scratch
  // folder, the simulator's address and trust root, the tenant, the secrets
  // and the kept log; the suite adds its hooks.
  core::Config engineConfig(const std::string& build);
  core::Runtime engineRuntime() const;
  // The test hooks' TUN in the client namespace, with the API's and the
  // nodes' addresses kept off it.
  void useTestHooks(testbed::TestHooks::Options o = {});
  // Built in the client namespace, like everything it will start.
  base::Result<std::unique_ptr<core::Engine>> createEngine(core::Config c, core::Runtime rt);

  void inClient(const std::function<void()>& fn);
  // Connects from a thread of the client namespace.
  base::Status connectTo(core::Request r);
  void disconnect(const std::string& reason = "");

  std::filesystem::path stateDir() const { return std::filesystem::path(client_->dir()) / "state"; }

  // Declared first, destroyed last: what the engine uses outlives it.
  std::vector<testbed::NodeSpec> nodes_;
  std::shared_ptr<identity::MemoryStore> secrets_;
  std::unique_ptr<testbed::World> world_;
  testbed::netns::Namespace* client_ = nullptr;
  LogCapture engine_logs_;
  std::unique_ptr<testbed::TestHooks> hooks_;
  std::unique_ptr<core::Engine> engine_;
};

}  // namespace orv::testkit
