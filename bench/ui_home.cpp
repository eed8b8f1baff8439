// Home under a display (xvfb-run -a ui_home [SECONDS] [WIDTHxHEIGHT]): the program's
// window on Home, on its real pages and holders, over a tunnel service faked in this
// process. Three phases of SECONDS each (10 by default) in one run: disconnected (the
// dial idle, the reference), connected with live speeds, and connecting (the ticks
// spinning). For each, the UI process's CPU use (getrusage user + system over wall
// time, % of one core) and the window's frames: how many, the time each took from the
// update request to the flushed picture (wall and CPU time of the UI thread), and the
// interval between frames. Goal: under 15 % of one core. With SHOT_DIR, what the
// display server shows at the end of each phase is written there as PNGs.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clocks.h"
#include "thread_cpu.h"
#include "ui/app/app.h"
#include "ui/app/program_services.h"
#include "ui/core/locator.h"
#include "ui/shared/data/vpn2/vantle_platform.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"

namespace {

using orv::bench::loadAverage;
using orv::bench::nowMs;
using orv::bench::processCpuSeconds;
using orv::bench::threadCpuMs;

using namespace orv;
using namespace orv::ui;

// One painted frame of the top window.
struct Frame {
  double start = 0;  // ms, monotonic
  double wall = 0;   // ms
  double cpu = 0;    // ms of the UI thread
};

// Times every update request and expose of one top window that paints something:
// the backing store's sync, which paints the dirty widgets and flushes the picture.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  void watch(QWidget* window) { window_ = window; }
  std::vector<Frame> frames;

  bool notify(QObject* receiver, QEvent* e) override {
    if (depth_ > 0 && e->type() == QEvent::Paint) painted_ = true;
    if (window_ == nullptr || !isFrame(receiver, e) || depth_ > 0) return QApplication::notify(receiver, e);
    ++depth_;
    painted_ = false;
    const double start = nowMs();
    const double cpu0 = threadCpuMs();
    const bool r = QApplication::notify(receiver, e);
    if (painted_) frames.push_back({start, nowMs() - start, threadCpuMs() - cpu0});
    --depth_;
    return r;
  }

 private:
  bool isFrame(QObject* receiver, QEvent* e) const {
    if (e->type() == QEvent::UpdateRequest) return receiver == window_ || receiver == window_->windowHandle();
    return e->type() == QEvent::Expose && receiver == window_->windowHandle();
  }

  QWidget* window_ = nullptr;
  int depth_ = 0;
  bool painted_ = false;
};

