// The protection figures' cost on the UI thread, where they are recomputed
// every minute: a week of ordinary sessions, one session stored with a start
// in 1970, and a year of daily sessions. Run a Release build:
//   protection_stats [rounds]
#include "ui/shared/vpn/protection_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::ui::ProtectionSession;
using orv::ui::ProtectionStats;
using orv::ui::WallTime;

// Median time of one computation, in microseconds.
double medianUs(const std::vector<ProtectionSession>& sessions, WallTime now, int rounds) {
  std::vector<double> took;
  int streak = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Steady::now();
    streak += ProtectionStats::compute(sessions, now).streak_days;
    took.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  if (streak < 0) std::puts("");  // keeps the work from being optimised away
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const WallTime now = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());

  std::vector<ProtectionSession> week;
  for (int d = 0; d < 7; ++d) week.push_back({now - d * 24h - 3h, now - d * 24h - 1h, 1'000'000});
  std::vector<ProtectionSession> epoch{{WallTime{}, now, 1'000'000}};
  std::vector<ProtectionSession> year;
  for (int d = 0; d < 365; ++d) year.push_back({now - d * 24h - 3h, now - d * 24h - 1h, 1'000'000});

  std::printf("sessions                      median per computation\n");
  std::printf("a week, one a day             %10.1f us\n", medianUs(week, now, rounds));
  std::printf("one since 1970                %10.1f us\n", medianUs(epoch, now, rounds));
  std::printf("a year, one a day             %10.1f us\n", medianUs(year, now, rounds));
  return 0;
}
