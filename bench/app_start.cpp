// Start of the desktop program under a display (xvfb-run -a app_start): time from
// process start to the first painted frame of the splash, and resident memory
// two seconds after start; the median of 10 starts, each in a process of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "clocks.h"
#include "ui/app/app.h"
#include "ui/app/fake_services.h"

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

// Notes the first paint of the window's content.
class FirstPaint : public QObject {
 public:
  double at = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && at == 0) at = nowMs();
    return false;
  }
};

int child(int argc, char** argv, double spawned) {
  QApplication application(argc, argv);
  using orv::ui::App;
  App app(App::Options{.preferred_languages = {QStringLiteral("en")}},
          std::make_unique<orv::ui::FakeStartupServices>());
  FirstPaint first;
  for (QWidget* w : app.window().findChildren<QWidget*>()) w->installEventFilter(&first);
  app.window().show();
  app.start();
  QTimer::singleShot(2000, &application, &QCoreApplication::quit);
  application.exec();
  std::printf("%.1f %.1f\n", first.at - spawned, rssMb());
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argc, argv, std::stod(argv[2]));
  QTemporaryDir home;
  setenv("XDG_DATA_HOME", home.path().toLocal8Bit().constData(), 1);
  std::vector<double> frames, rss;
  for (int i = 0; i < 10; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string t0 = std::to_string(nowMs());
    std::string self = "/proc/self/exe", flag = "--child";
    char* args[] = {self.data(), flag.data(), const_cast<char*>(t0.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ) != 0) return 1;
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    double frame = 0, mem = 0;
    if (n <= 0 || std::sscanf(buf, "%lf %lf", &frame, &mem) != 2) return 1;
    frames.push_back(frame);
    rss.push_back(mem);
    std::printf("start %d: first frame %.1f ms, RSS %.1f MB\n", i + 1, frame, mem);
  }
  std::printf("median of 10: first frame %.1f ms (goal < 300), RSS %.1f MB (goal < 80)\n", median(frames), median(rss));
  return 0;
}
