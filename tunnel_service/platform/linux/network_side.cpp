/*
 * Sets up the tunnel interface and keeps the service's own sockets on the physical one, so their
 * traffic does not enter the tunnel it carries. A netlink thread arms a timer on route and link
 * changes; the timer calls refresh, which reads the current state into phys_ and pins the live
 * PhysBind sets to it. openTun and tunClosedLocked change tun_index_ and then use repin, the same
 * reading without a report. Locks are taken in the order ops_, refresh_mu_, mu_; netlink reads and
 * the caller's callbacks run outside mu_.
 */
#include "platform/linux/network_side.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/thread.h"
#include "ladder/local_ports.h"
#include "platform/linux/tun_device.h"
#include "wg/default_binding.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace orv::platform {

namespace {

using base::sysError;

// Netlink numbers its groups from 1 while the mask starts at bit 0: RTNLGRP_LINK is 1 and gives
// 0x1, RTNLGRP_IPV4_ROUTE is 7 and gives 0x40. Group 0 or one above 32 does not fit this form.
constexpr uint32_t groupBit(unsigned group) { return 1u << (group - 1); }

// "[a b]", as lists print in the log.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// IPv6 autoconfiguration stays off on the tunnel: no router solicitations,
// no generated addresses, no duplicate detection delay.
void ipv6Quiet(const std::string& ifname) {
  // These entries exist only while the interface does, so this runs after the device is open. One
  // that cannot be opened, as on a kernel without IPv6, is passed over.
  for (const char* knob : {"accept_ra", "autoconf", "dad_transmits"}) {
    const std::string path = fmt::format("/proc/sys/net/ipv6/conf/{}/{}", ifname, knob);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.valid()) [[maybe_unused]]
      ssize_t n = ::write(fd.get(), "0\n", 2);
  }
}

}  // namespace

// ---- NetworkSide ----

NetworkSide::NetworkSide(Options options)
    : opt_(std::move(options)), clock_(opt_.clock != nullptr ? opt_.clock : &base::machineClock()) {}

// Fails only when the netlink socket cannot be opened; trouble with a saved resolv.conf is logged
// and the start goes on. An empty state_dir skips that step altogether. The restore comes before
// chooseDns, which is given the same resolv_conf path.
base::Result<std::shared_ptr<NetworkSide>> NetworkSide::create(Options options) {
  std::shared_ptr<NetworkSide> n(new NetworkSide(std::move(options)));
  auto rtnl = Rtnl::open();
  if (!rtnl) return rtnl.error();
  n->rtnl_ = std::move(*rtnl);
  if (!n->opt_.state_dir.empty()) {
    // A run that died with the tunnel up left the original behind.
    // What is no file of ours is set aside: a start must not end on it.
    ResolvConfDns file(n->opt_.resolv_conf, n->opt_.state_dir);
    file.setAsideUntrusted(n->opt_.log);
    if (auto st = file.restoreSaved(); !st) {
      n->opt_.log.warnf("Q4V-188: the saved resolv.conf could not be put back: {}", st.error());
    }
  }
  n->dns_ = n->opt_.dns;
  if (!n->dns_) n->dns_ = chooseDns(n->opt_.resolv_conf, n->opt_.state_dir, n->opt_.bus_address);
  return n;
}

NetworkSide::~NetworkSide() { close(); }

