/*
 * Adds injected packets to what a tunnel reads from its packet device and diverts captured ones
 * from what it writes. A pump thread reads the wrapped device into the tap's own buffers and
 * offers each batch under mu_; a reader takes it, copies it out unlocked and hands the buffers
 * back before the pump reads again. Injected packets wait in a queue of their own, which readers
 * empty first. Closing sets a flag, wakes the waiters, closes the wrapped device and joins the
 * pump.
 */
#include "wg/tap.h"

#include <algorithm>
#include <cstring>

#include "base/thread.h"

namespace orv::wg {

namespace {

// Copies `from` into `to` after `offset`, cut to fit; the length copied.
size_t copyIn(std::span<uint8_t> to, size_t offset, ByteView from) {
  // Also keeps the subtraction below from wrapping. A 66-byte buffer with offset 16 takes 50 bytes
  // of a 100-byte packet.
  if (to.size() < offset) return 0;
  size_t n = std::min(from.size(), to.size() - offset);
  if (n != 0) std::memcpy(to.data() + offset, from.data(), n);
  return n;
}

}  // namespace

// ---- Capture ----

void Capture::offer(ByteView packet) {
  {
    std::lock_guard lk(mu_);
    if (got_.size() >= kQueue) return;
    got_.emplace_back(packet.begin(), packet.end());
  }
  cv_.notify_all();
}

void Capture::wake() {
  { std::lock_guard lk(mu_); }  // a waiter between its check and its sleep sees the change
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> Capture::wait(const std::function<bool()>& ready) {
  std::unique_lock lk(mu_);
  // ready runs with mu_ held, so it must not call offer, wake or wait on this capture.
  cv_.wait(lk, [&] { return !got_.empty() || ready(); });
  if (got_.empty()) return std::nullopt;
  std::vector<uint8_t> p = std::move(got_.front());
  got_.pop_front();
  return p;
}

// ---- Tap ----

base::Result<std::shared_ptr<Tap>> newTap(std::shared_ptr<PacketDevice> inner) {
  std::shared_ptr<Tap> t(new Tap(std::move(inner)));
  // The thread gets a plain pointer, so it does not keep the tap alive; the tap's destructor
  // closes and joins it.
  auto pump = base::startThread("wg tap pump", [p = t.get()] { p->pump(); });
  if (!pump.ok()) return pump.error();  // t closes the device as it goes
  t->pump_ = std::move(*pump);
  return t;
}

Tap::Tap(std::shared_ptr<PacketDevice> inner)
    : inner_(std::move(inner)),
      batch_(std::max<size_t>(1, inner_->batchSize())),
      bufs_(batch_, std::vector<uint8_t>(kBufferSize)),
      spans_(bufs_.begin(), bufs_.end()),
      sizes_(batch_) {}

Tap::~Tap() { (void)close(); }

void Tap::pump() {
  for (;;) {
    BatchResult r = inner_->read(spans_, sizes_, kHeadroom);
    {
      std::unique_lock lk(mu_);
      if (closed_) return;
      pumped_ = r;
      state_ = Handover::kOffered;
      cv_.notify_all();
      // Taken and copied out; or the tap closed, and the batch is dropped.
      cv_.wait(lk, [&] { return closed_ || state_ == Handover::kIdle; });
      if (state_ != Handover::kIdle) return;
    }
    // The error has already reached a reader with its batch; after a fatal one only injected
    // packets still arrive.
    if (r.err && !r.err->is(errTooManySegments())) return;
  }
}

BatchResult Tap::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (bufs.empty() || sizes.empty()) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !inject_.empty() || state_ == Handover::kOffered; });
  if (closed_) return {0, errFileClosed()};
  if (!inject_.empty()) {
    std::vector<uint8_t> p = std::move(inject_.front());
    inject_.pop_front();
    lk.unlock();
    sizes[0] = copyIn(bufs[0], offset, p);
    return {1, std::nullopt};
  }
  // Other readers wait for kOffered, so the batch has one owner and can be copied without the
  // lock.
  state_ = Handover::kTaken;
  BatchResult batch = pumped_;
  lk.unlock();

  size_t n = std::min({batch.count, batch_, bufs.size(), sizes.size()});
  for (size_t i = 0; i < n; ++i) {
    sizes[i] =
        copyIn(bufs[i], offset, ByteView(bufs_[i].data() + kHeadroom, std::min(sizes_[i], kBufferSize - kHeadroom)));
  }

  lk.lock();
  if (state_ == Handover::kTaken) state_ = Handover::kIdle;
  lk.unlock();
  cv_.notify_all();
  return {n, batch.err};
}

BatchResult Tap::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // Loaded once, so one capture judges the whole batch even if it is replaced meanwhile.
  std::shared_ptr<Capture> cap = capture_.load();
  if (!cap) return inner_->write(bufs, offset);

  std::vector<std::span<uint8_t>> pass;
  pass.reserve(bufs.size());
  for (std::span<uint8_t> b : bufs) {
    if (b.size() >= offset) {
      ByteView packet(b.data() + offset, b.size() - offset);
      if (cap->matches(packet)) {
        cap->offer(packet);
        continue;
      }
    }
    pass.push_back(b);
  }
  if (!pass.empty()) {
    BatchResult r = inner_->write(pass, offset);
    if (r.err) return {0, r.err};
  }
  return {bufs.size(), std::nullopt};
}

base::Status Tap::close() {
  // Held through the join, so concurrent callers wait here and then get the stored result. The
  // pump takes only mu_, so it can still finish.
  std::lock_guard once(close_mu_);
  if (close_done_) return close_result_;
  {
    std::lock_guard lk(mu_);
    // Set before the wrapped device closes, so the pump finds it when its read ends and offers
    // nothing.
    closed_ = true;
  }
  cv_.notify_all();
  close_result_ = inner_->close();
  close_done_ = true;
  // The wrapped device's close ended the pump's read; it is gone soon after.
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  return close_result_;
}

bool Tap::inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || inject_.size() >= kInjectQueue) return false;
    inject_.push_back(std::move(packet));
  }
  cv_.notify_all();
  return true;
}

void Tap::setCapture(std::shared_ptr<Capture> c) { capture_.store(std::move(c)); }

void Tap::clearCapture(const std::shared_ptr<Capture>& c) {
  // A copy, since a failed exchange overwrites its expected value.
  std::shared_ptr<Capture> expected = c;
  capture_.compare_exchange_strong(expected, nullptr);
}

}  // namespace orv::wg
