// The service program itself: its command line, the notify protocol, a run in
// a scratch folder driven over its socket, and the abuse it must survive.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "host/test_client.h"
#include "support/testing.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using namespace orv::host::testing;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the program to its end with `args` and exactly the environment `env`,
// as `uid` when it is not 0.
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, uid_t uid = 0) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::vector<std::string> argv_s = {ORV_SVC};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(99);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(98);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(ProgramCliTest, Table) {
  testkit::TempDir tmp;
  const std::string root_env = "ORVANE_ROOT=" + (tmp.path() / "root").string();
  const std::string usage = "usage: orvanesvc install | uninstall | version\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    uid_t uid;
    int code;
    std::string out, err;  // "*" in out: any single version line
  };
  const Case cases[] = {
      {{"version"}, {root_env}, 0, 0, "*", ""},
      {{"version", "extra"}, {root_env}, 0, 0, "*", ""},
      {{},
       {root_env},
       0,
       2,
       "",
       "orvanesvc runs as a service: `orvanesvc install` (elevated) registers and starts it\n"},
      {{},
       {root_env, "NOTIFY_SOCKET="},
       0,
       2,
       "",
       "orvanesvc runs as a service: `orvanesvc install` (elevated) registers and starts it\n"},
      {{"Install"}, {root_env}, 0, 1, "", usage},
      {{"foo", "install"}, {root_env}, 0, 1, "", usage},
      {{""}, {root_env}, 0, 1, "", usage},
      {{"install"}, {root_env}, 65534, 1, "", "the service manager refused (run elevated): Permission denied\n"},
      {{"uninstall"}, {root_env}, 65534, 1, "", "the service manager refused (run elevated): Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = runProgram(c.args, c.env, c.uid);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    if (c.out == "*") {
      EXPECT_TRUE(o.out.starts_with("orvanesvc 1.0.2+3 (")) << o.out;
      EXPECT_TRUE(o.out.ends_with(")\n")) << o.out;
      EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    } else {
      EXPECT_EQ(o.out, c.out);
    }
  }
  // None of it made the service's folders.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "root"));
}