// Without notices the service still runs on the reading taken at the end, so each failure here is
// a warning.
void NetworkSide::watch() {
  auto notices = Rtnl::open(groupBit(RTNLGRP_IPV4_ROUTE) | groupBit(RTNLGRP_IPV6_ROUTE) | groupBit(RTNLGRP_LINK) |
                            groupBit(RTNLGRP_IPV4_IFADDR) | groupBit(RTNLGRP_IPV6_IFADDR));
  // Wakes the thread out of its endless poll when close() writes to it.
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!notices) {
    opt_.log.warnf("Q4V-188: route changes are not being watched: {}", notices.error());
    opt_.log.warnf("Q4V-188: interface changes are not being watched: {}", notices.error());
  } else if (!stop.valid()) {
    opt_.log.warnf("Q4V-188: route changes are not being watched: {}", sysError("eventfd", errno));
  } else {
    std::lock_guard lk(mu_);
    // Checked under mu_, so no thread is started once close() has set the flag and gone on to
    // join.
    if (!closed_) {
      // Both members must be in place before the thread starts, because watchLoop uses them
      // without a lock.
      notices_ = std::move(*notices);
      stop_ = std::move(stop);
      // Started from here, the thread stays in this namespace.
      auto t = base::startThread("route watch", [this](std::stop_token st) { watchLoop(std::move(st)); });
      if (t.ok()) {
        watcher_ = std::move(*t);
      } else {
        opt_.log.warnf("Q4V-188: route changes are not being watched: {}", t.error());
        opt_.log.warnf("Q4V-188: interface changes are not being watched: {}", t.error());
      }
    }
  }
  // Read after the subscription, so a change made in between is either in this reading or waiting
  // as a notice.
  refresh("start");
}

void NetworkSide::watchLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // No timeout: the thread sleeps until a notice arrives or stop_ becomes readable.
    pollfd p[2] = {{notices_->fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    // Collected over the whole batch, so many notices read at once arm the timer a single time.
    bool arm = false;
    int err_no = 0;
    auto st = notices_->readNotices(
        [&](const nlmsghdr* m) {
          RouteRow r;
          if (parseRoute(m, r)) {
            // Only default routes decide the physical interface.
            arm = arm || r.dst_len == 0;
          } else {
            arm = true;
          }
        },
        &err_no);
    // Lost notices: the tables may have changed in any way.
    if (!st && err_no == ENOBUFS) arm = true;
    if (arm) changed();
  }
}

// Each call replaces the timer, so a burst of notices ends in one refresh, opt_.debounce after the
// last of them.
void NetworkSide::changed() {
  std::unique_ptr<base::Clock::Timer> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    old = std::move(timer_);
    // The timer holds no share in the object, so a pending refresh does not keep it alive.
    std::weak_ptr<NetworkSide> weak = weak_from_this();
    timer_ = clock_->after(opt_.debounce, [weak] {
      if (auto self = weak.lock()) self->refresh("route-change");
    });
  }
  // Destroyed outside the lock: a timer already firing is waited for, and
  // its refresh takes mu_.
}

// May be called more than once; the flag lets the first call do the work. It is set before the
// timer is taken, so changed() cannot arm another one behind it.
void NetworkSide::close() {
  std::unique_ptr<base::Clock::Timer> timer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    timer = std::move(timer_);
  }
  // Outside mu_, because destroying the timer waits for a refresh already running, and that
  // refresh needs the lock.
  timer.reset();
  if (watcher_.joinable()) {
    // The stop request alone does not interrupt poll; the write to the eventfd does. An eventfd
    // takes exactly eight bytes, hence the uint64_t.
    watcher_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    watcher_.join();
  }
}

// The caller holds mu_. The shared pointers returned keep each set alive while it is pinned after
// the lock is released. Expired entries are skipped here and erased in PhysBind::close().
std::vector<std::shared_ptr<PhysBind>> NetworkSide::bindsLocked() {
  std::vector<std::shared_ptr<PhysBind>> out;
  for (auto& w : binds_) {
    if (auto b = w.lock()) out.push_back(std::move(b));
  }
  return out;
}

