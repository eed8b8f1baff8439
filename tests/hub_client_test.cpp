// The API client against the backend simulator over real TLS on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/dial.h"
#include "fakehub/fakehub.h"
#include "hub/hub.h"
#include "hub/transport.h"
#include "identity/identity.h"

namespace orv::hub {
namespace {

using namespace std::chrono_literals;
using testbed::FakeHub;

// Stands in for the name service: the hub's test name is this machine.
base::Result<base::UniqueFd> loopbackDial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) {
  std::string mapped = address;
  const std::string name = "api.orvane.test:";
  if (mapped.rfind(name, 0) == 0) mapped = "127.0.0.1:" + mapped.substr(name.size());
  return base::dialTcp(ctx, network, mapped, {.limit = 10s});
}

// A loopback port that nothing listens on.
uint16_t closedPort() {
  // The port stays zero in the address, so bind picks a free one and getsockname reads it back.
  // The socket is closed without ever listening, so a connect to the returned port is refused at
  // once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Collects what the client logs and the events it reports. One mutex guards both vectors, since
// the callbacks that fill them may run on another thread than the test.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<logx::Level, std::string>> lines;
  std::vector<std::pair<std::string, std::string>> events;

  // The returned logger holds a pointer to this recorder, so the recorder must outlive the clients
  // that log through it. The text arrives as a view and is copied before it is kept.
  logx::Logger logger() {
    return logx::Logger([this](logx::Level l, std::string_view t) {
      std::lock_guard lk(mu);
      lines.emplace_back(l, std::string(t));
    });
  }
  // Returns copies, so a test can search the result without holding the lock. The mutex is not
  // recursive: a caller that already holds it would deadlock here, and so would a caller of has(),
  // which comes through this method.
  std::vector<std::string> at(logx::Level level) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines) {
      if (l == level) out.push_back(t);
    }
    return out;
  }
  bool has(logx::Level level, const std::string& text) {
    auto v = at(level);
    return std::find(v.begin(), v.end(), text) != v.end();
  }
};

class HubClient : public ::testing::Test {
 protected:
  // Some tests call this again in a loop to get a new hub, tenant key and empty identity store for
  // each round. The recorder is not reset here; registered() does that. A Client made before such
  // a call still holds the old hub's URL and identity, so the loops build theirs afterwards.
  void SetUp() override {
    tenant_ = base::crypto::ed25519Generate();
    FakeHub::Options o;
    o.tenant_public_key = tenant_.public_key;
    // The hook is looked up when a request arrives, not when the hub starts, so a test can set or
    // clear on_request_ after SetUp has run.
    o.on_request = [this](const FakeHub::Seen& seen) {
      if (on_request_) on_request_(seen);
    };
    auto hub = FakeHub::start(o);
    ASSERT_TRUE(hub.ok()) << hub.error().text();
    hub_ = std::move(*hub);
    store_ = std::make_shared<identity::MemoryStore>();
    id_ = std::make_shared<identity::Manager>(store_, logx::Logger());
  }

  // Reads the hub, tenant key and identity of the moment, so call it after the last SetUp. Clients
  // built from two calls share one identity manager, and with it the device and its counter. Tests
  // change single fields of the returned copy to bring about their fault.
  Config config() {
    Config c;
    c.api_base = hub_->baseUrl();
    c.platform = "linux";
    c.app_version = "1.4.0";
    c.os_version = "Debian 12";
    c.tenant_key = tenant_.private_key;
    c.identity = id_;
    c.dial = loopbackDial;
    c.on_event = [this](std::string_view kind, std::string_view detail) {
      std::lock_guard lk(rec_.mu);
      rec_.events.emplace_back(std::string(kind), std::string(detail));
    };
    c.log = rec_.logger();
    // The hub's certificate comes from its own test CA. Without this PEM the handshake fails and
    // no request gets through, as CertificateOfAnotherCAIsRefused shows by clearing it.
    c.extra_ca_pem = hub_->pki().ca_pem;
    return c;
  }

