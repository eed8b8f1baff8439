#include "host/exit_watchdog.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "host/log_file.h"
#include "support/testing.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;

// The stop hangs before or after the host closed the log: the line is
// written either way.
TEST(ExitWatchdogTest, AHangingStopEndsTheProcessWithCodeZeroAfterItsLine) {
  for (bool log_closed : {false, true}) {
    SCOPED_TRACE(log_closed);
    testkit::TempDir tmp;
    const auto path = tmp.path() / "vpn2.log";
    EXPECT_EXIT(
        {
          auto log = FileLog::openLog(path, base::machineClock());
          ExitWatchdog watchdog((*log)->closingLogger(), 100ms,
                                [&] { testkit::writeAll(tmp.path() / "last", "done"); });
          watchdog.arm();
          if (log_closed) (*log)->close();
          std::this_thread::sleep_for(60s);  // the stop that hangs
          std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = testkit::readAll(path);
    EXPECT_TRUE(text.ends_with(" PVQ -> vpn2[svc] error Q4V-188: the stop did not finish in 12 s → exiting\n")) << text;
    EXPECT_EQ(testkit::readAll(tmp.path() / "last"), "done") << "the last step ran before the end";
  }
}

// The last step may hang on whatever hangs the stop: the process still ends.
TEST(ExitWatchdogTest, ALastStepThatHangsDoesNotKeepTheProcess) {
  EXPECT_EXIT(
      {
        ExitWatchdog watchdog(
            {}, 10ms, [] { std::this_thread::sleep_for(600s); }, 50ms);
        watchdog.arm();
        std::this_thread::sleep_for(600s);  // the stop that hangs
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExitWatchdogTest, AStopThatFinishesInTimeDisarmsIt) {
  testkit::LogCapture capture;
  bool last = false;
  {
    ExitWatchdog watchdog(capture.logger(), 60s, [&] { last = true; });
    watchdog.arm();
  }
  EXPECT_TRUE(capture.take().empty());
  EXPECT_FALSE(last);
}

}  // namespace
}  // namespace orv::host