// With report set, an unchanged reading ends early, and otherwise it is logged, pinned and passed
// to network_changed. Without it the sockets are pinned every time, since the tunnel index may
// have changed while the physical side did not, and nobody is told.
void NetworkSide::readStoreAndPin(const std::string& reason, bool report) {
  // One at a time: a slower, older reading must never be stored over a
  // newer one, nor sockets pinned to it.
  std::lock_guard serial(refresh_mu_);
  uint32_t tun;
  {
    std::lock_guard lk(mu_);
    tun = tun_index_;
  }
  // Done outside mu_, so physical() and the other short readers do not wait for netlink.
  Physical now = readPhysical(*rtnl_, tun, opt_.sysfs_net);
  Physical old;
  bool was_started;
  std::vector<std::shared_ptr<PhysBind>> sets;
  {
    std::lock_guard lk(mu_);
    old = phys_;
    was_started = started_;
    phys_ = now;
    // A repin leaves started_ alone, so the first refresh is reported even when its reading equals
    // what a repin stored.
    if (report) started_ = true;
    // Copied under the same lock that stores phys_. A set that registers later is missing here,
    // but its own open() pins it from the new value.
    sets = bindsLocked();
  }
  if (report) {
    if (was_started && now == old) return;
    opt_.log.infof("Q4V-188: network ({}): online={} type={} if4={} if6={} key={} (was online={} type={} if4={})",
                   reason, now.online, now.net_type, now.index4, now.index6, now.key, old.online, old.net_type,
                   old.index4);
  }
  for (auto& s : sets) pin(*s);
  if (!report) {
    opt_.log.debugf("Q4V-188: sockets re-pinned ({}): {} set(s), if4={} if6={}", reason, sets.size(), now.index4,
                    now.index6);
    return;
  }
  if (opt_.network_changed) opt_.network_changed(now.key, now.net_type, now.online);
}

void NetworkSide::refresh(const std::string& reason) { readStoreAndPin(reason, true); }
void NetworkSide::repin(const std::string& reason) { readStoreAndPin(reason, false); }

// Takes the tunnel index and the physical state together under one lock, so the two belong to the
// same moment. A set without an interface binding is left alone.
void NetworkSide::pin(PhysBind& set) {
  wg::InterfaceBindable* b = set.interfaceBinding();
  if (b == nullptr) return;
  uint32_t tun;
  Physical p;
  {
    std::lock_guard lk(mu_);
    tun = tun_index_;
    p = phys_;
  }
  uint32_t i4 = 0, i6 = 0;
  bool drop4 = false, drop6 = false;
  // With no tunnel both indexes stay 0 and nothing is dropped. With a tunnel, index4=2 and
  // index6=0 give (2, false) for IPv4 and (0, true) for IPv6.
  if (tun != 0) {
    // A family without a physical default route sends nothing rather than
    // into the tunnel.
    i4 = p.index4;
    i6 = p.index6;
    drop4 = i4 == 0;
    drop6 = i6 == 0;
  }
  if (auto st = b->bindToInterface4(i4, drop4); !st) {
    opt_.log.warnf("Q4V-188: IPv4 socket not pinned to interface {}: {}", i4, st.error());
  }
  // Failure with index 0 is not logged, so a machine without IPv6 does not warn at every pin.
  if (auto st = b->bindToInterface6(i6, drop6); !st && i6 != 0) {
    opt_.log.warnf("Q4V-188: IPv6 socket not pinned to interface {}: {}", i6, st.error());
  }
}

