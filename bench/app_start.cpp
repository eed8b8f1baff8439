// Start of the desktop program under a display (xvfb-run -a app_start): time from
// process start to its first painted frame, and resident memory two seconds after
// start; the median of 10 starts, each in a process of its own, beside a plain Qt
// window of the same build started the same way.
//
// The program is the real one: libapp.so's entry, with the services it starts with
// (the tunnel service away here, as on a machine without it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "clocks.h"
#include "ui/main/entry.h"

extern char** environ;

namespace {

using orv::bench::nowMs;

double rssMb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  }
  return 0;
}

// The first frame: the first paint event any widget gets, and the return to the
// event loop after it, when the frame has been painted and handed to the display.
class FirstFrame : public QObject {
 public:
  double at = 0;
  double rss = 0;
  bool eventFilter(QObject* target, QEvent* e) override {
    if (e->type() == QEvent::Paint && !seen_ && target->isWidgetType()) {
      seen_ = true;
      QTimer::singleShot(0, this, [this] { at = nowMs(); });
    }
    return false;
  }

 private:
  bool seen_ = false;
};

FirstFrame* g_first = nullptr;  // only in a child process, set before its application exists

// Runs as the child's application is made, whoever makes it: watch every paint and
// end the run two seconds later with the memory then.
void watchStart() {
  if (!g_first) return;
  qApp->installEventFilter(g_first);
  QTimer::singleShot(2000, qApp, [] {
    g_first->rss = rssMb();
    QCoreApplication::quit();
  });
}
Q_COREAPP_STARTUP_FUNCTION(watchStart)

int child(const std::string& what, double spawned, int argc, char** argv) {
  FirstFrame first;
  g_first = &first;
  if (what == "plain") {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(400, 720);
    QPalette page = window.palette();
    page.setColor(QPalette::Window, QColor(0x0B, 0x0B, 0x0C));
    window.setPalette(page);
    window.show();
    application.exec();
  } else {
    orvane_app_run(argc, argv, -1);
  }
  if (first.at == 0) return 3;  // never painted: no figure rather than a wrong one
  std::printf("%.1f %.1f\n", first.at - spawned, first.rss);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Run {
  double frame;
  double rss;
};

// One start of this program as a child in `what` mode; none when it gave no figure.
std::optional<Run> startOnce(const char* what) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string t0 = std::to_string(nowMs());
  std::string self = "/proc/self/exe", flag = "--child", mode = what;
  char* args[] = {self.data(), flag.data(), mode.data(), const_cast<char*>(t0.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  Run run{};
  if (n <= 0 || std::sscanf(buf, "%lf %lf", &run.frame, &run.rss) != 2) return std::nullopt;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], std::stod(argv[3]), 1, argv);
  // A fresh profile: no stored agreement, so the program starts as on a first launch.
  QTemporaryDir home;
  setenv("XDG_DATA_HOME", home.path().toLocal8Bit().constData(), 1);
  setenv("XDG_CONFIG_HOME", home.path().toLocal8Bit().constData(), 1);
  std::printf("load before: %s\n", orv::bench::loadAverage().c_str());
  for (const char* what : {"plain", "program"}) {
    std::vector<double> frames, rss;
    for (int i = 0; i < 10; ++i) {
      const std::optional<Run> run = startOnce(what);
      if (!run) {
        std::printf("%s start %d: no first frame\n", what, i + 1);
        return 1;
      }
      frames.push_back(run->frame);
      rss.push_back(run->rss);
      std::printf("%s start %d: first frame %.1f ms, RSS %.1f MB\n", what, i + 1, run->frame, run->rss);
    }
    std::printf("%s, median of 10: first frame %.1f ms, RSS %.1f MB\n", what, median(frames), median(rss));
  }
  std::printf("goals for the program: first frame < 300 ms, RSS < 80 MB; load after: %s\n",
              orv::bench::loadAverage().c_str());
  return 0;
}
