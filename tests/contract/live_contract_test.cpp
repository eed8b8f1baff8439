// The app's platform client against the real service program: every request
// line it sends, recorded on the way, and every answer it reads. The service
// runs in a network namespace of its own, so it has no network at all and
// its kill switch touches nothing of the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/domain/vpn/vpn2_failures.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using vantle::Vpn2State;

// Runs the program ORV_SVC as a child process with its root, sockets and settings in a temporary
// folder, and drives it through the app's own client classes. The first test sends its requests
// through RecordingProxy, whose threads copy bytes both ways and keep the request lines, so that
// the exact set can be compared at the end. The second test puts the repository on the service's
// socket directly and checks its verdicts. Both tests begin with no service, start it midway with
// startService, and depend on the Qt event loop being run while they wait.
int unixSocket(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed above, so copying at most one byte less than the field holds leaves the
  // terminating zero in place.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const auto* a = reinterpret_cast<const sockaddr*>(&addr);
  if (listen ? (::bind(fd, a, sizeof addr) != 0 || ::listen(fd, 64) != 0) : ::connect(fd, a, sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes every connection on to the service and keeps the first line each
// one sent.
class RecordingProxy {
 public:
  // The listener and the stop pipe exist before the thread starts, because acceptLoop polls both
  // from its first round.
  RecordingProxy(std::string path, std::string upstream) : upstream_(std::move(upstream)) {
    listener_ = unixSocket(path, true);
    EXPECT_GE(listener_, 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }
  // The byte written to the pipe is never read, so the pipe stays readable and wakes every thread,
  // not just one. The accept thread is joined first: it alone adds to threads_, so the loop after
  // it walks a list that no longer changes. The descriptors are closed only when no thread can
  // still poll them.
  ~RecordingProxy() {
    ::write(stop_[1], "x", 1);
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // The requests so far, subscriptions left out, in sorted order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Subscriptions are renewed on a timer, so their number depends on how long the test takes.
      // The comparison includes the newline, because lines are kept as they were received.
      if (l != "{\"cmd\":\"subscribe\"}\n") out.push_back(l);
    }
    // Each connection has its own thread, so the order of arrival is not a stable thing to
    // compare.
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Asks without waiting and leaves the byte in the pipe for the other threads.
  bool stopped() {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  // Connects to the service once for each client. With no service there, `up` is -1, the loop is
  // skipped and the client is simply hung up on.
  void serve(int client) {
    std::string first;
    const int up = unixSocket(upstream_, false);
    int ends[2] = {client, up};
    char buf[65536];
    bool recorded = false;
    while (up >= 0 && !stopped()) {
      pollfd p[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is polled as well, so the destructor need not wait out the 200 ms.
      if (::poll(p, 3, 200) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::recv(ends[i], buf, sizeof buf, 0);
        // Covers a hang-up and an error alike; either one ends both directions.
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0 && !recorded) {
          // A stream may deliver a line in pieces, so they are gathered until a newline shows up.
          // Recording comes before the chunk is passed on, so a request is in lines_ before the
          // service can answer it.
          first.append(buf, static_cast<size_t>(n));
          if (first.find('\n') != std::string::npos) {
            std::lock_guard lock(mu_);
            lines_.push_back(first);
            recorded = true;
          }
        }
        ::send(ends[1 - i], buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    ::close(client);
    if (up >= 0) ::close(up);
  }

  std::string upstream_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  // Guards lines_, which the connection threads fill while the test reads or clears it.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;  // one per connection
  std::thread accept_thread_;
};

// A file that cannot be opened gives an empty string, so a search in it fails the test's
// expectation.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the loop until `done` holds, at most `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The event loop runs in slices of about 20 ms with `done` checked between them, so callbacks on
  // this thread can change what `done` looks at. The last check after the loop counts a condition
  // that came true in the final slice.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QEventLoop loop;
    QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// Owns the scratch folder, the notify socket and at most one service process. TearDown also runs
// when SetUp skipped the test, and the initial -1 values then keep it from killing or closing
// anything.
class LiveContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the service runs as root in a namespace of its own";
    ::chmod(dir_.path().toUtf8().constData(), 0755);
    // Trusts a key no catalogue is signed with; there is no network anyway.
    std::ofstream(path("settings.json"))
        << R"({"trust_roots":["AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="],"tenant_key_file":""})";
    ::chmod(path("settings.json").c_str(), 0644);
    // Bound before any service starts, so that a ready message sent early waits in the socket's
    // queue.
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path("notify").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    stopService();
    if (notify_ >= 0) ::close(notify_);
  }
  std::string path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)).toStdString(); }
  std::string serviceSocket() const { return path("run") + "/orvane-vpn2.sock"; }

  void startService() {
    const std::vector<std::string> env = {"NOTIFY_SOCKET=" + path("notify"), "ORVANE_ROOT=" + path("root"),
                                          "ORVANE_SOCKET=" + serviceSocket(),
                                          "ORVANE_SETTINGS=" + path("settings.json"), "ASAN_OPTIONS=detect_leaks=0"};
    // These pointers lead into the strings of `env`, which must stay alive until execve. Both
    // arrays are built before the fork because the proxy's threads may be running, and the child
    // of a threaded process should make only async-signal-safe calls before execve. The child sees
    // just the five variables listed, nothing of the test's own environment.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ORV_SVC), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // A network namespace of its own, gone with the process.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(97);
      ::execve(argv[0], argv, envp.data());
      ::_exit(98);
    }
    pollfd p{notify_, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 90'000), 0) << "the service did not report ready";
    char buf[256];
    // Takes one datagram, and it must be exactly the ready message. Notes left over from an
    // earlier run would be read here instead, so they have to be drained before a restart.
    const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
    // A failed recv returns -1, which would become a huge length; taken as 0 it gives an empty
    // string and a plain mismatch.
    ASSERT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1");
  }
  // Waits until the process is gone. Resetting pid_ makes a second call, such as TearDown's after
  // a test that stopped the service itself, do nothing.
  void stopService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  template <class T>
  T run(Task<T> task) {
    return waitBounded(std::move(task), 60s);
  }

  QTemporaryDir dir_;
  int notify_ = -1;
  pid_t pid_ = -1;
  QtClock clock_;
};

TEST_F(LiveContractTest, ThePlatformSpeaksTheServicesLanguage) {
  RecordingProxy proxy(path("proxy.sock"), serviceSocket());
  vantle::UnixSocketTransport::Options options;
  options.path = path("proxy.sock");
  vantle::UnixSocketTransport transport(clock_, options);
  ServiceVpnPlatform platform(transport, clock_, path("logs"));

  // No service yet: a state request fails at once; the stream says idle every 2 s.
  options.path = serviceSocket();
  // This transport goes round the proxy, which already listens and would accept the connection.
  // Here the socket path does not exist yet, which connect reports as ENOENT, number 2 on Linux.
  vantle::UnixSocketTransport direct(clock_, options);
  ServiceVpnPlatform direct_platform(direct, clock_, path("logs"));
  const auto asked = std::chrono::steady_clock::now();
  auto missing = run(direct_platform.vpn2State());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "ServiceUnreachable(pipe error 2)");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  // Declared before the subscription whose callback appends to it by reference, so it outlives
  // that subscription.
  std::vector<std::pair<std::chrono::steady_clock::time_point, Vpn2State>> seen;
  auto listening =
      platform.vpn2States([&](const Vpn2State& s) { seen.emplace_back(std::chrono::steady_clock::now(), s); });
  std::vector<vantle::Vpn2Failure> refused;
  ASSERT_TRUE(spinUntil([&] { return seen.size() >= 3; }, 15s));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(seen[i].second.toString(), "Vpn2State(system=disconnected phase=idle node= path=)");
  // The limit is 1900 ms and not 2000, which leaves 100 ms for timer inaccuracy.
  EXPECT_GE(seen[2].first - seen[1].first, 1900ms) << "renewed after 2 s, not sooner";

  // An assertion that fails inside the helper returns only from the helper; this macro ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(startService());
  // The comparison with `want` below covers the requests from here on.
  proxy.clear();

  auto state = run(platform.vpn2State());
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state.value().toString(), "Vpn2State(system=disconnected phase=idle node= path=)");
  EXPECT_TRUE(state.value().has_profile);

  auto no_catalog = run(platform.vpn2Catalog(0));
  ASSERT_TRUE(no_catalog.ok()) << no_catalog.error().text();
  // Having no catalogue is not a failed call: the request succeeds and the reason is carried
  // inside the value.
  EXPECT_EQ(no_catalog.value().error, "no catalog");
  auto refresh = run(platform.vpn2Catalog(1));
  ASSERT_TRUE(refresh.ok()) << refresh.error().text();
  EXPECT_EQ(refresh.value().version, 0);
  EXPECT_TRUE(refresh.value().error.has_value() && refresh.value().error->starts_with("hub: "))
      << refresh.value().error.value_or("none");

  auto traffic = run(platform.vpn2Traffic());
  ASSERT_TRUE(traffic.ok()) << traffic.error().text();
  EXPECT_FALSE(traffic.value().has_value());
  auto flushed = run(platform.vpn2Flush());
  EXPECT_GE(flushed.value(), -1);
  EXPECT_EQ(run(platform.vpn2ExtensionStatus()).value(), "notNeeded");
  EXPECT_EQ(run(platform.killSwitchAvailable()).value(), true);
  EXPECT_EQ(run(platform.killSwitchArmCurrent()).value(), std::nullopt);
  EXPECT_EQ(run(platform.killSwitchDisarm()).value(), std::nullopt);
  EXPECT_TRUE(run(platform.vpn2Release()).ok());
  auto log_path = run(platform.vpn2LogPath());
  ASSERT_TRUE(log_path.ok()) << log_path.error().text();
  EXPECT_NE(readFile(log_path.value()).find("Q4V-188: service starting"), std::string::npos);

  // The service cannot reach its backend from an empty namespace: the connect
  // fails at once, and the answer's own failure reaches the listener as well
  // as the state that the subscription (renewed since the start) carries.
  VantlePlatform::ConnectWatch watch{.wanted = {},
                                     .failed = [&](const vantle::Vpn2Failure& f) { refused.push_back(f); }};
  // The call itself is expected to succeed. The refusal arrives by two other ways, the watch's
  // callback and the state stream, and the wait below needs both.
  ASSERT_TRUE(run(platform.vpn2Connect("de", false, std::move(watch))).ok());
  ASSERT_TRUE(
      spinUntil([&] { return !refused.empty() && !seen.empty() && seen.back().second.phase == "failed"; }, 30s));
  EXPECT_EQ(refused.front().outcome, "C_DEVICE_OFFLINE");
  // Refers into `seen`, which may move its elements when a state is appended. Use it only before
  // the event loop runs again, as it can in the disconnect below.
  const Vpn2State& failed = seen.back().second;
  ASSERT_TRUE(failed.failure.has_value());
  EXPECT_EQ(*failed.failure, refused.front());
  EXPECT_EQ(failed.country, "de");
  EXPECT_FALSE(failed.blocking);
  EXPECT_EQ(Vpn2Failures::fromEngine(*failed.failure)->tunnelKind(), TunnelFailureKind::kOffline);
  EXPECT_EQ(Vpn2Failures::fromEngine(*failed.failure)->supportCode().size(), 8);

  ASSERT_TRUE(run(platform.vpn2Disconnect(true, "user")).ok());

  // Duplicates count: the four state requests must all be there, and a fifth would fail the
  // comparison.
  std::vector<std::string> want = {
      R"({"cmd":"catalog","args":{"refresh":0}})",
      R"({"cmd":"catalog","args":{"refresh":1}})",
      R"({"cmd":"connect","args":{"country":"de","premium":true,"kill_switch":false,"started_by":"app"}})",
      R"({"cmd":"disconnect","args":{"reason":"user"}})",
      R"({"cmd":"flush"})",
      R"({"cmd":"killSwitch","args":{"on":false}})",
      R"({"cmd":"killSwitch","args":{"on":true}})",
      R"({"cmd":"killSwitchStatus"})",
      R"({"cmd":"logTail","args":{"max":1048576}})",
      R"({"cmd":"release"})",
      R"({"cmd":"state"})",  // state
      R"({"cmd":"state"})",  // extension status
      R"({"cmd":"state"})",  // the connect's probe
      R"({"cmd":"state"})",  // the fresh state after the connect
      R"({"cmd":"traffic"})",
  };
  // Recorded lines keep their newline, so the expected ones get one too, before both sides are
  // compared in sorted order.
  for (auto& w : want) w += "\n";
  std::sort(want.begin(), want.end());
  EXPECT_EQ(proxy.requests(), want);

  // The service stops: the stream says idle at once.
  const size_t before = seen.size();
  // The count was taken before the stop, so seen[before] is the first state to arrive after it.
  stopService();
  ASSERT_TRUE(spinUntil([&] { return seen.size() > before; }, 15s));
  EXPECT_EQ(seen[before].second.toString(), "Vpn2State(system=disconnected phase=idle node= path=)");
}

// The VPN repository against the real service: the service's own answers end
// the dial, not the dial's time limits.
TEST_F(LiveContractTest, TheDialTakesTheServicesVerdicts) {
  vantle::UnixSocketTransport::Options options;
  options.path = serviceSocket();
  vantle::UnixSocketTransport transport(clock_, options);
  VantleRegistry registry;
  registry.setInstance(std::make_unique<ServiceVpnPlatform>(transport, clock_, path("logs")));
  QStringList lines;
  auto log = [&lines](const QString& l) { lines << l; };
  Vpn2TunnelService service(registry, clock_, log);
  // The two stubs give the repository no server from its lookup and an empty list, so the dials
  // below rest on the server passed to connect.
  Vpn2VpnRepository repo(
      service, [](const QString&, const QString&) -> std::optional<VpnServer> { return std::nullopt; },
      []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; }, clock_, log);
  const VpnServer de{"de", "de", "Germany", "", std::nullopt};

  // No service: the service-away failure, without a support code.
  auto away = run(repo.connect(false, VpnProtocol::kAutomatic, de));
  ASSERT_TRUE(away.err());
  EXPECT_EQ(away.err()->failure->tunnelKind(), TunnelFailureKind::kServiceUnavailable);
  EXPECT_EQ(away.err()->failure->supportCode(), "");

  // No backend in the empty namespace: the engine's offline verdict, long before the dial's limits.
  ASSERT_NO_FATAL_FAILURE(startService());
  const auto asked = std::chrono::steady_clock::now();
  auto offline = run(repo.connect(false, VpnProtocol::kAutomatic, de));
  ASSERT_TRUE(offline.err());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(offline.err()->failure->tunnelKind(), TunnelFailureKind::kOffline);
  EXPECT_EQ(offline.err()->failure->supportCode().size(), 8);
  EXPECT_EQ(repo.current()->status, VpnStatus::kFailed);
  // The repository's current state must hold the same failure that the dial returned.
  EXPECT_EQ(repo.current()->failure, offline.err()->failure);

  EXPECT_TRUE(run(repo.disconnect()).ok());
  EXPECT_EQ(repo.current()->status, VpnStatus::kDisconnected);

  // A restarted service is found idle and followed again.
  stopService();
  char note[256];
  // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop. stopService
  // has already waited for the process to exit, so no later note from it can slip in before the
  // next ready message.
  while (::recv(notify_, note, sizeof note, MSG_DONTWAIT) > 0) {
  }  // the stopping notes of the first run
  ASSERT_NO_FATAL_FAILURE(startService());
  run(repo.restore());
  EXPECT_TRUE(lines.contains("VPN2: restore → system=disconnected phase=idle")) << lines.join('\n').toStdString();
  EXPECT_EQ(repo.current()->status, VpnStatus::kDisconnected);

  // The flushes asked for after each dial and the restore end before the test does.
  auto flushes = [&lines] { return lines.filter(QStringLiteral("VPN2: telemetry flush")).size(); };
  // Two dials and one restore make the 3; more flushes than that do no harm.
  EXPECT_TRUE(spinUntil([&] { return flushes() >= 3; }, 40s)) << lines.join('\n').toStdString();
}

}  // namespace
}  // namespace orv::ui