// Returns success in every case: a mark or pin that fails is logged and the connection goes on
// without it.
base::Status NetworkSide::controlTcp(const std::string&, const std::string& address, int fd) {
  // The firewall knows the service's own connections by the mark, tunnel or not.
  if (opt_.mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &opt_.mark, sizeof opt_.mark) != 0) {
    opt_.log.warnf("Q4V-188: TCP socket to {} not marked: {}", address, sysError("set SO_MARK", errno));
  }
  Physical p;
  {
    std::lock_guard lk(mu_);
    p = phys_;
  }
  // Pinned with or without a tunnel: a connection made before the tunnel's
  // routes exist (the TLS bridge the tunnel is about to use) must not be
  // taken into the tunnel by them.
  std::string_view host = address;
  // Takes the port off at the last colon, then the brackets: "[::1]:443" becomes "[::1]" and then
  // "::1".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = wg::IpAddr::parse(host);
  // Text that is no IP address gives no family to choose an interface by, so the socket stays
  // unpinned.
  if (!ip) return {};
  // An IPv4-mapped destination leaves as IPv4 and follows index4.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip->family == 6 && std::memcmp(ip->bytes.data(), kMapped, sizeof kMapped) == 0) {
    // The last four of the sixteen bytes are the IPv4 address. Without this step the destination
    // would be given index6.
    ip = wg::IpAddr::v4(std::span<const uint8_t>(ip->bytes.data() + 12, 4));
  }
  // Loopback is not reached through a physical interface, so a pin would cut the connection off.
  if (ip->isLoopback()) return {};
  uint32_t index = ip->family == 4 ? p.index4 : p.index6;
  if (index == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    opt_.log.warnf("Q4V-188: TCP socket to {} not pinned: {}", ip->text(), sysError("set SO_BINDTOIFINDEX", errno));
  }
  return {};
}

// The set holds this object strongly while binds_ holds the set weakly, so the two do not keep
// each other alive. The NetworkSide must itself be owned by a shared_ptr, as create() arranges.
std::shared_ptr<wg::SocketBinding> NetworkSide::newBind() {
  return std::make_shared<PhysBind>(shared_from_this(), std::make_shared<wg::DefaultBinding>());
}

// The hooks hold weak pointers and may outlive this object. After that open_tun returns an error,
// new_bind gives a plain DefaultBinding and control accepts the socket as it is.
void NetworkSide::fillHooks(core::Hooks& hooks) {
  std::weak_ptr<NetworkSide> weak = weak_from_this();
  hooks.open_tun = [weak](const core::TunSettings& s) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    auto self = weak.lock();
    if (!self) return base::Error("the network side is gone");
    return self->openTun(s);
  };
  hooks.sockets.new_bind = [weak]() -> std::shared_ptr<wg::SocketBinding> {
    auto self = weak.lock();
    if (!self) return std::make_shared<wg::DefaultBinding>();
    return self->newBind();
  };
  hooks.sockets.fwmark = opt_.mark;
  hooks.control = [weak](const std::string& network, const std::string& address, int fd) -> base::Status {
    auto self = weak.lock();
    if (!self) return {};
    return self->controlTcp(network, address, fd);
  };
}

Physical NetworkSide::physical() const {
  std::lock_guard lk(mu_);
  return phys_;
}

uint32_t NetworkSide::tunIndex() const {
  std::lock_guard lk(mu_);
  return tun_index_;
}

std::vector<wg::IpAddr> NetworkSide::tunDns() const {
  std::lock_guard lk(mu_);
  return tun_dns_;
}

size_t NetworkSide::bindCount() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(binds_.begin(), binds_.end(), [](auto& w) { return !w.expired(); }));
}

// ---- the TUN interface ----

// The engine's device: closing it the first time also runs the gone-handling
// and tells the engine.
class NetworkSide::TunHandle final : public wg::PacketDevice {
 public:
  // The strong reference to the side keeps it alive until the device is closed, because close()
  // calls back into it.
  TunHandle(std::shared_ptr<NetworkSide> side, std::shared_ptr<TunDevice> tun)
      : side_(std::move(side)), tun_(std::move(tun)) {}
  ~TunHandle() override { (void)close(); }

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

  // The device is closed on every call, the rest runs once. tunClosed() takes ops_, so this must
  // not be called with ops_ held. tunnel_lost comes last, when the pins and DNS settings have been
  // dealt with, and it is called for an ordinary close too.
  base::Status close() override {
    base::Status st = tun_->close();
    std::call_once(once_, [&] {
      side_->tunClosed();
      if (side_->opt_.tunnel_lost) side_->opt_.tunnel_lost("the interface closed");
    });
    return st;
  }

