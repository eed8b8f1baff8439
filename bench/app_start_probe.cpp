// Loaded by app_start into the program it starts (LD_PRELOAD): when the process's
// application object is made, watches every event for the first paint of a widget in
// a shown window, and once that frame's repaint has been flushed writes the monotonic
// time in ms to the descriptor named by ORV_BENCH_FRAME_FD. Nothing else changes, so
// the real program starts as a person starts it.
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "clocks.h"

namespace {

class FirstFrame final : public QObject {
 public:
  FirstFrame(int fd, QObject* parent) : QObject(parent), fd_(fd) {}

  bool eventFilter(QObject* receiver, QEvent* e) override {
    if (seen_ || e->type() != QEvent::Paint) return false;
    const auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr || !widget->window()->isVisible()) return false;
    seen_ = true;
    // The paint runs inside the window's repaint, which flushes the picture to the
    // display server before the event loop turns again.
    QTimer::singleShot(0, this, [this] {
      char line[64];
      const int n = std::snprintf(line, sizeof(line), "%.3f\n", orv::bench::nowMs());
      (void)!write(fd_, line, std::size_t(n));
      close(fd_);
    });
    return false;
  }

 private:
  int fd_;
  bool seen_ = false;
};

void watchFirstFrame() {
  const char* fd = std::getenv("ORV_BENCH_FRAME_FD");
  if (fd == nullptr) return;
  QCoreApplication* app = QCoreApplication::instance();
  app->installEventFilter(new FirstFrame(std::atoi(fd), app));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchFirstFrame)
