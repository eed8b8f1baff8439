/*
 * Runs the real registry, device id repository and functions client against a local HTTPS server
 * and checks two things: the JSON bodies that arrive and the exact log lines. RegistryRig wires
 * these parts together over an in-memory secret store, and each test hands it a push-token source,
 * either the one without tokens or a scripted one. A test sets up the source and the rig's values
 * first, then awaits start(), then reads bodies() and log.
 */
#include "ui/shared/data/backend/install_registry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/outside/platform_gated.h"
#include "ui/shared/data/platform_name.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/memory_secret_store.h"

namespace orv::ui {
namespace {

using testing::FakeHttpsServer;
using testing::TestPki;
using namespace std::chrono_literals;

const TestPki& registryPki() {
  // Made on first use and kept for the whole run, because each rig's server holds a pointer to it
  // and each client is given its certificate authority.
  static const TestPki kPki = TestPki::make();
  return kPki;
}

// A push-token source of another platform: a token, refreshes the test
// fires, and failures on demand.
class ScriptedTokens final : public PushTokenSource {
 public:
  Task<> start() override {
    // The co_return below makes this a coroutine, so the exception reaches whoever awaits the
    // task, as a real asynchronous failure would.
    if (fail_start) throw std::runtime_error("no push service");
    co_return;
  }
  Task<std::optional<QString>> token() override {
    if (fail_token) throw std::runtime_error("token lost");
    co_return current;
  }
  Subscription tokenRefreshes(std::function<void(const QString&)> on_token,
                              std::function<void(const QString&)> on_error) override {
    on_token_ = std::move(on_token);
    on_error_ = std::move(on_error);
    // Counts calls and does not go down on unsubscribing, so a test can tell whether start()
    // subscribed never, once or twice.
    ++listeners;
    return Subscription([this] { on_token_ = nullptr; });
  }
  void refresh(const QString& token) {
    // Does nothing before a subscription or after it has ended, since on_token_ is then empty.
    if (on_token_) on_token_(token);
  }
  void fail(const QString& error) {
    if (on_error_) on_error_(error);
  }

  bool fail_start = false;
  bool fail_token = false;
  std::optional<QString> current;
  int listeners = 0;

 private:
  std::function<void(const QString&)> on_token_;
  std::function<void(const QString&)> on_error_;
};

// Members are built in the order they are declared, so the server and the values exist before the
// parts that use them, and the registry, declared last, is destroyed first. Several lambdas
// capture this, so a rig has to stay where it was built.
struct RegistryRig {
  // The source is held by reference and must outlive the rig, which is why the tests declare it
  // first. An empty instance_id function is replaced by one that answers none.
  explicit RegistryRig(PushTokenSource& tokens, std::function<Task<std::optional<QString>>()> instance_id = {})
      : storage([v = values] { return std::make_unique<testing::MemorySecretStore>(v); },
                [](const QString&, const LogExtras&) {}),
        device_ids(storage),
        functions([this](bool) -> Task<std::optional<QString>> { co_return id_token; },
                  {server.root() + "/fn", {15s, 0ms, 15s}, {15s, 10s, 10s}, {registryPki().ca}}, {},
                  [](const QString&, const LogExtras&) {}),
        registry(
            {functions, device_ids, []() -> Task<QString> { co_return QStringLiteral("1.4.0 (7)"); }, tokens,
             instance_id ? std::move(instance_id) : []() -> Task<std::optional<QString>> { co_return std::nullopt; },
             kPlatformName, "Debian GNU/Linux 12 (bookworm)",
             [this](const QString& m, const LogExtras&) { log.push_back(m); }}) {
    (*values)["device_id"] = "dev-1";
    // The route has to be in place before start(), which sends the first request.
    server.on("/fn/registerInstall", {200, "{}"});
  }

