// appLog's cost: masked lines per second through the masker and the writer
// thread into the rotating files, and the time one call takes on the calling
// thread (median, 99th percentile) while the writer works, and the masker on
// long texts that would make a backtracking expression crawl. Console output is
// off so the terminal is not what is measured. Run a Release build:
//   applog [lines]
#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ui/core/app_log.h"
#include "ui/core/clock.h"
#include "ui/core/log_masker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ordinary lines, one in four with something the masker must hide.
QString line(int i) {
  switch (i % 8) {
    case 0:
      return QStringLiteral("Route: /home -> /servers");
    case 1:
      return QStringLiteral("Holder: VpnConnectionCubit -> VpnConnectionState{status=connecting, servers=#42}");
    case 2:
      return QStringLiteral("Q4Q-1702 login: failed -> NetworkFailure(network) for jane.doe@example.com");
    case 3:
      return QStringLiteral("vpn: connected to 10.66.0.1 in 812 ms, attempt %1").arg(i);
    case 4:
      return QStringLiteral("Подключение к серверу 東京 — ok");
    case 5:
      return QStringLiteral("session: refresh_token=ZXhhbXBsZS10b2tlbi12YWx1ZQ expires in 3600 s");
    case 6:
      return QStringLiteral("Splash: services ready in 412 ms, consent=false, onboarding=false");
    default:
      return QStringLiteral("servers: catalogue 182 countries, 59 cities, digest 0123456789abcdef0123456789abcdef");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int lines = argc > 1 ? std::atoi(argv[1]) : 400'000;
  QTemporaryDir dir;
  orv::ui::FakeClock clock;  // flushes come from the full buffer and the end
  orv::ui::DiagnosticLog::Options options;
  options.console = false;

  // Throughput: from the first call until every line is masked and on disk.
  {
    orv::ui::DiagnosticLog log(options);
    log.start(clock, dir.path());
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) log.append(orv::ui::LogLevel::kInfo, line(i));
    log.shutdown(std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("throughput: %d lines in %.3f s = %.0f lines/s\n", lines, seconds, lines / seconds);
  }

  // Latency of one call, paced so the writer keeps up as in real use.
  {
    orv::ui::DiagnosticLog log(options);
    log.start(clock, dir.path());
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(lines / 4));
    for (int i = 0; i < lines / 4; ++i) {
      const QString text = line(i);
      const auto t0 = Clock::now();
      log.append(orv::ui::LogLevel::kInfo, text);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 64 == 63) log.settle();
    }
    log.shutdown(std::chrono::minutes(5));
    std::sort(micros.begin(), micros.end());
    std::printf("call latency: median %.2f us, p99 %.2f us, max %.1f us over %zu calls\n", micros[micros.size() / 2],
                micros[micros.size() * 99 / 100], micros.back(), micros.size());
  }
  // Long texts that make careless expressions backtrack; each should take
  // a few milliseconds, not seconds.
  {
    const std::pair<const char*, const char*> kinds[] = {
        {"a-", ""}, {"a_", ""}, {"a+", "="}, {"a.", "@"}, {"1.2.", ""}, {"+1 ", ""}, {"/home/", ""}, {"token ", ""},
    };
    for (const auto& [piece, tail] : kinds) {
      QString text = QString::fromLatin1(piece).repeated(100'000 / static_cast<int>(std::strlen(piece)));
      text += QString::fromLatin1(tail);
      const auto t0 = Clock::now();
      const QString masked = orv::ui::LogMasker::mask(text);
      std::printf("mask 100 kB of \"%s\"%s: %.1f ms\n", piece, tail,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return 0;
}
