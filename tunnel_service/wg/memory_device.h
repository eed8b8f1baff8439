// A packet device in memory: packets handed to inject() are what the WireGuard
// device reads; what it writes is kept for take_written(). Knocks use it as a
// device that carries nothing; tests use it as the two ends of a tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "wg/packet_device.h"

namespace orv::wg {

class MemoryDevice final : public PacketDevice {
 public:
  struct Options {
    std::string name = "mem";
    int mtu = 1420;
    bool report_up = true;      // one Up event at the start
    size_t max_written = 1024;  // older written packets are dropped beyond this
  };
  MemoryDevice();
  explicit MemoryDevice(Options opts);

  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override { return opts_.mtu; }
  base::Result<std::string> name() override { return opts_.name; }
  std::optional<PacketEvent> nextEvent() override;
  base::Status close() override;
  size_t batchSize() const override { return 1; }

  // A packet the device will read, as if the system had sent it.
  void inject(std::vector<uint8_t> packet);
  void pushEvent(PacketEvent e);
  // The next packet the WireGuard device wrote; nothing when the context ends
  // or the device was closed with nothing left.
  std::optional<std::vector<uint8_t>> takeWritten(const base::Context& ctx);
  size_t writtenCount() const;
  bool closed() const;

 private:
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> inbound_, written_;
  std::deque<PacketEvent> events_;
  size_t written_total_ = 0;
  bool closed_ = false;
};

}  // namespace orv::wg
