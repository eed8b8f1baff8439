// orvanesvc: the tunnel service. With an argument it installs, removes or
// names itself; started by systemd without one it runs the service.
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cmd/orvanesvc/build_info.h"
#include "core/engine.h"
#include "host/engine_adapter.h"
#include "host/exit_watchdog.h"
#include "host/host.h"
#include "host/kill_switch.h"
#include "kit/kit.h"
#include "platform/linux/dns_backend.h"
#include "platform/linux/folders.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/network_side.h"
#include "platform/linux/nft_firewall.h"
#include "platform/linux/proc_memory.h"
#include "platform/linux/sealed_store.h"
#include "platform/linux/systemd.h"

namespace orv::svc {
namespace {

// The host's network seam: the machine's network side and the kill switch.
class ServiceNetwork final : public host::NetworkSide {
 public:
  ServiceNetwork(std::shared_ptr<platform::NetworkSide> side, std::shared_ptr<host::KillSwitch> kill_switch)
      : side_(std::move(side)), kill_switch_(std::move(kill_switch)) {}
  void watch() override { side_->watch(); }
  void refresh(std::string_view reason) override { side_->refresh(std::string(reason)); }
  host::KillSwitchStatus killSwitchStatus() override { return kill_switch_->status(); }
  base::Status setKillSwitch(bool on) override { return kill_switch_->setKillSwitch(on); }
  void releaseHold(std::string_view why) override { kill_switch_->releaseHold(why); }
  void close() override {
    side_->close();
    kill_switch_->close();
  }

 private:
  std::shared_ptr<platform::NetworkSide> side_;
  std::shared_ptr<host::KillSwitch> kill_switch_;
};

// The machine's resolver file as it was before the tunnel, when a run that
// did not undo its DNS saved it.
base::Status restoreResolver(const std::string& state_dir) {
  platform::ResolvConfDns file("/etc/resolv.conf", state_dir);
  if (base::Status s = file.checkSaved(); !s.ok()) return s;
  return file.restoreSaved();
}

// Before every early exit the cause goes to stderr (the journal under systemd),
// and to the log once it is open: no start ends without saying why.
int startFailed(const logx::Logger& log, const std::string& line) {
  log.errorf("{}", line);
  std::fprintf(stderr, "orvanesvc: %s\n", line.c_str());
  return 1;
}

// Until READY a stop signal ends the start at once: files are replaced whole,
// and the unit's step after the process removes a hold the start put up.
// A hang-up is no stop. After READY the signals are left to the main loop.
class StartGuard {
 public:
  explicit StartGuard(const sigset_t& signals) : signals_(signals), thread_([this] { run(); }) {}
  ~StartGuard() { done(); }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

  // Once the log is open, the stop is logged there too.
  void useLog(logx::Logger log) {
    std::lock_guard lock(mu_);
    log_ = std::move(log);
  }
  void done() {
    started_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const timespec step{0, 100'000'000};
    while (!started_) {
      const int sig = ::sigtimedwait(&signals_, nullptr, &step);
      if (sig <= 0 || sig == SIGHUP) continue;
      std::fprintf(stderr, "orvanesvc: stopped during start (signal %d)\n", sig);
      {
        std::lock_guard lock(mu_);
        log_.infof("Q4V-188: stopped during start (signal {})", sig);
      }
      std::_Exit(0);
    }
  }

