// UDP sockets at tunnel speed: buffers that hold a fast tunnel's bursts, and
// the kernel's offloads, which pass a run of datagrams of one size (the last
// perhaps shorter) as one message: UDP_SEGMENT to send, UDP_GRO to receive.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orv::base {

// Bursts of a fast tunnel overflow the kernel's default socket buffers, and a
// dropped datagram costs the tunnelled TCP a retransmit. Best effort: the
// forcing form needs CAP_NET_ADMIN, the plain one is capped by the system.
inline void growUdpBuffers(int fd) {
  constexpr int kBytes = 4 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kBytes, sizeof kBytes) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kBytes, sizeof kBytes);
    }
  }
}

// Asks for datagrams of one sender to be read together; whether it took.
inline bool receiveUdpRuns(int fd) {
  if (fd < 0) return false;
  int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

// The size of each datagram in a message of `len` bytes read with
// receiveUdpRuns on: the control message's, or `len` for one datagram.
inline size_t udpRunSegment(msghdr& h, size_t len) {
  size_t segment = len;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      if (v > 0 && static_cast<size_t>(v) < len) segment = static_cast<size_t>(v);
    }
  }
  return segment;
}

inline constexpr size_t kMaxUdpSegments = 64;         // the kernel's UDP_MAX_SEGMENTS
inline constexpr size_t kMaxUdpSegmentBytes = 65507;  // one IPv4 UDP payload
// Room for the control message of one send (declare it alignas(cmsghdr)).
inline constexpr size_t kUdpSegmentControl = CMSG_SPACE(sizeof(uint16_t));

struct UdpRun {
  size_t count = 1;  // datagrams in the send
  size_t bytes = 0;  // their payloads together
};

// The datagrams from the first on that make one send: those of the first
// one's size and at most one shorter to end the run, no more than `most`
// (1: no offload) and kMaxUdpSegmentBytes in all. size_of(k) is the size of
// datagram k, for k < count.
template <class SizeOf>
UdpRun udpSegmentRun(size_t count, size_t most, SizeOf size_of) {
  const size_t size = size_of(0);
  UdpRun run{1, size};
  while (size > 0 && run.count < count && run.count < most) {
    const size_t next = size_of(run.count);
    if (next == 0 || next > size || run.bytes + next > kMaxUdpSegmentBytes) break;
    run.bytes += next;
    ++run.count;
    if (next < size) break;
  }
  return run;
}

// Asks the kernel to cut the payload of `h` into datagrams of `size` bytes;
// `control` holds kUdpSegmentControl bytes.
inline void setUdpSegment(msghdr& h, void* control, uint16_t size) {
  h.msg_control = control;
  h.msg_controllen = kUdpSegmentControl;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

// What a send of datagrams did: how many went, from the first, and when not
// all did, the error of the message that did not go and how many datagrams it
// held (more than one: the offload's run).
struct UdpSent {
  size_t sent = 0;
  int error = 0;  // 0: every datagram went
  size_t refused = 0;
};

// Hands `datagrams` to the kernel in sendmmsg calls, each run that
// udpSegmentRun allows as one message when `offload` is on, to `to` (nullptr
// on a connected socket), with `flags`. Stops at the first message refused and
// leaves what to do about it to the caller; an interrupted call is retried.
inline UdpSent sendUdpDatagrams(int fd, std::span<const iovec> datagrams, const sockaddr* to, socklen_t to_len,
                                bool offload, int flags) {
  constexpr size_t kBatch = 64;  // messages per sendmmsg
  mmsghdr msgs[kBatch];
  size_t runs[kBatch];
  alignas(cmsghdr) char control[kBatch][kUdpSegmentControl];
  UdpSent r;
  while (r.sent < datagrams.size()) {
    std::memset(msgs, 0, sizeof msgs);
    size_t m = 0;
    for (size_t i = r.sent; i < datagrams.size() && m < kBatch; ++m) {
      const size_t size = datagrams[i].iov_len;
      const size_t run = udpSegmentRun(datagrams.size() - i, offload ? kMaxUdpSegments : 1, [&](size_t k) {
                           return datagrams[i + k].iov_len;
                         }).count;
      msghdr& h = msgs[m].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = to != nullptr ? to_len : 0;
      h.msg_iov = const_cast<iovec*>(&datagrams[i]);
      h.msg_iovlen = run;
      if (run > 1) setUdpSegment(h, control[m], static_cast<uint16_t>(size));
      runs[m] = run;
      i += run;
    }
    const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.refused = runs[0];
      return r;
    }
    for (int k = 0; k < sent; ++k) r.sent += runs[k];
  }
  return r;
}

}  // namespace orv::base
