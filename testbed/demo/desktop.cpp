/*
 * Brings up a private desktop for one program inside a namespace and operates it from outside, as
 * a person would. Desktop::start() builds the layers in order of need: the folders, the display
 * with its window manager (or the caller's display), the session bus, then the program. The
 * accessibility bus tells where a named element stands on the screen, and xdotool moves the
 * pointer to that place, so start() ends only once the X server and the bus agree on the window's
 * position. Commands on the display share display_env_. On a caller's display desktop_ stays null,
 * and the reading methods then find nothing.
 */
#include "demo/desktop.h"

#include <atspi/atspi.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orv::testbed::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tries each colon-separated folder of PATH in turn. With "/usr/bin:/bin" the first piece ends at
// 8 and the next starts at 9; no colon follows, so its end is clamped to the length, 13, and `at`
// becomes 14, which ends the loop.
bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= rest.size();) {
    const size_t end = std::min(rest.find(':', at), rest.size());
    if (::access((rest.substr(at, end - at) + "/" + tool).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A private session bus that offers only the accessibility bus: no keyring,
// no portal and nothing else of the machine's is activated for the program.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={0}/bus</listen>
  <servicedir>{0}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
// The bus starts this launcher when a client first asks for the name org.a11y.Bus. The file is
// written into the one service folder that kBusConfig names.
constexpr char kA11yService[] = "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n";

// The stream is closed before it is tested, so a write that fails only when the buffer is flushed
// is reported too. A file that could not be opened ends in the same error.
base::Status writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::Error("cannot write " + path.string());
  return {};
}

netns::RunOptions runOptions(std::vector<std::string> env, Millis limit) {
  netns::RunOptions o;
  o.timeout = limit;
  o.env = std::move(env);
  return o;
}
netns::SpawnOptions spawnOptions(std::vector<std::string> env, std::string log_name) {
  netns::SpawnOptions o;
  o.env = std::move(env);
  o.log_name = std::move(log_name);
  return o;
}

// Takes ownership of a string the library allocated: copies it, then frees it. Null gives an empty
// string, so a failed query reads like an element without a name.
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Each call asks the program afresh: no main loop runs here to keep a cache current.
void walk(AtspiAccessible* node, int depth, std::vector<Shown>& out, size_t& budget) {
  // The budget is passed by reference and counts nodes over the whole recursion, hidden ones
  // included. Together with the depth limit it ends the walk even in a tree that is huge or leads
  // back into itself.
  if (depth > 64 || budget == 0) return;
  --budget;
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  const bool selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
  if (states) g_object_unref(states);
  // The application itself, at depth 1, need not be showing. Below it, a node that is not showing
  // cuts off everything under it as well.
  if (depth > 1 && !showing) return;
  Shown s;
  s.selected = selected;
  s.name = take(atspi_accessible_get_name(node, nullptr));
  // A node without a name is left out of the result, but its children are still visited: named
  // buttons often sit inside unnamed containers.
  if (!s.name.empty() && depth > 1) {
    s.description = take(atspi_accessible_get_description(node, nullptr));
    s.role = take(atspi_accessible_get_role_name(node, nullptr));
    if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
      // Screen coordinates, not window ones, because clickAt() and drag() hand them to xdotool
      // unchanged.
      if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        s.x = r->x, s.y = r->y, s.width = r->width, s.height = r->height;
        g_free(r);
      }
      g_object_unref(c);
    }
    if (s.width > 0 && s.height > 0) out.push_back(s);
  }
  const int children = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < children; ++i) {
    // Children come after their parent in `out`, so of nested elements with the same name find()
    // returns the outer one.
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    walk(child, depth + 1, out, budget);
    g_object_unref(child);
  }
}

}  // namespace