  // Keeps the order of arrival and matches the whole path, so "/v1/access" does not pick up
  // "/v1/access/release".
  std::vector<FakeHub::Seen> seen(const std::string& path) {
    std::vector<FakeHub::Seen> out;
    for (auto& s : hub_->requests()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

  // Registers through a first access and sets the device's stored counter.
  std::string registered(Client& client, std::optional<uint64_t> counter = std::nullopt) {
    // On an empty identity this one call sends a register and then an access with counter 1.
    // Without a counter argument the next signed request therefore carries 2.
    auto grant = client.access(ctx_);
    EXPECT_TRUE(grant.ok()) << grant.error().text();
    auto idr = id_->get();
    EXPECT_TRUE(idr.ok());
    if (counter) {
      // The counter is changed in the stored record itself, behind the manager's back. The next
      // request counts on from it: with 16 stored, the next send carries 17.
      auto rec = identity::decode(*store_->bytes());
      EXPECT_TRUE(rec.ok());
      rec->counter = *counter;
      EXPECT_TRUE(store_->save(identity::encode(*rec)).ok());
    }
    // Drops the traces of the registration, so that the counts of requests, events and log lines
    // in a test start at zero after this call.
    hub_->clearRequests();
    std::lock_guard lk(rec_.mu);
    rec_.events.clear();
    rec_.lines.clear();
    return idr->device_id;
  }

  base::crypto::Ed25519Keys tenant_;
  std::function<void(const FakeHub::Seen&)> on_request_;  // outlives the hub that calls it
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<identity::MemoryStore> store_;
  std::shared_ptr<identity::Manager> id_;
  Recorder rec_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(HubClient, FirstAccessRegistersWithTheTenantKeyThenAsksSigned) {
  Client client(config());
  auto grant = client.access(ctx_);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  EXPECT_EQ(grant->tunnel_ip, "10.66.0.2/32");
  EXPECT_GT(grant->fetched_at, 0);

  auto all = hub_->requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/v1/register");
  EXPECT_EQ(all[0].device, "tenant");
  // The registration is signed by the tenant, not the device, and carries counter 0. The device's
  // own count begins with the access that follows, at 1.
  EXPECT_EQ(all[0].headers["x-auth-counter"], "0");
  EXPECT_TRUE(all[0].signature_ok);
  EXPECT_EQ(all[0].headers["content-type"], "application/json");
  auto body = base::json::parse(all[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE((*body)["account_code"].is_null());
  EXPECT_TRUE((*body)["device"]["device_check"].is_null());
  EXPECT_EQ((*body)["device"]["platform"], "linux");
  EXPECT_EQ((*body)["device"]["api_public_key"], id_->get()->apiPublicKeyBase64());

  EXPECT_EQ(all[1].path, "/v1/access");
  EXPECT_EQ(all[1].device, id_->get()->device_id);
  EXPECT_EQ(all[1].counter, 1u);
  EXPECT_TRUE(all[1].signature_ok);
  EXPECT_EQ(all[1].status, 200);
  // The body is compared as text, so an added field or a different layout would fail as well as a
  // wrong key.
  EXPECT_EQ(all[1].body, fmt::format(R"({{"tunnel_public_key":"{}"}})", id_->get()->tunnelPublicKeyBase64()));

  EXPECT_TRUE(rec_.has(logx::Level::kInfo, "hub: register: platform=linux app=1.4.0 os=Debian 12 account_code=none"));
  auto info = rec_.at(logx::Level::kInfo);
  // The times are logged as whole units still left, so the moment between the grant and the log
  // line can turn 60s into 59s and 24h into 23h. Both readings are accepted.
  std::regex ok_line(
      R"(hub: access ok: tunnel_ip=10\.66\.0\.2/32 dns=\[10\.66\.0\.1\] tariff_class=1 ready_deadline=\+(59|60)s )"
      R"(expires=\+(23|24)h tls_token=present stealth=off)");
  EXPECT_TRUE(
      std::any_of(info.begin(), info.end(), [&](const std::string& l) { return std::regex_match(l, ok_line); }));
}

TEST_F(HubClient, CounterRegressionResyncsOnce) {
  // One refusal and the resync that follows. The retry takes the larger of the counter just sent
  // and the hub's last one, plus one: 17 against 41 gives 42, while 50 against 41 gives 51, so the
  // counter never moves back.
  struct Case {
    const char* name;
    uint64_t stored;  // before the exchange; the first send carries stored + 1
    uint64_t hub_last;
    std::optional<std::string> fault_detail;  // a scripted refusal instead of the hub's own
    std::string event;
    uint64_t retry_counter;
  };
  // In the second case the hub's real last counter is 10, so it would accept 50 by itself; the
  // refusal naming 41 has to be scripted. The retry with 51 then passes the hub's own check.
  const Case cases[] = {
      {"raised to the hub's", 16, 41, std::nullopt, "was=17 server_last=41 now=42", 42},
      {"kept when ahead", 49, 10, "счётчик 50 не больше последнего 41", "was=50 server_last=41 now=51", 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Client client(config());
    std::string device = registered(client, c.stored);
    // The device id exists only after registered(), so the hub's counter can be set no earlier
    // than here.
    ASSERT_TRUE(hub_->setLastCounter(device, c.hub_last));
    if (c.fault_detail) hub_->pushFault("/v1/access", {401, "A_AUTH_COUNTER_REGRESSION", *c.fault_detail});

    auto grant = client.access(ctx_);
    ASSERT_TRUE(grant.ok()) << grant.error().text();
    auto sends = seen("/v1/access");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].counter, c.stored + 1);
    EXPECT_EQ(sends[0].status, 401);
    EXPECT_EQ(sends[1].counter, c.retry_counter);
    EXPECT_EQ(sends[1].status, 200);
    // A new nonce shows that the retry was signed again and not sent a second time as it stood.
    EXPECT_NE(sends[0].headers["x-auth-nonce"], sends[1].headers["x-auth-nonce"]);
    ASSERT_EQ(rec_.events.size(), 1u);
    EXPECT_EQ(rec_.events[0], std::make_pair(std::string("counter-resync"), c.event));
    // The stored counter must equal the last one sent; a lower one would make the next request
    // repeat a number the hub has already seen.
    EXPECT_EQ(identity::decode(*store_->bytes())->counter, c.retry_counter);
  }
}

TEST_F(HubClient, SecondCounterRegressionIsAnOrdinaryRefusal) {
  Client client(config());
  registered(client);
  // The last field is how many requests the fault answers. With 2 it refuses the first send and
  // the resynced retry as well, so a client that resynced more than once would show a third
  // request below.
  hub_->pushFault("/v1/access", {401, "A_AUTH_COUNTER_REGRESSION", "счётчик 2 не больше последнего 5", {}, {}, 2});
  auto grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  const APIError* e = grant.error().as<APIError>();
  ASSERT_NE(e, nullptr) << grant.error().text();
  EXPECT_EQ(e->status, 401);
  EXPECT_EQ(e->code, "A_AUTH_COUNTER_REGRESSION");
  EXPECT_EQ(seen("/v1/access").size(), 2u);
  EXPECT_TRUE(rec_.has(logx::Level::kError,
                       "hub: Q4V-174: signature refused: A_AUTH_COUNTER_REGRESSION "
                       "счётчик 2 не больше последнего 5"));
}

TEST_F(HubClient, UnparsableCounterRegressionGivesUp) {
  Client client(config());
  registered(client);
  // The detail holds no number to resync to, so a retry would have to guess. The client gives up
  // after one send and hands the refusal on as it came.
  hub_->pushFault("/v1/access", {401, "A_AUTH_COUNTER_REGRESSION", "counter went back"});
  auto grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error().text(), "hub: HTTP 401 A_AUTH_COUNTER_REGRESSION: counter went back");
  EXPECT_EQ(seen("/v1/access").size(), 1u);
  EXPECT_TRUE(rec_.has(logx::Level::kError,
                       "hub: Q4V-174: counter regression without a parsable server value (\"counter went back\") → "
                       "giving up"));
}

TEST_F(HubClient, ServerClockAheadIsAdoptedOnceAndRetried) {
  Client client(config());
  registered(client);
  // Set after the registration on purpose: with the skew in place earlier, the register exchange
  // would adopt the clock and the access would have nothing left to correct.
  hub_->setSkew(600s);
  auto grant = client.access(ctx_);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto sends = seen("/v1/access");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].status, 401);
  EXPECT_EQ(sends[1].status, 200);
  int64_t ts0 = std::stoll(sends[0].headers["x-auth-ts"]);
  int64_t ts1 = std::stoll(sends[1].headers["x-auth-ts"]);
  // The second timestamp should be 600 s later than the first. Two seconds either way allow for
  // rounding to whole seconds and for the time between the sends.
  EXPECT_GE(ts1 - ts0, 598);
  EXPECT_LE(ts1 - ts0, 602);
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "clock-skew");
  EXPECT_TRUE(std::regex_match(rec_.events[0].second, std::regex("skew=(59[89]|60[012]) source=access")))
      << rec_.events[0].second;
  auto warns = rec_.at(logx::Level::kWarn);
  EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [](const std::string& l) {
    return std::regex_match(
        l, std::regex("hub: Q4V-174: 401 with the server clock (59[89]|60[012])s away from ours → signing "
                      "with the correction and retrying once"));
  }));
}

