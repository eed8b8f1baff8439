#include "ladder/knock.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "ladder/local_ports.h"
#include "logx/logx.h"
#include "wg/default_binding.h"
#include "wg/device.h"
#include "wg/memory_device.h"
#include "wg/uapi.h"

namespace orv::ladder {
namespace {

// A text holding a key, wiped when it goes.
struct SecretText {
  std::string s;
  ~SecretText() { wg::wipe(s.data(), s.size()); }
};

// Where knocks put their marks: room for both, so a knock never waits to
// report. `signal` ends at the first mark or start failure, or with the
// knock's window.
struct Marks {
  explicit Marks(const base::Context& sub) : signal(base::Context::withCancel(sub)) {}
  base::Context signal;
  std::atomic<int64_t> first_at{0};  // monotonic nanoseconds of the first mark; 0 = none
  std::mutex mu;
  std::optional<base::Error> failed;  // the first start failure; under mu

  void put(base::MonoTime at) {
    int64_t ns = std::max<int64_t>(1, at.time_since_epoch().count());
    int64_t none = 0;
    first_at.compare_exchange_strong(none, ns);
    signal.cancel();
  }
  void fail(const base::Error& err) {
    {
      std::lock_guard lock(mu);
      if (!failed) failed = err;
    }
    signal.cancel();
  }
};

// One throwaway device: configure, bring up, start the handshake and watch
// for it until ctx ends. A thread that cannot be had fails the knock; any
// other failure on the way just leaves it silent.
void knockOnce(const base::Context& ctx, Marks& marks, const KnockParams& p, base::Clock& clock) {
  if (ctx.done()) return;
  std::shared_ptr<wg::SocketBinding> inner = p.sockets.new_bind ? p.sockets.new_bind() : nullptr;
  if (!inner) inner = std::make_shared<wg::DefaultBinding>();
  // Reported as ours while open, so a bridge relays this device's datagrams.
  auto bind = trackPorts(inner, servicePorts());
  // Closed (with the binding) on every way out.
  auto opened = wg::Device::open(std::make_shared<wg::MemoryDevice>(), bind, logx::Logger());
  if (!opened.ok()) {
    marks.fail(opened.error());
    return;
  }
  std::unique_ptr<wg::Device> dev = std::move(*opened);

  std::string node_hex = wg::keyHex(p.node_public_key);
  SecretText first;
  first.s = "private_key=" + wg::keyHex(p.private_key.view()) + "\n";
  if (p.sockets.fwmark != 0) first.s += fmt::format("fwmark={}\n", p.sockets.fwmark);
  first.s += fmt::format("public_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\n", node_hex, p.endpoint);
  if (!dev->applyConfig(first.s)) return;
  if (base::Status up = dev->up(); !up) {
    if (up.error().as<base::ThreadStartFailed>() != nullptr) marks.fail(up.error());
    return;
  }
  if (p.sockets.protect && !p.sockets.protect(*inner)) return;
  // On the running device this sends a keepalive at once, which needs a
  // session and so starts the handshake.
  if (!dev->applyConfig(fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval=25\n", node_hex))) {
    return;
  }

  base::Ticker tick(clock, kKnockPoll);
  while (tick.next(ctx)) {
    auto cfg = dev->readConfig();
    if (cfg && hasHandshake(*cfg)) {
      marks.put(clock.mono());
      return;
    }
  }
}

}  // namespace

base::TaskGroup& knockTasks() {
  static base::TaskGroup* group = new base::TaskGroup();  // lives until exit; the service waits for it at shutdown
  return *group;
}

// ---- Knock ----

bool hasHandshake(std::string_view config) {
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  while (!config.empty()) {
    size_t nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    if (line.starts_with(kKey) && line.substr(kKey.size()) != "0") return true;
    if (nl == std::string_view::npos) break;
    config.remove_prefix(nl + 1);
  }
  return false;
}

KnockResult knock(const base::Context& ctx, const KnockParams& params) {
  base::Clock& clock = params.clock != nullptr ? *params.clock : base::machineClock();
  base::TaskGroup& tasks = params.tasks != nullptr ? *params.tasks : knockTasks();
  const std::chrono::nanoseconds window =
      params.window > std::chrono::nanoseconds::zero() ? params.window : kKnockWindow;
  base::Context sub = base::Context::withTimeout(ctx, clock, window);
  const base::MonoTime start = clock.mono();
  auto marks = std::make_shared<Marks>(sub);
  auto p = std::make_shared<const KnockParams>(params);  // shared by the knock tasks
  base::Clock* c = &clock;
  auto knock = [sub, marks, p, c] { knockOnce(sub, *marks, *p, *c); };

  if (base::Status started = tasks.start("knock", knock); !started) {
    sub.cancel();
    KnockResult r;
    r.failed = started.error();
    return r;
  }
  if (params.second_after >= std::chrono::nanoseconds::zero()) {
    auto delay = params.second_after > std::chrono::nanoseconds::zero() ? params.second_after
                                                                        : std::chrono::nanoseconds(kSecondKnockAfter);
    // Started from here, not from a timer, so that its sockets are made in
    // this thread's network namespace.
    if (delay < window) {
      base::Status started = tasks.start("knock", [sub, knock, c, delay] {
        if (c->sleep(sub, delay)) knock();
      });
      if (!started) marks->fail(started.error());
    }
  }

  marks->signal.wait();
  KnockResult r;
  if (int64_t at = marks->first_at.load(); at != 0) {
    r.took = std::max(std::chrono::nanoseconds::zero(), base::MonoTime(std::chrono::nanoseconds(at)) - start);
    r.answered = true;
  } else {
    std::lock_guard lock(marks->mu);
    r.failed = marks->failed;
  }
  // Knocks still running stop at their next poll.
  sub.cancel();
  return r;
}

// ---- WGProber ----

KnockResult WGProber::knock(const base::Context& ctx, const std::string& endpoint) const {
  KnockParams p;
  p.private_key = private_key;
  p.node_public_key = node_public_key;
  p.endpoint = endpoint;
  p.window = window;
  p.second_after = second_after;
  p.sockets = sockets;
  p.clock = clock;
  p.tasks = tasks;
  return ladder::knock(ctx, p);
}

base::Result<std::shared_ptr<Link>> WGProber::openBridge(const base::Context& ctx, BridgeConfig cfg) const {
  cfg.control = control;
  if (!cfg.allow_sender) cfg.allow_sender = servicePorts().check();
  if (cfg.clock == nullptr) cfg.clock = clock;
  auto opened = ladder::openBridge(ctx, std::move(cfg));
  if (!opened) return opened.error();
  return std::shared_ptr<Link>(std::move(*opened));
}

}  // namespace orv::ladder