 private:
  std::shared_ptr<NetworkSide> side_;
  std::shared_ptr<TunDevice> tun_;
  std::once_flag once_;
};

// Brings the interface up step by step: device, pins, link, address, routes, DNS, firewall. Once
// the device is open, a step that fails for good goes through fail, which undoes what was done;
// missing IPv6 routes only give a warning.
base::Result<std::shared_ptr<wg::PacketDevice>> NetworkSide::openTun(const core::TunSettings& s) {
  // The grant's address may carry a prefix length ("10.66.0.2/32"); the
  // interface gets a host prefix whatever it says.
  std::string_view addr_text = s.address;
  // Without a slash find returns npos and the whole text is kept.
  addr_text = addr_text.substr(0, addr_text.find('/'));
  auto addr = wg::IpAddr::parse(addr_text);
  if (!addr) return base::errorf("tunnel address {}: {}", base::quote(s.address), "not an IP address");
  // Held to the end, so a close of an earlier tunnel cannot run its undoing in the middle of this
  // setup.
  std::lock_guard ops(ops_);
  std::vector<wg::IpAddr> dns;
  for (const auto& text : s.dns) {
    // An entry that is no IP address is left out without an error.
    if (auto ip = wg::IpAddr::parse(text)) dns.push_back(*ip);
  }

  auto opened = TunDevice::open(opt_.tun_name, 0);
  if (!opened) {
    opt_.log.errorf("Q4V-188: the TUN interface was not created: {} (is /dev/net/tun there?)", opened.error());
    return opened.error();
  }
  std::shared_ptr<TunDevice> tun = std::move(*opened);
  const auto index = static_cast<uint32_t>(tun->index());
  opt_.log.infof("Q4V-188: TUN interface {} up, index={}", opt_.tun_name, index);
  {
    std::lock_guard lk(mu_);
    tun_index_ = index;
  }
  // Pinned before the split routes exist, so no service socket ever takes them.
  repin("tunnel-up");

  // No TunHandle exists yet, so the device is closed directly and tunnel_lost is not called.
  // tunClosedLocked is used because ops_ is already held here.
  auto fail = [&](std::string_view stage, const base::Error& err) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    opt_.log.errorf("Q4V-188: interface setup failed at {}: {}", stage, err);
    (void)tun->close();
    tunClosedLocked();
    return base::wrap(err, stage);
  };

  ipv6Quiet(opt_.tun_name);
  if (auto link = rtnl_->getLink(index); !link) return fail("interface", link.error());
  // The link must be up before routes can use it.
  if (auto st = rtnl_->setLink(index, s.mtu, true); !st) return fail("metric", st.error());
  // Only an IPv4 tunnel address is given to the interface.
  if (addr->family == 4) {
    if (auto st = rtnl_->addAddress(index, *addr, 32); !st) return fail("address", st.error());
  }
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto st = rtnl_->addRoute(index, *wg::Prefix::parse(half)); !st) return fail("route", st.error());
  }
  for (const char* half : {"::/1", "8000::/1"}) {
    if (auto st = rtnl_->addRoute(index, *wg::Prefix::parse(half)); !st) {
      opt_.log.warnf("Q4V-188: no IPv6 default route on the tunnel: {}", st.error());
      break;
    }
  }
  // The system's resolvers get the IPv4 servers alone, while tun_dns_ and the firewall get the
  // full list.
  std::vector<wg::IpAddr> dns4;
  for (const auto& d : dns) {
    if (d.family == 4) dns4.push_back(d);
  }
  // Without an IPv4 server the system's resolvers stay as they are.
  if (!dns4.empty()) {
    {
      std::lock_guard lk(mu_);
      // Set before apply(), so that a call failing halfway is still reverted by fail.
      dns_applied_ = true;
    }
    if (auto st = dns_->apply(index, opt_.tun_name, dns4); !st) return fail("dns", st.error());
  }
  // Read for the log line only; it decides nothing here.
  const bool kill_switch = opt_.kill_switch_on ? opt_.kill_switch_on() : false;
  {
    std::lock_guard lk(mu_);
    tun_dns_ = dns;
  }
  if (opt_.firewall) {
    if (auto st = opt_.firewall(index, dns); !st) return fail("firewall", st.error());
  }
  opt_.log.infof("Q4V-188: interface ready address={} dns={} mtu={} kill_switch={}", s.address, listText(s.dns), s.mtu,
                 kill_switch);
  // The handle is made last, so the undoing on close is tied only to a tunnel whose setup went
  // through.
  return std::shared_ptr<wg::PacketDevice>(std::make_shared<TunHandle>(shared_from_this(), std::move(tun)));
}