std::string Desktop::missingTools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "import", "xdpyinfo", "xprop", "xwininfo", "dbus-daemon"}) {
    if (!onPath(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  // Tested by its full path, the one kA11yService executes, as the launcher is not looked up
  // through PATH.
  if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
    missing += std::string(missing.empty() ? "" : ", ") + "at-spi-bus-launcher";
  }
  return missing;
}

// Every early return destroys `d`, so the destructor stops whatever was already running and
// removes the folder. The Desktop keeps a pointer to `ns`, which must therefore outlive it.
base::Result<std::unique_ptr<Desktop>> Desktop::start(netns::Namespace& ns, const Options& options) {
  std::unique_ptr<Desktop> d(new Desktop);
  d->ns_ = &ns;
  // The person's program cannot enter the namespace's folder (root's, 0700): its home is a folder of its own.
  std::vector<std::string> as_person;
  // getpwuid returns static storage that a further lookup may overwrite, and `pw` is read until
  // the program's environment is complete.
  const passwd* pw = options.person_uid ? ::getpwuid(*options.person_uid) : nullptr;
  if (options.person_uid && !pw) return base::Error(fmt::format("no user with id {}", *options.person_uid));
  if (pw) {
    // mkdtemp replaces the X's in place, so `tmpl` holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvdemo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error("cannot make a folder for the program in /tmp");
    d->home_ = tmpl;
    d->own_home_ = true;
    // A prefix for commands that must run as the person: user, group and supplementary groups are
    // all switched, and "--" keeps setpriv from reading the command's own options.
    as_person = {"setpriv", fmt::format("--reuid={}", pw->pw_uid), fmt::format("--regid={}", pw->pw_gid),
                 "--init-groups", "--"};
  } else {
    d->home_ = std::filesystem::path(ns.dir()) / "desktop";
  }
  const auto home = d->home_;
  std::error_code ec;
  for (const char* sub : {"config", "data", "cache", "state", "run", "bus/services"}) {
    std::filesystem::create_directories(home / sub, ec);
  }
  // Mode 0700: a runtime folder must be open to its owner alone.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, ec);
  if (ec) return base::Error("cannot make the program's folders in " + home.string());

  if (options.person_display.empty()) {
    // The first display number no lock file claims.
    int n = 90;
    while (n < 200 && std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) ++n;
    d->display_ = fmt::format(":{}", n);
    auto xvfb =
        ns.spawn({"Xvfb", d->display_, "-nolisten", "tcp", "-screen", "0", "1280x900x24"}, spawnOptions({}, "Xvfb"));
    if (!xvfb) return xvfb.error();
    d->xvfb_ = *xvfb;
    d->display_env_ = {"DISPLAY=" + d->display_};
    // The wait also ends when Xvfb dies, so a failed start does not use up the 15 s. The running()
    // test that follows tells the two endings apart.
    const bool up = netns::waitFor(
        [&] { return ns.run({"xdpyinfo"}, runOptions(d->display_env_, 5s)).ok() || !d->xvfb_->running(); }, 15s, 100ms);
    if (!up || !d->xvfb_->running()) return base::Error("Xvfb did not start on " + d->display_);
    auto openbox = ns.spawn({"openbox"}, spawnOptions(d->display_env_, "openbox"));
    if (!openbox) return openbox.error();
    d->openbox_ = *openbox;
    // A window mapped before the window manager runs is framed late, under a pointer already aimed at it.
    const bool managing = netns::waitFor(
        [&] {
          // A window manager sets this property on the root window once it has taken over. The
          // text is checked as well as the exit status, because xprop can succeed while reporting
          // that the property is not there.
          auto r = ns.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, runOptions(d->display_env_, 10s));
          return (r.ok() && r.out.find("window id #") != std::string::npos) || !d->openbox_->running();
        },
        30s, 100ms);
    if (!managing || !d->openbox_->running()) return base::Error("openbox did not take the display " + d->display_);
  } else {
    d->display_env_ = options.person_display;
  }

  // The bus folder is filled in twice: for the socket, which lands at bus/bus under the home and
  // is what bus_address names, and for the service folder.
  if (auto s = writeText(home / "bus" / "bus.conf", fmt::format(kBusConfig, (home / "bus").string())); !s)
    return s.error();
  if (auto s = writeText(home / "bus" / "services" / "org.a11y.Bus.service", kA11yService); !s) return s.error();
  const std::string bus_address = "unix:path=" + (home / "bus" / "bus").string();
  std::vector<std::string> env = d->display_env_;
  // Settings, data and caches all go under the program's own home, which the destructor deletes,
  // so one run leaves nothing for the next.
  for (const auto& [key, sub] : {std::pair{"HOME", ""},
                                 {"XDG_CONFIG_HOME", "/config"},
                                 {"XDG_DATA_HOME", "/data"},
                                 {"XDG_CACHE_HOME", "/cache"},
                                 {"XDG_STATE_HOME", "/state"},
                                 {"XDG_RUNTIME_DIR", "/run"}}) {
    env.push_back(fmt::format("{}={}{}", key, home.string(), sub));
  }
  if (pw) {
    // The person's own runtime folder (their display's sockets), when sudo kept it.
    for (const std::string& kv : options.person_display) {
      // By now env holds the person's entry, copied in through display_env_, and the one for the
      // home just added. All are erased before the person's is put back, so that no duplicate is
      // left for the reader to choose from.
      if (kv.starts_with("XDG_RUNTIME_DIR="))
        std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
    }
    for (const std::string& kv : options.person_display) {
      if (kv.starts_with("XDG_RUNTIME_DIR=")) env.push_back(kv);
    }
    // This comes after the bus files are written, so that they change owner too. lchown changes a
    // link itself and not its target. A later success does not clear `ec`, so one failed entry is
    // enough to fail the start.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home, ec)) {
      if (::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
        ec = std::error_code(errno, std::generic_category());
    }
    if (::chown(home.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ec) {
      return base::Error("cannot give " + home.string() + " to " + pw->pw_name);
    }
    env.push_back(std::string("USER=") + pw->pw_name);
    env.push_back(std::string("LOGNAME=") + pw->pw_name);
  }
  // Without a person the prefix is empty and the command stays as it is.
  const auto run_as_person = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_person.begin(), as_person.end());
    return argv;
  };
  // The bus runs as the same user as the program, since a session bus by default refuses other
  // ordinary users. With --nofork the daemon remains the process that bus_ holds, so stopping bus_
  // stops it.
  auto bus =
      ns.spawn(run_as_person({"dbus-daemon", "--config-file=" + (home / "bus" / "bus.conf").string(), "--nofork"}),
               spawnOptions(env, "session-bus"));
  if (!bus) return bus.error();
  d->bus_ = *bus;
  if (!netns::waitFor([&] { return std::filesystem::exists(home / "bus" / "bus"); }, 10s, 50ms)) {
    return base::Error("the private session bus did not start");
  }

  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  env.push_back("ORVANE_SOCKET=" + options.socket);
  // English unless the person's run names a language.
  for (const char* fallback : {"LANG=en_US.UTF-8", "LANGUAGE=en"}) {
    // The key keeps its "=": "LANG=en_US.UTF-8" gives "LANG=", which an entry such as
    // "LANGUAGE=de" does not start with. Each variable is thus judged on its own.
    const std::string key = std::string(fallback).substr(0, std::string(fallback).find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(key); })) {
      env.push_back(fallback);
    }
  }
  // Qt offers its widgets to the accessibility bus only when asked to.
  env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  auto program = ns.spawn(run_as_person({options.program}), spawnOptions(env, "orvane_vpn"));
  if (!program) return program.error();
  d->program_ = *program;

  if (options.person_display.empty()) {
    // This process reads the window through the same private bus; it is set
    // before the accessibility library's first call, which reads it once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    // atspi_init returns 1 when the library was already initialised, which is no failure.
    if (atspi_init() > 1) return base::Error("the accessibility bus is not reachable");
    d->desktop_ = atspi_get_desktop(0);
    // find() also gives up as soon as the program ends, hence the two messages.
    if (!d->find("Orvane VPN", 60s)) {
      return base::Error(d->program_->running() ? "the window never showed on the accessibility bus"
                                                : "orvane_vpn ended: " + d->program_->output());
    }
    if (auto s = d->waitFramed(60s); !s) return s.error();
  }
  return d;
}

