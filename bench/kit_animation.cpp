// The interface kit's animated elements under a real display: the spinning vault dial,
// the swinging one and the drifting background run for a while (10 s by default) in a
// 1280x800 window. Prints the process's CPU use over that time and, per element, the
// median and worst time its paint took per frame, plus the whole window's repaint.
// Run it under a display, e.g. `xvfb-run -a build/release/bench/kit_animation`.
// Goal on this machine: under 15 % of one core, no frame over 8 ms.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "clocks.h"
#include "thread_cpu.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/dial.h"

namespace kit = orv::ui::kit;

namespace {

using orv::bench::threadCpuMs;

// Each frame's time twice: on the wall clock, and as CPU time of the UI thread, which
// leaves out the time the thread waited for a core on a busy machine.
struct Samples {
  std::vector<double> wall;
  std::vector<double> cpu;
  void clear() {
    wall.clear();
    cpu.clear();
  }
  void print(const char* name) {
    if (wall.empty()) {
      std::printf("%-12s frames 0\n", name);
      return;
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-12s frames %5zu  wall median %6.3f worst %7.3f ms  cpu median %6.3f worst %7.3f ms\n", name,
                wall.size(), wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back());
  }
};

// Times one frame of an element.
class FrameTimer {
 public:
  explicit FrameTimer(Samples* samples) : samples_(samples), cpu0_(threadCpuMs()) { wall_.start(); }
  ~FrameTimer() {
    samples_->wall.push_back(wall_.nsecsElapsed() / 1e6);
    samples_->cpu.push_back(threadCpuMs() - cpu0_);
  }

 private:
  Samples* samples_;
  double cpu0_;
  QElapsedTimer wall_;
};

template <typename Base>
class Timed : public Base {
 public:
  template <typename... Args>
  explicit Timed(Samples* samples, Args&&... args) : Base(std::forward<Args>(args)...), samples_(samples) {}

 protected:
  void paintEvent(QPaintEvent* e) override {
    FrameTimer timer(samples_);
    Base::paintEvent(e);
  }

 private:
  Samples* samples_;
};

// The whole window: painting every dirty element and handing the frame to the display.
class Window : public QWidget {
 public:
  explicit Window(Samples* samples) : samples_(samples) {}

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::UpdateRequest) return QWidget::event(e);
    FrameTimer timer(samples_);
    return QWidget::event(e);
  }

 private:
  Samples* samples_;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of the process, by thread name.
void printThreads() {
  for (const orv::bench::ThreadTime& t : orv::bench::threadTimes()) {
    std::printf("thread %-16s %.2f s\n", t.name.constData(), t.seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kit::applyDarkTheme();
  // kit_animation [SECONDS] [dials|background]: the second argument runs one kind alone.
  int seconds = 10;
  if (argc > 1) seconds = std::max(1, std::stoi(argv[1]));
  const std::string only = argc > 2 ? argv[2] : "";

  Samples background_ms, spin_ms, turn_ms, window_ms;
  Window window(&window_ms);
  window.resize(1280, 800);
  auto* background = new Timed<kit::AuthBackground>(&background_ms, &window);
  background->setGeometry(window.rect());
  auto* spin = new Timed<kit::VaultDial>(&spin_ms, 220, kit::VaultDialMotion::kSpin, background);
  spin->move(640 - spin->width() / 2, 400 - spin->height() / 2);
  auto* turn = new Timed<kit::VaultDial>(&turn_ms, 150, kit::VaultDialMotion::kTurn, background);
  turn->move(120, 120);
  if (only == "dials") background->drift().setLoopCount(0);
  if (only == "background") {
    spin->hide();
    turn->hide();
  }
  window.show();
  if (only == "dials") background->drift().stop();

  // Let the first frame (which draws the cached layers) pass before measuring.
  QTimer::singleShot(500, [&] {
    background_ms.clear();
    spin_ms.clear();
    turn_ms.clear();
    window_ms.clear();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, [&, cpu0, wall] {
      const double cpu = cpuSeconds() - cpu0;
      const double elapsed = wall.nsecsElapsed() / 1e9;
      std::printf("kit_animation: %d s, window 1280x800, dial 220 spinning, dial 150 swinging, background drifting\n",
                  seconds);
      std::printf("cpu          %.1f %% of one core (%.2f s over %.2f s)\n", 100 * cpu / elapsed, cpu, elapsed);
      background_ms.print("background");
      spin_ms.print("dial spin");
      turn_ms.print("dial turn");
      window_ms.print("window");
      printThreads();
      QApplication::quit();
    });
  });
  return QApplication::exec();
}