void NetworkSide::tunClosed() {
  std::lock_guard ops(ops_);
  tunClosedLocked();
}

// The caller holds ops_. It serves both a closed tunnel and a failed setup, so it must cope with
// steps that never ran; dns_applied_ tells whether there is DNS to undo.
void NetworkSide::tunClosedLocked() {
  uint32_t index;
  bool dns_applied;
  {
    std::lock_guard lk(mu_);
    index = tun_index_;
    // Cleared before repin, which then sees no tunnel and asks for no interface. The old number is
    // kept in index because revert() still needs it.
    tun_index_ = 0;
    // Read and cleared in one go under the lock, so the settings are reverted once for each apply.
    dns_applied = std::exchange(dns_applied_, false);
  }
  repin("tunnel-down");
  if (dns_applied) {
    if (auto st = dns_->revert(index); !st) opt_.log.warnf("Q4V-188: the DNS settings were not undone: {}", st.error());
  }
  if (opt_.tunnel_gone) opt_.tunnel_gone();
}

// ---- PhysBind ----

struct PhysBind::Loop {
  base::UniqueFd fd, stop;
  std::mutex mu;
  bool closed = false;
};

PhysBind::PhysBind(std::shared_ptr<NetworkSide> side, std::shared_ptr<wg::SocketBinding> inner)
    : side_(std::move(side)), inner_(std::move(inner)) {}

PhysBind::~PhysBind() { (void)close(); }

namespace {

// The port is the kernel's choice, so it has to be asked for. 0 means it could not be read.
uint16_t loopPortOf(const PhysBind::Loop& l) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
  return ntohs(sin.sin_port);
}

base::Result<std::shared_ptr<PhysBind::Loop>> openLoop(uint32_t mark) {
  auto l = std::make_shared<PhysBind::Loop>();
  l->fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l->fd.valid()) return sysError("udp4 socket", errno);
  if (mark != 0) (void)::setsockopt(l->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // sin_port stays 0, which lets the kernel pick a free port, and the loopback address keeps the
  // socket out of reach of other machines.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l->fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return sysError("bind 127.0.0.1", errno);
  l->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->stop.valid()) return sysError("eventfd", errno);
  return l;
}

}  // namespace