// After an adoption a refusal that does not blame the time is no clock fault:
// the time signed was the server's.
TEST_F(HubClient, SecondRefusalAfterAdoptionEndsTheExchange) {
  Client client(config());
  registered(client);
  hub_->setSkew(600s);
  // Both sends are refused with a signature code. The first answer's date is 600 s away from ours,
  // which brings the adoption and the retry; the second refusal then ends the exchange as a plain
  // APIError, with one event in total.
  hub_->pushFault("/v1/access", {401, "A_AUTH_SIGNATURE", "подпись не сходится", {}, {}, 2});
  auto grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error().text(), "hub: HTTP 401 A_AUTH_SIGNATURE: подпись не сходится");
  EXPECT_EQ(seen("/v1/access").size(), 2u);
  EXPECT_EQ(rec_.events.size(), 1u);

  // Later exchanges sign with the correction; a plain refusal stays plain.
  hub_->pushFault("/v1/access", {401, "A_AUTH_SIGNATURE", "ключ отозван"});
  // This fault answers a single request, so a retry would have succeeded. The failure thus also
  // shows that the client did not try again.
  grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error().as<ClockSkewError>(), nullptr) << grant.error().text();
  EXPECT_EQ(grant.error().as<APIError>()->detail, "ключ отозван");
}