// The program stops first, while its bus and display still exist, and the display goes last. After
// a failed start some of these are null. The folder is removed once nothing writes to it any more.
Desktop::~Desktop() {
  if (program_) program_->stop();
  if (desktop_) g_object_unref(static_cast<AtspiAccessible*>(desktop_));
  for (auto* p : {&bus_, &openbox_, &xvfb_}) {
    if (*p) (*p)->stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

bool Desktop::running() { return program_ && program_->running(); }

std::string Desktop::output() const { return program_ ? program_->output() : ""; }

std::vector<Shown> Desktop::shown() {
  std::vector<Shown> out;
  if (!desktop_) return out;
  auto* desktop = static_cast<AtspiAccessible*>(desktop_);
  // Works off the events the library has queued, without blocking, before the tree is read.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  atspi_accessible_clear_cache(desktop);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (take(atspi_accessible_get_name(app, nullptr)) == "Orvane VPN") {
      atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
      // Each application gets a fresh budget on each call.
      size_t budget = 20000;
      walk(app, 1, out, budget);
    }
    g_object_unref(app);
  }
  return out;
}

// Looks at least once, even with a limit of zero, and tests the deadline only after a complete
// reading, so a slow one can overrun it. The first match in tree order wins.
std::optional<Shown> Desktop::find(const std::string& name, Millis limit, bool prefix) {
  for (const auto until = Clock::now() + limit;;) {
    for (Shown& s : shown()) {
      if (s.name == name || (prefix && s.name.starts_with(name))) return s;
    }
    if (Clock::now() >= until || !running()) return std::nullopt;
    std::this_thread::sleep_for(150ms);
  }
}

