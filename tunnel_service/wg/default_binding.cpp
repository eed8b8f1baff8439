#include "wg/default_binding.h"

#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/udp.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace orv::wg {

namespace {

base::Error sysError(std::string_view what, int err) { return base::errorf("{}: {}", what, base::errnoText(err)); }

base::Status setMarkOn(int fd, uint32_t mark) {
  if (fd < 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysError("set SO_MARK", errno);
  return {};
}

base::Status setIfindexOn(int fd, uint32_t index) {
  if (fd < 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return sysError("set SO_BINDTOIFINDEX", errno);
  }
  return {};
}

}  // namespace

// Messages read at once with the receive offload, each up to a whole
// offloaded run of datagrams.
constexpr size_t kGroSlots = 16;
constexpr size_t kGroSlotSize = 65535;

// One receive function's own: what a read with the receive offload brought
// in and the caller's buffers could not take yet.
struct GroReader {
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kGroSlots * kGroSlotSize);
  size_t lens[kGroSlots] = {};
  size_t segs[kGroSlots] = {};  // datagram size within each message
  Endpoint from[kGroSlots];
  size_t count = 0;  // messages read
  size_t next = 0;   // the message to take from next
  size_t at = 0;     // and where in it

  // Hands out the datagrams waiting; how many.
  size_t take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> eps, size_t room) {
    size_t out = 0;
    for (; next < count && out < room; at = 0, ++next) {
      const uint8_t* msg = data.get() + next * kGroSlotSize;
      for (; at < lens[next] && out < room; ++out) {
        size_t n = std::min({segs[next], lens[next] - at, bufs[out].size()});
        std::memcpy(bufs[out].data(), msg + at, n);
        sizes[out] = n;
        eps[out] = from[next];
        at += segs[next];
      }
      if (at < lens[next]) break;
    }
    return out;
  }
};