  sigset_t signals_;
  std::mutex mu_;
  logx::Logger log_;
  std::atomic<bool> started_ = false;
  std::thread thread_;
};

// Where the service keeps its files. The environment can point each of them
// elsewhere, so that tests and the testbed run this same program in a
// scratch folder.
struct Paths {
  std::filesystem::path root = "/var/lib/orvane";
  std::filesystem::path socket{std::string(platform::kSocketPath)};
  std::filesystem::path settings = "/etc/orvane/settings.json";
  std::filesystem::path seal_key = "/etc/orvane/seal.key";
};

Paths pathsFromEnv() {
  Paths p;
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  if (const char* v = env("ORVANE_ROOT")) {
    p.root = v;
    // Beside the state folder, never inside it.
    p.seal_key = p.root / "seal.key";
  }
  if (const char* v = env("ORVANE_SOCKET")) p.socket = v;
  if (const char* v = env("ORVANE_SETTINGS")) p.settings = v;
  if (const char* v = env("ORVANE_SEAL_KEY")) p.seal_key = v;
  return p;
}

// The files the start reads that must be regular files.
constexpr std::string_view kRootFiles[] = {"vpn2.log", "vpn2.log.1"};
constexpr std::string_view kStateFiles[] = {"killswitch.json", core::kMarkerFile, core::kRequestFile,
                                            core::kStateFile,  core::kGrantFile,  core::kOpenAttemptFile};

// Tests only: the firewall as on a kernel without the persist flag.
platform::NftFirewall::Options firewallOptions() {
  platform::NftFirewall::Options opts;
  opts.persist = std::getenv("ORVANE_TEST_NO_PERSIST") == nullptr;
  return opts;
}

// The unit's step after every end of the service, however it ended: a hold
// that the state folder calls for is in force at once (the next start takes
// it over); after a clean stop, or with no hold due, the service's table goes.
int afterStop() {
  const std::filesystem::path state = pathsFromEnv().root / "state";
  auto firewall = platform::NftFirewall::open(firewallOptions());
  base::Status s = firewall.ok() ? (*firewall)->adoptLeftover() : base::Status(firewall.error());
  if (s.ok()) {
    // systemd names how the service ended; "success" is a stop it asked for.
    const char* result = std::getenv("SERVICE_RESULT");
    std::optional<std::string> due;
    if (result == nullptr || std::string_view(result) != "success") {
      due = host::HoldRecord(std::make_shared<core::StateFiles>(state, logx::Logger()), logx::Logger()).pending();
    }
    if (!due) {
      (*firewall)->disable();
      return 0;
    }
    // The block without a tunnel: it stays when this step ends.
    s = (*firewall)->enable(0, {}, true);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}

// The allocator's arenas: the main one and one more for the threads.
constexpr int kArenas = 2;

int runService() {
  if (!platform::underServiceManager()) {
    std::fputs("orvanesvc runs as a service: `orvanesvc install` (elevated) registers and starts it\n", stderr);
    return 2;
  }
  // Before any thread: each arena keeps a top of its own that trimming leaves
  // in place, and a session's threads would otherwise make one per core.
  ::mallopt(M_ARENA_MAX, kArenas);
  // Stop signals are taken by sigwait below, never by another thread. A
  // hang-up (a closed terminal, a reload habit) is taken too: dying by it
  // would count as a clean stop, with no restart and the kill switch gone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  StartGuard start_guard(stop_signals);
  ::signal(SIGPIPE, SIG_IGN);
  // Every client connection costs a descriptor.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  const Paths paths = pathsFromEnv();
  auto dirs = platform::platformDirs(paths.root);
  if (!dirs.ok()) return startFailed({}, fmt::format("the service's folders cannot be used: {}", dirs.error().text()));
  // An odd file where the start expects a regular one never ends the start,
  // and nothing blocks on it: it is set aside, and the start goes on without it.
  std::vector<std::string> set_aside = platform::setAsideOddFiles(dirs->root, kRootFiles);
  for (std::string& line : platform::setAsideOddFiles(dirs->state, kStateFiles)) set_aside.push_back(std::move(line));
  base::Clock& clock = base::machineClock();
  auto file_log = host::FileLog::openLog(dirs->root / "vpn2.log", clock);
  if (!file_log.ok()) {
    return startFailed({}, fmt::format("the log file cannot be opened: {}", file_log.error().text()));
  }
  const logx::Logger log = (*file_log)->logger();
  start_guard.useLog(log);
  // With systemd-resolved the machine's resolver is its local stub, which the
  // kill switch must let through or all name resolution stops.
  std::shared_ptr<platform::DnsBackend> dns = platform::chooseDns("/etc/resolv.conf", dirs->state.string(), "");
  // A stop that never ends must not leave the tunnel's resolver file behind;
  // the host closes the log at the end of its stop, and the watchdog's line may come later.
  // The live file's watch stops before the original goes back, or it would
  // write the tunnel's servers over it.
  host::ExitWatchdog watchdog((*file_log)->closingLogger(), host::kExitWatchdog, [dns, state = dirs->state.string()] {
    if (auto* file = dynamic_cast<platform::ResolvConfDns*>(dns.get())) {
      (void)file->revert(0);
    } else {
      (void)restoreResolver(state);
    }
  });
  for (const std::string& line : set_aside) log.warnf("{}", line);

  // A crash inside a session whose last wish was the switch on, or in the
  // hold, must not open the machine: the block holds from here, before
  // anything else can end the start, until a person ends it. The firewall's
  // socket owns the table; a blocking one outlives the process, and the one
  // a crash or the unit left is taken over in one step.
  auto firewall = platform::NftFirewall::open(firewallOptions());
  if (!firewall.ok()) {
    return startFailed(log, fmt::format("Q4V-188: the firewall is unavailable: {}", firewall.error().text()));
  }
  platform::NftFirewall* nft = firewall->get();
  nft->setResolverStub(dynamic_cast<platform::ResolvedDns*>(dns.get()) != nullptr);
  if (base::Status s = nft->adoptLeftover(); !s.ok()) {
    // Another copy of the service runs here: its block is not ours to touch.
    if (nft->ownedByAnother()) {
      return startFailed(log, fmt::format("Q4V-188: the firewall belongs to another running service: {}", s.error()));
    }
    log.warnf("Q4V-188: a leftover firewall table could not be removed: {}", s.error());
  }
  auto kill_switch = std::make_shared<host::KillSwitch>(std::move(firewall).value(), log);
  auto hold_record = std::make_shared<host::HoldRecord>(std::make_shared<core::StateFiles>(dirs->state, log), log);
  kill_switch->keepRecord(hold_record);
  bool crash_hold = false;
  std::optional<std::string> hold_due = hold_record->pending();
  if (hold_due) {
    // On failure the table left behind, if any, stays in force.
    base::Status s = kill_switch->holdAfterCrash(*hold_due);
    if (!s.ok()) log.errorf("Q4V-188: the block could not hold after the crash: {}", s.error());
    crash_hold = s.ok();
  } else {
    nft->disable();  // what a crash or the unit left
  }

  auto settings = kit::load(paths.settings.string());
  host::BuildInfo build{kAppVersion, kBuildId, kWireguard, "", false};
  if (settings.ok()) {
    build.network_id = settings->network_id;
    build.kit = kit::embedded(*settings);
  }
  host::logStarting(log, build, dirs->root);
  if (!settings.ok()) {
    return startFailed(log, fmt::format("Q4V-188: the engine did not start: {}", settings.error().text()));
  }

  core::Config cfg;
  cfg.state_dir = dirs->state.string();
  core::applySettings(cfg, *settings, log);
  cfg.platform = std::string(core::kPlatform);
  cfg.app_version = kAppVersion;
  cfg.os_version = core::osVersionText();
  cfg.build = kBuildId;
  cfg.secrets = platform::secretStore(dirs->state, paths.seal_key);
  cfg.hooks.memory = platform::memory;
  // The allocator keeps what a session freed (in the arenas of the threads
  // that used it) until asked to give it back.
  cfg.hooks.release_memory = [] { ::malloc_trim(0); };
  cfg.log = log;

  // The network side reports to the engine, which exists only after the
  // hooks are filled; both entry points hand off to the engine's own tasks.
  std::atomic<core::Engine*> engine_ptr{nullptr};
  platform::NetworkSide::Options net_opts;
  net_opts.state_dir = cfg.state_dir;
  net_opts.dns = dns;
  net_opts.log = log;
  net_opts.network_changed = [&engine_ptr](const std::string& key, const std::string& type, bool online) {
    if (core::Engine* e = engine_ptr.load()) e->networkChanged(key, type, online);
  };
  net_opts.tunnel_lost = [&engine_ptr](const std::string& why) {
    if (core::Engine* e = engine_ptr.load()) e->tunnelLost(why);
  };
  // The rules are the last step of opening the interface; when it goes, the
  // kill switch decides between hold and unblock.
  net_opts.firewall = [kill_switch](uint32_t tun_index, const std::vector<wg::IpAddr>& dns) {
    std::vector<std::string> servers;
    for (const wg::IpAddr& a : dns) servers.push_back(a.text());
    return kill_switch->tunnelUp(static_cast<int>(tun_index), std::move(servers));
  };
  net_opts.tunnel_gone = [kill_switch] { kill_switch->tunnelDown(); };
  std::atomic<host::Host*> host_ptr{nullptr};
  net_opts.kill_switch_on = [&host_ptr] {
    host::Host* h = host_ptr.load();
    return h && h->killSwitchOn();
  };
  auto net = platform::NetworkSide::create(std::move(net_opts));
  if (!net.ok()) return startFailed(log, fmt::format("Q4V-188: the engine did not start: {}", net.error().text()));
  (*net)->fillHooks(cfg.hooks);

  auto engine = core::Engine::create(std::move(cfg));
  if (!engine.ok()) {
    return startFailed(log, fmt::format("Q4V-188: the engine did not start: {}", engine.error().text()));
  }
  engine_ptr = engine->get();

  host::Host::Parts parts;
  parts.engine = host::adaptEngine(std::move(engine).value());
  parts.net = std::make_shared<ServiceNetwork>(*net, kill_switch);
  parts.log = file_log->get();
  parts.clock = &clock;
  parts.build = build;
  parts.dir = dirs->root;
  parts.keep_wish = [hold_record](bool on) { hold_record->writeWish(on); };
  // Large answers that were dropped leave their pages with the allocator.
  parts.server_options.release_memory = [] { ::malloc_trim(0); };
  parts.admit = platform::peerFilter(std::make_shared<platform::LogindSessions>(),
                                     platform::groupId(platform::kAdminGroup).value_or(static_cast<gid_t>(-1)));
  host::Host host(std::move(parts));
  host_ptr = &host;
  // The crashed session's wish stands until the next request says otherwise.
  if (crash_hold) (void)host.setKillSwitch(true);
  kill_switch->attach(
      {[&] { return host.killSwitchOn(); }, [&] { return host.stoppedByPerson(); }, [&] { host.announceHold(); }});
  host.start(platform::listenUnix(paths.socket));

  auto watch_ctx = base::Context::withCancel(base::Context::background());
  std::thread clock_watch([&] { host.watchClock(watch_ctx); });
  base::TaskGroup wakes;
  platform::SleepWatcher sleep([&] {
    log.infof("Q4V-188: service control request cmd={} event={}", 13, 7);
    wakes.go([&] { host.wake(); });
  });
  start_guard.done();
  platform::notifyReady();

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0 || sig == SIGHUP) {
    // As a parameter change (6) is to the service manager: logged, nothing more.
    if (sig == SIGHUP) log.infof("Q4V-188: service control request cmd={} event={}", 6, 0);
    sig = 0;
  }
  const bool shutdown = sig == SIGTERM && platform::shutdownInProgress();
  log.infof("Q4V-188: service control request cmd={} event={}", shutdown ? 5 : 1, 0);
  platform::notifyStopping();
  watchdog.arm();
  host.stop(shutdown ? "shutdown" : "service-stop");
  watch_ctx.cancel();
  clock_watch.join();
  wakes.wait();
  // The host closed the network side; nothing reports to the engine any more.
  engine_ptr = nullptr;
  host_ptr = nullptr;
  return 0;
}

std::filesystem::path programPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace
}  // namespace orv::svc

int main(int argc, char** argv) {
  using namespace orv;
  if (argc < 2) return svc::runService();
  const std::string arg = argv[1];
  if (arg == "version") {
    std::printf("orvanesvc %s (%s)\n", svc::kAppVersion, svc::kBuildId);
    return 0;
  }
  if (arg == "restore-dns") {
    // The unit's last step after every end of the service, however it ended.
    base::Status s = svc::restoreResolver((svc::pathsFromEnv().root / "state").string());
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (arg == "after-stop") return svc::afterStop();
  if (arg == "install" || arg == "uninstall") {
    platform::InstallPaths paths{svc::programPath(), std::string(platform::kUnitDir)};
    auto sm = platform::systemManager();
    base::Status s = arg == "install" ? platform::install(*sm, paths) : platform::uninstall(*sm, paths);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
    return 0;
  }
  std::fputs("usage: orvanesvc install | uninstall | version\n", stderr);
  return 1;
}