base::Status Desktop::x(const std::vector<std::string>& argv) {
  auto r = ns_->run(argv, runOptions(display_env_, 30s));
  if (!r.ok()) return base::Error(argv[0] + ": " + r.describe());
  return {};
}

// The position is read once and then clicked at its centre, so the element has to hold still in
// between.
base::Status Desktop::click(const std::string& name, Millis limit) {
  auto s = find(name, limit);
  if (!s) return base::Error("\"" + name + "\" is not shown");
  return clickAt(s->centreX(), s->centreY());
}

base::Status Desktop::clickAt(int x0, int y0) {
  // With --sync xdotool waits for the pointer to move before it presses the button.
  return x({"xdotool", "mousemove", "--sync", std::to_string(x0), std::to_string(y0), "click", "1"});
}

base::Status Desktop::drag(int x0, int y0, int x1, int y1) {
  if (auto s = x({"xdotool", "mousemove", "--sync", std::to_string(x0), std::to_string(y0), "mousedown", "1"}); !s) {
    return s;
  }
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplying before dividing keeps the integer steps even and the last one exact: from 0 to
    // 100 the pointer passes 8, 16, 25 and so on, and step 12 gives 100. The pauses let the
    // program see a movement rather than a jump.
    const int px = x0 + (x1 - x0) * i / kSteps, py = y0 + (y1 - y0) * i / kSteps;
    if (auto s = x({"xdotool", "mousemove", "--sync", std::to_string(px), std::to_string(py)}); !s) return s;
    std::this_thread::sleep_for(30ms);
  }
  return x({"xdotool", "mouseup", "1"});
}

// The name is a regular expression, anchored so that longer titles do not match. Of several
// matches the first line is taken; an empty string means no visible window.
std::string Desktop::windowId() {
  auto found =
      ns_->run({"xdotool", "search", "--onlyvisible", "--name", "^Orvane VPN$"}, runOptions(display_env_, 10s));
  return found.ok() ? found.out.substr(0, found.out.find('\n')) : "";
}

