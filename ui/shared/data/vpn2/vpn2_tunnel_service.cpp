/*
 * Carries each request to whichever platform the registry holds at that moment and reduces the
 * outcome to a value and a log line. Calls with an outer limit pass through limited(), which turns
 * lateness into an ordinary error, so one failure branch serves both a refusal and silence.
 * state() and traffic() are thin layers over probe() and trafficReading(), which keep the reason
 * why a reading is missing. Connect, the kill switch, the extension calls and pause have no limit
 * here and last as long as the platform takes.
 */
#include "ui/shared/data/vpn2/vpn2_tunnel_service.h"

#include "ui/core/app_log.h"
#include "wire/wire_names.h"

namespace orv::ui {

namespace {

// The task's outcome, or a time-out failure once `limit` passes first; the
// task keeps running and its late outcome is dropped.
template <class T>
Task<Outcome<T>> limited(Clock& clock, std::chrono::seconds limit, Task<Outcome<T>> task) {
  // An empty result stands for the time-out alone; a failure that came in time is a value here and
  // passes through unchanged.
  std::optional<Outcome<T>> got = co_await withTimeout(clock, limit, std::move(task));
  // With kStateLimit the detail reads "after 3 s".
  if (!got) co_return Error{Error::Kind::kTimeout, "after " + std::to_string(limit.count()) + " s"};
  co_return std::move(*got);
}

}  // namespace

Vpn2TunnelService::Vpn2TunnelService(VantleRegistry& registry, Clock& clock, Log log)
    : registry_(registry), clock_(clock), log_(std::move(log)) {
  // log() calls the function unchecked, and calling an empty std::function throws, so an empty one
  // is replaced here.
  if (!log_) log_ = [](const QString& line) { appLog(line); };
}

Task<std::optional<vantle::Vpn2State>> Vpn2TunnelService::state() {
  Probe got = co_await probe();
  co_return std::move(got.state);
}

Vpn2TunnelService::Reach Vpn2TunnelService::reachOf(const Error& error) {
  // Tested first, so an error that counts as unanswered is silent whatever its kind. Whatever none
  // of the tests catches, such as an ordinary refusal, proves that the service did answer.
  if (error.unanswered()) return Reach::kSilent;
  // The whole detail must match, prefix included; a refusal with any other wording falls through
  // to kAnswers.
  if (error.kind == Error::Kind::kRefusal && error.detail == "service: " + std::string(wire::kServiceStopping))
    return Reach::kStopping;
  if (error.kind == Error::Kind::kUnreachable) return Reach::kAway;
  return Reach::kAnswers;
}

Task<Vpn2TunnelService::Probe> Vpn2TunnelService::probe() {
  auto got = co_await limited(clock_, kStateLimit, platform().vpn2State());
  if (!got.ok()) {
    log(QStringLiteral("VPN2: state query failed: ") + fromStd(got.error().text()));
    // The reach can be kAnswers here too, when the service refused the query, so only an empty
    // state tells that the query failed.
    co_return Probe{reachOf(got.error()), std::nullopt};
  }
  co_return Probe{Reach::kAnswers, got.value()};
}

std::unique_ptr<VantlePlatform::Listening> Vpn2TunnelService::states(VantlePlatform::StateListener listener) {
  return platform().vpn2States(std::move(listener));
}

Task<Outcome<Done>> Vpn2TunnelService::connect(std::string country, bool kill_switch,
                                               std::vector<std::string> excluded_apps,
                                               VantlePlatform::ConnectWatch watch) {
  // Split tunnelling has no effect on the tunnel: the apps are only counted.
  log(QStringLiteral("VPN2: connect country=%1 premium=true killSwitch=%2 excludedApps=%3")
          .arg(country.empty() ? QStringLiteral("any") : fromStd(country))
          .arg(kill_switch ? QStringLiteral("true") : QStringLiteral("false"))
          .arg(excluded_apps.size()));
  // The country is moved only now because the log line above still reads it. An empty one is
  // logged as "any" but sent on empty.
  co_return co_await platform().vpn2Connect(std::move(country), kill_switch, std::move(watch));
}

Task<Outcome<bool>> Vpn2TunnelService::disconnect(bool disarm, std::string reason) {
  log(QStringLiteral("VPN2: disconnect reason=%1 disarm=%2")
          .arg(fromStd(reason), disarm ? QStringLiteral("true") : QStringLiteral("false")));
  auto got = co_await limited(clock_, kDisconnectLimit, platform().vpn2Disconnect(disarm, reason));
  if (got.ok()) co_return true;
  // There are three ends: true for a clean answer, the error itself for a stuck profile, and false
  // for every other failure, the 40 s time-out included. A caller must therefore check ok() before
  // it reads the bool.
  if (got.error().kind == Error::Kind::kProfileStuck) {
    log(QStringLiteral("VPN2: the stop was refused — the profile did not obey"));
    co_return got.error();
  }
  log(QStringLiteral("VPN2: disconnect did not answer cleanly: ") + fromStd(got.error().text()));
  co_return false;
}

Task<std::optional<vantle::Vpn2Traffic>> Vpn2TunnelService::traffic() {
  auto got = co_await trafficReading();
  if (!got.ok()) co_return std::nullopt;
  // A successful reading may itself hold none, so none from here means either a failed call or a
  // platform with nothing to report. trafficReading keeps the two apart.
  co_return got.value();
}

Task<Outcome<std::optional<vantle::Vpn2Traffic>>> Vpn2TunnelService::trafficReading() {
  // Neither this nor traffic() logs a failure, unlike the other calls with a limit.
  auto got = co_await limited(clock_, kTrafficLimit, platform().vpn2Traffic());
  co_return got;
}

// Completes normally either way; the caller is not told of a failure, which shows only in the log.
Task<> Vpn2TunnelService::flush() {
  auto got = co_await limited(clock_, kFlushLimit, platform().vpn2Flush());
  if (!got.ok()) {
    log(QStringLiteral("VPN2: telemetry flush failed: ") + fromStd(got.error().text()));
    co_return;
  }
  log(QStringLiteral("VPN2: telemetry flush sent=%1").arg(got.value()));
}

Task<> Vpn2TunnelService::release() {
  auto got = co_await limited(clock_, kReleaseLimit, platform().vpn2Release());
  if (!got.ok()) {
    log(QStringLiteral("VPN2: release did not answer (") + fromStd(got.error().text()) +
        QStringLiteral(") → left to expire"));
    co_return;
  }
  log(QStringLiteral("VPN2: access released on the server"));
}

Task<vantle::Vpn2Catalog> Vpn2TunnelService::catalog(CatalogAsk ask) {
  // Force takes the place of refresh instead of adding to it, and latency is added on top. With
  // refresh left at its default of true, force and latency together give 2 + 4 = 6, not 7.
  const int flags = (ask.force ? 2 : ask.refresh ? 1 : 0) + (ask.latency ? 4 : 0);
  auto got = co_await limited(clock_, kCatalogLimit, platform().vpn2Catalog(flags));
  if (!got.ok()) {
    log(QStringLiteral("VPN2: catalog call failed: ") + fromStd(got.error().text()));
    vantle::Vpn2Catalog empty;
    // A failed call comes back as an empty catalog with its error set, so callers must look at
    // error before they take an empty country list at its word.
    empty.error = got.error().text();
    co_return empty;
  }
  const vantle::Vpn2Catalog& c = got.value();
  QStringList isos;
  for (const auto& country : c.countries) isos << fromStd(country.iso);
  QString line = QStringLiteral("VPN2: catalog v%1 countries=%2").arg(c.version).arg(isos.join(u','));
  // Latencies are written only when they were asked for, even if the catalog holds some; the
  // returned catalog keeps them in any case.
  if (ask.latency) {
    QStringList entries;
    for (const auto& [code, ms] : c.latency) entries << QStringLiteral("%1: %2").arg(fromStd(code)).arg(ms);
    line += QStringLiteral(" latency={") + entries.join(QStringLiteral(", ")) + u'}';
  }
  // A call that succeeded can still bring a catalog with an error of its own, so this is separate
  // from the failure branch above.
  if (c.error) line += QStringLiteral(" error=") + fromStd(*c.error);
  log(line);
  co_return c;
}

// Asks first whether the platform can switch at once. If so, it arms or disarms directly; if not,
// switching off still disarms the profile, and switching on does nothing and logs nothing. The
// result's `now` is true only when the direct change came back without a text.
Task<KillSwitchResult> Vpn2TunnelService::applyKillSwitch(bool on) {
  const QString verb = on ? QStringLiteral("arm") : QStringLiteral("disarm");
  // Captures verb by reference, which holds across the awaits below because verb lives in the
  // coroutine's frame.
  auto failed = [&](const Error& e) {
    log(QStringLiteral("ZDL-1453: kill switch ") + verb + QStringLiteral(" failed: ") + fromStd(e.text()));
    return KillSwitchResult{e.text(), false};
  };
  auto available = co_await platform().killSwitchAvailable();
  if (!available.ok()) co_return failed(available.error());
  if (available.value()) {
    // Named on its own line: g++ 12 destroys a task made inside co_await twice.
    Task<Outcome<std::optional<std::string>>> ask =
        on ? platform().killSwitchArmCurrent() : platform().killSwitchDisarm();
    auto answer = co_await std::move(ask);
    if (!answer.ok()) co_return failed(answer.error());
    // Failure has two layers: the call itself may fail, handled above, or it may succeed with a
    // text saying why the switch did not change. Both end up in the result's error with `now`
    // false.
    const std::optional<std::string>& text = answer.value();
    log(QStringLiteral("ZDL-1453: kill switch ") + verb + QStringLiteral(" now -> ") +
        (text ? fromStd(*text) : QStringLiteral("ok")));
    co_return KillSwitchResult{text, !text.has_value()};
  }
  if (!on) {
    auto profile = co_await platform().vpn2DisarmProfile();
    if (!profile.ok()) co_return failed(profile.error());
    log(QStringLiteral("Q4Q-1758: kill switch off → profile ") + fromStd(profile.value()));
  }
  // No error and `now` false: the request was accepted, but no direct change was made.
  co_return KillSwitchResult{std::nullopt, false};
}

// Passes failures through, so a platform that keeps the default gives its unimplemented error and
// not a status with every flag false.
Task<Outcome<KillSwitchStatus>> Vpn2TunnelService::killSwitchStatus() {
  Task<Outcome<KillSwitchStatus>> ask = platform().killSwitchStatus();
  co_return co_await std::move(ask);
}

Task<std::string> Vpn2TunnelService::extensionStatus() {
  auto got = co_await platform().vpn2ExtensionStatus();
  if (!got.ok()) {
    log(QStringLiteral("VPN2: system extension status unavailable: ") + fromStd(got.error().text()));
    // The caller gets this word in place of the error, whose text goes only to the log.
    co_return std::string("unknown");
  }
  co_return got.value();
}

Task<> Vpn2TunnelService::activateExtension() {
  auto got = co_await platform().vpn2ActivateExtension();
  if (!got.ok()) {
    log(QStringLiteral("VPN2: system extension activation failed: ") + fromStd(got.error().text()));
    co_return;
  }
  log(QStringLiteral("VPN2: system extension activation → ") + fromStd(got.value()));
}

Task<> Vpn2TunnelService::openExtensionSettings() {
  auto got = co_await platform().vpn2OpenExtensionSettings();
  if (!got.ok()) log(QStringLiteral("VPN2: could not open the extension settings: ") + fromStd(got.error().text()));
}

// None means the pause was accepted. A platform that keeps the default vpn2Pause always gives a
// text here.
Task<std::optional<std::string>> Vpn2TunnelService::pause(int minutes) {
  log(QStringLiteral("ZDL-1555: pause %1 min").arg(minutes));
  auto got = co_await platform().vpn2Pause(minutes);
  if (!got.ok()) {
    log(QStringLiteral("ZDL-1555: pause failed: ") + fromStd(got.error().text()));
    co_return got.error().text();
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> Vpn2TunnelService::logPath() {
  auto got = co_await limited(clock_, kLogPathLimit, platform().vpn2LogPath());
  if (!got.ok()) {
    log(QStringLiteral("VPN2: holder log unavailable: ") + fromStd(got.error().text()));
    co_return std::nullopt;
  }
  co_return got.value();
}

}  // namespace orv::ui
