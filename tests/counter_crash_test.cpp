// A process that signs requests to a hub is killed after a random number of
// requests and started again; the hub must never see one of its counters
// twice or going back. It is killed either just after the hub accepted a
// request it never got the answer to, or while the hub holds a request
// unanswered and uncommitted: that counter is lost (a gap), never reused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/text.h"
#include "fakehub/fakehub.h"

extern char** environ;

namespace orv {
namespace {

using testbed::FakeHub;

bool signedByDevice(const FakeHub::Seen& s) { return !s.device.empty() && s.device != "tenant"; }

// Counts the signed requests the hub has seen and wakes the test for each.
// With hang_at set, the hub stops answering from that request on.
struct SignedCount {
  std::mutex mu;
  uint64_t n = 0;
  uint64_t hang_at = 0;  // 0: never
  std::atomic<FakeHub*> hub{nullptr};
  base::UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};

  void seen(const FakeHub::Seen& s) {
    if (!signedByDevice(s)) return;
    bool hang = false;
    {
      std::lock_guard lk(mu);
      hang = ++n + 1 == hang_at;
    }
    // Here, on the hub's thread, so that the very next request hangs.
    if (hang) hub.load()->setConnectionFault(FakeHub::ConnectionFault::kHang);
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  uint64_t get() {
    std::lock_guard lk(mu);
    return n;
  }
  void setHangAt(uint64_t at) {
    std::lock_guard lk(mu);
    hang_at = at;
  }
};

struct ProbeEnd {
  int status = 0;
  bool killed = false;
  std::string stderr_text;
};

// Starts the probe and SIGKILLs it once the hub has seen `more` further
// signed requests, the last of them held unanswered when `hang`; returns once
// it is gone. A probe that dies by itself ends the wait too (its end of the
// stderr pipe closes).
ProbeEnd runProbeUntil(SignedCount& count, uint64_t more, bool hang, const std::vector<std::string>& args) {
  ProbeEnd end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return end;
  }
  base::UniqueFd err_read(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string probe = ORV_SIGNER_PROBE;
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), probe);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const uint64_t target = count.get() + more;
  count.setHangAt(hang ? target : 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << probe << ": " << rc;
    return end;
  }

  pollfd pfd[2] = {{count.wake.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << errno;
      ::kill(pid, SIGKILL);
      break;
    }
    if (pfd[0].revents & POLLIN) {
      uint64_t ignored;
      (void)!::read(count.wake.get(), &ignored, sizeof ignored);
      // Only this thread reaps the probe, so its pid cannot be reused yet.
      if (!end.killed && count.get() >= target) {
        ::kill(pid, SIGKILL);
        end.killed = true;
      }
    }
    if (pfd[1].revents & (POLLIN | POLLHUP)) {
      char buf[1024];
      ssize_t n = ::read(err_read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      end.stderr_text.append(buf, static_cast<size_t>(n));
    }
  }
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

TEST(CounterCrash, CountersNeverRepeatOrGoBackAcrossKills) {
  const auto dir = std::filesystem::temp_directory_path() / ("counter_crash_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct RemoveAtEnd {
    std::filesystem::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_at_end{dir};

  SignedCount count;  // outlives the hub that calls it
  auto tenant = base::crypto::ed25519Generate();
  FakeHub::Options o;
  o.tenant_public_key = tenant.public_key;
  o.on_request = [&count](const FakeHub::Seen& s) { count.seen(s); };
  auto started = FakeHub::start(o);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::unique_ptr<FakeHub> hub = std::move(*started);
  count.hub = hub.get();

  const std::string ca = (dir / "ca.pem").string();
  std::ofstream(ca) << hub->pki().ca_pem;
  const std::vector<std::string> args = {dir.string(), "https://127.0.0.1:" + std::to_string(hub->port()), ca,
                                         base::hex(tenant.private_key.view())};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint64_t> more(5, 40);
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool hang = round % 2 == 1;
    ProbeEnd end = runProbeUntil(count, more(rng), hang, args);
    ASSERT_TRUE(end.killed && WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL)
        << "the probe ended by itself (status " << end.status << "): " << end.stderr_text;
    if (hang) hub->setConnectionFault(FakeHub::ConnectionFault::kNone);
  }

  // A request the last probe had in flight may still arrive: the lines are
  // read first, so they can only be fewer than the requests read after them.
  const auto lines = hub->telemetryLines();
  std::vector<FakeHub::Seen> signed_requests;
  for (auto& s : hub->requests()) {
    if (signedByDevice(s)) signed_requests.push_back(std::move(s));
  }
  ASSERT_FALSE(signed_requests.empty());
  // The first fault found says enough; the rest would repeat it.
  std::set<std::string> nonces;
  int unanswered = 0;
  for (size_t i = 0; i < signed_requests.size(); ++i) {
    const auto& s = signed_requests[i];
    SCOPED_TRACE("request " + std::to_string(i) + " of " + std::to_string(signed_requests.size()) + ", counter " +
                 std::to_string(s.counter));
    ASSERT_EQ(s.device, signed_requests[0].device);
    ASSERT_TRUE(s.signature_ok);
    // A refusal would be a reused counter (or nonce) the hub caught.
    if (s.status == 0) {
      ++unanswered;
    } else {
      ASSERT_EQ(s.status, 200) << s.body;
    }
    ASSERT_TRUE(nonces.insert(s.headers.at("x-auth-nonce")).second);
    if (i > 0) {
      ASSERT_LT(signed_requests[i - 1].counter, s.counter);
    }
  }
  EXPECT_EQ(unanswered, rounds / 2);
  EXPECT_EQ(signed_requests.front().counter, 1u);
  // Every line names its run and number: none may have been stored twice.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
  EXPECT_LE(lines.size(), signed_requests.size() - unanswered);
}

}  // namespace
}  // namespace orv
