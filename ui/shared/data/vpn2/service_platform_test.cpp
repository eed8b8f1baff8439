/*
 * Checks the service platform against a scripted transport and a clock moved by hand, so request
 * lines, time-outs and retries can be compared exactly. Tests put answers into the fake by command
 * name, run one operation and look at the lines sent, the value returned or the states heard. A
 * command without an answer behaves as an unreachable service, which several tests rely on. The
 * log tests write real files in temporary folders, and the registry tests build the platform as
 * the program does. One of those talks over a real Unix socket and runs only as root.
 */
#include "ui/shared/data/vpn2/service_platform.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ui/shared/data/vpn2/fake_transport.h"
#include "ui/shared/data/vpn2/private_file.h"
#include "wire/wire_names.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using vantle::Json;
using vantle::Vpn2State;

// A file that cannot be opened reads as an empty string, so comparing with the expected text fails
// instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::FakeTransport;

class PlatformTest : public ::testing::Test {
 protected:
  // The "logs" folder is not made here; vpn2LogPath() has to make it, except in the test that puts
  // one there beforehand.
  PlatformTest() : transport_(clock_), platform_(transport_, clock_, dir_.filePath("logs").toStdString()) {}

  // Waits for the operation alone. A connect that vpn2Connect() left running goes on afterwards
  // and ends when the test advances clock_.
  template <class T>
  T run(Task<T> task) {
    return waitBounded(std::move(task), 5s);
  }

  // The order matters: platform_ is built from the three members above it and, being last, is
  // destroyed first, while the transport and clock it refers to still exist.
  FakeClock clock_;
  FakeTransport transport_;
  QTemporaryDir dir_;
  ServiceVpnPlatform platform_;
};