TEST_F(HubClient, TimeRefusalWithCapitalStemIsClockSkew) {
  Client client(config());
  registered(client);
  // The detail begins with a capital letter here and with a small one in
  // AFreshProcessJudgesOnlyTheDatesItRead; both must end in a ClockSkewError. The hub's clock is
  // not shifted, so the measured offset stays near zero.
  hub_->pushFault("/v1/access", {401, "A_AUTH_TIMESTAMP", "Метка времени вне окна"});
  auto grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  const ClockSkewError* skew = grant.error().as<ClockSkewError>();
  ASSERT_NE(skew, nullptr) << grant.error().text();
  EXPECT_LT(std::chrono::abs(skew->skew), 3s);
  EXPECT_EQ(seen("/v1/access").size(), 1u);  // the hub's Date agrees with ours: nothing to adopt
  auto errors = rec_.at(logx::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("hub: Q4V-174: 401 persists, device clock is -?[0-2]s off the "
                                                     "server \\(window ±300s\\) → C_CLOCK_SKEW")))
      << errors[0];
}

// A new process with a correction saved by an earlier run, before any answer
// carried a Date: nothing was measured, so the correction alone is no reason
// to blame the clock, and a time refusal reports no measured offset.
TEST_F(HubClient, AFreshProcessJudgesOnlyTheDatesItRead) {
  Client first(config());
  registered(first);
  // The hub runs 599 s behind, the same as the correction written to the file below, so requests
  // signed with the saved value carry a time the hub agrees with. Leaving out the Date takes away
  // the client's means to measure anything.
  hub_->setSkew(-599s);
  hub_->leaveOutDate(true);
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("orv-clock-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream f(saved);
    f << R"({"skew_sec":-599})";
  }
  struct Case {
    std::string name;
    FakeHub::Fault refusal;
    bool clock_skew;
  };
  const std::vector<Case> cases = {
      {"a refused signature", {401, "A_AUTH_SIGNATURE", "подпись не сходится"}, false},
      {"a time refusal", {401, "A_AUTH_TIMESTAMP", "метка времени вне окна"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearRequests();
    Config cfg = config();
    // A new clock read from the file plays the part of a restarted process. The identity comes
    // from config() and stays registered, so each case starts directly with an access.
    cfg.clock = newClock(saved.string(), logx::Logger());
    Client client(cfg);
    hub_->pushFault("/v1/access", c.refusal);
    auto grant = client.access(ctx_);
    ASSERT_FALSE(grant.ok());
    EXPECT_EQ(seen("/v1/access").size(), 1u);  // no Date: nothing to adopt
    const ClockSkewError* skew = grant.error().as<ClockSkewError>();
    if (c.clock_skew) {
      ASSERT_NE(skew, nullptr) << grant.error().text();
      // Zero here means that no offset was measured. The saved -599 must not be reported in its
      // place.
      EXPECT_EQ(skew->skew, 0s);
    } else {
      EXPECT_EQ(skew, nullptr) << grant.error().text();
      EXPECT_EQ(grant.error().text(), "hub: HTTP 401 A_AUTH_SIGNATURE: подпись не сходится");
    }
  }
  std::filesystem::remove(saved);
}

TEST_F(HubClient, UnknownDeviceRegistersAgainOnlyOnce) {
  Client client(config());
  std::string first_device = registered(client);
  auto key_before = id_->get()->apiPublicKeyBase64();
  // The fault covers the first access and the one after the new registration. The path list below
  // proves the limit: access, register, access, and then the 404 goes to the caller.
  hub_->pushFault("/v1/access", {404, "A_DEVICE_UNKNOWN", "нет устройства", {}, {}, 2});
  auto grant = client.access(ctx_);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error().as<APIError>()->status, 404);
  std::vector<std::string> paths;
  for (auto& s : hub_->requests()) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/access", "/v1/register", "/v1/access"}));
  auto reg = seen("/v1/register");
  auto body = base::json::parse(reg[0].body);
  EXPECT_EQ((*body)["device"]["api_public_key"], key_before);  // same keys
  EXPECT_TRUE((*body)["account_code"].is_string());            // account code kept
  // The hub hands out a new device id although the keys and the account code are the same, so an
  // id kept from before this exchange is stale.
  EXPECT_NE(id_->get()->device_id, first_device);
  EXPECT_TRUE(
      rec_.has(logx::Level::kWarn, "hub: Q4V-174: access → 404 device unknown → registering again with the same key"));
}

TEST_F(HubClient, ConflictRegistersNewKeys) {
  Client client(config());
  registered(client);
  auto key_before = id_->get()->apiPublicKeyBase64();
  hub_->conflictNextAccess();
  auto grant = client.access(ctx_);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto reg = seen("/v1/register");
  ASSERT_EQ(reg.size(), 1u);
  auto body = base::json::parse(reg[0].body);
  // Unlike the 404 case, a 409 gives up the whole identity: the new registration carries new keys
  // and no account code.
  EXPECT_NE((*body)["device"]["api_public_key"], key_before);
  EXPECT_TRUE((*body)["account_code"].is_null());
  EXPECT_EQ(id_->get()->apiPublicKeyBase64(), (*body)["device"]["api_public_key"]);
  auto access = seen("/v1/access");
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].status, 409);
  EXPECT_EQ(access[1].counter, 1u);  // the new identity counts from the start
}

