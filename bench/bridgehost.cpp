// bridgehost: our WireGuard device on a TUN whose peer is reached through our
// TLS bridge, both in this process as in the service. Run it inside the
// client namespace.
//
//   bridgehost --ifname NAME --address CIDR [--mtu N] --config FILE --peer HEX
//              --bridge IP:PORT --pin HEX --token-file FILE
//
// --config holds the key and the peer (no endpoint); the peer --peer then gets
// the bridge's local address as endpoint and a keepalive, which starts the
// handshake. Prints "bridgehost: up port=N bridge=ADDR" once running; TERM or
// INT stops it (printing the bridge's counters).
#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "ladder/bridge.h"
#include "ladder/local_ports.h"
#include "logx/logx.h"
#include "netns/netns.h"
#include "netns/program.h"
#include "platform/linux/tun_device.h"
#include "wg/default_binding.h"
#include "wg/device.h"

namespace {

namespace netns = orv::testbed::netns;

constexpr char kName[] = "bridgehost";

struct Options {
  std::string ifname;
  std::vector<std::string> addresses;
  int mtu = 1420;
  std::string config;
  std::string peer;
  std::string bridge;
  std::string pin;
  std::string token_file;
};

[[noreturn]] void usage(const std::string& why) {
  netns::usage(kName, why,
               "--ifname NAME --address CIDR [--mtu N] --config FILE --peer HEX --bridge IP:PORT --pin HEX "
               "--token-file FILE");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(a + " needs a value");
    std::string v = argv[++i];
    if (a == "--ifname")
      o.ifname = v;
    else if (a == "--address")
      o.addresses.push_back(v);
    else if (a == "--mtu")
      o.mtu = std::atoi(v.c_str());
    else if (a == "--config")
      o.config = v;
    else if (a == "--peer")
      o.peer = v;
    else if (a == "--bridge")
      o.bridge = v;
    else if (a == "--pin")
      o.pin = v;
    else if (a == "--token-file")
      o.token_file = v;
    else
      usage("unknown argument " + a);
  }
  if (o.ifname.empty() || o.config.empty() || o.peer.empty() || o.bridge.empty() || o.pin.empty() ||
      o.token_file.empty()) {
    usage("missing arguments");
  }
  return o;
}

void say(const std::string& line) { netns::say(kName, line); }
bool ip(const netns::Argv& argv) { return netns::runSaid(kName, argv); }

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);

  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts

  auto config = orv::base::readFile(opt.config);
  auto token = orv::base::readFile(opt.token_file);
  if (!config || !token) {
    say("cannot read --config or --token-file");
    return 1;
  }
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();

  auto tun = orv::platform::TunDevice::open(opt.ifname, opt.mtu);
  if (!tun) {
    say("tun: " + tun.error().text());
    return 1;
  }
  for (const auto& addr : opt.addresses) {
    if (!ip({"ip", "addr", "add", addr, "dev", opt.ifname})) return 1;
  }
  if (!ip({"ip", "link", "set", opt.ifname, "up"})) return 1;

  // The bridge only relays datagrams from ports of the service's own
  // bindings; the device's binding reports its port there.
  orv::ladder::BridgeConfig bc;
  bc.address = opt.bridge;
  bc.pin_sh_a256 = opt.pin;
  bc.token = *token;
  bc.allow_sender = orv::ladder::servicePorts().check();
  auto bridge = orv::ladder::openBridge(orv::base::Context::background(), bc);
  if (!bridge) {
    say("bridge: " + bridge.error().text());
    return 1;
  }

  orv::logx::Logger log([](orv::logx::Level level, std::string_view text) {
    if (level == orv::logx::Level::kDebug) return;
    say(fmt::format("{}: {}", orv::logx::string(level), text));
  });
  std::shared_ptr<orv::wg::PacketDevice> packets(std::move(*tun));
  auto binding = orv::ladder::trackPorts(std::make_shared<orv::wg::DefaultBinding>(), orv::ladder::servicePorts());
  auto dev = orv::wg::Device::create(packets, binding, log);
  dev->disableRoaming();  // the bridge's address stays the endpoint

  std::string endpoint =
      fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", opt.peer, (*bridge)->localAddr());
  std::string keepalive = fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval=25\n", opt.peer);
  for (const std::string* text : {&*config, &endpoint}) {
    if (auto st = dev->applyConfig(*text); !st) {
      say("config: " + st.error().text());
      return 1;
    }
  }
  if (auto st = dev->up(); !st) {
    say("up: " + st.error().text());
    return 1;
  }
  if (auto st = dev->applyConfig(keepalive); !st) {
    say("config: " + st.error().text());
    return 1;
  }
  say(fmt::format("up port={} bridge={}", dev->port(), (*bridge)->localAddr()));

  int code = 0;
  for (;;) {
    timespec tick{0, 200'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (dev->closed()) {
      say("device closed on its own");
      code = 1;
      break;
    }
    if (auto err = (*bridge)->err()) {
      say("bridge failed: " + err->text());
      code = 1;
      break;
    }
  }
  (void)dev->close();
  say("bridge " + (*bridge)->stats());
  (*bridge)->close();
  say("closed");
  return code;
}
