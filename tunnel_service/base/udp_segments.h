// UDP segmentation offload (UDP_SEGMENT): a run of datagrams of one size, the
// last perhaps shorter, handed to the kernel as one send that it cuts again.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace orv::base {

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

}  // namespace orv::base