TEST_F(HubClient, ReleaseAndTelemetry) {
  Client client(config());
  client.release(ctx_);  // not registered: nothing is sent
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(rec_.lines.empty());

  registered(client);
  client.release(ctx_);
  ASSERT_EQ(seen("/v1/access/release").size(), 1u);
  EXPECT_EQ(seen("/v1/access/release")[0].status, 200);
  EXPECT_TRUE(rec_.has(logx::Level::kInfo, "hub: access released"));
  hub_->pushFault("/v1/access/release", {403, "A_NOPE", "нельзя"});
  client.release(ctx_);
  EXPECT_TRUE(rec_.has(logx::Level::kWarn, "hub: access release refused, ignored: hub: HTTP 403 A_NOPE: нельзя"));

  // The lines are compared as text after the upload, so the client must pass them on unparsed; a
  // re-encoding that changed the fraction 1700000000.125 or the field order would fail.
  std::vector<std::string> lines = {R"({"id":"l-1","t":1700000000.125})", R"({"id":"l-2","kind":"note"})"};
  auto accepted = client.telemetry(ctx_, "b-1", lines);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(*accepted, 2);
  EXPECT_EQ(hub_->telemetryLines(), lines);

  // A 200 whose count is missing, of the wrong type or not JSON still counts as delivered, with 0
  // accepted. Only the 500 further down makes the call fail.
  for (const char* answer : {"{}", R"({"accepted":"many"})", "not json"}) {
    hub_->pushFault("/v1/telemetry", {200, "", "", {}, answer});
    accepted = client.telemetry(ctx_, "b-2", lines);
    ASSERT_TRUE(accepted.ok()) << answer;
    EXPECT_EQ(*accepted, 0) << answer;
  }
  hub_->pushFault("/v1/telemetry", {500, "A_DOWN", "упал"});
  EXPECT_FALSE(client.telemetry(ctx_, "b-3", lines).ok());
}

