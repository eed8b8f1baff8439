// wghost: hosts the service's WireGuard device on a TUN, so that tests can put
// it where any other WireGuard peer would stand (run it inside a namespace).
//
//   wghost --ifname NAME [--address CIDR]... [--mtu N] --config FILE
//          [--config-up FILE] [--status FILE] [--no-roaming] [--no-offloads]
//          [--crypto-threads N] [--verbose]
//
// --config is applied before the device comes up, --config-up after (as the
// tunnel sets the keepalive on a running device). --status is rewritten every
// 100 ms with the device's read configuration text.
// --no-offloads keeps the TUN and the sockets on their plain paths (for tests
// of both paths). --crypto-threads: threads that seal and open batches
// besides the device's own (0, the default: none; "auto": one fewer than the
// cores).
// Signals: TERM/INT stop; USR1 rebinds the sockets and sends keepalives;
// HUP applies the --config file again.
// Lines on stderr for tests to wait for: "wghost: up port=N",
// "wghost: rebound port=N", "wghost: applied N", "wghost: refused N: ...".
#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "logx/logx.h"
#include "netns/netns.h"
#include "netns/program.h"
#include "platform/linux/tun_device.h"
#include "wg/crypto_pool.h"
#include "wg/default_binding.h"
#include "wg/device.h"

namespace {

namespace netns = orv::testbed::netns;
using netns::Argv;

constexpr char kName[] = "wghost";

struct Options {
  std::string ifname;
  std::vector<std::string> addresses;
  int mtu = 1420;
  std::string config;
  std::string config_up;
  std::string status;
  bool no_roaming = false;
  bool no_offloads = false;
  size_t crypto_threads = 0;
  bool verbose = false;
};

[[noreturn]] void usage(const std::string& why) {
  netns::usage(kName, why,
               "--ifname NAME [--address CIDR]... [--mtu N] --config FILE [--config-up FILE] [--status FILE] "
               "[--no-roaming] [--no-offloads] [--crypto-threads N] [--verbose]");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--ifname")
      o.ifname = value();
    else if (a == "--address")
      o.addresses.push_back(value());
    else if (a == "--mtu")
      o.mtu = std::atoi(value().c_str());
    else if (a == "--config")
      o.config = value();
    else if (a == "--config-up")
      o.config_up = value();
    else if (a == "--status")
      o.status = value();
    else if (a == "--no-roaming")
      o.no_roaming = true;
    else if (a == "--no-offloads")
      o.no_offloads = true;
    else if (a == "--crypto-threads") {
      std::string v = value();
      o.crypto_threads =
          v == "auto" ? orv::wg::CryptoPool::threadsForThisMachine() : std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--verbose")
      o.verbose = true;
    else
      usage("unknown argument " + a);
  }
  if (o.ifname.empty() || o.config.empty()) usage("--ifname and --config are required");
  return o;
}

void say(const std::string& line) { netns::say(kName, line); }
bool ip(const Argv& argv) { return netns::runSaid(kName, argv); }

bool apply(orv::wg::Device& dev, const std::string& path, int n) {
  auto text = orv::base::readFile(path);
  if (!text) {
    say(fmt::format("refused {}: {}", n, text.error().text()));
    return false;
  }
  if (auto st = dev.applyConfig(*text); !st) {
    say(fmt::format("refused {}: {}", n, st.error().text()));
    return false;
  }
  say(fmt::format("applied {}", n));
  return true;
}

void writeStatus(const orv::wg::Device& dev, const std::string& path) {
  if (path.empty()) return;
  auto text = dev.readConfig();
  if (text) (void)orv::base::writeFileAtomic(path, *text);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);

  // Blocked before any thread exists, so only sigtimedwait below sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto tun = orv::platform::TunDevice::open(opt.ifname, opt.mtu, {.offloads = !opt.no_offloads});
  if (!tun) {
    say("tun: " + tun.error().text());
    return 1;
  }
  for (const auto& addr : opt.addresses) {
    Argv cmd{"ip", "addr", "add", addr, "dev", opt.ifname};
    if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
    if (!ip(cmd)) return 1;
  }
  if (!ip({"ip", "link", "set", opt.ifname, "up"})) return 1;

  orv::logx::Logger log([verbose = opt.verbose](orv::logx::Level level, std::string_view text) {
    if (level == orv::logx::Level::kDebug && !verbose) return;
    say(fmt::format("{}: {}", orv::logx::string(level), text));
  });
  std::shared_ptr<orv::wg::PacketDevice> packets(std::move(*tun));
  auto bind = std::make_shared<orv::wg::DefaultBinding>(orv::wg::BindingOptions{.offloads = !opt.no_offloads});
  auto dev = orv::wg::Device::create(packets, bind, log, {.crypto_threads = opt.crypto_threads});
  if (opt.no_roaming) dev->disableRoaming();

  int applied = 0;
  if (!apply(*dev, opt.config, ++applied)) return 1;
  if (auto st = dev->up(); !st) {
    say("up: " + st.error().text());
    return 1;
  }
  if (!opt.config_up.empty() && !apply(*dev, opt.config_up, ++applied)) return 1;
  say(fmt::format("up port={}", dev->port()));

  int code = 0;
  for (;;) {
    writeStatus(*dev, opt.status);
    timespec tick{0, 100'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (dev->closed()) {
      say("device closed on its own");
      code = 1;
      break;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGUSR1) {
      if (auto st = dev->rebind(); !st) {
        say("rebind: " + st.error().text());
      } else {
        dev->sendKeepalives();
        say(fmt::format("rebound port={}", dev->port()));
      }
    } else if (sig == SIGHUP) {
      apply(*dev, opt.config, ++applied);
    }
  }
  (void)dev->close();
  say("closed");
  return code;
}
