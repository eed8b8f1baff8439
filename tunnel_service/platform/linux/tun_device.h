// A packet device on /dev/net/tun (layer 3, no packet information header).
// Addresses and routes belong to whoever opens it; this only makes the
// interface, sets its MTU and moves packets.
//
// With offloads (where the kernel has them) the system hands over large TCP
// segments and UDP datagram trains with a virtio header, cut here into
// packets of the interface's MTU; a read then yields many packets. A write
// joins the packets of one flow the same way, TCP where the kernel agreed to
// segments, UDP where it agreed to UDP trains too. Without, one packet per
// read and per write.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "wg/packet_device.h"

namespace orv::platform {

struct TunOptions {
  // Segmentation and checksum offloads when the kernel has them; off keeps
  // the plain path (tests run both).
  bool offloads = true;
};

class TunDevice final : public wg::PacketDevice {
 public:
  // Most packets one read yields with offloads.
  static constexpr size_t kOffloadBatch = 128;

  // Creates (or attaches to) the interface `name` ("" lets the kernel pick
  // one) and sets its MTU when `mtu` > 0. The device reports Up once.
  static base::Result<std::unique_ptr<TunDevice>> open(const std::string& name, int mtu, TunOptions opts = {});
  ~TunDevice() override;

  wg::BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  wg::BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override;
  base::Result<std::string> name() override { return name_; }
  std::optional<wg::PacketEvent> nextEvent() override;
  base::Status close() override;
  size_t batchSize() const override { return offloads_ ? kOffloadBatch : 1; }
  // True when reads carry the virtio header and may be large segments.
  bool offloads() const { return vnet_hdr_; }
  // True when the kernel may also hand over UDP datagrams sent as one.
  bool udpSegments() const { return udp_segments_; }

  // The kernel's interface index.
  int index() const { return index_; }
  // Sets the MTU of the interface.
  base::Status setMtu(int mtu);
  // Sets or clears IFF_UP.
  base::Status setLinkUp(bool up);

 private:
  TunDevice() = default;
  bool enter();
  void leave();
  // Reads one packet (or large segment) into `dst`; the byte count, or an
  // error that ends reading. Waits on the stop signal too.
  base::Result<size_t> readOne(std::span<uint8_t> dst);
  // Writes one packet (or joined segment), waiting while the queue is full.
  base::Status writeOne(std::span<const iovec> iov);

  base::UniqueFd fd_, stop_;
  std::string name_;
  int index_ = 0;
  bool vnet_hdr_ = false;      // every packet carries a virtio header
  bool offloads_ = false;      // and the kernel may send segments
  bool udp_segments_ = false;  // UDP ones too

  std::mutex read_mu_;                   // one reader of read_buf_ at a time
  std::unique_ptr<uint8_t[]> read_buf_;  // a whole segment and its header

  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;  // reads and writes using fd_
  bool closed_ = false;
  std::deque<wg::PacketEvent> events_;
};

}  // namespace orv::platform