// The tunnel service as this process pretends it: a catalog of 30 countries with
// latencies, the state the bench sets, and byte counters that grow at a rate that
// wanders around 45 Mbit/s down and 4 Mbit/s up, so the readings change every second.
class BenchPlatform final : public VantlePlatform {
 public:
  BenchPlatform() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> places = {
        {"DE", {"fra", "ber", "muc"}},
        {"NL", {"ams"}},
        {"US", {"nyc", "lax", "chi", "dal", "mia", "sea"}},
        {"GB", {"lon", "man"}},
        {"FR", {"par"}},
        {"JP", {"tyo"}},
        {"SG", {"sin"}},
        {"CA", {"tor", "mtl", "van"}},
        {"AU", {"syd", "mel"}},
        {"SE", {"sto"}},
        {"CH", {"zrh"}},
        {"ES", {"mad", "bcn"}},
        {"IT", {"mil", "rom"}},
        {"PL", {"waw"}},
        {"AT", {"vie"}},
        {"BE", {"bru"}},
        {"DK", {"cph"}},
        {"FI", {"hel"}},
        {"NO", {"osl"}},
        {"IE", {"dub"}},
        {"PT", {"lis"}},
        {"CZ", {"prg"}},
        {"RO", {"buh"}},
        {"BG", {"sof"}},
        {"UA", {"iev"}},
        {"TR", {"ist"}},
        {"IL", {"tlv"}},
        {"ZA", {"jnb"}},
        {"BR", {"sao"}},
        {"MX", {"mex"}}};
    int64_t latency = 12;
    for (const auto& [iso, cities] : places) {
      catalog_.countries.push_back({.iso = iso, .has_free = true, .cities = cities});
      catalog_.latency[iso] = latency;
      latency += 9;
    }
    catalog_.version = 1;
  }

  // The service's state from now on, pushed to every listener.
  void setPhase(const std::string& phase) {
    vantle::Vpn2State s;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.system = phase == "connected" ? "connected" : phase == "idle" ? "disconnected" : "connecting";
    s.phase = phase;
    s.has_profile = true;
    s.updated_at = now;
    if (phase != "idle") {
      s.country = "DE";
      s.city = "fra";
      s.node_id = "de-fra-1";
      s.connected_at = connected_at_ == 0 ? now - 754 : connected_at_;
      connected_at_ = s.connected_at;
    }
    state_ = s;
    auto copy = listeners_;
    for (auto& [id, l] : copy) {
      if (listeners_.count(id)) l(state_);
    }
  }

  Task<Outcome<Done>> vpn2Connect(std::string, bool, ConnectWatch) override { co_return Done{}; }
  Task<Outcome<Done>> vpn2Disconnect(bool, std::string) override { co_return Done{}; }
  Task<Outcome<vantle::Vpn2State>> vpn2State() override {
    vantle::Vpn2State copy = state_;
    co_return copy;
  }
  std::unique_ptr<Listening> vpn2States(StateListener l) override {
    const int id = ++next_id_;
    listeners_[id] = std::move(l);
    // The current state follows the subscription, as the service sends it.
    QTimer::singleShot(0, [this, id] {
      if (listeners_.count(id)) listeners_[id](state_);
    });
    return std::make_unique<Entry>(listeners_, id);
  }
  Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int) override {
    vantle::Vpn2Catalog copy = catalog_;
    co_return copy;
  }
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() override {
    const double now = nowMs();
    if (last_ms_ > 0) {
      const double t = now / 1000;
      const double down_mbps = 45 + 8 * std::sin(t / 3) + 3 * std::sin(t * 1.7);
      const double up_mbps = 4 + 1.5 * std::sin(t / 5);
      const double dt = (now - last_ms_) / 1000;
      rx_ += down_mbps * 1e6 / 8 * dt;
      tx_ += up_mbps * 1e6 / 8 * dt;
    }
    last_ms_ = now;
    const int64_t wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::optional<vantle::Vpn2Traffic> reading =
        vantle::Vpn2Traffic{.rx_bytes = int64_t(rx_), .tx_bytes = int64_t(tx_), .session_id = "bench", .at = wall};
    co_return reading;
  }
  Task<Outcome<int64_t>> vpn2Flush() override { co_return int64_t{0}; }
  Task<Outcome<std::string>> vpn2LogPath() override { co_return std::string("/dev/null"); }
  Task<Outcome<std::string>> vpn2ExtensionStatus() override { co_return std::string("notNeeded"); }
  Task<Outcome<Done>> vpn2Release() override { co_return Done{}; }

 private:
  class Entry final : public Listening {
   public:
    Entry(std::map<int, StateListener>& map, int id) : map_(map), id_(id) {}
    ~Entry() override { map_.erase(id_); }

   private:
    std::map<int, StateListener>& map_;
    int id_;
  };

  vantle::Vpn2Catalog catalog_;
  vantle::Vpn2State state_;
  int64_t connected_at_ = 0;
  std::map<int, StateListener> listeners_;
  int next_id_ = 0;
  double last_ms_ = 0;
  double rx_ = 0;
  double tx_ = 0;
};

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// CPU seconds so far of the UI thread, of Qt's pool threads (the raster engine
// splits large fills among them) and of the other threads.
struct ThreadCpu {
  double ui = 0, pool = 0, other = 0;
};

ThreadCpu threadCpu() {
  ThreadCpu t;
  const QString self = QString::number(getpid());
  for (const orv::bench::ThreadTime& thread : orv::bench::threadTimes()) {
    if (thread.tid == self) {
      t.ui += thread.seconds;
    } else if (thread.name.startsWith("Thread (pooled)")) {
      t.pool += thread.seconds;
    } else {
      t.other += thread.seconds;
    }
  }
  return t;
}

struct Phase {
  std::string name;
  double cpu_percent = 0;
  ThreadCpu threads;  // % of one core each
  std::vector<Frame> frames;
  double seconds = 0;
};

// What the display shows of the window, not a fresh rendering: a repaint that missed
// a region shows here.
void shoot(QWidget& window, const QString& dir, const char* name) {
  if (dir.isEmpty()) return;
  const QPixmap shown = window.screen()->grabWindow(window.winId());
  const QString file = QStringLiteral("%1/ui_home_%2.png").arg(dir, QString::fromLatin1(name));
  if (!shown.save(file)) std::fprintf(stderr, "could not write %s\n", qPrintable(file));
}