// Looks only at the application's direct children instead of walking the tree, which keeps it
// cheap enough for repeated polling by waitFramed().
std::optional<Shown> Desktop::windowExtents() {
  if (!desktop_) return std::nullopt;
  auto* desktop = static_cast<AtspiAccessible*>(desktop_);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  atspi_accessible_clear_cache(desktop);
  std::optional<Shown> out;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !out; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (take(atspi_accessible_get_name(app, nullptr)) == "Orvane VPN") {
      atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
      const int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int w = 0; w < windows && !out; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!window) continue;
        if (take(atspi_accessible_get_name(window, nullptr)) == "Orvane VPN") {
          if (AtspiComponent* c = atspi_accessible_get_component_iface(window)) {
            if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
              Shown s;
              s.name = "Orvane VPN";
              s.x = r->x, s.y = r->y, s.width = r->width, s.height = r->height;
              out = s;
              g_free(r);
            }
            g_object_unref(c);
          }
        }
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  return out;
}

base::Status Desktop::waitFramed(Millis limit) {
  // The window's place as the X server has it, and as the accessibility bus says it; the same twice running.
  std::string last, why;
  // Keeps the reason for the final error and forgets the last position, so the two equal readings
  // must directly follow each other.
  const auto not_yet = [&](std::string what) {
    why = std::move(what);
    last.clear();
    return false;
  };
  const bool framed = netns::waitFor(
      [&] {
        // True only to leave the wait; the running() test after it turns this into an error.
        if (!running()) return true;
        const std::string id = windowId();
        if (id.empty()) return not_yet("no viewable window named \"Orvane VPN\"");
        auto extents = ns_->run({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, runOptions(display_env_, 10s));
        // xprop prints " = " before the values only when the property exists.
        if (!extents.ok() || extents.out.find(" = ") == std::string::npos) {
          return not_yet("the window manager has not framed the window");
        }
        auto info = ns_->run({"xwininfo", "-id", id}, runOptions(display_env_, 10s));
        // Reads the number after the first occurrence of a label, skipping spaces: "Width: 400"
        // gives 400. A missing label gives -1.
        const auto number = [&](const std::string& key) {
          const size_t at = info.out.find(key);
          return at == std::string::npos ? -1 : std::atoi(info.out.c_str() + at + key.size());
        };
        if (!info.ok() || info.out.find("Map State: IsViewable") == std::string::npos) {
          return not_yet("the window is not viewable");
        }
        const int wx = number("Absolute upper-left X:"), wy = number("Absolute upper-left Y:");
        const int ww = number("Width:"), wh = number("Height:");
        const auto said = windowExtents();
        // If the bus still reported the place from before framing, clicks aimed by it would miss
        // by the size of the frame.
        if (!said || said->x != wx || said->y != wy || said->width != ww || said->height != wh) {
          return not_yet(fmt::format(
              "the window stands at {},{} {}x{}, the accessibility bus says {}", wx, wy, ww, wh,
              said ? fmt::format("{},{} {}x{}", said->x, said->y, said->width, said->height) : std::string("nothing")));
        }
        // The first agreement only fills `last` and returns false; success needs the same text at
        // the next poll. The id is part of it, so a window that was replaced starts over.
        const std::string now = fmt::format("{} {},{} {}x{}", id, wx, wy, ww, wh);
        const bool steady = now == last;
        last = now;
        return steady;
      },
      limit, 150ms);
  if (!running()) return base::Error("orvane_vpn ended: " + output());
  if (!framed) return base::Error("the window was never framed where it shows: " + why);
  return {};
}

base::Status Desktop::screenshot(const std::filesystem::path& png) {
  // The program's window alone; a picture of the bare screen would show nothing of the step.
  const std::string window = windowId();
  if (window.empty()) return base::Error("no window of the program to picture");
  return x({"import", "-window", window, png.string()});
}

}  // namespace orv::testbed::demo