TEST_F(PlatformTest, EachOperationSendsItsExactLineWithItsTimeOut) {
  for (const char* cmd : {"state", "connect", "disconnect", "catalog", "traffic", "flush", "logTail", "release",
                          "killSwitchStatus", "killSwitch"}) {
    // A bare ok is enough, since the requests sent do not depend on the results; the missing
    // result reaches the operations as null.
    transport_.answers.emplace(cmd, std::string(R"({"ok":true})"));
  }
  struct Case {
    const char* name;
    std::function<void()> op;
    // The lines in the order sent, each with the time-out handed to the transport.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> want;
  };
  // The connect cases want two lines, the 5 s probe and then the 300 s connect. Their watch is
  // empty, so nothing can cancel between the two. Lines are compared as text, which fixes the
  // order of the members as well.
  const Case cases[] = {
      {"state", [&] { run(platform_.vpn2State()); }, {{R"({"cmd":"state"})", 30s}}},
      {"connect",
       [&] { run(platform_.vpn2Connect("de", true, {})); },
       {{R"({"cmd":"state"})", 5s},
        {R"({"cmd":"connect","args":{"country":"de","premium":true,"kill_switch":true,"started_by":"app"}})", 300s}}},
      {"connect to any country",
       [&] { run(platform_.vpn2Connect("", false, {})); },
       {{R"({"cmd":"state"})", 5s},
        {R"({"cmd":"connect","args":{"country":"","premium":true,"kill_switch":false,"started_by":"app"}})", 300s}}},
      {"disconnect without the disarm wish",
       [&] { run(platform_.vpn2Disconnect(true, "switch")); },
       {{R"({"cmd":"disconnect","args":{"reason":"switch"}})", 30s}}},
      {"catalog", [&] { run(platform_.vpn2Catalog(6)); }, {{R"({"cmd":"catalog","args":{"refresh":6}})", 30s}}},
      {"traffic", [&] { run(platform_.vpn2Traffic()); }, {{R"({"cmd":"traffic"})", 3s}}},
      {"flush", [&] { run(platform_.vpn2Flush()); }, {{R"({"cmd":"flush"})", 40s}}},
      {"log tail", [&] { run(platform_.vpn2LogPath()); }, {{R"({"cmd":"logTail","args":{"max":1048576}})", 30s}}},
      {"extension status", [&] { run(platform_.vpn2ExtensionStatus()); }, {{R"({"cmd":"state"})", 5s}}},
      {"release", [&] { run(platform_.vpn2Release()); }, {{R"({"cmd":"release"})", 15s}}},
      {"kill switch available",
       [&] { run(platform_.killSwitchAvailable()); },
       {{R"({"cmd":"killSwitchStatus"})", 30s}}},
      {"arm", [&] { run(platform_.killSwitchArmCurrent()); }, {{R"({"cmd":"killSwitch","args":{"on":true}})", 30s}}},
      {"disarm", [&] { run(platform_.killSwitchDisarm()); }, {{R"({"cmd":"killSwitch","args":{"on":false}})", 30s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform and transport serve all the cases, so lines of the case before would be counted
    // again.
    transport_.sent.clear();
    c.op();
    // Must stop the test on a mismatch, because the loop below indexes both lists. For the connect
    // cases it also shows that the detached request is out by the time the operation has returned.
    ASSERT_EQ(transport_.sent.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(transport_.sent[i].line, c.want[i].first);
      EXPECT_EQ(transport_.sent[i].timeout, c.want[i].second);
    }
  }
}

TEST_F(PlatformTest, AnswersAreReadStrictly) {
  struct Case {
    const char* answer;  // nullptr: unreachable
    std::string want;    // the phase, or the failure's text form
  };
  // The rows go through the layers in turn: the "ok" test and refusal texts of rpc(), text that is
  // not JSON or no object, a bad "phase" caught by wrap(), and a bad "port" caught only when the
  // record is read. {"ok":true} alone gives idle, because a null result is read as an empty state.
  const Case cases[] = {
      {R"({"ok":true,"result":{"phase":"verifying"}})", "verifying"},
      {R"({"ok":true})", "idle"},
      {R"({"ok":"true","result":{"phase":"connected"}})", "Bad state: service: refused state"},
      {R"({"ok":false})", "Bad state: service: refused state"},
      {R"({"ok":false,"error":null})", "Bad state: service: refused state"},
      {R"({"ok":false,"error":"unknown call: state"})", "Bad state: service: unknown call: state"},
      {R"({"ok":false,"error":5})", "Bad state: service: 5"},
      {"not json", "FormatException: not JSON: not json"},
      {"[true]", "TypeError: the answer is a array, not an object"},
      {R"({"ok":true,"result":{"phase":7}})", "TypeError: \"phase\" is a number, not a string"},
      {R"({"ok":true,"result":{"phase":"idle","port":"1"}})", "TypeError: \"port\" is a string, not a number"},
      {nullptr, "ServiceUnreachable(pipe error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "unreachable");
    // Needed because emplace() keeps an answer already there; without it each row would see the
    // first one. It also leaves the nullptr row with no answer at all, which makes it unreachable.
    transport_.answers.clear();
    if (c.answer) transport_.answers.emplace("state", std::string(c.answer));
    auto got = run(platform_.vpn2State());
    // Folds both endings into one string, so a row that should fail but succeeds shows its phase
    // in the message.
    EXPECT_EQ(got.ok() ? got.value().phase : got.error().text(), c.want);
  }
}

TEST_F(PlatformTest, WrapMapsPhasesToTheSystemWord) {
  struct Case {
    Json state;
    const char* system;
    bool blocking;
  };
  // Unknown words count as connecting, while an empty, null or missing phase counts as
  // disconnected. "ks_holding" blocks only as JSON true: the row with "true" in quotes expects
  // false. A failed phase may still block, so the two outputs are independent.
  const Case cases[] = {
      {Json{{"phase", "connected"}}, "connected", false},
      {Json{{"phase", "recovering"}}, "connected", false},
      {Json{{"phase", "idle"}}, "disconnected", false},
      {Json{{"phase", "failed"}, {"ks_holding", true}}, "disconnected", true},
      {Json{{"phase", ""}}, "disconnected", false},
      {Json{{"phase", nullptr}}, "disconnected", false},
      {Json::object(), "disconnected", false},
      {Json("text"), "disconnected", false},
      {Json{{"phase", "verifying"}, {"ks_holding", "true"}}, "connecting", false},
      {Json{{"phase", "catalog"}}, "connecting", false},
      {Json{{"phase", "some new word"}}, "connecting", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.dump());
    auto e = ServiceVpnPlatform::wrap(c.state);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value()["system"], c.system);
    EXPECT_EQ(e.value()["hasProfile"], true);
    EXPECT_EQ(e.value()["blocking"], c.blocking);
    // The holder must be the input state unchanged, or {} where the input was no object.
    EXPECT_EQ(e.value()["holder"], (c.state.is_object() ? c.state : Json::object()).dump());
  }
  // A number as phase is an error and not taken for idle, unlike null.
  EXPECT_FALSE(ServiceVpnPlatform::wrap(Json{{"phase", 3}}).ok());
}

TEST_F(PlatformTest, AStoppedServiceGivesTheDocumentedValues) {
  // Nothing answers: every call is unreachable.
  auto connect = run(platform_.vpn2Connect("de", false, {}));
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().text(), "Vpn2ExtensionNotReady(serviceUnavailable)");
  // The probe is the only line: a connect sent after it would wait up to 300 s for a service known
  // to be absent.
  EXPECT_EQ(transport_.lines(), std::vector<std::string>{R"({"cmd":"state"})"}) << "no connect after a failed probe";

  auto catalog = run(platform_.vpn2Catalog(1));
  ASSERT_TRUE(catalog.ok());
  // The catalog was parsed from an object holding just "error", so version and countries show what
  // the parser gives for missing members.
  EXPECT_EQ(catalog.value().version, 0);
  EXPECT_TRUE(catalog.value().countries.empty());
  EXPECT_EQ(catalog.value().error, "service unreachable: pipe error 2");

  EXPECT_EQ(run(platform_.vpn2Flush()).value(), -1);
  EXPECT_EQ(run(platform_.vpn2ExtensionStatus()).value(), "serviceUnavailable");
  EXPECT_TRUE(run(platform_.vpn2Release()).ok());
  EXPECT_EQ(run(platform_.killSwitchAvailable()).value(), false);
  EXPECT_EQ(run(platform_.killSwitchArmCurrent()).value(), "the Orvane VPN tunnel service is not running");
  // No service is a success for disarming, whereas arming, one line up, reports the same condition
  // as text.
  EXPECT_EQ(run(platform_.killSwitchDisarm()).value(), std::nullopt);
  EXPECT_EQ(run(platform_.vpn2Traffic()).error().text(), "ServiceUnreachable(pipe error 2)");

  auto path = run(platform_.vpn2LogPath());
  ASSERT_TRUE(path.ok()) << path.error().text();
  // The path is still ok and the reason is the file's content, so whoever opens the log sees why
  // it is empty of log lines.
  EXPECT_EQ(readFile(path.value()), "(the tunnel service did not answer: pipe error 2)\n");
}

TEST_F(PlatformTest, RefusalsAndOddResultsBecomeValuesWhereDocumented) {
  // A number in quotes is not converted: "12" gives -1, the same value as a failed flush.
  transport_.answers.emplace("flush", std::string(R"({"ok":true,"result":"12"})"));
  transport_.answers.emplace("killSwitch", std::string(R"({"ok":false,"error":"firewall: no table"})"));
  // A refusal is not the same as an absent service: killSwitchAvailable() must return the error
  // here, not false.
  transport_.answers.emplace("killSwitchStatus", std::string(R"({"ok":false,"error":"busy"})"));
  transport_.answers.emplace("traffic", std::string(R"({"ok":true})"));
  transport_.answers.emplace("logTail", std::string(R"({"ok":true,"result":42})"));
  EXPECT_EQ(run(platform_.vpn2Flush()).value(), -1);
  EXPECT_EQ(run(platform_.killSwitchArmCurrent()).value(), "Bad state: service: firewall: no table");
  EXPECT_EQ(run(platform_.killSwitchDisarm()).value(), "Bad state: service: firewall: no table");
  EXPECT_EQ(run(platform_.killSwitchAvailable()).error().text(), "Bad state: service: busy");
  // The missing result is null, which means that there is no traffic record, not that the call
  // failed.
  EXPECT_EQ(run(platform_.vpn2Traffic()).value(), std::nullopt);
  auto path = run(platform_.vpn2LogPath());
  EXPECT_EQ(readFile(path.value()), "(service log not read: TypeError: the log tail is a number, not a string)\n");

  // insert_or_assign, since emplace() would leave the answer given above in place.
  transport_.answers.insert_or_assign("flush", std::string(R"({"ok":true,"result":7.9})"));
  EXPECT_EQ(run(platform_.vpn2Flush()).value(), 7);
  // Here "error" is inside the result, so it belongs to a catalog that was delivered; the refusal
  // below has it beside "ok" and makes the whole operation fail.
  transport_.answers.insert_or_assign("catalog", std::string(R"({"ok":true,"result":{"error":"no catalog"}})"));
  EXPECT_EQ(run(platform_.vpn2Catalog(0)).value().error, "no catalog");
  transport_.answers.insert_or_assign("catalog", std::string(R"({"ok":false,"error":"unknown call: catalog"})"));
  EXPECT_EQ(run(platform_.vpn2Catalog(0)).error().text(), "Bad state: service: unknown call: catalog");
}

TEST_F(PlatformTest, TheLogTailGoesToAPrivateFileThatNoLinkRedirects) {
  const std::string folder = dir_.filePath("logs").toStdString();
  // Made wider than 0700 on purpose, so the check further down can see that the writer narrows it.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Someone left a link at the name, pointing at a file of the user's.
  const std::string victim = dir_.filePath("victim").toStdString();
  { std::ofstream(victim) << "precious"; }
  // The link bears the very name the log is written under, so opening that name for writing would
  // overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (folder + "/vpn2-service.log").c_str()), 0);
  transport_.answers.emplace("logTail", std::string(R"({"ok":true,"result":"line one\nline two\n"})"));

  auto path = run(platform_.vpn2LogPath());
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value(), folder + "/vpn2-service.log");
  EXPECT_EQ(readFile(path.value()), "line one\nline two\n");
  // Renaming a finished file into place replaces the link itself and does not touch what it points
  // at.
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  // lstat, not stat: stat would follow a link left in place and report the file behind it as
  // regular.
  ASSERT_EQ(::lstat(path.value().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a loose folder of ours is tightened";

  // A folder that is a link is refused.
  const std::string linked = dir_.filePath("linked").toStdString();
  ASSERT_EQ(::symlink(folder.c_str(), linked.c_str()), 0);
  // The folder behind the link is the one just accepted, with the right owner and mode, so the
  // link is the only ground left for refusing it.
  ServiceVpnPlatform other(transport_, clock_, linked);
  auto refused = run(other.vpn2LogPath());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Error::Kind::kFile);
}

TEST_F(PlatformTest, TheStateStreamRenewsItself) {
  std::vector<std::string> seen;
  auto listening = platform_.vpn2States([&](const Vpn2State& s) { seen.push_back(s.system + "/" + s.phase); });
  ASSERT_EQ(transport_.subscriptions, 1);
  // Used only up to the first end; later lines go through transport_.sink, because a new
  // subscription brings a new sink.
  auto& sink = *transport_.sink;
  sink.line(R"({"event":"state","data":{"phase":"connected","updated_at":1}})");
  sink.line(R"({"event":"other","data":{"phase":"connected"}})");
  sink.line("not json");
  // A state event whose phase is a number is dropped and the stream goes on, as the next line
  // shows.
  sink.line(R"({"event":"state","data":{"phase":5}})");
  sink.line(R"({"event":"state","data":{"phase":"verifying","ks_holding":true}})");
  // An error publishes nothing by itself, so the list below has only the two readable states.
  sink.error(Error::unreachable("ignored"));
  EXPECT_EQ(seen, (std::vector<std::string>{"connected/connected", "connecting/verifying"}));

  // The end: idle at once, a new subscription 2 s later, not before.
  seen.clear();
  transport_.sink->end();
  EXPECT_EQ(seen, std::vector<std::string>{"disconnected/idle"});
  // One millisecond short of the 2 s wait: still one subscription. The next step completes it and
  // makes two.
  clock_.advance(1999ms);
  EXPECT_EQ(transport_.subscriptions, 1);
  clock_.advance(1ms);
  EXPECT_EQ(transport_.subscriptions, 2);
  // A second listener shares the one subscription and sees only later states.
  std::vector<std::string> second;
  auto listening2 = platform_.vpn2States([&](const Vpn2State& s) { second.push_back(s.phase); });
  EXPECT_EQ(transport_.subscriptions, 2);
  transport_.sink->line(R"({"event":"state","data":{"phase":"idle"}})");
  EXPECT_EQ(second, std::vector<std::string>{"idle"});
  listening2.reset();
  // The first listener is still there, so this end is published; only the dropped one must miss
  // it. That is why seen.back() is idle while second keeps its single entry.
  transport_.sink->end();
  EXPECT_EQ(second.size(), 1u) << "a dropped listener hears nothing more";
  EXPECT_EQ(seen.back(), "disconnected/idle");
}

TEST_F(PlatformTest, ConnectHandsOverAfterTheProbeAndReportsTheServicesOwnRefusal) {
  // Serves twice per connect: once for the probe and once for the state fetched after the connect
  // has ended.
  transport_.answers.emplace("state", std::string(R"({"ok":true,"result":{"phase":"idle"}})"));
  transport_.answers.emplace(
      "connect", std::string(R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"X_UNKNOWN","stage":"start",)"
                             R"("text":"core: a session is already running"}}})"));
  // Holds the connect open on the fake clock, so the handover and the end can be looked at
  // separately.
  transport_.delays.emplace("connect", 60s);
  std::vector<std::string> states;
  std::vector<std::string> refusals;
  auto l1 = platform_.vpn2States([&](const Vpn2State& s) { states.push_back(s.phase); });
  // Stands for the dial that sent the connect and should hear the service's refusal.
  auto refused = [&](const vantle::Vpn2Failure& f) { refusals.push_back(f.toString()); };

  auto started = run(platform_.vpn2Connect("de", false, {.wanted = {}, .failed = refused}));
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The clock has not moved, so the connect is still out; the state read by the probe is not
  // published.
  EXPECT_TRUE(states.empty());
  clock_.advance(60s);
  // The outer ok is true and the inner one false, so the failure record goes to the callback. Its
  // outcome word is passed on as sent.
  EXPECT_EQ(refusals, std::vector<std::string>{"Vpn2Failure(X_UNKNOWN at start: core: a session is already running)"});
  EXPECT_EQ(states, std::vector<std::string>{"idle"}) << "one fresh state once the connect ends";

  // A connect that succeeds reports nothing but the fresh state.
  transport_.answers.insert_or_assign("connect", std::string(R"({"ok":true,"result":{"ok":true}})"));
  run(platform_.vpn2Connect("de", false, {.wanted = {}, .failed = refused}));
  clock_.advance(60s);
  // Still the one refusal from the first connect, while the states grow from one to two: the fresh
  // state follows a success as well.
  EXPECT_EQ(refusals.size(), 1u);
  EXPECT_EQ(states.size(), 2u);
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before the variable is changed, because setenv() may invalidate the pointer getenv()
    // gave.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An empty optional means that the variable did not exist, so it is removed again and not left
  // behind as an empty one.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back twice, the second time perhaps over a newer setting.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Neither a runtime folder nor ~/.cache: the copy of the service log still
// gets made, in folders made for it that only the user can enter.
TEST(PrivateFolderTest, MissingParentsOfTheLogCopyAreMade) {
  QTemporaryDir dir;
  const std::string home = dir.filePath("home").toStdString();
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", "");
  ScopedEnv no_cache("XDG_CACHE_HOME", "");
  // Points HOME into the temporary folder, so the folders made below do not land in the home of
  // whoever runs the test.
  ScopedEnv at_home("HOME", home);
  // Stops the test if the folder is resolved elsewhere, before anything is written there.
  ASSERT_EQ(privateFolder(), home + "/.cache/orvane");

  FakeClock clock;
  FakeTransport transport(clock);
  transport.answers.emplace("logTail", std::string(R"({"ok":true,"result":"tail\n"})"));
  ServiceVpnPlatform platform(transport, clock, privateFolder());
  auto path = waitBounded(platform.vpn2LogPath());
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value(), home + "/.cache/orvane/vpn2-service.log");
  EXPECT_EQ(readFile(path.value()), "tail\n");
  // Both levels were missing, so both must have been made with 0700, not just the last one.
  for (const std::string& folder : {home + "/.cache", home + "/.cache/orvane"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // The home folder was there before with 0755. Only the target folder may be tightened, not an
  // existing parent on the way to it.
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a folder that was there is left as it was";
}

TEST(RegistryTest, UnregisteredFailsAndRegistrationUsesTheServiceSocket) {
  ScopedEnv unset("ORVANE_SOCKET", "");
  FakeClock clock;
  VantleRegistry registry;
  // Before a platform is set, the registry still hands out an instance; its operations fail with
  // an error of their own.
  auto before = waitBounded(registry.instance().vpn2State());
  EXPECT_EQ(before.error().text(), "ServiceUnreachable(platform not registered)");

  LinuxVpnPlatform::registerWith(registry, clock);
  // Shows which class was registered and gives access to transport(), which ServiceVpnPlatform
  // declares.
  auto* platform = dynamic_cast<LinuxVpnPlatform*>(&registry.instance());
  ASSERT_NE(platform, nullptr);
  // Only the address is compared; no request is sent, so the test needs no running service.
  EXPECT_EQ(platform->transport().endpoint(), wire::kSocketPath);
}

TEST(RegistryTest, AStateListenerTakenBeforeThePlatformFollowsIt) {
  FakeClock clock;
  FakeTransport transport(clock);
  QTemporaryDir dir;
  VantleRegistry registry;
  std::vector<std::string> first;
  std::vector<std::string> second;
  // Taken while no platform is set, so the registry has to carry it over to the one set later.
  auto early = registry.instance().vpn2States([&](const Vpn2State& s) { first.push_back(s.phase); });
  auto dropped = registry.instance().vpn2States([&](const Vpn2State& s) { second.push_back(s.phase); });
  dropped.reset();

  registry.setInstance(std::make_unique<ServiceVpnPlatform>(transport, clock, dir.path().toStdString()));
  // Counts one although two listeners were taken: the dropped one must neither be moved over nor
  // open a stream of its own.
  ASSERT_EQ(transport.subscriptions, 1) << "the listener taken early opens the subscription";
  transport.sink->line(R"({"event":"state","data":{"phase":"starting"}})");
  EXPECT_EQ(first, std::vector<std::string>{"starting"});
  EXPECT_TRUE(second.empty()) << "a listener dropped before stays dropped";
  // The handle was given out before the platform changed, yet dropping it must still end the
  // listening on the new one.
  early.reset();
  transport.sink->line(R"({"event":"state","data":{"phase":"connected"}})");
  EXPECT_EQ(first, std::vector<std::string>{"starting"});
}

// The program's own registration reaches a service whose socket was moved
// the way the service itself is told: one real exchange over that socket.
TEST(RegistryTest, RegistrationFollowsTheMovedServiceSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the registered platform takes only a listener run by root";
  QTemporaryDir dir;
  const std::string path = dir.filePath("svc.sock").toStdString();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field; addr was zeroed, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread and the client do, so a connection made early waits in the
  // queue instead of being refused.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string request;
  // The thread writes `request` by reference, so the test may read it only after join().
  std::thread service([&] {
    // Bounded, so a client that went elsewhere fails the test instead of hanging it.
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Read byte by byte up to the newline that ends the request; the newline is not stored, which
    // is why the comparison below has none.
    char ch;
    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') request.push_back(ch);
    const std::string answer = R"({"ok":true,"result":{"phase":"connected","country":"NL"}})"
                               "\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });

  // Must be set before registerWith(), which settles the transport's options.
  ScopedEnv moved("ORVANE_SOCKET", path);
  FakeClock clock;
  VantleRegistry registry;
  LinuxVpnPlatform::registerWith(registry, clock);
  auto state = waitBounded(registry.instance().vpn2State(), 10s);
  // Joined before the first ASSERT that follows: leaving the test with a joinable std::thread
  // would terminate the program.
  service.join();
  ::close(listener);

  EXPECT_EQ(request, R"({"cmd":"state"})");
  ASSERT_TRUE(state.ok()) << state.error().text();
  // The country comes only from the answer sent by the thread, so it proves that the exchange went
  // over the moved socket.
  EXPECT_EQ(state.value().country, "NL");
  EXPECT_EQ(dynamic_cast<LinuxVpnPlatform&>(registry.instance()).transport().endpoint(), path);
}

// ServiceVpnPlatform does not override these four, so the answers are those of its base class; the
// empty list of sent lines shows that none of them reaches the transport.
TEST_F(PlatformTest, TheOperationsThisPlatformLeavesOutAnswerWithoutTheSocket) {
  EXPECT_EQ(run(platform_.vpn2ActivateExtension()).value(), "notNeeded");
  EXPECT_EQ(run(platform_.vpn2DisarmProfile()).value(), "unchanged");
  EXPECT_TRUE(run(platform_.vpn2OpenExtensionSettings()).ok());
  EXPECT_EQ(run(platform_.vpn2Pause(5)).error().text(), "UnimplementedError: vpn2Pause() is Android only");
  EXPECT_TRUE(transport_.sent.empty());
}

}  // namespace
}  // namespace orv::ui
