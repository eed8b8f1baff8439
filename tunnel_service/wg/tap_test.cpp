/*
 * Drives a Tap from both ends without a real device. ScriptedDevice plays the wrapped device:
 * tests push batches for the pump to read and inspect what was written. Reader supplies the
 * caller's buffers and picks the packets out of them again. The TapTest fixture builds a new tap,
 * and with it a running pump thread, for each test; awaitReads lets a test wait until that thread
 * has reached a given read.
 */
#include "wg/tap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> packet(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// A wrapped device that reads scripted batches, keeps what is written and
// counts closes. Like a device on a raw descriptor, it must be closed once:
// a second close would hit whatever reused the number.
class ScriptedDevice final : public PacketDevice {
 public:
  // Packets and error come back from one read call, so an error can accompany data.
  struct Batch {
    std::vector<std::vector<uint8_t>> packets;
    std::optional<base::Error> err;
  };

  explicit ScriptedDevice(size_t batch) : batch_(batch) {}

  BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    // Counted on entry, before blocking, so awaitReads(1) returns while the pump is still waiting
    // for a batch.
    ++reads_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !script_.empty(); });
    if (closed_) return {0, errFileClosed()};
    Batch b = std::move(script_.front());
    script_.pop_front();
    // The script must keep to the buffers passed: no more packets than there are spans, and each
    // short enough to fit after the offset.
    for (size_t i = 0; i < b.packets.size(); ++i) {
      std::copy(b.packets[i].begin(), b.packets[i].end(), bufs[i].begin() + static_cast<ptrdiff_t>(offset));
      sizes[i] = b.packets[i].size();
    }
    return {b.packets.size(), b.err};
  }
  BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(mu_);
    if (write_error_) return {0, write_error_};
    std::vector<std::vector<uint8_t>> batch;
    for (auto b : bufs) batch.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
    // One entry per call, so tests can tell a single batch from separate writes.
    written_.push_back(std::move(batch));
    return {bufs.size(), std::nullopt};
  }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("scripted"); }
  std::optional<PacketEvent> nextEvent() override { return std::nullopt; }
  base::Status close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    if (++closes_ > 1) return base::Error("closed a descriptor twice");
    return {};
  }
  size_t batchSize() const override { return batch_; }

  void push(Batch b) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(b));
    cv_.notify_all();
  }
  // Waits (in real time, against a hang) until the pump has called read n times.
  bool awaitReads(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reads_ >= n; });
  }
  int reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::vector<std::vector<std::vector<uint8_t>>> written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  void failWrites(base::Error e) {
    std::lock_guard lk(mu_);
    // Stays set: every later write fails and records nothing.
    write_error_ = std::move(e);
  }

 private:
  const size_t batch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> script_;
  std::vector<std::vector<std::vector<uint8_t>>> written_;
  std::optional<base::Error> write_error_;
  bool closed_ = false;
  int reads_ = 0, closes_ = 0;
};

// The caller's side of a read: `n` buffers of `size` bytes, packets at `offset`.
struct Reader {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  size_t offset;

  // The 0xEE fill marks bytes no read has touched, in the headroom and past the packet.
  Reader(size_t n, size_t size, size_t off) : storage(n, std::vector<uint8_t>(size, 0xEE)), sizes(n), offset(off) {
    bufs.assign(storage.begin(), storage.end());
  }
  BatchResult read(Tap& t) { return t.read(bufs, sizes, offset); }
  std::vector<uint8_t> got(size_t i) const {
    auto from = storage[i].begin() + static_cast<ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(sizes[i]));
  }
};

struct TapTest : ::testing::Test {
  // Declared before tap, whose initialiser needs it. The batch size of 2 also limits how many
  // packets a pushed batch may hold.
  std::shared_ptr<ScriptedDevice> inner = std::make_shared<ScriptedDevice>(2);
  std::shared_ptr<Tap> tap = newTap(inner).value();
};

TEST_F(TapTest, PassesThroughWhatItDoesNotReplace) {
  EXPECT_EQ(tap->batchSize(), 2u);
  EXPECT_EQ(*tap->mtu(), 1420);
  EXPECT_EQ(*tap->name(), "scripted");
}

TEST_F(TapTest, PumpedBatchIsCutToTheCallersBuffers) {
  inner->push({{packet(100, 1), packet(10, 2)}, std::nullopt});
  // Leaves 50 bytes after the headroom, so the 100-byte packet is cut to 50 and the 10-byte one
  // fits whole.
  Reader r(2, 16 + 50, 16);
  BatchResult got = r.read(*tap);
  ASSERT_EQ(got.count, 2u);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(r.got(0), packet(50, 1));
  EXPECT_EQ(r.got(1), packet(10, 2));
  EXPECT_EQ(r.storage[0][15], 0xEE) << "the headroom is the caller's";
  EXPECT_EQ(r.storage[1][26], 0xEE) << "nothing past the packet is touched";
}

TEST_F(TapTest, InjectedPacketsComeOneAtATimeAndAtMostEightWait) {
  // Nothing is scripted, so the pump stays blocked and only injected packets can answer the reads.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tap->inject(packet(20, static_cast<uint8_t>(i))));
  EXPECT_FALSE(tap->inject(packet(20, 9))) << "a full queue drops";
  // 24 bytes less 16 of headroom leave room for 8 of each packet's 20. Two buffers are offered,
  // yet each read returns one packet.
  Reader r(2, 16 + 8, 16);
  for (int i = 0; i < 8; ++i) {
    BatchResult got = r.read(*tap);
    ASSERT_EQ(got.count, 1u);
    EXPECT_EQ(r.got(0), packet(8, static_cast<uint8_t>(i))) << "cut to fit";
  }
}

