// Start of the desktop program under a display (xvfb-run -a app_start [STARTS]): the
// real orvane_vpn, which loads libapp.so, beside a plain Qt window of the same build,
// started in turn, STARTS times each (10 by default), each a new process. For every
// start: the time from the spawn to its first painted frame (reported by
// app_start_probe, preloaded into the started process), and its resident memory 2 s
// after that frame, when the program's splash has led on to its first page. Prints
// the medians and the machine's load. Goal for the program: first frame < 300 ms,
// memory < 80 MB.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clocks.h"

extern char** environ;

namespace {

using orv::bench::loadAverage;
using orv::bench::nowMs;

// An empty window of the program's first size and page colour: what any Qt program pays.
int plainWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("plain"));
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QColor(0x0A, 0x0A, 0x0B));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.resize(1100, 720);
  window.show();
  return application.exec();
}

double rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Start {
  double frame_ms = 0;
  double rss_mb = 0;
};

// One start of program (argv[0] onwards) with the probe preloaded; none when it shows
// no frame within 30 s.
bool startOnce(const std::vector<std::string>& command, Start& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const double spawned = nowMs();
  const int spawn_error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    return false;
  }
  pollfd p{fds[0], POLLIN, 0};
  char buf[64] = {};
  ssize_t n = 0;
  if (poll(&p, 1, 30000) > 0) n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  double painted = 0;
  const bool ok = n > 0 && std::sscanf(buf, "%lf", &painted) == 1;
  if (ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    out = {painted - spawned, rssMb(pid)};
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--plain") return plainWindow(argc, argv);
  const int starts = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 10;
  // The program keeps its settings, log and instance lock here, not in the user's own folders.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string dir = home.path().toStdString() + "/" + name;
    mkdir(dir.c_str(), 0700);
    setenv(name, dir.c_str(), 1);
  }
  setenv("LD_PRELOAD", ORV_PROBE, 1);
  setenv("ORV_BENCH_FRAME_FD", "3", 1);
  const std::string load_before = loadAverage();

  struct Subject {
    const char* name;
    std::vector<std::string> command;
    std::vector<double> frames, rss;
  };
  std::vector<Subject> subjects = {{"orvane_vpn", {ORV_HOST}, {}, {}},
                                   {"plain Qt window", {"/proc/self/exe", "--plain"}, {}, {}}};
  // Taken in turn, so a change in the machine's load falls on both alike.
  for (int i = 0; i < starts; ++i) {
    for (Subject& s : subjects) {
      Start start;
      if (!startOnce(s.command, start)) {
        std::fprintf(stderr, "%s: no frame within 30 s\n", s.name);
        return 1;
      }
      s.frames.push_back(start.frame_ms);
      s.rss.push_back(start.rss_mb);
      std::printf("start %d, %s: first frame %.1f ms, RSS %.1f MB\n", i + 1, s.name, start.frame_ms, start.rss_mb);
    }
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), loadAverage().c_str());
  for (const Subject& s : subjects) {
    std::printf("median of %d, %s: first frame %.1f ms, RSS %.1f MB\n", starts, s.name, median(s.frames),
                median(s.rss));
  }
  std::printf("goal for orvane_vpn: first frame < 300 ms, RSS < 80 MB\n");
  return 0;
}