TEST_F(HubClient, BootstrapWithAndWithoutETag) {
  hub_->setCatalog(R"({"version":7,"nodes":[]})");
  Client client(config());
  auto fresh = client.bootstrap(ctx_, "");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_FALSE(fresh->not_modified);
  EXPECT_FALSE(fresh->envelope.empty());
  EXPECT_EQ(fresh->etag, hub_->currentETag());
  EXPECT_TRUE(rec_.has(logx::Level::kInfo,
                       fmt::format("hub: bootstrap → 200, {} bytes, etag {}", fresh->envelope.size(), fresh->etag)));

  auto same = client.bootstrap(ctx_, fresh->etag);
  ASSERT_TRUE(same.ok()) << same.error().text();
  // A 304 brings no envelope, so the caller has to keep the one from the earlier 200. The etag is
  // still filled in and can be sent again.
  EXPECT_TRUE(same->not_modified);
  EXPECT_TRUE(same->envelope.empty());
  EXPECT_EQ(same->etag, fresh->etag);
  EXPECT_TRUE(rec_.has(logx::Level::kDebug, fmt::format("hub: bootstrap → 304 (etag {})", fresh->etag)));

  auto sent = seen("/v1/bootstrap");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].headers.count("if-none-match"), 0u);
  // The bootstrap goes out unsigned, so it needs neither a registered device nor a step of the
  // counter.
  EXPECT_EQ(sent[0].headers.count("x-auth-sig"), 0u);
  EXPECT_EQ(sent[0].headers.count("content-type"), 0u);
  EXPECT_EQ(sent[1].headers["if-none-match"], fresh->etag);
}

TEST_F(HubClient, BaseURLsAreWalkedInOrderUntilAnyAnswer) {
  hub_->setCatalog(R"({"version":1})");
  const std::string first_url = fmt::format("https://127.0.0.1:{}", closedPort());
  const std::string second_url = fmt::format("https://127.0.0.1:{}", closedPort());
  Config c = config();
  c.api_base = hub_->baseUrl() + "///";
  // The listed endpoints are tried before api_base. Two closed ports come first, giving the two
  // warnings checked below, and the hub answers as the third.
  c.endpoints = [&] { return EndpointLists{{first_url, second_url}, {}}; };
  Client client(std::move(c));
  auto got = client.bootstrap(ctx_, "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(hub_->requests().size(), 1u);
  EXPECT_EQ(hub_->requests()[0].path, "/v1/bootstrap");  // one "/" between base and path

  auto warns = rec_.at(logx::Level::kWarn);
  ASSERT_EQ(warns.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string host = (i == 0 ? first_url : second_url).substr(8);
    std::regex line(fmt::format(R"(hub: GET /v1/bootstrap via {} failed after \d+ms: Get "https://{}/v1/bootstrap": )"
                                R"(dial tcp {}: connect: .+)",
                                host, host, host));
    EXPECT_TRUE(std::regex_match(warns[i], line)) << warns[i];
  }
}

// The first base URL loses the answer after the backend took the request;
// the next one must get a request of its own, or the backend sees a replay.
TEST_F(HubClient, LostAnswerIsSignedAfreshForTheNextBase) {
  for (const std::string path : {"/v1/register", "/v1/access"}) {
    SCOPED_TRACE(path);
    // A new identity for each path, so that the register request is really sent in both rounds.
    SetUp();
    hub_->loseAnswers(path);
    const std::string by_address = fmt::format("127.0.0.1:{}", hub_->port());
    Config c = config();
    // Both bases lead to the same hub, one by name and one by address, so the Host header tells
    // which base a request was made for.
    c.endpoints = [base = hub_->baseUrl()] { return EndpointLists{{base}, {}}; };
    c.api_base = "https://" + by_address;
    Client client(std::move(c));
    auto grant = client.access(ctx_);
    ASSERT_TRUE(grant.ok()) << grant.error().text();

    auto sent = seen(path);
    ASSERT_EQ(sent.size(), 2u);
    // Status 0 marks a request that the hub took in but did not answer.
    EXPECT_EQ(sent[0].status, 0);
    EXPECT_EQ(sent[0].headers["host"], fmt::format("api.orvane.test:{}", hub_->port()));
    EXPECT_EQ(sent[1].status, 200);
    EXPECT_EQ(sent[1].headers["host"], by_address);
    EXPECT_NE(sent[0].headers["x-auth-nonce"], sent[1].headers["x-auth-nonce"]);
    EXPECT_TRUE(sent[1].signature_ok);
    if (path == "/v1/access") {
      // The lost request has used up its counter at the hub, so the next base needs a higher one,
      // 2 after 1. Client, store and hub must agree on it afterwards.
      EXPECT_EQ(sent[1].counter, sent[0].counter + 1);
      auto id = id_->get();
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(id->counter, sent[1].counter);
      EXPECT_EQ(hub_->lastCounters().at(id->device_id), sent[1].counter);
    } else {
      // Registration has no counter to raise, so the nonce alone tells the two requests apart.
      EXPECT_EQ(sent[0].counter, 0u);
      EXPECT_EQ(sent[1].counter, 0u);
    }
  }
}

TEST_F(HubClient, AnyStatusEndsTheWalk) {
  auto other = FakeHub::start({});
  ASSERT_TRUE(other.ok());
  hub_->pushFault("/v1/bootstrap", {503, "A_BUSY", "занят", 30});
  Config c = config();
  // The other hub has a CA of its own. Without trusting it, a walk that wrongly went on would fail
  // in the handshake and leave no request, and the last check would pass for the wrong reason.
  c.extra_ca_pem += (*other)->pki().ca_pem;
  c.endpoints = [&] { return EndpointLists{{hub_->baseUrl(), (*other)->baseUrl()}, {}}; };
  c.api_base = (*other)->baseUrl() + "/";
  Client client(std::move(c));
  auto got = client.bootstrap(ctx_, "");
  ASSERT_FALSE(got.ok());
  const APIError* e = got.error().as<APIError>();
  ASSERT_NE(e, nullptr) << got.error().text();
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->retry_after, 30s);
  EXPECT_TRUE((*other)->requests().empty());
}

