// A test's own X display and a person's input on it: Xvfb with openbox, and
// clicks, typing and keys sent through xdotool as real X events. Checks read
// the in-process widget tree by accessible names and texts.
#pragma once

#include <sys/types.h>

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::testkit {

// An X display of the test's own: Xvfb + openbox, started before the QApplication and always stopped.
class XSession {
 public:
  // Null when Xvfb, openbox or xdotool is missing; `why` says which.
  static std::unique_ptr<XSession> start(std::string* why, int width = 1280, int height = 900);
  ~XSession();  // kills openbox and Xvfb
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"; start() also sets DISPLAY and QT_QPA_PLATFORM=xcb
  // Input as a person gives it, through xdotool (XTEST), at a point in screen coordinates.
  bool click(QPoint global);
  bool typeText(const std::string& text);
  bool key(const std::string& keysym);  // "Return", "Escape", "BackSpace", "ctrl+a"
  // The whole screen: Qt's grab of the root window, or ImageMagick's import before the application exists.
  bool screenshot(const std::filesystem::path& png);
  // Presses at `from`, moves in `steps` and releases at `to`, letting the
  // event loop see each move, as a hand drags.
  bool drag(QPoint from, QPoint to, int steps = 12);
  // Runs xdotool with `args`; true when it exits 0.
  bool xdotool(const std::vector<std::string>& args);

 private:
  XSession() = default;

  std::string display_;
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
};

// The visible widget under `root` whose accessible name (QAccessible) or text is `name`; null if none.
QWidget* findShown(QWidget* root, const QString& name);
// Every accessible name, description and text visible under `root` (for asserting a title or a code is shown).
QStringList shownTexts(QWidget* root);
// Clicks the middle of `w` through `x` (maps its rect to the screen); false if `w` is null or hidden.
bool clickWidget(XSession& x, QWidget* w);
// Runs the event loop until `window` is mapped, framed by the window manager
// and stands where the X server has put it, the same twice running. A click
// aimed at it before that lands a title bar's height off: the frame comes
// after the first look at the window's place.
bool waitFramed(QWidget* window, std::chrono::milliseconds limit);
// Runs the event loop until `done` or `limit` (never a bare sleep).
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace orv::testkit
