// The desktop program of the demo: the real orvane_vpn started in the client
// namespace against the demo's service, on a display of the demo's own (Xvfb
// and openbox) or on the person's. On its own display the demo drives it as a
// person would: it finds what the window shows through the accessibility bus
// (the names a screen reader reads), clicks and drags with real X input
// (xdotool) and photographs the screen (ImageMagick's import).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "netns/netns.h"

namespace orv::testbed::demo {

using Millis = std::chrono::milliseconds;

// One element the window shows, as the accessibility bus gives it.
struct Shown {
  std::string name;
  std::string description;
  std::string role;
  bool selected = false;                    // a tab that is the current one
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

class Desktop {
 public:
  struct Options {
    std::string program;  // orvane_vpn, with libapp.so beside it
    std::string socket;   // the service's socket (ORVANE_SOCKET)
    // Empty: a display of the demo's own. Otherwise the person's display:
    // "DISPLAY=…", "WAYLAND_DISPLAY=…", "XAUTHORITY=…" and "XDG_RUNTIME_DIR=…" as they come.
    std::vector<std::string> person_display;
    // The person the program and its bus run as on the person's display (the
    // one who called sudo); none: as this process.
    std::optional<uid_t> person_uid;
  };
  // The tools an own display needs that this machine lacks; empty when none.
  static std::string missingTools();
  // Everything it starts runs in `ns` and goes when the Desktop does (or the namespace).
  static base::Result<std::unique_ptr<Desktop>> start(netns::Namespace& ns, const Options& options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool running();
  // What the program printed (its stderr and stdout), for a step that failed.
  std::string output() const;
  const std::filesystem::path& home() const { return home_; }  // the program's HOME (its log under it)

  // What the window shows now (elements that are showing and have a name).
  std::vector<Shown> shown();
  // The first showing element whose name is `name` (or starts with it when
  // `prefix`), waited for up to `limit`.
  std::optional<Shown> find(const std::string& name, Millis limit, bool prefix = false);
  // Until the program's window is viewable and framed by the window manager,
  // and its accessible extents stand where the X server has put it; a click
  // before that lands where the window no longer is.
  base::Status waitFramed(Millis limit);
  // A person's click at the middle of the element named `name`.
  base::Status click(const std::string& name, Millis limit);
  base::Status clickAt(int x, int y);
  // Presses at (x0, y0), moves there in steps and releases at (x1, y1).
  base::Status drag(int x0, int y0, int x1, int y1);
  // The program's window as a PNG; an error when no window of it is viewable.
  base::Status screenshot(const std::filesystem::path& png);

 private:
  Desktop() = default;
  base::Status x(const std::vector<std::string>& argv);
  // The X id of the program's viewable window; empty when there is none.
  std::string windowId();
  // The accessible extents of the program's window (its client area).
  std::optional<Shown> windowExtents();

  netns::Namespace* ns_ = nullptr;
  std::filesystem::path home_;
  bool own_home_ = false;  // home_ is a folder of its own (the person's run), removed with it
  std::string display_;
  std::vector<std::string> display_env_;
  std::shared_ptr<netns::Process> xvfb_, openbox_, bus_, program_;
  void* desktop_ = nullptr;  // the accessibility bus's desktop (AtspiAccessible)
};

}  // namespace orv::testbed::demo
