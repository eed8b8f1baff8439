// The desktop program of the demo: the real orvane_vpn started in the client
// namespace against the demo's service, on a display of the demo's own (Xvfb
// and openbox) or on the person's. On its own display the demo drives it as a
// person would: it finds what the window shows through the accessibility bus
// (the names a screen reader reads), clicks and drags with real X input
// (xdotool) and photographs the screen (ImageMagick's import).
#pragma once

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
    // "DISPLAY=…", "WAYLAND_DISPLAY=…" and "XAUTHORITY=…" as they come.
    std::vector<std::string> person_display;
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
  // A person's click at the middle of the element named `name`.
  base::Status click(const std::string& name, Millis limit);
  base::Status clickAt(int x, int y);
  // Presses at (x0, y0), moves there in steps and releases at (x1, y1).
  base::Status drag(int x0, int y0, int x1, int y1);
  // The whole screen as a PNG.
  base::Status screenshot(const std::filesystem::path& png);

 private:
  Desktop() = default;
  base::Status x(const std::vector<std::string>& argv);

  netns::Namespace* ns_ = nullptr;
  std::filesystem::path home_;
  std::string display_;
  std::vector<std::string> display_env_;
  std::shared_ptr<netns::Process> xvfb_, openbox_, bus_, program_;
  void* desktop_ = nullptr;  // the accessibility bus's desktop (AtspiAccessible)
};

}  // namespace orv::testbed::demo
