// Every page at rest under a display (xvfb-run -a ui_rest [SECONDS] [WIDTHxHEIGHT] [PAGE...]): the
// program's window on its real pages and holders, over a tunnel service faked in this
// process that stands disconnected. The window shows each page in turn, lets its entrance
// end, and then rests on it for SECONDS (10 by default); then it is minimized; last, a
// plain Qt window of the same build stands alone for reference. For each, the process's
// CPU use over the wall time, as a percentage of one core (PAGE... names the only pages to show):
//   rest <page> <cpu> %
//   rest hidden <cpu> %
//   rest plain <cpu> %
#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clocks.h"
#include "ui/app/app.h"
#include "ui/app/program_services.h"
#include "ui/core/locator.h"
#include "ui/shared/data/vpn2/vantle_platform.h"

namespace {

using orv::bench::loadAverage;
using orv::bench::nowMs;
using orv::bench::processCpuSeconds;

using namespace orv;
using namespace orv::ui;

// The tunnel service as this process pretends it: a few countries, disconnected.
class RestPlatform final : public VantlePlatform {
 public:
  RestPlatform() {
    int64_t latency = 12;
    for (const char* iso : {"DE", "NL", "US", "GB", "FR", "JP", "SG", "CA", "SE", "CH"}) {
      catalog_.countries.push_back({.iso = iso, .has_free = true, .cities = {"one"}});
      catalog_.latency[iso] = latency;
      latency += 9;
    }
    catalog_.version = 1;
    state_.system = "disconnected";
    state_.phase = "idle";
    state_.has_profile = true;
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
    co_return std::optional<vantle::Vpn2Traffic>{};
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
  std::map<int, StateListener> listeners_;
  int next_id_ = 0;
};

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The process's CPU over the next seconds, % of one core.
double restingCpu(int seconds) {
  const double cpu0 = processCpuSeconds();
  const double wall0 = nowMs();
  runFor(seconds * 1000);
  return 100 * (processCpuSeconds() - cpu0) / ((nowMs() - wall0) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the run is left in the person's folders.
  QTemporaryDir home;
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(var, home.path().toLocal8Bit().constData(), 1);
  }
  QApplication application(argc, argv);
  int seconds = 10;
  int width = 1100, height = 720;
  if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
    std::fprintf(stderr, "usage: ui_rest [SECONDS] [WIDTHxHEIGHT] [PAGE...]\n");
    return 2;
  }

  RestPlatform* platform = nullptr;
  auto services = std::make_unique<ProgramStartupServices>(
      AppServicesOptions{.language = nullptr, .configure = [&platform](ServiceLocator& l) {
                           auto p = std::make_unique<RestPlatform>();
                           platform = p.get();
                           l.get<VantleRegistry>().setInstance(std::move(p));
                         }});
  ProgramStartupServices* program = services.get();
  App app(App::Options{.preferred_languages = {QStringLiteral("en")}}, std::move(services));
  program->setupServiceLocator();
  if (platform == nullptr) return 1;
  spawnDetached(QStringLiteral("bench restore"), program->restoreVpn());
  spawnDetached(QStringLiteral("bench cubit"), program->initVpnCubit());
  app.router().go(QStringLiteral("/consent"));
  app.window().resize(width, height);
  app.window().show();

  const std::string load_before = loadAverage();
  const std::pair<const char*, const char*> pages[] = {{"agreement", "/consent"},       {"welcome", "/welcome"},
                                                       {"onboarding", "/onboarding"},   {"home", "/home"},
                                                       {"servers", "/servers"},         {"protection", "/protection"},
                                                       {"settings", "/settings"},       {"log-in", "/login"},
                                                       {"create-account", "/register"}, {"magic-link", "/login/link"},
                                                       {"reset", "/login/reset"}};
  std::vector<std::string> only;
  for (int i = 3; i < argc; ++i) only.emplace_back(argv[i]);
  std::vector<std::pair<std::string, double>> figures;
  for (const auto& [name, route] : pages) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    app.router().go(QString::fromLatin1(route));
    // The transition, the entrance motions and the list loads end.
    runFor(2500);
    figures.emplace_back(name, restingCpu(seconds));
  }
  app.window().showMinimized();
  runFor(1500);
  figures.emplace_back("hidden", restingCpu(seconds));
  app.window().hide();
  QWidget plain;
  plain.resize(width, height);
  plain.show();
  runFor(1500);
  figures.emplace_back("plain", restingCpu(seconds));

  std::printf("ui_rest: %d s per page, window %dx%d on %s, %u CPUs, load average before %s, after %s\n", seconds, width,
              height, qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(),
              load_before.c_str(), loadAverage().c_str());
  for (const auto& [name, cpu] : figures) std::printf("rest %s %.1f %%\n", name.c_str(), cpu);
  return 0;
}