// The inner binding must open, but the loopback socket is an extra: if it cannot be made, the
// inner receivers are returned without it.
base::Result<wg::SocketBinding::Opened> PhysBind::open(uint16_t port) {
  auto opened = inner_->open(port);
  if (!opened) return opened.error();
  {
    std::lock_guard lk(side_->mu_);
    // Registered before pin(). A refresh running at the same time then either finds the set in
    // binds_ or has already stored the state that pin() reads.
    side_->binds_.push_back(weak_from_this());
  }
  side_->pin(*this);
  uint32_t mark;
  {
    std::lock_guard lk(mu_);
    mark = mark_;
  }
  auto loop = openLoop(mark);
  if (!loop) {
    side_->opt_.log.warnf("Q4V-188: no loopback socket for the TLS path: {}", loop.error());
    return opened;
  }
  std::shared_ptr<Loop> l = *loop;
  {
    std::lock_guard lk(mu_);
    loop_ = l;
  }
  // The bridge's local end takes datagrams only from the service's own ports.
  ladder::servicePorts().add(loopPortOf(*l));
  // The address goes through the inner binding's own parser, so the engine sees endpoints of one
  // form from every receiver.
  auto parse = [inner = inner_](std::string_view text) { return inner->parseEndpoint(text); };
  opened->receivers.push_back([l, parse](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         std::span<wg::Endpoint> eps) -> wg::BatchResult {
    // Delivers one datagram a call, into the first buffer, whatever the batch size; with no room
    // for it nothing is read.
    if (bufs.empty() || sizes.empty() || eps.empty()) return {};
    for (;;) {
      pollfd p[2] = {{l->fd.get(), POLLIN, 0}, {l->stop.get(), POLLIN, 0}};
      // After EINTR both revents are still 0, so the code runs on to recvfrom, which does not
      // block, and comes back here on EAGAIN.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        ::usleep(5000);
        continue;
      }
      // The eventfd is never read, so it stays readable and each later call reports closed as
      // well.
      if (p[1].revents != 0) return {0, wg::errNetClosed()};
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(l->fd.get(), bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // EAGAIN goes straight back to poll. Other errors wait 5 ms first, so one that persists
        // does not spin the thread.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ::usleep(5000);
        continue;
      }
      auto src = wg::Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
      if (!src) continue;
      auto ep = parse(src->text());
      if (!ep) continue;
      sizes[0] = static_cast<size_t>(n);
      eps[0] = *ep;
      return {1, std::nullopt};
    }
  });
  return opened;
}

// Leaves binds_ first, so later refreshes do not pick up a set that is closing. A second call
// finds loop_ empty and just closes the inner binding again.
base::Status PhysBind::close() {
  {
    std::lock_guard lk(side_->mu_);
    auto& b = side_->binds_;
    b.erase(std::remove_if(b.begin(), b.end(),
                           [this](const std::weak_ptr<PhysBind>& w) {
                             auto s = w.lock();
                             return !s || s.get() == this;
                           }),
            b.end());
  }
  std::shared_ptr<Loop> l;
  {
    std::lock_guard lk(mu_);
    l = std::move(loop_);
  }
  if (l) {
    // The port is read from the socket itself, so it must be taken off the list while the
    // descriptor is still open.
    ladder::servicePorts().remove(loopPortOf(*l));
    // The receive function holds the socket too; it leaves on the signal and
    // the descriptor goes with the last holder.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(l->stop.get(), &one, sizeof one);
  }
  return inner_->close();
}

base::Status PhysBind::setMark(uint32_t mark) {
  std::shared_ptr<Loop> l;
  {
    std::lock_guard lk(mu_);
    // Kept for a later open(), which puts it on the new loopback socket; one that is already open
    // is marked below.
    mark_ = mark;
    l = loop_;
  }
  if (l) (void)::setsockopt(l->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return inner_->setMark(mark);
}

// Loopback destinations go out through the loopback socket, since the inner sockets may be pinned
// to a physical interface. Without that socket the inner binding is tried for them too.
base::Status PhysBind::send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) {
  std::shared_ptr<Loop> l;
  if (ep.ip.isLoopback()) {
    std::lock_guard lk(mu_);
    l = loop_;
  }
  if (!l) return inner_->send(bufs, ep);
  auto to = wg::Endpoint::parse(ep.text());
  if (!to) return to.error();
  sockaddr_storage ss;
  socklen_t len = to->toSockaddr(ss);
  for (const auto& b : bufs) {
    // Stops at the first failure; the datagrams before it have already been sent.
    if (::sendto(l->fd.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      return sysError("write udp socket", errno);
    }
  }
  return {};
}

uint16_t PhysBind::loopbackPort() const {
  std::lock_guard lk(mu_);
  // 0 before open(), after close(), and when no loopback socket could be made.
  return loop_ ? loopPortOf(*loop_) : 0;
}

}  // namespace orv::platform