// The pump reads the next batch only once the last one was copied out, keeps
// going after "too many segments" and stops at any other error; injected
// packets still pass after that.
TEST_F(TapTest, PumpHandsOverBatchByBatchAndStopsOnARealError) {
  ASSERT_TRUE(inner->awaitReads(1));
  inner->push({{packet(30, 1)}, errTooManySegments()});
  // Both batches are queued up front; the pump fetches this one only after the first has been
  // copied out.
  inner->push({{packet(30, 2)}, base::Error("device gone")});
  Reader r(2, 100, 16);

  BatchResult first = r.read(*tap);
  ASSERT_EQ(first.count, 1u);
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.err->is(errTooManySegments()));
  EXPECT_EQ(r.got(0), packet(30, 1));

  BatchResult second = r.read(*tap);
  ASSERT_EQ(second.count, 1u);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err->text(), "device gone");
  EXPECT_EQ(r.got(0), packet(30, 2));

  // The inject queue does not depend on the pump, which ends with the error above.
  ASSERT_TRUE(tap->inject(packet(5, 7)));
  EXPECT_EQ(r.read(*tap).count, 1u);
  EXPECT_EQ(r.got(0), packet(5, 7));
  EXPECT_EQ(inner->reads(), 2) << "no read after the error";
}

TEST_F(TapTest, WritesPassWholeWithoutACapture) {
  std::vector<uint8_t> a(16 + 4, 3), b(16 + 6, 4);
  std::vector<std::span<uint8_t>> bufs{a, b};
  BatchResult r = tap->write(bufs, 16);
  EXPECT_EQ(r.count, 2u);
  auto w = inner->written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (std::vector<std::vector<uint8_t>>{packet(4, 3), packet(6, 4)}));
}

TEST_F(TapTest, CaptureDivertsMatchesKeepsFourAndPassesTheRestInOneBatch) {
  // Packets starting with 0xCC are the ones the capture wants.
  auto cap = std::make_shared<Capture>([](ByteView p) { return !p.empty() && p[0] == 0xCC; });
  tap->setCapture(cap);
  std::vector<std::vector<uint8_t>> storage;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> p(16, 0);
    p.push_back(0xCC);
    p.push_back(static_cast<uint8_t>(i));
    storage.push_back(p);
  }
  // Sits between captured packets, so the batch has to be split around it: seven buffers, six of
  // them matches.
  storage.insert(storage.begin() + 2, std::vector<uint8_t>(16 + 3, 0x11));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());

  BatchResult r = tap->write(bufs, 16);
  EXPECT_EQ(r.count, 7u) << "captured packets count as written";
  EXPECT_FALSE(r.err);
  auto w = inner->written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (std::vector<std::vector<uint8_t>>{packet(3, 0x11)})) << "captured packets never reach the system";

  for (uint8_t i = 0; i < 4; ++i) {
    // ready is true at once, so an empty queue gives nothing instead of blocking.
    auto got = cap->wait([] { return true; });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<uint8_t>{0xCC, i}));
  }
  EXPECT_FALSE(cap->wait([] { return true; })) << "the queue holds four; the rest were dropped";

  // A capture is removed by identity, so this one, never installed, changes nothing. After the
  // second call the 0xCC packet at the front of bufs goes to the device.
  tap->clearCapture(std::make_shared<Capture>([](ByteView) { return true; }));
  tap->clearCapture(cap);
  (void)tap->write(std::span(bufs.data(), 1), 16);
  EXPECT_EQ(inner->written().size(), 2u) << "only the installed capture is removed, and then packets pass again";
}

TEST_F(TapTest, WriteErrorReturnsZero) {
  inner->failWrites(base::Error("no buffer space"));
  std::vector<uint8_t> a(16 + 4, 3);
  std::vector<std::span<uint8_t>> bufs{a};
  // The two rounds take different paths: without a capture the wrapped device's result is returned
  // as it is; with one, the unmatched packets are collected first and the error is passed on with
  // a count of 0.
  for (bool with_capture : {false, true}) {
    if (with_capture) tap->setCapture(std::make_shared<Capture>([](ByteView) { return false; }));
    BatchResult r = tap->write(bufs, 16);
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "no buffer space");
  }
}

// Closing twice must not close the wrapped device twice: its handle may be
// someone else's by then.
TEST_F(TapTest, CloseIsIdempotentAndEndsReads) {
  Reader r(2, 100, 16);
  auto blocked = std::async(std::launch::async, [&] { return r.read(*tap); });
  // Shows that the pump has entered its read, not that the reader is blocked; the reader gets
  // errFileClosed whether it arrives before or after the close.
  ASSERT_TRUE(inner->awaitReads(1));

  EXPECT_TRUE(tap->close());
  // Returns the stored result; a second close of the device would have given an error.
  EXPECT_TRUE(tap->close());
  EXPECT_EQ(inner->closes(), 1);

  BatchResult ended = blocked.get();
  EXPECT_EQ(ended.count, 0u);
  ASSERT_TRUE(ended.err);
  EXPECT_TRUE(ended.err->is(errFileClosed()));

  // A closed tap refuses packets even with an empty queue.
  EXPECT_FALSE(tap->inject(packet(5, 1)));
  BatchResult after = r.read(*tap);
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->is(errFileClosed()));
}

TEST_F(TapTest, ConcurrentClosesCloseTheWrappedDeviceOnce) {
  std::vector<std::jthread> closers;
  // Each caller, first or not, gets the result of the one close.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { EXPECT_TRUE(tap->close()); });
  // Destroying the jthreads joins them, so every close has returned before the count is checked.
  closers.clear();
  EXPECT_EQ(inner->closes(), 1);
}

}  // namespace
}  // namespace orv::wg
