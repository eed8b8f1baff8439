/*
 * Opens a real TUN device inside a client network namespace and routes that namespace's traffic
 * through it, while chosen addresses keep their existing path. An open request parses the tunnel
 * addresses, looks up the current route to each bypass address, creates the TUN, and then sets
 * addresses, link, bypass routes and split routes, in that order. A failure on the way closes the
 * device and deletes the bypass routes. On success the device takes over those routes and removes
 * them when it closes. The counters are shared between the hook object and its devices, under
 * their own mutex.
 */
#include "hooks/test_hooks.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "platform/linux/tun_device.h"

namespace orv::testbed {

namespace {

using netns::Argv;

struct Addr {
  std::string ip;
  int prefix = 0;
  bool v6 = false;

  std::string cidr() const { return fmt::format("{}/{}", ip, prefix); }
};

bool isIp(const std::string& text, bool v6) {
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
}

// One address of the grant's tunnel_ip: "ip", "ip/prefix"; a host prefix when none is given.
std::optional<Addr> parseAddr(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  Addr a;
  a.v6 = text.find(':') != std::string::npos;
  a.prefix = a.v6 ? 128 : 32;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    const std::string p = text.substr(slash + 1);
    // Digits only and at most three of them, so stoi can neither throw nor overflow; a value such
    // as 999 is then refused by the range test.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    a.prefix = std::stoi(p);
    if (a.prefix > (a.v6 ? 128 : 32)) return std::nullopt;
    text.resize(slash);
  }
  if (!isIp(text, a.v6)) return std::nullopt;
  a.ip = std::move(text);
  return a;
}

// The grant's tunnel_ip may carry several addresses separated by commas.
std::optional<std::vector<Addr>> parseAddrs(const std::string& text) {
  std::vector<Addr> out;
  std::stringstream in(text);
  std::string item;
  // One bad item rejects the whole list, and so does an empty one between two commas. A single
  // trailing comma is accepted, because getline yields no item after it.
  while (std::getline(in, item, ',')) {
    auto a = parseAddr(item);
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A host route that keeps one address on the way it is reached now.
struct Bypass {
  std::string dest;  // "ip/32" or "ip/128"
  std::string via;   // gateway; empty when directly reachable
  std::string dev;
  bool v6 = false;

  // Builds the command for both "replace" and "del", so the route removed has the same
  // destination, gateway and device as the one added.
  Argv args(std::string_view verb) const {
    Argv a = {"ip"};
    if (v6) a.push_back("-6");
    a.insert(a.end(), {"route", std::string(verb), dest});
    if (!via.empty()) a.insert(a.end(), {"via", via});
    if (!dev.empty()) a.insert(a.end(), {"dev", dev});
    return a;
  }
};

base::Result<Bypass> routeNow(const netns::Namespace& ns, const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  if (!isIp(address, v6))
    return base::errorf("test hooks: bypass address {} is not an IP address", base::quote(address));
  // Prints the route the kernel would choose at this moment, on one line. The words after "via"
  // and "dev" are picked out; a directly reachable address has no "via", so the gateway stays
  // empty.
  auto r = ns.run({"ip", "-o", "route", "get", address});
  if (!r.ok()) return base::errorf("test hooks: ip route get {}: {}", address, r.describe());
  Bypass b{address + (v6 ? "/128" : "/32"), "", "", v6};
  std::stringstream words(r.out);
  std::string w;
  while (words >> w) {
    if (w == "via") words >> b.via;
    if (w == "dev") words >> b.dev;
  }
  // Without a device name there is nothing to pin the host route to, so this counts as no route.
  if (b.dev.empty()) return base::errorf("test hooks: no route to {}: {}", address, r.out);
  return b;
}

base::Status ip(const netns::Namespace& ns, const Argv& argv) {
  auto st = netns::check(ns, argv);
  if (!st.ok()) return base::wrap(st.error(), "test hooks");
  return {};
}

}  // namespace

// The TUN as the engine sees it; closing it also takes the bypass routes away.
class TestHooks::Device final : public wg::PacketDevice {
 public:
  Device(std::shared_ptr<platform::TunDevice> tun, const netns::Namespace& ns, std::shared_ptr<Counts> counts)
      : tun_(std::move(tun)), ns_(ns), counts_(std::move(counts)) {}
  // A device dropped without a close still cleans up; after an explicit close this call does
  // nothing.
  ~Device() override { (void)close(); }

  // Routes to remove again on close.
  void own(std::vector<Bypass> bypass) {
    std::lock_guard lock(mu_);
    bypass_ = std::move(bypass);
  }

  wg::BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return tun_->read(bufs, sizes, offset);
  }
  wg::BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return tun_->write(bufs, offset);
  }
  base::Result<int> mtu() override { return tun_->mtu(); }
  base::Result<std::string> name() override { return tun_->name(); }
  std::optional<wg::PacketEvent> nextEvent() override { return tun_->nextEvent(); }
  size_t batchSize() const override { return tun_->batchSize(); }

  base::Status close() override {
    std::vector<Bypass> bypass;
    {
      std::lock_guard lock(mu_);
      // A second close returns success and leaves the counter alone, so each device is subtracted
      // once.
      if (closed_) return {};
      closed_ = true;
      // The routes are moved out under the lock, so the slower steps below run without holding it.
      bypass.swap(bypass_);
    }
    base::Status st = tun_->close();
    // The interface went with its descriptor, and its routes with it.
    for (const Bypass& b : bypass) (void)ns_.run(b.args("del"));
    {
      std::lock_guard lock(counts_->mu);
      counts_->live--;
    }
    return st;
  }

