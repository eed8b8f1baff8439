// The service program itself: its command line, the notify protocol, a run in
// a scratch folder driven over its socket, and the abuse it must survive.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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
    launch();
    ASSERT_EQ(nextNotify(), "READY=1");
  }
  // Starts the program without waiting for it; its stderr goes to `err_fd`
  // when given. In a private mount namespace the machine's resolver file is a
  // scratch copy, so nothing the program puts back reaches the real one.
  // With `private_net` the program has a network namespace of its own, so a
  // hold it puts up never reaches the machine's firewall.
  void launch(int err_fd = -1, bool private_resolv = false, const char* arg = nullptr, bool private_net = false) {
    const std::vector<std::string> env = {"NOTIFY_SOCKET=" + (tmp_.path() / "notify").string(),
                                          "ORVANE_ROOT=" + root().string(), "ORVANE_SOCKET=" + sock().string(),
                                          "ORVANE_SETTINGS=" + settings().string(), "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ORV_SVC), const_cast<char*>(arg), nullptr};
    const std::string resolv = (tmp_.path() / "resolv.conf").string();
    if (private_resolv && !std::filesystem::exists(resolv)) testkit::writeAll(resolv, "nameserver 10.9.9.9\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (err_fd >= 0) ::dup2(err_fd, 2);
      if (private_net && ::unshare(CLONE_NEWNET) != 0) ::_exit(96);
      if (private_resolv &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(97);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(98);
    }
  }
  // Waits up to `limit` for the program's end: its exit code, or -1 when it
  // still runs (then it is killed).
  int endWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// A hang-up (a closed terminal, a reload habit) is no stop: dying by it
// would count as a clean end under systemd, with no restart. It is logged as
// a control request, and the service answers on until its stop.
TEST_F(ProgramTest, AHangUpIsNoStop) {
  start();
  const std::string line = " PVQ -> vpn2[svc] info Q4V-188: service control request cmd=6 event=0\n";
  auto hang_ups = [&] {
    const std::string log = testkit::readAll(root() / "vpn2.log");
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    auto ended = [&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) return false;
      pid_ = -1;
      return true;
    };
    ASSERT_TRUE(testkit::waitFor([&] { return hang_ups() == n || ended(); }, 30s));
    ASSERT_EQ(hang_ups(), n) << "the service ended on a hang-up";
    EXPECT_EQ(request(sock(), "{\"cmd\":\"state\"}\n"), R"({"ok":true,"result":{"phase":"idle","updated_at":0}})");
  }
  auto [code, seconds] = stop();
  EXPECT_EQ(code, 0);
  EXPECT_NE(testkit::readAll(root() / "vpn2.log").find("info Q4V-188: service stopping (service-stop)\n"),
            std::string::npos);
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

// Whatever lies at the log's name or at the saved resolver file's never holds
// the start, nor ends it: a FIFO, a folder or a file far too large at the saved
// resolver file is named in the log and set aside, and the machine's resolver
// file stays as it is. A large log is only rotated away, as at any other size.
TEST_F(ProgramTest, OddFilesNeverHoldTheStart) {
  enum class Kind { kFifo, kFolder, kHuge };
  struct Case {
    const char* name;
    std::string at;  // under the root
    Kind kind;
    std::string reason;  // in the log
  };
  const Case cases[] = {
      {"huge log", "vpn2.log", Kind::kHuge, ""},
      {"FIFO saved resolver file", "state/resolv.conf.saved", Kind::kFifo, "not a regular file) → set aside as "},
      {"folder saved resolver file", "state/resolv.conf.saved", Kind::kFolder, "is a directory) → set aside as "},
      {"huge saved resolver file", "state/resolv.conf.saved", Kind::kHuge,
       "file is larger than 1048576 bytes) → set aside as "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() / "state");
    ::chmod((root() / "state").c_str(), 0700);
    const std::filesystem::path at = root() / c.at;
    switch (c.kind) {
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Kind::kFolder:
        std::filesystem::create_directory(at);
        break;
      case Kind::kHuge: {
        base::UniqueFd f(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(f.get(), 100 << 20), 0);  // sparse: nothing is written
        break;
      }
    }
    // What the last start said on its way out is not this one's.
    char stale[512];
    while (::recv(notify_.get(), stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
    launch(-1, true);
    EXPECT_EQ(nextNotify(), "READY=1");
    EXPECT_EQ(stop().first, 0);
    if (c.at == "vpn2.log") {
      EXPECT_EQ(std::filesystem::file_size(root() / "vpn2.log.1"), 100u << 20) << "rotated away";
      EXPECT_LT(std::filesystem::file_size(root() / "vpn2.log"), 1u << 20);
      continue;
    }
    const std::string said = testkit::readAll(root() / "vpn2.log");
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root() / (c.at + ".bad"))));
    EXPECT_EQ(testkit::readAll(tmp_.path() / "resolv.conf"), "nameserver 10.9.9.9\n") << "the resolver file changed";
  }
}

// A FIFO, a folder or a link where the start expects a regular file (the log,
// the hold's record and the engine's files it reads) is logged and set aside
// as "<name>.bad", and the start goes on: nothing blocks on it, and the hold
// is recorded again. A damaged record is read as absent, with a line.
TEST_F(ProgramTest, OddFilesAreSetAsideAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  enum class Kind { kFifo, kFolder, kLink, kGarbage };
  struct Case {
    std::string at;  // under the root
    Kind kind;
    std::string said;  // in the log
  };
  const Case cases[] = {
      {"vpn2.log", Kind::kFifo, "vpn2.log is a FIFO, not a file → set aside as "},
      {"vpn2.log", Kind::kFolder, "vpn2.log is a folder, not a file → set aside as "},
      {"vpn2.log", Kind::kLink, "vpn2.log is a link, not a file → set aside as "},
      {"state/killswitch.json", Kind::kFifo, "killswitch.json is a FIFO, not a file → set aside as "},
      {"state/killswitch.json", Kind::kFolder, "killswitch.json is a folder, not a file → set aside as "},
      {"state/killswitch.json", Kind::kLink, "killswitch.json is a link, not a file → set aside as "},
      {"state/session.json", Kind::kFifo, "session.json is a FIFO, not a file → set aside as "},
      {"state/connect-request.json", Kind::kFolder, "connect-request.json is a folder, not a file → set aside as "},
      {"state/killswitch.json", Kind::kGarbage,
       "warn Q4V-188: the hold file killswitch.json is damaged → read as absent"},
      {"state/session.json", Kind::kGarbage, "warn Q4V-188: the hold file session.json is damaged → read as absent"},
  };
  const std::filesystem::path elsewhere = tmp_.path() / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at + " " + std::to_string(static_cast<int>(c.kind)));
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() / "state");
    ::chmod((root() / "state").c_str(), 0700);
    testkit::writeAll(elsewhere, "");
    const std::filesystem::path at = root() / c.at;
    switch (c.kind) {
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Kind::kFolder:
        std::filesystem::create_directory(at);
        break;
      case Kind::kLink:
        std::filesystem::create_symlink(elsewhere, at);
        break;
      case Kind::kGarbage:
        testkit::writeAll(at, "{\"holding\":tr");
        break;
    }
    launch(-1, false, nullptr, true);
    ASSERT_EQ(nextNotify(), "READY=1");
    // The hold's record is written again, as a regular file.
    EXPECT_EQ(request(sock(), R"({"cmd":"killSwitch","args":{"on":true}})"
                              "\n"),
              R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
    EXPECT_EQ(stop().first, 0);
    EXPECT_EQ(nextNotify(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000");
    const std::string record = testkit::readAll(root() / "state" / "killswitch.json");
    EXPECT_NE(record.find(R"("wish":true)"), std::string::npos) << record;
    std::filesystem::path bad = at;
    bad += ".bad";
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(bad, ec).type();
    switch (c.kind) {
      case Kind::kFifo:
        EXPECT_EQ(type, std::filesystem::file_type::fifo);
        break;
      case Kind::kFolder:
        EXPECT_EQ(type, std::filesystem::file_type::directory);
        break;
      case Kind::kLink:
        EXPECT_EQ(type, std::filesystem::file_type::symlink);
        EXPECT_EQ(testkit::readAll(elsewhere), "") << "written through the link";
        break;
      case Kind::kGarbage:
        EXPECT_EQ(type, std::filesystem::file_type::not_found);
        break;
    }
    const std::string log = testkit::readAll(root() / "vpn2.log");
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
  }
}

// A hold that is due goes up before anything that can end the start: settings
// that cannot be read end it only afterwards.
TEST_F(ProgramTest, ADueHoldIsInForceBeforeTheStartCanEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::filesystem::create_directories(root() / "state");
  ::chmod((root() / "state").c_str(), 0700);
  testkit::writeAll(root() / "state" / "killswitch.json", R"({"holding":true})");
  ::chmod(settings().c_str(), 0666);
  launch(-1, false, nullptr, true);
  EXPECT_EQ(endWithin(60s), 1);
  const std::string log = testkit::readAll(root() / "vpn2.log");
  const size_t held =
      log.find("warn Q4V-188: the last run ended under the Kill Switch without a stop → the block HOLDS");
  const size_t ended = log.find("error Q4V-188: the engine did not start: kit: settings file");
  ASSERT_NE(held, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(held, ended);
}

// No start ends without its cause on stderr (the journal under systemd).
TEST_F(ProgramTest, EveryEarlyExitSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  };
  const std::filesystem::path elsewhere = tmp_.path() / "elsewhere";
  const Case cases[] = {
      {"a link at the state folder",
       [&] {
         std::filesystem::create_directory(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, root() / "state");
       },
       "orvanesvc: the service's folders cannot be used: "},
      {"settings others may write", [&] { ::chmod(settings().c_str(), 0666); },
       "orvanesvc: Q4V-188: the engine did not start: kit: settings file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::remove_all(elsewhere);
    ::chmod(settings().c_str(), 0644);
    std::filesystem::create_directories(root());
    c.plant();
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    launch(err[1]);
    ::close(err[1]);
    base::UniqueFd err_read(err[0]);
    EXPECT_EQ(endWithin(30s), 1);
    const std::string said = drain(err_read.get());
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

// The unit's last step after any end of the service: the resolver file the
// tunnel rewrote goes back, and a planted saved file is refused.
TEST_F(ProgramTest, RestoreDnsPutsTheSavedResolverFileBack) {
  struct Case {
    const char* name;
    const char* saved;  // none: nothing was saved
    mode_t mode;
    int code;
    std::string resolv;  // afterwards
  };
  const std::string tunnel = "# Written by orvanesvc while the tunnel is up.\nnameserver 10.66.0.1\n";
  const Case cases[] = {
      {"saved by the tunnel", "nameserver 192.0.2.53\n", 0600, 0, "nameserver 192.0.2.53\n"},
      {"nothing saved", nullptr, 0600, 0, tunnel},
      {"a saved file others may write", "nameserver 192.0.2.66\n", 0666, 1, tunnel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() / "state");
    if (c.saved) {
      testkit::writeAll(root() / "state" / "resolv.conf.saved", c.saved);
      ::chmod((root() / "state" / "resolv.conf.saved").c_str(), c.mode);
    }
    testkit::writeAll(tmp_.path() / "resolv.conf", tunnel);
    launch(-1, true, "restore-dns");
    EXPECT_EQ(endWithin(30s), c.code);
    EXPECT_EQ(testkit::readAll(tmp_.path() / "resolv.conf"), c.resolv);
  }
}

// A stop signal while the start waits is honoured at once: a FIFO at the
// settings file's name holds the reading of the settings.
TEST_F(ProgramTest, SigtermDuringTheStartEndsIt) {
  std::filesystem::remove(settings());
  ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  launch(err[1]);
  ::close(err[1]);
  base::UniqueFd err_read(err[0]);
  // The log is open before the settings are read.
  ASSERT_TRUE(testkit::waitFor([&] { return std::filesystem::exists(root() / "vpn2.log"); }, 60s));
  std::this_thread::sleep_for(300ms);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(endWithin(10s), 0);
  EXPECT_EQ(drain(err_read.get()), "orvanesvc: stopped during start (signal 15)\n");
  EXPECT_NE(testkit::readAll(root() / "vpn2.log").find("info Q4V-188: stopped during start (signal 15)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orv
