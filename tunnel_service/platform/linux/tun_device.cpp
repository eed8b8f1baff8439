#include "platform/linux/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
// After net/if.h, which it must not redefine.
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orv::platform {

namespace {

base::Error sysError(std::string_view what, int err) { return base::errorf("{}: {}", what, std::strerror(err)); }

// ioctl on an interface by name through a throwaway datagram socket.
base::Status ifIoctl(unsigned long req, ifreq& ifr, std::string_view what) {
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return sysError("socket", errno);
  if (::ioctl(s.get(), req, &ifr) != 0) return sysError(what, errno);
  return {};
}

ifreq named(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

}  // namespace

base::Result<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::errorf("interface name {} is too long", name);
  std::unique_ptr<TunDevice> d(new TunDevice());
  d->fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!d->fd_.valid()) return sysError("open /dev/net/tun", errno);
  ifreq ifr = named(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(d->fd_.get(), TUNSETIFF, &ifr) != 0) return sysError("create TUN interface", errno);
  d->name_ = ifr.ifr_name;
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  d->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d->stop_.valid()) return sysError("eventfd", errno);
  if (mtu > 0) {
    if (auto s = d->setMtu(mtu); !s) return s.error();
  }
  d->events_.push_back(wg::PacketEvent::kUp);
  return d;
}

TunDevice::~TunDevice() { (void)close(); }

bool TunDevice::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void TunDevice::leave() {
  bool last_after_close;
  {
    std::lock_guard lk(mu_);
    --busy_;
    last_after_close = closed_ && busy_ == 0;
  }
  // Only close() waits for calls in flight; waking the event waiter after
  // every packet would cost a context switch per packet.
  if (last_after_close) cv_.notify_all();
}

wg::BatchResult TunDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (bufs.empty() || sizes.empty()) return {};
  if (bufs[0].size() < offset) return {0, base::Error("read buffer smaller than its offset")};
  if (!enter()) return {0, wg::errFileClosed()};
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } leave{this};
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {0, sysError("poll TUN", errno)};
    }
    if (p[1].revents != 0) return {0, wg::errFileClosed()};
    ssize_t n = ::read(fd_.get(), bufs[0].data() + offset, bufs[0].size() - offset);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {0, sysError("read TUN", errno)};
    }
    sizes[0] = static_cast<size_t>(n);
    return {1, std::nullopt};
  }
}

wg::BatchResult TunDevice::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!enter()) return {0, wg::errFileClosed()};
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } leave{this};
  size_t done = 0;
  for (const auto& b : bufs) {
    if (b.size() < offset) return {done, base::Error("write buffer smaller than its offset")};
    for (;;) {
      ssize_t n = ::write(fd_.get(), b.data() + offset, b.size() - offset);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The queue towards the system is full: wait until it drains.
        pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
        (void)::poll(p, 2, -1);
        if (p[1].revents != 0) return {done, wg::errFileClosed()};
        continue;
      }
      return {done, sysError("write TUN", errno)};
    }
    ++done;
  }
  return {done, std::nullopt};
}

base::Result<int> TunDevice::mtu() {
  ifreq ifr = named(name_);
  if (auto s = ifIoctl(SIOCGIFMTU, ifr, "get MTU"); !s) return s.error();
  return ifr.ifr_mtu;
}

base::Status TunDevice::setMtu(int mtu) {
  ifreq ifr = named(name_);
  ifr.ifr_mtu = mtu;
  return ifIoctl(SIOCSIFMTU, ifr, "set MTU");
}

base::Status TunDevice::setLinkUp(bool up) {
  ifreq ifr = named(name_);
  if (auto s = ifIoctl(SIOCGIFFLAGS, ifr, "get interface flags"); !s) return s;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  return ifIoctl(SIOCSIFFLAGS, ifr, "set interface flags");
}

std::optional<wg::PacketEvent> TunDevice::nextEvent() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

base::Status TunDevice::close() {
  std::unique_lock lk(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  cv_.notify_all();
  // Reads and writes in flight see the signal and leave; only then is the
  // descriptor released, so none of them can touch a reused number.
  cv_.wait(lk, [&] { return busy_ == 0; });
  fd_.reset();
  return {};
}

}  // namespace orv::platform
