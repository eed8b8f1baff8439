#include "core/attempt.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include "base/text.h"
#include "telemetry/ids.h"

namespace orv::core {

namespace {

std::string str(std::string_view s) { return std::string(s); }

double seconds_since(const base::Clock& clock, base::WallTime t0) {
  return std::chrono::duration<double>(clock.now() - t0).count();
}

// a - b, held at the int64 limits: the operands may come from a file.
int64_t clamped_diff(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

telemetry::Attempt Attempt::line() const {
  telemetry::Attempt l;
  l.attempt_id = id;
  l.path = path;
  l.path_choice_reason = reason;
  l.endpoint = endpoint;
  l.ladder_trace = trace;
  l.catalog_version = catalogVersion;
  l.refreshed_catalog_and_retried = refreshed;
  l.handshake_retries = retries;
  if (established()) l.established_at = telemetry::UnixSeconds(establishedAt);
  l.network_type = networkType;
  l.kill_switch = killSwitch;
  l.stealth = false;
  return l;
}

Attempts::Attempts(telemetry::Recorder& recorder, const base::Clock& clock, logx::Logger log)
    : rec_(recorder), clock_(clock), log_(std::move(log)) {}

std::shared_ptr<Attempt> Attempts::New(std::string_view network_type, bool kill_switch) const {
  auto a = std::make_shared<Attempt>();
  a->id = telemetry::NewAttemptID();
  a->started = clock_.now();
  a->networkType = str(network_type);
  a->killSwitch = kill_switch;
  return a;
}

void Attempts::Finish(Attempt* a, std::string_view outcome, std::string_view stage, std::string_view code,
                      std::string_view text) const {
  // The first closing wins; tasks race here without a lock.
  if (a == nullptr || a->done.exchange(true)) return;
  telemetry::Attempt l = a->line();
  l.outcome = str(outcome);
  if (outcome == outcome::kOK) {
    l.alive_60s = true;
  } else {
    l.stage = str(stage);
    l.error_text = str(text);
    if (!code.empty()) l.error_code = str(code);
    if (a->established()) l.alive_60s = false;
  }
  rec_.Attempt(l);
}

Failure Attempts::FailConnect(Attempt& a, base::WallTime t0, bool offline, Failure f) const {
  if (offline) {
    std::string replaced = f.Outcome;
    if (RewriteOffline(f, a.trace)) {
      log_.Warnf("Q4V-174: {} while the platform reports no network → C_DEVICE_OFFLINE", replaced);
    }
  }
  f.AttemptID = a.id;
  std::string elapsed = fmt::format("{:.1f}", seconds_since(clock_, t0));
  rec_.Logf("wg_connect_fail", {{"stage", f.Stage}, {"detail", f.Text}, {"elapsed_s", elapsed}});
  log_.Errorf("Q4V-174: ════ CONNECT FAILED outcome={} stage={} code={} text={} after {}s attempt={} trace={}",
              f.Outcome, f.Stage, f.Code, base::quote(f.Text), elapsed, logx::Short(a.id), TraceSummary(a.trace));
  Finish(&a, f.Outcome, f.Stage, f.Code, f.Text);
  return f;
}

Failure Attempts::Cancelled(Attempt& a, base::WallTime t0, std::string_view stop_reason, std::string_view phase) const {
  std::string reason = stop_reason.empty() ? "user" : str(stop_reason);
  log_.Infof("connect cancelled ({}) after {:.1f}s attempt={}", reason, seconds_since(clock_, t0), a.id);
  State at;
  at.Phase = str(phase);
  Finish(&a, outcome::kCancelled, at.Phase2Stage(), "", reason);
  return Failure{str(outcome::kCancelled), str(stage::kHandshake), "", reason, a.id};
}

void Attempts::AppAttempt(std::string_view outcome, std::string_view stage, std::string_view code,
                          std::string_view text, bool kill_switch, std::string_view network_type,
                          std::optional<int64_t> catalog_version) const {
  std::shared_ptr<Attempt> a = New(network_type, kill_switch);
  if (catalog_version) a->catalogVersion = *catalog_version;
  Finish(a.get(), outcome, stage, code, text);
}

void Attempts::SweepOpenAttempt(StateFiles& files) const {
  std::optional<std::string> bytes = files.ReadRaw(kOpenAttemptFile);
  if (!bytes) return;
  files.Remove(kOpenAttemptFile);
  auto parked = decode<telemetry::Attempt>(*bytes);
  if (!parked.ok()) return;
  log_.Warnf("Q4V-174: an attempt parked by an older build for its IKEv2 fallback → closing it as C_APP_KILLED");
  telemetry::Attempt l = std::move(*parked);
  l.path = "wg";
  l.path_choice_reason = "probe_pick";
  l.outcome = str(outcome::kAppKilled);
  l.stage = str(stage::kHandshake);
  l.error_text = str(text::kAppKilled);
  // The recorder gives a new line id and time stamp.
  l.line_id.clear();
  l.ts = 0;
  rec_.Attempt(l);
}

void Attempts::ReportLostSession(StateFiles& files) const {
  std::optional<std::string> bytes = files.ReadRaw(kMarkerFile);
  if (!bytes) return;
  files.Remove(kMarkerFile);
  auto marker = decode<Marker>(*bytes);
  if (!marker.ok() || marker->SessionID.empty()) return;
  const Marker& m = *marker;
  log_.Errorf(
      "Q4V-174: previous session {} ended without a stop (last seen {}s ago, uptime {}s) → the holder was killed",
      m.SessionID, clamped_diff(base::unixSeconds(clock_.now()), m.LastSeenAt), m.UptimeSec);
  rec_.LifecycleOf(m.IncludeAllNetworks, "session-lost", "extension",
                   fmt::format("extension_killed last_uptime={}s", m.UptimeSec), m.UptimeSec, m.SessionID);
  if (m.Attempt) {
    telemetry::Attempt l = *m.Attempt;
    l.outcome = str(outcome::kExtensionKilled);
    l.stage = str(stage::kHandshake);
    l.error_text = str(text::kHolderKilled);
    rec_.Attempt(l);
  }
}

}  // namespace orv::core
