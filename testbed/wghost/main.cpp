// wghost: hosts the service's WireGuard device on a TUN, so that tests can put
// it where any other WireGuard peer would stand (run it inside a namespace).
//
//   wghost --ifname NAME [--address CIDR]... [--mtu N] --config FILE
//          [--config-up FILE] [--status FILE] [--no-roaming] [--verbose]
//
// --config is applied before the device comes up, --config-up after (as the
// tunnel sets the keepalive on a running device). --status is rewritten every
// 100 ms with the device's read configuration text.
// Signals: TERM/INT stop; USR1 rebinds the sockets and sends keepalives;
// HUP applies the --config file again.
// Lines on stderr for tests to wait for: "wghost: up port=N",
// "wghost: rebound port=N", "wghost: applied N", "wghost: refused N: ...".
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "logx/logx.h"
#include "netns/netns.h"
#include "platform/linux/tun_device.h"
#include "wg/device.h"

namespace {

using orv::testbed::netns::Argv;
using orv::testbed::netns::RunHere;

struct Options {
  std::string ifname;
  std::vector<std::string> addresses;
  int mtu = 1420;
  std::string config;
  std::string config_up;
  std::string status;
  bool no_roaming = false;
  bool verbose = false;
};

[[noreturn]] void Usage(const std::string& why) {
  fmt::print(stderr, "wghost: {}\nusage: wghost --ifname NAME [--address CIDR]... [--mtu N] --config FILE "
                     "[--config-up FILE] [--status FILE] [--no-roaming] [--verbose]\n", why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--ifname") o.ifname = value();
    else if (a == "--address") o.addresses.push_back(value());
    else if (a == "--mtu") o.mtu = std::atoi(value().c_str());
    else if (a == "--config") o.config = value();
    else if (a == "--config-up") o.config_up = value();
    else if (a == "--status") o.status = value();
    else if (a == "--no-roaming") o.no_roaming = true;
    else if (a == "--verbose") o.verbose = true;
    else Usage("unknown argument " + a);
  }
  if (o.ifname.empty() || o.config.empty()) Usage("--ifname and --config are required");
  return o;
}

std::mutex g_out;
void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  fmt::print(stderr, "wghost: {}\n", line);
  std::fflush(stderr);
}

bool Ip(const Argv& argv) {
  auto r = RunHere(argv);
  if (!r.ok()) Say(fmt::format("{} {} failed: {}", argv[0], argv[1], r.Describe()));
  return r.ok();
}

bool Apply(orv::wg::Device& dev, const std::string& path, int n) {
  auto text = orv::base::read_file(path);
  if (!text) {
    Say(fmt::format("refused {}: {}", n, text.error().text()));
    return false;
  }
  if (auto st = dev.apply_config(*text); !st) {
    Say(fmt::format("refused {}: {}", n, st.error().text()));
    return false;
  }
  Say(fmt::format("applied {}", n));
  return true;
}

void WriteStatus(const orv::wg::Device& dev, const std::string& path) {
  if (path.empty()) return;
  auto text = dev.read_config();
  if (text) (void)orv::base::write_file_atomic(path, *text);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);

  // Blocked before any thread exists, so only sigtimedwait below sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto tun = orv::platform::TunDevice::open(opt.ifname, opt.mtu);
  if (!tun) {
    Say("tun: " + tun.error().text());
    return 1;
  }
  for (const auto& addr : opt.addresses) {
    Argv cmd{"ip", "addr", "add", addr, "dev", opt.ifname};
    if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
    if (!Ip(cmd)) return 1;
  }
  if (!Ip({"ip", "link", "set", opt.ifname, "up"})) return 1;

  orv::logx::Logger log([verbose = opt.verbose](orv::logx::Level level, std::string_view text) {
    if (level == orv::logx::Level::Debug && !verbose) return;
    Say(fmt::format("{}: {}", orv::logx::String(level), text));
  });
  std::shared_ptr<orv::wg::PacketDevice> packets(std::move(*tun));
  auto dev = orv::wg::Device::create(packets, nullptr, log);
  if (opt.no_roaming) dev->disable_roaming();

  int applied = 0;
  if (!Apply(*dev, opt.config, ++applied)) return 1;
  if (auto st = dev->up(); !st) {
    Say("up: " + st.error().text());
    return 1;
  }
  if (!opt.config_up.empty() && !Apply(*dev, opt.config_up, ++applied)) return 1;
  Say(fmt::format("up port={}", dev->port()));

  int code = 0;
  for (;;) {
    WriteStatus(*dev, opt.status);
    timespec tick{0, 100'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (dev->closed()) {
      Say("device closed on its own");
      code = 1;
      break;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGUSR1) {
      if (auto st = dev->rebind(); !st) {
        Say("rebind: " + st.error().text());
      } else {
        dev->send_keepalives();
        Say(fmt::format("rebound port={}", dev->port()));
      }
    } else if (sig == SIGHUP) {
      Apply(*dev, opt.config, ++applied);
    }
  }
  (void)dev->close();
  Say("closed");
  return code;
}