TEST_F(HubClient, AllBasesRefusedIsUnreachableWithTheLastError) {
  // Picked outside the endpoint list because api_base is tried last and its port has to be
  // recognised in the final error.
  const uint16_t pc = closedPort();
  Config c = config();
  c.endpoints = [] {
    return EndpointLists{{fmt::format("https://127.0.0.1:{}", closedPort()), "https://bad host/"}, {}};
  };
  c.api_base = fmt::format("https://127.0.0.1:{}", pc);
  Client client(std::move(c));
  auto got = client.bootstrap(ctx_, "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(isUnreachable(got.error()));
  EXPECT_EQ(got.error().text().rfind("hub: unreachable: ", 0), 0u) << got.error().text();
  std::string c_error = got.error().as<TransportError>()->err.text();
  EXPECT_NE(c_error.find(fmt::format("dial tcp 127.0.0.1:{}: connect:", pc)), std::string::npos) << c_error;
  EXPECT_EQ(rec_.at(logx::Level::kWarn).size(), 2u);  // the malformed base is skipped without a word
}

TEST_F(HubClient, CancellationWinsOverTheWalk) {
  hub_->setConnectionFault(FakeHub::ConnectionFault::kHang);
  auto ctx = base::Context::withCancel(ctx_);
  // The hub cancels once the request has arrived, and kHang holds back the answer, so the
  // cancellation falls in the middle of the exchange without any sleep.
  on_request_ = [&](const FakeHub::Seen&) { ctx.cancel(); };
  Config c = config();
  // A closed port waits behind the hanging base: had the walk gone on after the cancellation, the
  // error would be "unreachable" and not canceled().
  c.api_base = fmt::format("https://127.0.0.1:{}", closedPort());
  c.endpoints = [&] { return EndpointLists{{hub_->baseUrl()}, {}}; };
  Client client(std::move(c));
  auto started = std::chrono::steady_clock::now();
  auto got = client.bootstrap(ctx, "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(base::canceled())) << got.error().text();
  EXPECT_FALSE(isUnreachable(got.error()));
  // Ended by the cancellation, not by the 10 s limit of the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  hub_->setConnectionFault(FakeHub::ConnectionFault::kNone);
  // The hook refers to ctx, a local of this test, while the hub lives on until the fixture is
  // destroyed.
  on_request_ = nullptr;
}

// Asio reports a failure to make its own descriptors by throwing (the
// process at its descriptor limit: "epoll: Too many open files"). The call
// fails like any other transport failure, and the process lives on. (A real
// limit cannot be used here: the sanitizers themselves need descriptors.)
TEST_F(HubClient, AnExchangeThatThrowsIsAnErrorNotACrash) {
  Config cfg = config();
  cfg.dial = [](const base::Context&, const std::string&, const std::string&) -> base::Result<base::UniqueFd> {
    // The exception's text is "epoll: Too many open files", the words given here followed by the
    // system's message for EMFILE. The client puts "transport: " in front.
    throw std::system_error(EMFILE, std::system_category(), "epoll");
  };
  Client client(std::move(cfg));
  auto got = client.bootstrap(ctx_, "");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("transport: epoll: Too many open files"), std::string::npos) << got.error().text();
}

TEST_F(HubClient, BodyBeyondEightMiBIsDropped) {
  std::string big(9u << 20, 'x');
  // Marks the start of each 4096-byte block with a letter from a to z in turn, so a lost or
  // shifted block shows in the comparison. The body is 9437184 bytes, 1 MiB over the limit.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  hub_->pushFault("/v1/bootstrap", {200, "", "", {}, big});
  Client client(config());
  auto got = client.bootstrap(ctx_, "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->envelope.size(), 8388608u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes. An oversized body is
  // no error here: the caller gets its first 8388608 bytes as a success.
  EXPECT_TRUE(got->envelope == std::string_view(big).substr(0, 8388608));
}

TEST_F(HubClient, UnusableAnswersGiveTheFixedErrors) {
  for (const char* grant : {"not json", R"({"tariff_class":"gold"})", R"({"tunnel_ip":""})", R"({"tunnel_ip":null})"}) {
    SCOPED_TRACE(grant);
    Client client(config());
    registered(client);
    hub_->setGrant(grant);
    auto got = client.access(ctx_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "hub: HTTP 200 A_HTTP_ERROR: access answer has no tunnel_ip");
    // The rounds share one hub, and registered() at the top of the next one needs an access that
    // succeeds, so the bad grant is taken off first.
    hub_->setGrant("");
  }

  for (const char* answer : {"<html>ok</html>", R"({"device_id":""})", R"({"device_id":5})"}) {
    SCOPED_TRACE(answer);
    // The identity must be unregistered, or the access would go out directly and the scripted
    // register answer would not be used.
    SetUp();
    Client client(config());
    hub_->pushFault("/v1/register", {200, "", "", {}, answer});
    auto got = client.access(ctx_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "hub: HTTP 200 A_HTTP_ERROR: register answer has no device_id");
    EXPECT_TRUE(seen("/v1/access").empty());
  }
}

TEST_F(HubClient, RegistrationNeedsTheTenantKey) {
  Config c = config();
  // With this key the call ends in errNoTenantKey before anything is sent, so the hub sees no
  // request.
  c.tenant_key = base::crypto::Secret(std::string(32, 'k'));
  Client client(std::move(c));
  auto got = client.access(ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(errNoTenantKey()));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(rec_.has(logx::Level::kError, "hub: Q4V-174: register impossible — this build carries no tenant key"));
}

TEST_F(HubClient, RegistrationAdoptsTheServerClock) {
  // The hub is behind this time, so the correction is negative. Both register requests carry
  // counter 0, and the event names "register" as its source where an access would give "access".
  hub_->setSkew(-900s);
  Client client(config());
  ASSERT_TRUE(client.registerDevice(ctx_).ok());
  auto reg = seen("/v1/register");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].status, 401);
  EXPECT_EQ(reg[1].status, 200);
  EXPECT_EQ(reg[1].headers["x-auth-counter"], "0");
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_TRUE(std::regex_match(rec_.events[0].second, std::regex("skew=-(899|900|901) source=register")))
      << rec_.events[0].second;
}

TEST_F(HubClient, CertificateOfAnotherCAIsRefused) {
  hub_->setCatalog(R"({"version":1})");
  Config c = config();
  c.extra_ca_pem.clear();
  Client client(std::move(c));
  auto got = client.bootstrap(ctx_, "");
  ASSERT_FALSE(got.ok());
  // A failed handshake counts as unreachable, like a refused connect. The HTTP request would
  // follow the handshake, so the hub has seen none.
  EXPECT_TRUE(isUnreachable(got.error()));
  EXPECT_NE(got.error().text().find("tls: failed to verify certificate"), std::string::npos) << got.error().text();
  EXPECT_TRUE(hub_->requests().empty());
}

}  // namespace
}  // namespace orv::hub
