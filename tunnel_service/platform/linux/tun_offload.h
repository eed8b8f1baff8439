// The TUN's segmentation offload, our side of it: with a virtio header in
// front of each packet, the system may hand over one large TCP segment or a
// train of UDP datagrams sent as one (to be cut into MTU-sized packets), or a
// packet whose checksum is only partly done.
// Nothing here trusts the header: what does not add up is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wg/packet_device.h"

namespace orv::platform {

// The header the TUN puts in front of each packet with IFF_VNET_HDR, in the
// machine's byte order.
struct VirtioHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;  // flags
  static constexpr uint8_t kGsoNone = 0;    // gso_type, without kGsoEcn
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;  // UDP datagrams of gso_size bytes each, IPv4 or IPv6
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VirtioHeader parse(std::span<const uint8_t, kSize> bytes);
};

// Turns what one TUN read gave (header, then `packet`) into whole packets:
// packet i lands in bufs[i] from `offset`, its length in sizes[i], with every
// checksum complete. More packets than `bufs` take: those that fit, and
// ErrTooManySegments. A header or packet that does not add up: no packet and
// another error (the read is dropped, reading goes on).
wg::BatchResult splitSegments(const VirtioHeader& header, std::span<const uint8_t> packet,
                              std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);

// Most packets joined into one segment, as the system's own receive offload.
inline constexpr size_t kMaxCoalesced = 64;

// How many packets from packets[0] on go to the TUN as one write (at least
// one). Packets that continue one TCP flow are joined: the first one's
// headers are rewritten for the whole segment (the others follow without
// their headers) and `header` says how the system would cut it again; a
// packet on its own is left as it is, with a header that asks for nothing.
// Only packets with right checksums and nothing unusual in their headers are
// joined, so the system sees what it would have seen packet by packet.
size_t coalesceTcp(std::span<const std::span<uint8_t>> packets, VirtioHeader& header);

// The same for UDP: datagrams of one flow, of one payload size but for a
// shorter last one, become one train the system cuts back into those very
// datagrams (IPv4 identifications counting up, as the cut gives them).
// Only for a device that negotiated UDP segmentation offload.
size_t coalesceUdp(std::span<const std::span<uint8_t>> packets, VirtioHeader& header);

// The bytes of `h` as the TUN takes them.
void writeHeader(const VirtioHeader& h, std::span<uint8_t, VirtioHeader::kSize> out);

}  // namespace orv::platform