Phase measure(TimedApplication& app, const std::string& name, int seconds) {
  app.frames.clear();
  const double cpu0 = processCpuSeconds();
  const ThreadCpu threads0 = threadCpu();
  const double wall0 = nowMs();
  runFor(seconds * 1000);
  Phase p;
  p.name = name;
  p.seconds = (nowMs() - wall0) / 1000;
  p.cpu_percent = 100 * (processCpuSeconds() - cpu0) / p.seconds;
  const ThreadCpu threads1 = threadCpu();
  p.threads = {100 * (threads1.ui - threads0.ui) / p.seconds, 100 * (threads1.pool - threads0.pool) / p.seconds,
               100 * (threads1.other - threads0.other) / p.seconds};
  p.frames = app.frames;
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void printTable(const std::vector<Phase>& phases) {
  std::printf("%-30s", "");
  for (const auto& p : phases) std::printf(" %22s", p.name.c_str());
  std::printf("\n");
  auto row = [&](const char* label, auto value) {
    std::printf("%-30s", label);
    for (const auto& p : phases) std::printf(" %22s", value(p).c_str());
    std::printf("\n");
  };
  auto fmt = [](const char* f, double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, x);
    return std::string(buf);
  };
  auto pick = [](const Phase& p, double Frame::*field) {
    std::vector<double> v;
    for (const auto& f : p.frames) v.push_back(f.*field);
    return v;
  };
  auto intervals = [](const Phase& p) {
    std::vector<double> v;
    for (size_t i = 1; i < p.frames.size(); ++i) v.push_back(p.frames[i].start - p.frames[i - 1].start);
    return v;
  };
  row("cpu, % of one core (goal < 15)", [&](const Phase& p) { return fmt("%.1f", p.cpu_percent); });
  row("  UI / pool / other threads", [&](const Phase& p) {
    return fmt("%.1f", p.threads.ui) + fmt(" / %.1f", p.threads.pool) + fmt(" / %.1f", p.threads.other);
  });
  row("frames (per second)", [&](const Phase& p) {
    return std::to_string(p.frames.size()) + fmt(" (%.1f)", double(p.frames.size()) / p.seconds);
  });
  row("frame wall median / worst ms", [&](const Phase& p) {
    const auto v = pick(p, &Frame::wall);
    return fmt("%.2f", median(v)) + fmt(" / %.2f", worst(v));
  });
  row("frame cpu median / worst ms", [&](const Phase& p) {
    const auto v = pick(p, &Frame::cpu);
    return fmt("%.2f", median(v)) + fmt(" / %.2f", worst(v));
  });
  row("interval median / worst ms", [&](const Phase& p) {
    const auto v = intervals(p);
    return fmt("%.1f", median(v)) + fmt(" / %.1f", worst(v));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the run is left in the person's folders.
  QTemporaryDir home;
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(var, home.path().toLocal8Bit().constData(), 1);
  }
  TimedApplication application(argc, argv);
  int seconds = 10;
  int width = 1100, height = 720;
  if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr, "usage: ui_home [SECONDS] [WIDTHxHEIGHT] [SHOT_DIR]\n");
    return 2;
  }
  const QString shots = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

  BenchPlatform* platform = nullptr;
  auto services = std::make_unique<ProgramStartupServices>(
      AppServicesOptions{.language = nullptr, .configure = [&platform](ServiceLocator& l) {
                           auto p = std::make_unique<BenchPlatform>();
                           platform = p.get();
                           l.get<VantleRegistry>().setInstance(std::move(p));
                         }});
  ProgramStartupServices* program = services.get();
  App app(App::Options{.preferred_languages = {QStringLiteral("en")}}, std::move(services));
  program->setupServiceLocator();
  if (platform == nullptr) return 1;
  // What the start-up does for the connection: follow the service, then the holder.
  spawnDetached(QStringLiteral("bench restore"), program->restoreVpn());
  spawnDetached(QStringLiteral("bench cubit"), program->initVpnCubit());
  app.router().go(QStringLiteral("/home"));
  app.window().resize(width, height);
  app.window().show();
  application.watch(&app.window());

  const std::string load_before = loadAverage();
  std::vector<Phase> phases;
  VpnConnectionCubit& vpn = program->locator()->get<VpnConnectionCubit>();
  // Settle: the list loads, the entrance motions and the shell's highlight end.
  runFor(2000);
  phases.push_back(measure(application, "disconnected (ref)", seconds));
  shoot(app.window(), shots, "disconnected");
  platform->setPhase("connected");
  // The glow fades in over 1 s and the first speeds come after two counter reads.
  runFor(3000);
  const bool connected = vpn.state().status() == VpnStatus::kConnected;
  const bool live = connected && vpn.state().connection->traffic.download.has_value();
  phases.push_back(measure(application, "connected, live speeds", seconds));
  shoot(app.window(), shots, "connected");
  platform->setPhase("knocking");
  runFor(1500);
  const bool spinning = vpn.state().status() == VpnStatus::kConnecting;
  phases.push_back(measure(application, "connecting (spinning)", seconds));
  shoot(app.window(), shots, "connecting");

  std::printf("ui_home: %d s per phase, window %dx%d on %s, %u CPUs\n", seconds, width, height,
              qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency());
  std::printf("load average before %s, after %s\n", load_before.c_str(), loadAverage().c_str());
  if (!connected || !live || !spinning) {
    std::printf("warning: states not reached: connected %d, live speeds %d, connecting %d\n", connected, live,
                spinning);
  }
  printTable(phases);
  return 0;
}
