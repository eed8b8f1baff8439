// The packet tap: a PacketDevice between a tunnel's WireGuard device and the
// host's packet device. The engine can put its own packets into the tunnel as
// if the system had sent them (Inject), and divert chosen answers coming out
// of the tunnel before the system sees them (a Capture).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "wg/crypto.h"
#include "wg/packet_device.h"

namespace orv::wg {

// Packets the tunnel writes that `match` picks, kept for whoever installed
// it instead of reaching the system.
class Capture {
 public:
  static constexpr size_t kQueue = 4;  // more captured packets are dropped

  explicit Capture(std::function<bool(ByteView)> match) : match_(std::move(match)) {}

  bool matches(ByteView packet) const { return match_(packet); }
  // Keeps a copy unless kQueue packets are already waiting.
  void offer(ByteView packet);
  // Wakes Wait without a packet (a timer or a context ending).
  void wake();
  // Blocks until a packet is waiting or `ready` holds, checked at every
  // wake; the packet if one is waiting.
  std::optional<std::vector<uint8_t>> wait(const std::function<bool()>& ready);

 private:
  std::function<bool(ByteView)> match_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> got_;
};

class Tap final : public PacketDevice {
 public:
  static constexpr size_t kHeadroom = 16;
  static constexpr size_t kBufferSize = 65535 + kHeadroom;
  static constexpr size_t kInjectQueue = 8;  // more injected packets are dropped

  ~Tap() override;  // closes
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Reads the next injected packet or the next batch of the wrapped device.
  // After close: 0 packets and ErrFileClosed.
  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  // Packets the capture matches go to it; the rest to the wrapped device.
  BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override { return inner_->mtu(); }
  base::Result<std::string> name() override { return inner_->name(); }
  std::optional<PacketEvent> nextEvent() override { return inner_->nextEvent(); }
  // Closes the tap and the wrapped device once; later calls return the first
  // call's result without touching the wrapped device again, whose handle may
  // by then belong to something else.
  base::Status close() override;
  size_t batchSize() const override { return batch_; }

  // Queues a packet for the tunnel; false when the queue is full.
  bool inject(std::vector<uint8_t> packet);
  // Installs `c` in place of any other capture.
  void setCapture(std::shared_ptr<Capture> c);
  // Removes `c` if it is still the one installed.
  void clearCapture(const std::shared_ptr<Capture>& c);

  const std::shared_ptr<PacketDevice>& wrapped() const { return inner_; }

 private:
  friend base::Result<std::shared_ptr<Tap>> newTap(std::shared_ptr<PacketDevice> inner);
  explicit Tap(std::shared_ptr<PacketDevice> inner);
  void pump();

  const std::shared_ptr<PacketDevice> inner_;
  const size_t batch_;

  // The pump's buffers; it does not touch them again until the reader that
  // took a batch has copied it out.
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<std::span<uint8_t>> spans_;
  std::vector<size_t> sizes_;

  enum class Handover { kIdle, kOffered, kTaken };
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  Handover state_ = Handover::kIdle;
  BatchResult pumped_;
  std::deque<std::vector<uint8_t>> inject_;

  std::atomic<std::shared_ptr<Capture>> capture_;

  std::mutex close_mu_;  // held across the one close of the wrapped device
  bool close_done_ = false;
  base::Status close_result_;

  std::jthread pump_;
};

// Wraps `inner` and starts pumping its packets; the error when no thread
// could be had (`inner` is then closed).
base::Result<std::shared_ptr<Tap>> newTap(std::shared_ptr<PacketDevice> inner);

}  // namespace orv::wg
