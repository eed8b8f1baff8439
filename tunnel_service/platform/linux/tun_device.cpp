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
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/linux/tun_offload.h"

namespace orv::platform {

namespace {

using base::sysError;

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

// UDP segmentation offload (Linux 6.2); the system's headers may predate it.
// The kernel takes the two only together.
constexpr unsigned long kTunUso4 = 0x20, kTunUso6 = 0x40;

// A whole segment the kernel may hand over, and its header.
constexpr size_t kReadBufSize = VirtioHeader::kSize + 65535;

}  // namespace

base::Result<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& name, int mtu, TunOptions opts) {
  if (name.size() >= IFNAMSIZ) return base::errorf("interface name {} is too long", name);
  std::unique_ptr<TunDevice> d(new TunDevice());
  d->fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!d->fd_.valid()) return sysError("open /dev/net/tun", errno);
  unsigned int features = 0;
  if (opts.offloads && ::ioctl(d->fd_.get(), TUNGETFEATURES, &features) != 0) features = 0;
  ifreq ifr = named(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if ((features & IFF_VNET_HDR) != 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_VNET_HDR);
    // An existing interface made without the header refuses it: attach plainly.
    if (::ioctl(d->fd_.get(), TUNSETIFF, &ifr) == 0) {
      d->vnet_hdr_ = true;
    } else {
      ifr = named(name);
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    }
  }
  if (!d->vnet_hdr_ && ::ioctl(d->fd_.get(), TUNSETIFF, &ifr) != 0) return sysError("create TUN interface", errno);
  if (d->vnet_hdr_) {
    d->read_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBufSize);
    // A kernel without these still sends the header, with nothing to do in it.
    // One that does not know UDP segments refuses the whole set: then TCP's alone.
    unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(d->fd_.get(), TUNSETOFFLOAD, offloads | kTunUso4 | kTunUso6) == 0) {
      d->offloads_ = d->udp_segments_ = true;
    } else {
      d->offloads_ = ::ioctl(d->fd_.get(), TUNSETOFFLOAD, offloads) == 0;
    }
  }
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

base::Result<size_t> TunDevice::readOne(std::span<uint8_t> dst) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), dst.data(), dst.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sysError("read TUN", errno);
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysError("poll TUN", errno);
    if (p[1].revents != 0) return wg::errFileClosed();
  }
}

wg::BatchResult TunDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (bufs.empty() || sizes.empty()) return {};
  if (bufs[0].size() < offset) return {0, base::Error("read buffer smaller than its offset")};
  if (!enter()) return {0, wg::errFileClosed()};
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } leave{this};
  if (!vnet_hdr_) {
    auto n = readOne(bufs[0].subspan(offset));
    if (!n) return {0, n.error()};
    sizes[0] = *n;
    return {1, std::nullopt};
  }
  std::lock_guard lk(read_mu_);
  for (;;) {
    auto n = readOne(std::span(read_buf_.get(), kReadBufSize));
    if (!n) return {0, n.error()};
    if (*n < VirtioHeader::kSize) continue;
    auto header =
        VirtioHeader::parse(std::span<const uint8_t, VirtioHeader::kSize>(read_buf_.get(), VirtioHeader::kSize));
    std::span<const uint8_t> packet(read_buf_.get() + VirtioHeader::kSize, *n - VirtioHeader::kSize);
    wg::BatchResult r = splitSegments(header, packet, bufs, sizes, offset);
    // What the kernel should never send is dropped like a corrupt packet.
    if (r.count == 0 && r.err && !r.err->is(wg::errTooManySegments())) continue;
    return r;
  }
}

base::Status TunDevice::writeOne(std::span<const iovec> iov) {
  for (;;) {
    ssize_t n = ::writev(fd_.get(), iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sysError("write TUN", errno);
    // The queue towards the system is full: wait until it drains.
    pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
    (void)::poll(p, 2, -1);
    if (p[1].revents != 0) return wg::errFileClosed();
  }
}

wg::BatchResult TunDevice::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!enter()) return {0, wg::errFileClosed()};
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } leave{this};
  for (const auto& b : bufs) {
    if (b.size() < offset) return {0, base::Error("write buffer smaller than its offset")};
  }
  size_t done = 0;
  if (!vnet_hdr_) {
    for (const auto& b : bufs) {
      iovec iov{b.data() + offset, b.size() - offset};
      if (auto s = writeOne(std::span(&iov, 1)); !s) return {done, s.error()};
      ++done;
    }
    return {done, std::nullopt};
  }
  std::array<std::span<uint8_t>, kOffloadBatch> packets;
  std::array<iovec, kMaxCoalesced + 1> iov;
  std::array<uint8_t, VirtioHeader::kSize> header_bytes;
  while (done < bufs.size()) {
    size_t n = std::min(bufs.size() - done, packets.size());
    for (size_t i = 0; i < n; ++i) packets[i] = bufs[done + i].subspan(offset);
    for (size_t i = 0; i < n;) {
      VirtioHeader header;
      std::span<const std::span<uint8_t>> rest(packets.data() + i, n - i);
      size_t k = 1;
      if (offloads_) k = coalesceTcp(rest, header);
      // UDP trains only to a kernel that knows them: it agreed to hand them over.
      if (k == 1 && udp_segments_) k = coalesceUdp(rest, header);
      writeHeader(header, header_bytes);
      iov[0] = {header_bytes.data(), header_bytes.size()};
      iov[1] = {packets[i].data(), packets[i].size()};
      // The packets joined to the first one add their payloads only.
      for (size_t j = 1; j < k; ++j) {
        std::span<uint8_t> payload = packets[i + j].subspan(header.hdr_len);
        iov[j + 1] = {payload.data(), payload.size()};
      }
      if (auto s = writeOne(std::span(iov.data(), k + 1)); !s) return {done + i, s.error()};
      i += k;
    }
    done += n;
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