struct DefaultBinding::Sockets {
  base::UniqueFd v4, v6, stop;
  // Per family: sends may use the segmentation offload (a send the kernel
  // refuses turns it off for good), reads the receive offload.
  std::atomic<bool> gso4{false}, gso6{false};
  bool gro4 = false, gro6 = false;
  std::mutex mu;
  std::condition_variable idle;
  int busy = 0;
  bool closed = false;

  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++busy;
    return true;
  }
  void leave() {
    {
      std::lock_guard lk(mu);
      --busy;
    }
    idle.notify_all();
  }

  // Wakes every receive and waits until none uses the descriptors any more,
  // so they can be closed without a reader touching a reused number.
  void shut() {
    std::unique_lock lk(mu);
    if (closed) return;
    closed = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    idle.wait(lk, [&] { return busy == 0; });
    v4.reset();
    v6.reset();
  }

  // Blocks until `fd` has something to read; false once closed.
  base::Result<bool> waitReadable(int fd) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll udp socket", errno);
      }
      return p[1].revents == 0;
    }
  }

  // `gro`: the function's reader when its socket reads with the offload.
  BatchResult receive(int family, GroReader* gro, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      std::span<Endpoint> eps) {
    if (!enter()) return {0, errNetClosed()};
    struct Leave {
      Sockets* s;
      ~Leave() { s->leave(); }
    } leave{this};
    int fd = family == 4 ? v4.get() : v6.get();
    size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    if (n == 0) return {};
    if (gro != nullptr) return receiveOffloaded(fd, *gro, bufs, sizes, eps, n);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    for (;;) {
      auto ready = waitReadable(fd);
      if (!ready) return {0, ready.error()};
      if (!*ready) return {0, errNetClosed()};
      std::memset(msgs, 0, sizeof(mmsghdr) * n);
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return {0, sysError("read udp socket", errno)};
      }
      size_t out = 0;
      for (int i = 0; i < got; ++i) {
        auto ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
        if (!ep) continue;
        if (out != static_cast<size_t>(i)) std::memmove(bufs[out].data(), bufs[i].data(), msgs[i].msg_len);
        sizes[out] = msgs[i].msg_len;
        eps[out] = *ep;
        ++out;
      }
      if (out > 0) return {out, std::nullopt};
    }
  }

  // With the receive offload a message may hold several datagrams of one
  // sender, all of one size but the last: they are read into the reader's
  // own slots and handed out from there, over as many calls as it takes.
  BatchResult receiveOffloaded(int fd, GroReader& gro, std::span<const std::span<uint8_t>> bufs,
                               std::span<size_t> sizes, std::span<Endpoint> eps, size_t n) {
    if (size_t out = gro.take(bufs, sizes, eps, n); out > 0) return {out, std::nullopt};
    mmsghdr msgs[kGroSlots];
    iovec iov[kGroSlots];
    sockaddr_storage from[kGroSlots];
    alignas(cmsghdr) uint8_t control[kGroSlots][CMSG_SPACE(sizeof(int))];
    for (;;) {
      auto ready = waitReadable(fd);
      if (!ready) return {0, ready.error()};
      if (!*ready) return {0, errNetClosed()};
      std::memset(msgs, 0, sizeof msgs);
      for (size_t i = 0; i < kGroSlots; ++i) {
        iov[i] = {gro.data.get() + i * kGroSlotSize, kGroSlotSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      int got = ::recvmmsg(fd, msgs, kGroSlots, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return {0, sysError("read udp socket", errno)};
      }
      gro.count = gro.next = gro.at = 0;
      for (int i = 0; i < got; ++i) {
        auto ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
        if (!ep) continue;
        size_t len = msgs[i].msg_len;
        size_t seg = base::udpRunSegment(msgs[i].msg_hdr, len);
        size_t slot = gro.count++;
        if (slot != static_cast<size_t>(i)) {
          std::memmove(gro.data.get() + slot * kGroSlotSize, gro.data.get() + i * kGroSlotSize, len);
        }
        gro.lens[slot] = len;
        gro.segs[slot] = std::max<size_t>(seg, 1);
        gro.from[slot] = *ep;
      }
      if (size_t out = gro.take(bufs, sizes, eps, n); out > 0) return {out, std::nullopt};
    }
  }

  base::Status send(int family, std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
    if (!enter()) return errNetClosed();
    struct Leave {
      Sockets* s;
      ~Leave() { s->leave(); }
    } leave{this};
    int fd = family == 4 ? v4.get() : v6.get();
    if (fd < 0) return base::errorf("no IPv{} socket", family);
    std::atomic<bool>& gso = family == 4 ? gso4 : gso6;
    sockaddr_storage to;
    const socklen_t to_len = ep.toSockaddr(to);
    const auto* dest = reinterpret_cast<const sockaddr*>(&to);
    constexpr size_t kIov = 256;
    iovec iov[kIov];
    size_t done = 0;
    while (done < bufs.size()) {
      const size_t n = std::min(bufs.size() - done, kIov);
      for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(bufs[done + i].data()), bufs[done + i].size()};
      const bool use_gso = gso.load(std::memory_order_relaxed);
      const base::UdpSent r = base::sendUdpDatagrams(fd, {iov, n}, dest, to_len, use_gso, 0);
      done += r.sent;
      if (r.error == 0) continue;
      // EIO: the route's device cannot finish the checksums of an
      // offloaded send, and never will; EINVAL: this run does not fit
      // the path (larger than its MTU), datagram by datagram it may.
      if (use_gso && r.error == EIO) {
        gso.store(false);
        continue;
      }
      if (use_gso && r.error == EINVAL && r.refused > 1) {
        const base::UdpSent plain =
            base::sendUdpDatagrams(fd, std::span<const iovec>(iov + r.sent, r.refused), dest, to_len, false, 0);
        if (plain.error != 0) return sysError("write udp socket", plain.error);
        done += r.refused;
        continue;
      }
      return sysError("write udp socket", r.error);
    }
    return {};
  }
};

DefaultBinding::DefaultBinding(BindingOptions opts) : opts_(opts) {}

DefaultBinding::~DefaultBinding() { (void)close(); }

namespace {

// One socket of `family` bound to the wildcard address and `port`; -1 with
// errno set on failure.
base::Result<base::UniqueFd> bindSocket(int family, uint16_t port, uint32_t mark) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const char* name = family == AF_INET ? "udp4" : "udp6";
  if (!fd.valid()) return sysError(fmt::format("{} socket", name), errno);
  if (family == AF_INET6) {
    int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return sysError("set IPV6_V6ONLY", errno);
    }
  }
  if (mark != 0) {
    if (auto s = setMarkOn(fd.get(), mark); !s) return s.error();
  }
  base::growUdpBuffers(fd.get());
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    auto e = sysError(fmt::format("listen {} :{}: bind", name, port), err);
    errno = err;
    return e;
  }
  return fd;
}

