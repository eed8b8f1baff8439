// A packet device on /dev/net/tun (layer 3, no packet information header).
// Addresses and routes belong to whoever opens it; this only makes the
// interface, sets its MTU and moves packets.
#pragma once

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

class TunDevice final : public wg::PacketDevice {
 public:
  // Creates (or attaches to) the interface `name` ("" lets the kernel pick
  // one) and sets its MTU when `mtu` > 0. The device reports Up once.
  static base::Result<std::unique_ptr<TunDevice>> open(const std::string& name, int mtu);
  ~TunDevice() override;

  wg::BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  wg::BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override;
  base::Result<std::string> name() override { return name_; }
  std::optional<wg::PacketEvent> nextEvent() override;
  base::Status close() override;
  size_t batchSize() const override { return 1; }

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

  base::UniqueFd fd_, stop_;
  std::string name_;
  int index_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;  // reads and writes using fd_
  bool closed_ = false;
  std::deque<wg::PacketEvent> events_;
};

}  // namespace orv::platform
