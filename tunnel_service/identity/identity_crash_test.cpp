// Kills a process that keeps taking signing counters at random moments and
// checks that no value it ever printed comes back after a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ProbeRun {
  std::vector<uint64_t> values;
  int status = 0;
};

// Starts the probe, reads until `kill_after` values have arrived, kills it and
// then drains what it printed before dying. Only whole lines count: a value
// is printed after it was saved, so a cut-off line proves nothing.
ProbeRun runProbeAndKill(const std::string& store, size_t kill_after) {
  ProbeRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string probe = ORV_COUNTER_PROBE;
  char* argv[] = {probe.data(), const_cast<char*>(store.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "posix_spawn " << probe << ": " << rc;
    return run;
  }

  std::string pending;
  bool killed = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      run.values.push_back(std::stoull(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    if (!killed && run.values.size() >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TEST(IdentityCrash, PrintedCountersNeverRepeatAcrossKills) {
  const auto dir = std::filesystem::temp_directory_path() / ("identity_crash_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string store = (dir / "identity.bin").string();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> after(200, 700);

  std::vector<uint64_t> all;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    ProbeRun run = runProbeAndKill(store, after(rng));
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "the probe ended on its own (status " << run.status << ")";
    ASSERT_FALSE(run.values.empty());
    all.insert(all.end(), run.values.begin(), run.values.end());
  }
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_LT(all[i - 1], all[i]) << "at value " << i;
  }
  EXPECT_EQ(all.front(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
