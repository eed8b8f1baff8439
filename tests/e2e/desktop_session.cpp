/*
 * Gives a test its own X display with a window manager, drives it with real X input and reads the
 * result from the in-process widgets. Helper programs run through spawn() and are reaped here:
 * short tools through run(), the two long-lived servers through stop(). XSession::start() sets
 * DISPLAY and the Qt platform in the process environment, which later children inherit, so it has
 * to run before the QApplication is made. Input goes out through xdotool and comes back as X
 * events, so the event loop must turn, usually in spinUntil(), before widgets show its effect.
 */
#include "tests/e2e/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's

namespace orv::testkit {
namespace {

using namespace std::chrono_literals;

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The `<=` lets the last entry through: for "/usr/bin:/bin" (13 characters) the starts are 0 and
  // 9, then 14 ends the loop. An empty entry gives a bare relative name, which means the current
  // directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts `argv` with its output thrown away (or to `out_fd`); -1 when it cannot.
// Descriptors opened without close-on-exec are inherited.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The copy on descriptor 1 loses close-on-exec, so a close-on-exec pipe reaches the child as
    // its stdout and under no other number.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and `pid` is not to be relied
  // on after a failure, so it is set back to -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child is gone and reaps it. A child ended by a signal has no exit code and
// gives -1.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tool's run may take this long. One still running then (an X client stuck
// on its server, say) is killed and said, so that one step fails instead of
// the whole program hanging until CTest's limit.
constexpr auto kToolLimit = 60s;

// Reads `fd` to its end, at most until `until`.
void readUntil(int fd, std::chrono::steady_clock::time_point until, std::string& out) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as none, which also keeps a negative value,
    // meaning no limit, out of poll().
    if (left <= 0ms) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The exit code of `pid`, or -1 when it did not exit by `until` (it is then killed).
int waitExitUntil(pid_t pid, std::chrono::steady_clock::time_point until, const std::string& name) {
  for (;;) {
    int status = 0;
    // Asked before the clock is looked at, so a tool that finished right at the limit still gives
    // its own exit code.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "%s did not finish in %llds: killed\n", name.c_str(),
                   static_cast<long long>(kToolLimit.count()));
      ::kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay as a zombie.
      waitExit(pid);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// True only when the tool exits 0; with `out`, its stdout is appended there.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = spawn(argv, out ? fds[1] : -1);
  // The parent's write end must go before reading: while it is open the pipe has no end, and
  // readUntil() would wait out the whole limit.
  if (out) ::close(fds[1]);
  if (pid < 0) {
    if (out) ::close(fds[0]);
    return false;
  }
  // One deadline covers both reading and waiting, so a tool that spends 50 s writing has 10 s left
  // to exit.
  const auto until = std::chrono::steady_clock::now() + kToolLimit;
  if (out) {
    readUntil(fds[0], until, *out);
    ::close(fds[0]);
  }
  return waitExitUntil(pid, until, argv[0]) == 0;
}

// Ends and reaps the child, then sets `pid` to -1, so a second call does nothing.
void stop(pid_t& pid) {
  // Zero or a negative number would make kill() signal a process group or every process it may
  // reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // A server that ignores the polite ask goes after two seconds.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  waitExit(pid);
  pid = -1;
}

// Waits at most `limit` for a line on `fd`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// A widget's own words: its accessible name and description, and the text it shows.
QStringList wordsOf(QWidget* w) {
  QStringList words;
  if (!w->accessibleName().isEmpty()) words << w->accessibleName();
  if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w)) {
    words << a->text(QAccessible::Name) << a->text(QAccessible::Value) << a->text(QAccessible::Description);
  }
  if (auto* label = qobject_cast<QLabel*>(w)) words << label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) words << button->text();
  // Reaches widgets such as line edits that are neither label nor button; a widget without the
  // property gives an invalid variant, which does not convert.
  const QVariant text = w->property("text");
  if (text.canConvert<QString>()) words << text.toString();
  QStringList out;
  for (QString word : words) {
    // Mnemonic marks go, so "&Save" is found as "Save"; names to look up are written without the
    // ampersand.
    word.remove(QLatin1Char('&'));
    word = word.trimmed();
    if (!word.isEmpty() && !out.contains(word)) out << word;
  }
  return out;
}

// `root` and every widget under it that is on screen.
QList<QWidget*> shownUnder(QWidget* root) {
  QList<QWidget*> shown;
  if (!root || !root->isVisible()) return shown;
  shown << root;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w->isVisible()) shown << w;
  }
  return shown;
}

}  // namespace

// Each early return drops `x`, whose destructor stops whatever was already started.
std::unique_ptr<XSession> XSession::start(std::string* why, int width, int height) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool"}) {
    if (!onPath(tool)) {
      if (why) *why = std::string(tool) + " missing";
      return nullptr;
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<XSession> x(new XSession());
  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2] = {-1, -1};
  // Opened without close-on-exec because Xvfb must inherit the write end under the very number
  // given to -displayfd.
  if (::pipe(fds) != 0) {
    if (why) *why = "no pipe";
    return nullptr;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  x->xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                    std::to_string(width) + "x" + std::to_string(height) + "x24"});
  ::close(fds[1]);
  // With the parent's write end closed, an Xvfb that dies early ends the pipe and the wait at once
  // instead of after 15 s.
  const std::string number = x->xvfb_ > 0 ? readLine(fds[0], 15s) : std::string();
  ::close(fds[0]);
  // Without the newline the number may be cut short, as "1" of "12", and would name another
  // display.
  if (number.empty() || number.find('\n') == std::string::npos) {
    if (why) *why = "Xvfb did not start";
    return nullptr;
  }
  x->display_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", x->display_.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  // Comes after DISPLAY is set, since the child gets the environment as it is at the spawn.
  x->openbox_ = spawn({"openbox"});
  // The window manager is up once it names its check window on the root.
  const bool has_xprop = onPath("xprop");
  // Up to 500 pauses of 20 ms, about 10 s, plus the time the tools take.
  for (int i = 0; i < 500; ++i) {
    std::string out;
    if (has_xprop
            ? run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) && out.find("window id") != std::string::npos
            : run({"xdotool", "search", "--class", "openbox"})) {
      return x;
    }
    int status = 0;
    // A match means openbox has exited and is reaped; clearing the pid keeps the destructor from
    // signalling a number that may be reused.
    if (x->openbox_ <= 0 || ::waitpid(x->openbox_, &status, WNOHANG) == x->openbox_) {
      x->openbox_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (why) *why = "openbox did not start";
  return nullptr;
}