  // Bodies come in the order the server lists its requests, which the refresh test relies on:
  // index 0 is the launch, index 1 the refresh.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requestsTo("/fn/registerInstall")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  FakeHttpsServer server{&registryPki()};
  std::shared_ptr<std::map<QString, QString>> values = std::make_shared<std::map<QString, QString>>();
  // The client's callback reads this at the time of the call, so a test can clear it after the rig
  // is built.
  std::optional<QString> id_token = QStringLiteral("id-1");
  // Holds the registry's lines alone, as storage and client get sinks that discard theirs. That is
  // what lets tests compare the whole list.
  std::vector<QString> log;
  SecureStorageService storage;
  DeviceIdRepositoryImpl device_ids;
  CloudFunctionsClient functions;
  InstallRegistryImpl registry;
};

TEST(InstallRegistry, ThisPlatformRegistersOnceAtLaunchWithTheFourFacts) {
  NoPushTokenSource tokens;
  RegistryRig rig(tokens);
  waitBounded(rig.registry.start());
  waitBounded(rig.registry.start());  // a second start in the process sends nothing

  const auto bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  nlohmann::json want;
  want["deviceId"] = "dev-1";
  want["platform"] = "linux";
  want["appVersion"] = "1.4.0 (7)";
  want["osVersion"] = "Debian GNU/Linux 12 (bookworm)";
  // Comparing the whole object also proves that absent values are left out: a pushToken or
  // appInstanceId key holding null would fail here.
  EXPECT_EQ(bodies[0], want);
  EXPECT_EQ(
      rig.log,
      (std::vector<QString>{"Q4Q-2025 install: launch -> registered=true, pushToken=false, appInstanceId=false"}));
}

TEST(InstallRegistry, WithoutAnIdTokenTheRegistrationIsLoggedAsNotRegistered) {
  NoPushTokenSource tokens;
  RegistryRig rig(tokens);
  rig.id_token.reset();
  waitBounded(rig.registry.start());
  // Without an id token the client answers false and sends nothing. Had it thrown, the last line
  // would be the "failed" one instead.
  EXPECT_TRUE(rig.bodies().empty());
  ASSERT_FALSE(rig.log.empty());
  EXPECT_EQ(rig.log.back(), "Q4Q-2025 install: launch -> registered=false, pushToken=false, appInstanceId=false");
}

TEST(InstallRegistry, TokensAndInstanceIdsOfOtherPlatformsAreSent) {
  struct Case {
    const char* name;
    std::optional<QString> instance_id;
    bool instance_id_throws;
    std::vector<QString> want_log;
  };
  const std::vector<Case> cases{
      {"an instance id is sent",
       "inst-9",
       false,
       {"Q4Q-2025 install: launch -> registered=true, pushToken=true, appInstanceId=true"}},
      {"an empty instance id counts as none",
       "",
       false,
       {"Q4Q-2025 install: launch -> registered=true, pushToken=true, appInstanceId=false"}},
      {"a failing instance id counts as none",
       std::nullopt,
       true,
       {"Q4Q-2025 install: app instance id unavailable (no analytics)",
        "Q4Q-2025 install: launch -> registered=true, pushToken=true, appInstanceId=false"}},
  };
  // Each case needs its own rig, because a registry acts on start() only once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTokens tokens;
    tokens.current = "push-1";
    RegistryRig rig(tokens, [&c]() -> Task<std::optional<QString>> {
      if (c.instance_id_throws) throw std::runtime_error("no analytics");
      co_return c.instance_id;
    });
    waitBounded(rig.registry.start());
    const auto bodies = rig.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("pushToken", ""), "push-1");
    // The key is expected only for a non-empty id: "inst-9" gives true, while "" and none both
    // give false.
    EXPECT_EQ(bodies[0].contains("appInstanceId"), c.instance_id && !c.instance_id->isEmpty());
    EXPECT_EQ(rig.log, c.want_log);
  }
}

TEST(InstallRegistry, ANewTokenRegistersAgainAndStreamErrorsAreOnlyLogged) {
  ScriptedTokens tokens;
  RegistryRig rig(tokens);
  waitBounded(rig.registry.start());
  waitBounded(rig.registry.start());
  // The second start() returned before it reached the subscription. Two listeners would mean two
  // registrations for each new token.
  EXPECT_EQ(tokens.listeners, 1);

  // The stream error is logged within this call, but the refresh only starts a detached task whose
  // line comes later. The log therefore grows from one line to two here, and to three when that
  // registration ends.
  tokens.fail("stream closed");
  tokens.refresh("push-2");
  // Nothing can be awaited for the detached task, so the loop runs the event loop until the third
  // line appears. After ten seconds it gives up and the checks below report what is missing.
  QElapsedTimer waited;
  waited.start();
  while (rig.log.size() < 3 && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const auto bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[0].contains("pushToken"));
  // The source's current token is still none, so "push-2" can only have come from the refresh
  // itself.
  EXPECT_EQ(bodies[1].value("pushToken", ""), "push-2");
  EXPECT_EQ(rig.log, (std::vector<QString>{
                         "Q4Q-2025 install: launch -> registered=true, pushToken=false, appInstanceId=false",
                         "Q4Q-2025 install: token refresh stream failed (stream closed)",
                         "Q4Q-2025 install: token refresh -> registered=true, pushToken=true, appInstanceId=false",
                     }));
}

TEST(InstallRegistry, FailuresOfTheTokenSourceStillRegisterTheLaunch) {
  ScriptedTokens tokens;
  tokens.fail_start = true;
  tokens.fail_token = true;
  RegistryRig rig(tokens);
  waitBounded(rig.registry.start());
  EXPECT_EQ(rig.bodies().size(), 1u);
  // start() of the source threw, so the subscription was skipped, yet the launch went on and asked
  // for a token. That second failure is logged too and only leaves the token out of the request.
  EXPECT_EQ(tokens.listeners, 0);
  EXPECT_EQ(rig.log, (std::vector<QString>{
                         "Q4Q-2025 install: token refreshes unavailable (no push service)",
                         "Q4Q-2025 install: push token unavailable (token lost)",
                         "Q4Q-2025 install: launch -> registered=true, pushToken=false, appInstanceId=false",
                     }));
}

}  // namespace
}  // namespace orv::ui
