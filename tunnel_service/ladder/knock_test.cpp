#include "ladder/knock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "base/thread.h"
#include "support/testing.h"
#include "wg/default_binding.h"
#include "wg/device.h"
#include "wg/memory_device.h"
#include "wg/uapi.h"

namespace orv::ladder {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HasHandshake, Lines) {
  struct Case {
    std::string config;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"errno=0\n", false},
           {"public_key=ab\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nerrno=0\n", false},
           {"last_handshake_time_sec=0", false},
           {"last_handshake_time_sec=1700000000\n", true},
           {"last_handshake_time_sec=1", true},
           {"last_handshake_time_sec=00\n", true},
           {"last_handshake_time_nsec=5\nlast_handshake_time_sec=0\n", false},
           {"x_last_handshake_time_sec=5\n", false},
           {"last_handshake_time_sec=0\nlast_handshake_time_sec=7\n", true},
       }) {
    EXPECT_EQ(hasHandshake(c.config), c.want) << c.config;
  }
}

// A binding whose datagrams never leave: the knock through it stays silent.
class Mute final : public wg::SocketBinding {
 public:
  base::Result<Opened> open(uint16_t port) override { return inner_.open(port); }
  base::Status close() override { return inner_.close(); }
  base::Status setMark(uint32_t mark) override { return inner_.setMark(mark); }
  base::Status send(std::span<const std::span<const uint8_t>>, const wg::Endpoint&) override { return {}; }
  size_t batchSize() const override { return inner_.batchSize(); }

 private:
  wg::DefaultBinding inner_;
};

class KnockTest : public ::testing::Test {
 protected:
  KnockTest() {
    params_.private_key = wg::generatePrivateKey();
    params_.node_public_key = wg::publicKeyOf(wg::generatePrivateKey());
    params_.clock = &clock_;
    params_.tasks = &tasks_;
    params_.sockets.new_bind = [this]() -> std::shared_ptr<wg::SocketBinding> {
      int n = ++binds_;
      if (n <= mute_first_) return std::make_shared<Mute>();
      return std::make_shared<wg::DefaultBinding>();
    };
  }
  ~KnockTest() override { tasks_.wait(); }

  // A UDP port on 127.0.0.1 that takes datagrams and never answers.
  std::string silentEndpoint() {
    silent_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(silent_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }

  // Our own device answering handshakes from the knock's key on 127.0.0.1.
  std::string responder() {
    wg::PrivateKey key = wg::generatePrivateKey();
    params_.node_public_key = wg::publicKeyOf(key);
    responder_ = wg::Device::create(std::make_shared<wg::MemoryDevice>(), std::make_shared<wg::DefaultBinding>(),
                                    logx::Logger());
    std::string text = fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.9.0.2/32\n", wg::keyHex(key.view()),
                                   wg::keyHex(wg::publicKeyOf(params_.private_key)));
    EXPECT_TRUE(responder_->applyConfig(text));
    EXPECT_TRUE(responder_->up());
    return fmt::format("127.0.0.1:{}", responder_->port());
  }

  // Runs knock() while moving the fake clock in poll-sized steps until it returns.
  KnockResult drive(const base::Context& ctx = base::Context::background()) {
    std::atomic<bool> done{false};
    KnockResult r;
    std::jthread knocker([&] {
      r = knock(ctx, params_);
      done = true;
    });
    while (!done) {
      clock_.advance(milliseconds(20));
      std::this_thread::sleep_for(milliseconds(1));
    }
    return r;
  }

  // Blocks (in real time) until `n` bindings were made and `timers` timers wait.
  void awaitSetup(int n, size_t timers) {
    while (binds_ < n) std::this_thread::yield();
    clock_.awaitPending(timers);
  }

  base::FakeClock clock_;
  base::TaskGroup tasks_;
  KnockParams params_;
  std::atomic<int> binds_{0};
  int mute_first_ = 0;
  base::UniqueFd silent_;
  std::unique_ptr<wg::Device> responder_;
};