// The program running as the service, in a scratch folder.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms(0755));
    testkit::writeAll(settings(), R"({"trust_roots":[")" + base::json::b64encode(base::crypto::randomBytes(32)) +
                                      R"("],"tenant_key_file":""})");
    ::chmod(settings().c_str(), 0644);
    notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (tmp_.path() / "notify").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::filesystem::path settings() const { return tmp_.path() / "settings.json"; }
  std::filesystem::path root() const { return tmp_.path() / "root"; }
  std::filesystem::path sock() const { return tmp_.path() / "run" / "orvane-vpn2.sock"; }

  void start() {
    const std::vector<std::string> env = {"NOTIFY_SOCKET=" + (tmp_.path() / "notify").string(),
                                          "ORVANE_ROOT=" + root().string(), "ORVANE_SOCKET=" + sock().string(),
                                          "ORVANE_SETTINGS=" + settings().string(), "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ORV_SVC), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(98);
    }
    ASSERT_EQ(nextNotify(), "READY=1");
  }
  // The next notify datagram, or "" after 90 s (a loaded machine starts the
  // sanitized program slowly).
  std::string nextNotify() {
    pollfd p{notify_.get(), POLLIN, 0};
    if (::poll(&p, 1, 90'000) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // SIGTERM; the exit code and the seconds until exit.
  std::pair<int, double> stop() {
    const auto begun = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count()};
  }
  size_t countOf(const char* what) const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/{}", pid_, what)))
      n++;
    return n;
  }

  testkit::TempDir tmp_;
  base::UniqueFd notify_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, RunsAnswersAndStopsOnSigterm) {
  start();
  EXPECT_EQ(testkit::modeOf(root()), 0755u);
  EXPECT_EQ(testkit::modeOf(root() / "state"), 0700u);
  auto version = request(sock(), "{\"cmd\":\"version\"}\n");
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->starts_with(R"({"ok":true,"result":{"engine":"1","app_version":"1.0.2+3","build":")"))
      << *version;
  EXPECT_EQ(request(sock(), "{\"cmd\":\"state\"}\n"), R"({"ok":true,"result":{"phase":"idle","updated_at":0}})");
  EXPECT_EQ(request(sock(), "hello\n"), R"({"ok":false,"error":"the call is not JSON"})");

  auto [code, seconds] = stop();
  EXPECT_EQ(nextNotify(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000");
  EXPECT_EQ(code, 0);
  EXPECT_LT(seconds, 12.5);
  const std::string log = testkit::readAll(root() / "vpn2.log");
  // The start-up telemetry task may still log beside the stop.
  const size_t request_at = log.find(" PVQ -> vpn2[svc] info Q4V-188: service control request cmd=1 event=0\n");
  const size_t stopping_at = log.find(" PVQ -> vpn2[svc] info Q4V-188: service stopping (service-stop)\n");
  ASSERT_NE(request_at, std::string::npos) << log;
  ASSERT_NE(stopping_at, std::string::npos) << log;
  EXPECT_LT(request_at, stopping_at);
  // Every line starts with its 24-character time stamp.
  size_t at = 0;
  while (at < log.size()) {
    EXPECT_EQ(log.substr(at + 10, 1), "T");
    EXPECT_EQ(log.substr(at + 23, 18), "Z PVQ -> vpn2[svc]");
    at = log.find('\n', at) + 1;
  }
}

// A catalogue refresh still waiting on a backend that never answers when the
// stop comes: the stop cancels it and waits for it before the engine goes.
TEST_F(ProgramTest, AStopDuringARefreshAgainstASilentBackendEndsCleanly) {
  base::UniqueFd backend(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(backend.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(backend.get(), 64), 0);
  ASSERT_EQ(::getsockname(backend.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testkit::writeAll(settings(),
                    fmt::format(R"({{"api_base":"https://127.0.0.1:{}","trust_roots":["{}"],)"
                                R"("tenant_key_file":""}})",
                                ntohs(addr.sin_port), base::json::b64encode(base::crypto::randomBytes(32))));
  start();
  base::UniqueFd call = dial(sock());
  ASSERT_TRUE(sendAll(call.get(), "{\"cmd\":\"catalog\",\"args\":{\"refresh\":2}}\n"));
  // The backend has been reached (and says nothing).
  pollfd p{backend.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);

  auto [code, seconds] = stop();
  EXPECT_EQ(code, 0);  // a sanitizer report would end it with 1
  EXPECT_LT(seconds, 10.5);
  const std::string log = testkit::readAll(root() / "vpn2.log");
  EXPECT_EQ(log.find("the stop did not finish"), std::string::npos) << log;
}

TEST_F(ProgramTest, SettingsThatCannotBeReadStopTheStartWithExitOne) {
  ::chmod(settings().c_str(), 0666);
  const Outcome o = runProgram({}, {"NOTIFY_SOCKET=" + (tmp_.path() / "notify").string(),
                                    "ORVANE_ROOT=" + root().string(), "ORVANE_SOCKET=" + sock().string(),
                                    "ORVANE_SETTINGS=" + settings().string(), "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(o.code, 1);
  const std::string log = testkit::readAll(root() / "vpn2.log");
  EXPECT_NE(log.find("info Q4V-188: service starting — linux version=1.0.2+3 build="), std::string::npos) << log;
  EXPECT_NE(log.find("error Q4V-188: this build carries no connection kit — every call will fail\n"),
            std::string::npos);
  EXPECT_NE(log.find("error Q4V-188: the engine did not start: kit: settings file"), std::string::npos) << log;
}

TEST_F(ProgramTest, SilentAndTricklingClientsAreCutAtTenSeconds) {
  start();
  base::UniqueFd silent = dial(sock());
  base::UniqueFd trickle = dial(sock());
  const auto begun = std::chrono::steady_clock::now();
  std::atomic<bool> cut{false};
  std::thread writer([&] {
    while (!cut && sendAll(trickle.get(), " ")) std::this_thread::sleep_for(500ms);
  });
  EXPECT_TRUE(closedWithin(silent.get(), 20s));
  EXPECT_TRUE(closedWithin(trickle.get(), 20s));
  cut = true;
  writer.join();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 16s);
}

TEST_F(ProgramTest, SurvivesIdleCrowdsGarbageAndAHugeLine) {
  start();
  const std::string state_before = *request(sock(), "{\"cmd\":\"state\"}\n");
  // Let the first request's task end before counting.
  std::this_thread::sleep_for(200ms);
  const size_t fds_before = countOf("fd");
  const size_t threads_before = countOf("task");

  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, late{0};
  // Joined however the test ends.
  struct Joined {
    std::atomic<bool>& done;
    std::thread t;
    ~Joined() {
      done = true;
      if (t.joinable()) t.join();
    }
  } prober{done, std::thread([&] {
             while (!done) {
               const auto t0 = std::chrono::steady_clock::now();
               base::UniqueFd fd = dial(sock());
               std::string pending;
               const bool answered = fd.valid() && sendAll(fd.get(), "{\"cmd\":\"state\"}\n") &&
                                     readLine(fd.get(), pending, 5s) == state_before;
               if (!answered || std::chrono::steady_clock::now() - t0 > 1s) late++;
               probes++;
               std::this_thread::sleep_for(50ms);
             }
           })};

  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 1000; i++) {
    idle.push_back(dial(sock()));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  for (int i = 0; i < 10'000; i++) {
    base::UniqueFd fd = dial(sock());
    ASSERT_TRUE(sendAll(fd.get(), "{\"cmd\": nope}\n"));
    std::string pending;
    ASSERT_EQ(readLine(fd.get(), pending, 5s), R"({"ok":false,"error":"the call is not JSON"})");
  }
  {
    base::UniqueFd fd = dial(sock());
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    while (sent < 100u << 20 && sendAll(fd.get(), chunk)) sent += chunk.size();
    EXPECT_LT(sent, 100u << 20) << "the server should cut the line long before 100 MB";
    EXPECT_TRUE(closedWithin(fd.get(), 5s));
  }
  idle.clear();
  done = true;
  prober.t.join();
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(late.load(), 0);

  // Descriptors and threads return to where they were.
  for (int i = 0; i < 300 && (countOf("fd") != fds_before || countOf("task") != threads_before); i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(countOf("fd"), fds_before);
  EXPECT_EQ(countOf("task"), threads_before);
  EXPECT_EQ(request(sock(), "{\"cmd\":\"state\"}\n"), state_before);
}

}  // namespace
}  // namespace orv
