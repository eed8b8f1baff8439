/*
 * Keeps packets and events in queues under one mutex and one condition variable. inject() feeds
 * read(), write() feeds takeWritten(), and pushEvent() feeds nextEvent(); the three consumers
 * block until there is something for them or the device is closed. Closing ends read() and
 * nextEvent() at once, even with entries queued, while takeWritten() still hands out what is left.
 */
#include "wg/memory_device.h"

#include <algorithm>
#include <cstring>

namespace orv::wg {

MemoryDevice::MemoryDevice() : MemoryDevice(Options{}) {}

MemoryDevice::MemoryDevice(Options opts) : opts_(std::move(opts)) {
  if (opts_.report_up) events_.push_back(PacketEvent::kUp);
}

BatchResult MemoryDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !inbound_.empty(); });
  if (closed_) return {0, errFileClosed()};
  size_t n = 0;
  while (n < bufs.size() && n < sizes.size() && !inbound_.empty()) {
    std::vector<uint8_t>& p = inbound_.front();
    // A buffer with no room for the offset ends the batch, and the packet stays queued.
    if (bufs[n].size() < offset) break;
    // A packet longer than the room is cut to fit, and its tail goes away with pop_front().
    size_t len = std::min(p.size(), bufs[n].size() - offset);
    std::memcpy(bufs[n].data() + offset, p.data(), len);
    sizes[n] = len;
    inbound_.pop_front();
    ++n;
  }
  return {n, std::nullopt};
}

BatchResult MemoryDevice::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, errFileClosed()};
    for (const auto& b : bufs) {
      if (b.size() < offset) continue;
      written_.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
      ++written_total_;
      // The oldest packet makes way for the new one; written_total_ still counts it.
      if (written_.size() > opts_.max_written) written_.pop_front();
    }
  }
  // Readers, event waiters and takeWritten() share cv_, so waking just one could pick a thread
  // whose condition still doesn't hold.
  cv_.notify_all();
  return {bufs.size(), std::nullopt};
}

std::optional<PacketEvent> MemoryDevice::nextEvent() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  PacketEvent e = events_.front();
  events_.pop_front();
  return e;
}

base::Status MemoryDevice::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

void MemoryDevice::inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    inbound_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

void MemoryDevice::pushEvent(PacketEvent e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> MemoryDevice::takeWritten(const base::Context& ctx) {
  // The context's end is seen through a registration that wakes the wait.
  auto reg = ctx.onDone([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !written_.empty() || closed_ || ctx.done(); });
  // Tested on the queue alone, so a packet that is present is returned even after a close or the
  // context's end.
  if (written_.empty()) return std::nullopt;
  std::vector<uint8_t> p = std::move(written_.front());
  written_.pop_front();
  return p;
}

size_t MemoryDevice::writtenCount() const {
  std::lock_guard lk(mu_);
  return written_total_;
}

bool MemoryDevice::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace orv::wg