XSession::~XSession() {
  // The window manager is a client of Xvfb, so it goes first, while its server still runs.
  stop(openbox_);
  stop(xvfb_);
}

bool XSession::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool XSession::click(QPoint global) {
  return xdotool({"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click", "1"});
}

// The "--" ends the options, so text that begins with a dash is typed and not parsed.
bool XSession::typeText(const std::string& text) { return xdotool({"type", "--delay", "20", "--", text}); }

bool XSession::key(const std::string& keysym) { return xdotool({"key", "--clearmodifiers", keysym}); }

bool XSession::drag(QPoint from, QPoint to, int steps) {
  if (!xdotool({"mousemove", std::to_string(from.x()), std::to_string(from.y()), "mousedown", "1"})) return false;
  steps = std::max(steps, 1);
  bool ok = true;
  for (int i = 1; i <= steps && ok; ++i) {
    // Multiplying before dividing keeps the steps even and ends exactly on `to`: from x 100 to 220
    // in 12 steps gives 110, 120 and so on to 220.
    const QPoint at = from + (to - from) * i / steps;
    ok = xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
    // Each move reaches the widget before the next, as a hand's would.
    spinUntil([] { return false; }, 30ms);
  }
  // The release stands left of `&&` so that it is sent even after a failed move; otherwise the
  // button would stay down for later input.
  return xdotool({"mouseup", "1"}) && ok;
}

bool XSession::screenshot(const std::filesystem::path& png) {
  std::error_code ec;
  std::filesystem::create_directories(png.parent_path(), ec);
  // Qt can grab only once the application and a screen exist; before that the external tool takes
  // the picture.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::primaryScreen()) {
    QCoreApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(png.string()), "PNG");
  }
  return run({"import", "-display", display_, "-window", "root", png.string()});
}

QWidget* findShown(QWidget* root, const QString& name) {
  for (QWidget* w : shownUnder(root)) {
    // The whole word must match, case included; `root` is looked at first, then its descendants.
    if (wordsOf(w).contains(name)) return w;
  }
  return nullptr;
}

QStringList shownTexts(QWidget* root) {
  QStringList texts;
  for (QWidget* w : shownUnder(root)) {
    for (const QString& word : wordsOf(w)) {
      if (!texts.contains(word)) texts << word;
    }
  }
  return texts;
}

bool clickWidget(XSession& x, QWidget* w) {
  if (!w || !w->isVisible()) return false;
  // Lets pending moves and layouts land before the widget's place is read.
  QCoreApplication::processEvents();
  return x.click(w->mapToGlobal(w->rect().center()));
}

bool waitFramed(QWidget* window, std::chrono::milliseconds limit) {
  if (!window) return false;
  // Without the X tools, Qt's own word: frame margins known once the window manager set the frame's extents.
  const bool tools = onPath("xprop") && onPath("xwininfo");
  // Empty at first, so no first look can match and at least two are needed.
  QString last;
  return spinUntil(
      [&] {
        QWindow* handle = window->windowHandle();
        if (!window->isVisible() || !handle || !handle->isExposed()) return false;
        const QString id = QString::number(window->winId());
        const QPoint at = window->mapToGlobal(QPoint(0, 0));
        QString now = QStringLiteral("%1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(window->width()).arg(window->height());
        if (tools) {
          std::string extents, info;
          // xprop can exit 0 for a property that is not set, so the " = " before a value is looked
          // for too.
          if (!run({"xprop", "-id", id.toStdString(), "_NET_FRAME_EXTENTS"}, &extents) ||
              extents.find(" = ") == std::string::npos) {
            return false;
          }
          if (!run({"xwininfo", "-id", id.toStdString()}, &info) ||
              info.find("Map State: IsViewable") == std::string::npos) {
            return false;
          }
          // Reads the number after `key`, so "Width: 640" gives 640; a missing key gives -1.
          const auto number = [&](const std::string& key) {
            const size_t pos = info.find(key);
            return pos == std::string::npos ? -1 : std::atoi(info.c_str() + pos + key.size());
          };
          const QString server = QStringLiteral("%1,%2 %3x%4")
                                     .arg(number("Absolute upper-left X:"))
                                     .arg(number("Absolute upper-left Y:"))
                                     .arg(number("Width:"))
                                     .arg(number("Height:"));
          // Qt's idea of the place can lag behind the server's after the window is framed; a click
          // is aimed by Qt's, so both must agree.
          if (server != now) return false;
        } else if (window->frameGeometry() == window->geometry()) {
          return false;
        }
        // Stores this look and compares the one before it: "100,120 640x480" has to come up again
        // to count as settled.
        return std::exchange(last, now) == now;
      },
      limit);
}

// `done` is asked once more at the end, even after it held, so it must bear repeated calls. The
// limit is checked between calls and does not cut a slow one short.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QEventLoop loop;
    QTimer::singleShot(std::min<std::chrono::milliseconds>(20ms, limit), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

}  // namespace orv::testkit