 private:
  std::shared_ptr<platform::TunDevice> tun_;
  const netns::Namespace& ns_;
  std::vector<Bypass> bypass_;
  std::shared_ptr<Counts> counts_;
  std::mutex mu_;
  bool closed_ = false;
};

TestHooks::TestHooks(const netns::Namespace& client, Options options) : ns_(client), opt_(std::move(options)) {}

TestHooks::~TestHooks() = default;

core::Hooks TestHooks::hooks() {
  core::Hooks h;
  // The hook captures this, so it must not be called after the TestHooks object is gone.
  h.open_tun = [this](const core::TunSettings& s) { return open(s); };
  return h;
}

std::vector<core::TunSettings> TestHooks::opened() const {
  std::lock_guard lock(counts_->mu);
  return counts_->opened;
}

int TestHooks::live() const {
  std::lock_guard lock(counts_->mu);
  return counts_->live;
}

// Asks the system through the exit status of `ip`, independent of the counters, so a test can
// compare the two.
bool TestHooks::interfacePresent() const { return ns_.run({"ip", "link", "show", "dev", opt_.tun_name}).ok(); }

base::Result<std::shared_ptr<wg::PacketDevice>> TestHooks::open(const core::TunSettings& s) {
  {
    std::lock_guard lock(counts_->mu);
    // Recorded before anything can fail, so opened() lists failed attempts as well.
    counts_->opened.push_back(s);
  }
  auto addrs = parseAddrs(s.address);
  if (!addrs) return base::errorf("test hooks: tunnel address {} is not usable", base::quote(s.address));

  // Read before the split routes exist, so they show the physical way.
  std::vector<Bypass> bypass;
  for (const std::string& a : opt_.bypass) {
    auto b = routeNow(ns_, a);
    // Nothing in the namespace has changed yet, so a plain return is enough here.
    if (!b.ok()) return b.error();
    bypass.push_back(std::move(*b));
  }

  // Opened from a thread of the client namespace: a TUN belongs to the
  // namespace of whoever opens /dev/net/tun.
  std::shared_ptr<platform::TunDevice> tun;
  // Kept apart from the result of within(), so that failing to enter the namespace and failing to
  // open the TUN give different messages.
  std::optional<base::Error> open_error;
  auto entered = ns_.within([&] {
    auto t = platform::TunDevice::open(opt_.tun_name, s.mtu);
    if (t.ok()) {
      tun = std::move(*t);
    } else {
      open_error = t.error();
    }
  });
  if (!entered.ok()) return base::wrap(entered.error(), "test hooks");
  if (open_error) return base::wrap(*open_error, "test hooks: open TUN");

  auto dev = std::make_shared<Device>(std::move(tun), ns_, counts_);
  {
    std::lock_guard lock(counts_->mu);
    // Counted before the first step that can fail, because the close inside fail() subtracts one
    // again.
    counts_->live++;
  }
  const std::string& ifname = opt_.tun_name;
  // The device does not own the bypass routes yet, so its close leaves them and they are deleted
  // here. The list may include routes not added so far; errors from those deletes are ignored.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    (void)dev->close();
    for (const Bypass& b : bypass) (void)ns_.run(b.args("del"));
    return err;
  };

  bool v6 = false;
  for (const Addr& a : *addrs) {
    Argv argv = {"ip"};
    if (a.v6) argv.push_back("-6");
    argv.insert(argv.end(), {"addr", "add", a.cidr(), "dev", ifname});
    // Skips duplicate address detection, which would otherwise leave the new IPv6 address
    // tentative and unusable for a moment.
    if (a.v6) argv.push_back("nodad");
    if (auto st = ip(ns_, argv); !st.ok()) return fail(st.error());
    v6 = v6 || a.v6;
  }
  // The link must be up before the routes below, since the kernel refuses a route through an
  // interface that is down.
  if (auto st = ip(ns_, {"ip", "link", "set", "dev", ifname, "mtu", std::to_string(s.mtu), "up"}); !st.ok()) {
    return fail(st.error());
  }
  // These go in before the split routes, so the bypass addresses are at no point sent into the
  // tunnel. "replace" also works when such a host route already exists.
  for (const Bypass& b : bypass) {
    if (auto st = ip(ns_, b.args("replace")); !st.ok()) return fail(st.error());
  }
  // The two halves, 0 to 127 and 128 to 255 in the first byte, cover all of IPv4. A /1 is more
  // specific than the default /0 and wins without replacing it, while a /32 bypass route still
  // beats both.
  std::vector<Argv> split = {{"ip", "route", "add", "0.0.0.0/1", "dev", ifname},
                             {"ip", "route", "add", "128.0.0.0/1", "dev", ifname}};
  // Without an IPv6 tunnel address, IPv6 traffic keeps its present routes.
  if (v6) {
    split.push_back({"ip", "-6", "route", "add", "::/1", "dev", ifname});
    split.push_back({"ip", "-6", "route", "add", "8000::/1", "dev", ifname});
  }
  for (const Argv& argv : split) {
    if (auto st = ip(ns_, argv); !st.ok()) return fail(st.error());
  }

  // From here on the device owns the bypass routes.
  dev->own(std::move(bypass));
  // Runs after the device has taken the routes, so a callback that leads to a close gets the full
  // cleanup.
  if (opt_.on_open) opt_.on_open(s);
  return std::shared_ptr<wg::PacketDevice>(std::move(dev));
}

}  // namespace orv::testbed
