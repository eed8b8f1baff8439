// The system-bus signals the service follows, against a private bus daemon
// on which the test plays logind and the service manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/linux/systemd.h"
#include "support/testing.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@PATH@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct SystemState {
  std::mutex mu;
  std::string value = "running";
  void set(std::string v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

int getSystemState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  auto* state = static_cast<SystemState*>(userdata);
  std::lock_guard lock(state->mu);
  return sd_bus_message_append(reply, "s", state->value.c_str());
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SystemState", "s", getSystemState, 0, 0),
    SD_BUS_VTABLE_END,
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    const auto socket = tmp_.path() / "bus";
    std::string config = kConfig;
    config.replace(config.find("@PATH@"), 6, socket.string());
    testkit::writeAll(tmp_.path() / "bus.conf", config);
    const std::string arg = "--config-file=" + (tmp_.path() / "bus.conf").string();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", static_cast<char*>(nullptr));
      ::_exit(98);
    }
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket); i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(socket));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    // The socket's file appears at bind(), a moment before the daemon
    // listens: on a busy machine the first connects can be refused.
    int opened = -1;
    for (int i = 0; i < 400 && (opened = sd_bus_open_system(&fake_)) < 0; i++) std::this_thread::sleep_for(5ms);
    ASSERT_GE(opened, 0);
  }
  // Answers calls to the fake on a thread of its own; the test thread must
  // not touch the fake's connection afterwards (sd-bus is single-threaded).
  void serve() {
    serving_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(fake_, nullptr) > 0) {
        }
        sd_bus_wait(fake_, 20'000);
      }
    });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      stop_ = true;
      serving_.join();
    }
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(fake_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  testkit::TempDir tmp_;
  pid_t daemon_ = -1;
  sd_bus* fake_ = nullptr;  // logind and the service manager, played by the test
  sd_bus_slot* slot_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
};

TEST_F(BusTest, OnlyTheEndOfASleepFromLogindCountsAsAResume) {
  std::atomic<int> resumes{0};
  SleepWatcher watcher([&] { resumes++; });
  ASSERT_TRUE(watcher.active());
  // Before the fake owns logind's name, its signals are not logind's.
  ASSERT_GE(
      sd_bus_emit_signal(fake_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 0),
      0);
  ASSERT_GE(sd_bus_request_name(fake_, "org.freedesktop.login1", 0), 0);
  for (int going : {1, 0, 1, 0}) {
    ASSERT_GE(sd_bus_emit_signal(fake_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", going),
              0);
  }
  ASSERT_GE(sd_bus_flush(fake_), 0);
  for (int i = 0; i < 2000 && resumes < 2; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resumes.load(), 2);
}

TEST_F(BusTest, ShutdownIsSeenFromTheManagersState) {
  EXPECT_FALSE(shutdownInProgress()) << "no manager on the bus";
  SystemState state;
  ASSERT_GE(sd_bus_add_object_vtable(fake_, &slot_, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                     kManagerVtable, &state),
            0);
  ASSERT_GE(sd_bus_request_name(fake_, "org.freedesktop.systemd1", 0), 0);
  serve();
  EXPECT_FALSE(shutdownInProgress());
  state.set("stopping");
  EXPECT_TRUE(shutdownInProgress());
}

}  // namespace
}  // namespace orv::platform