// Whether the kernel takes UDP_SEGMENT on this socket.
bool canSegment(int fd) {
  if (fd < 0) return false;
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

base::Result<SocketBinding::Opened> DefaultBinding::open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (open_) return base::Error("binding is already open");
  auto s = std::make_shared<Sockets>();
  s->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->stop.valid()) return sysError("eventfd", errno);

  // With an ephemeral port, the IPv6 socket may find the IPv4 socket's port
  // taken; try a few fresh ports before giving up.
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    s->v4.reset();
    s->v6.reset();
    uint16_t actual = port;
    auto v4 = bindSocket(AF_INET, port, mark_);
    if (v4) {
      s->v4 = std::move(*v4);
      actual = boundPort(s->v4.get());
    } else if (errno != EAFNOSUPPORT) {
      return v4.error();
    }
    auto v6 = bindSocket(AF_INET6, actual, mark_);
    if (v6) {
      s->v6 = std::move(*v6);
      if (!s->v4.valid()) actual = boundPort(s->v6.get());
    } else if (errno == EADDRINUSE && port == 0 && s->v4.valid()) {
      last = v6.error();
      continue;
    } else if (errno != EAFNOSUPPORT) {
      return v6.error();
    }
    if (!s->v4.valid() && !s->v6.valid()) return base::Error("no UDP socket family is available");
    // Pins carry over to the new sockets; the owner re-pins anyway, so a
    // failure here is not fatal.
    if (v4_.ifindex != 0) (void)setIfindexOn(s->v4.get(), v4_.ifindex);
    if (v6_.ifindex != 0) (void)setIfindexOn(s->v6.get(), v6_.ifindex);

    Opened out;
    out.port = actual;
    if (opts_.offloads) {
      s->gso4 = canSegment(s->v4.get());
      s->gso6 = canSegment(s->v6.get());
      s->gro4 = base::receiveUdpRuns(s->v4.get());
      s->gro6 = base::receiveUdpRuns(s->v6.get());
    }
    for (int family : {4, 6}) {
      if (!(family == 4 ? s->v4 : s->v6).valid()) continue;
      // Only a socket that reads with the offload needs the slots.
      std::shared_ptr<GroReader> gro;
      if (family == 4 ? s->gro4 : s->gro6) gro = std::make_shared<GroReader>();
      out.receivers.push_back([s, gro, family](auto bufs, auto sizes, auto eps) {
        return s->receive(family, gro.get(), bufs, sizes, eps);
      });
    }
    open_ = std::move(s);
    return out;
  }
  return *last;
}

base::Status DefaultBinding::close() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(open_);
  }
  if (s) s->shut();
  return {};
}

base::Status DefaultBinding::setMark(uint32_t mark) {
  std::lock_guard lk(mu_);
  mark_ = mark;
  if (!open_ || !open_->enter()) return {};
  auto s = open_;
  struct Leave {
    Sockets* s;
    ~Leave() { s->leave(); }
  } leave{s.get()};
  if (auto r = setMarkOn(s->v4.get(), mark); !r) return r;
  return setMarkOn(s->v6.get(), mark);
}

base::Status DefaultBinding::send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  std::shared_ptr<Sockets> s;
  bool drop;
  {
    std::lock_guard lk(mu_);
    s = open_;
    drop = ep.ip.family == 4 ? v4_.drop : v6_.drop;
  }
  if (!s) return errNetClosed();
  if (!ep.valid()) return base::Error("invalid endpoint");
  if (drop) return {};
  return s->send(ep.ip.family, bufs, ep);
}

base::Status DefaultBinding::bindFamily(int family, uint32_t index, bool drop) {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lk(mu_);
    Family& f = family == 4 ? v4_ : v6_;
    f.ifindex = index;
    f.drop = drop;
    s = open_;
  }
  if (!s || !s->enter()) return {};
  struct Leave {
    Sockets* s;
    ~Leave() { s->leave(); }
  } leave{s.get()};
  return setIfindexOn(family == 4 ? s->v4.get() : s->v6.get(), index);
}

base::Status DefaultBinding::bindToInterface4(uint32_t index, bool drop) { return bindFamily(4, index, drop); }
base::Status DefaultBinding::bindToInterface6(uint32_t index, bool drop) { return bindFamily(6, index, drop); }

}  // namespace orv::wg