// Whether a second knock (its own device and binding) starts, by SecondAfter;
// silence lasts the whole window.
TEST_F(KnockTest, SecondKnockAndSilence) {
  struct Case {
    std::chrono::nanoseconds window, second_after;
    int devices;
  };
  for (const Case& c : std::vector<Case>{
           {seconds(0), seconds(0), 2},  // 2 s window, second after 1 s
           {seconds(0), milliseconds(500), 2},
           {seconds(0), milliseconds(-1), 1},  // negative: none
           {seconds(0), seconds(2), 1},        // not shorter than the window
           {seconds(0), seconds(3), 1},
           {seconds(5), seconds(3), 2},
       }) {
    SCOPED_TRACE(fmt::format("window={} second={}", base::durationText(c.window), base::durationText(c.second_after)));
    binds_ = 0;
    params_.endpoint = silentEndpoint();
    params_.window = c.window;
    params_.second_after = c.second_after;
    const auto window = c.window > seconds(0) ? c.window : std::chrono::nanoseconds(seconds(2));
    const base::MonoTime start = clock_.mono();

    std::atomic<bool> done{false};
    KnockResult r{seconds(9), true, std::nullopt};
    std::jthread knocker([&] {
      r = knock(base::Context::background(), params_);
      done = true;
    });
    // The window's deadline, the first knock's poll and the pending second knock.
    awaitSetup(1, c.devices == 2 ? 3 : 2);
    clock_.advance(window - std::chrono::nanoseconds(1));
    while (binds_ < c.devices) std::this_thread::yield();
    EXPECT_FALSE(done);
    clock_.advance(std::chrono::nanoseconds(1));
    knocker.join();
    tasks_.wait();
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.took, std::chrono::nanoseconds::zero());
    EXPECT_EQ(clock_.mono() - start, window);
    EXPECT_EQ(binds_, c.devices);
  }
}

TEST_F(KnockTest, CallerContextEndingReturnsAtOnce) {
  params_.endpoint = silentEndpoint();
  auto ctx = base::Context::withCancel(base::Context::background());
  KnockResult r{seconds(9), true, std::nullopt};
  std::jthread knocker([&] { r = knock(ctx, params_); });
  awaitSetup(1, 3);
  ctx.cancel();
  knocker.join();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.took, std::chrono::nanoseconds::zero());
  tasks_.wait();
  EXPECT_EQ(binds_, 1);  // the second knock never started
}

TEST_F(KnockTest, HandshakeAnswers) {
  params_.endpoint = responder();
  params_.window = seconds(30);  // room for a slow machine; the clock is fake
  params_.second_after = milliseconds(-1);
  KnockResult r = drive();
  EXPECT_TRUE(r.answered);
  EXPECT_GT(r.took, std::chrono::nanoseconds::zero());
  EXPECT_LT(r.took, seconds(30));
  tasks_.wait();
  EXPECT_EQ(binds_, 1);
}

// The first knock's datagrams are lost; the answer to the second one counts
// from the start of the knock, the delay included.
TEST_F(KnockTest, OnlyTheSecondKnockAnswers) {
  params_.endpoint = responder();
  params_.window = seconds(30);
  mute_first_ = 1;
  KnockResult r = drive();
  EXPECT_TRUE(r.answered);
  EXPECT_GE(r.took, seconds(1));
  EXPECT_LT(r.took, seconds(30));
  tasks_.wait();
  EXPECT_EQ(binds_, 2);
}

// A knock whose task or device cannot have its threads fails at once, with
// the start's error: no answer, and no silence waited out.
TEST_F(KnockTest, AKnockThatCannotStartFailsAtOnce) {
  params_.endpoint = silentEndpoint();
  for (const char* name : {"knock", "wg ", "wg receive"}) {
    SCOPED_TRACE(name);
    const base::MonoTime start = clock_.mono();
    std::atomic<bool> done{false};
    KnockResult r;
    std::jthread knocker([&] {
      base::testing::RefuseThreads refuse(name);
      r = knock(base::Context::background(), params_);
      done = true;
    });
    const bool at_once = testkit::waitFor([&] { return done.load(); }, seconds(30));
    if (!at_once) clock_.advance(seconds(2));  // the window frees it
    knocker.join();
    tasks_.wait();
    EXPECT_TRUE(at_once) << "the knock waited for its window";
    EXPECT_FALSE(r.answered);
    ASSERT_TRUE(r.failed);
    EXPECT_TRUE(r.failed->text().starts_with(fmt::format("start {}", name))) << r.failed->text();
    EXPECT_EQ(clock_.mono(), start);
  }
}

}  // namespace
}  // namespace orv::ladder
