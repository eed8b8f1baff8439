/*
 * Turns tries to bring a tunnel up into telemetry lines. create() hands out an open record, its
 * owner fills the fields, and finish() closes it; failConnect(), cancelled() and appAttempt() add
 * their own logging or defaults and then go through finish(). The atomic `done` flag decides which
 * of several closers writes. The two methods that read leftover files work on lines stored by an
 * earlier process, so they have no live record to close and pass the line straight to the
 * recorder.
 */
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

using base::secondsSince;

// a - b, held at the int64 limits: the operands may come from a file.
int64_t clampedDiff(int64_t a, int64_t b) {
  // The subtraction is done in 128 bits because it can leave the int64 range: 1700000000 minus the
  // smallest int64 is above the largest one, so 9223372036854775807 comes back.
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
  l.catalog_version = catalog_version;
  l.refreshed_catalog_and_retried = refreshed;
  l.handshake_retries = retries;
  // Left unset for a tunnel that never came up, so the line says null instead of a time at the
  // epoch.
  if (established()) l.established_at = telemetry::unixSeconds(established_at);
  l.network_type = network_type;
  l.kill_switch = kill_switch;
  l.stealth = false;
  return l;
}

Attempts::Attempts(telemetry::Recorder& recorder, const base::Clock& clock, logx::Logger log)
    : rec_(recorder), clock_(clock), log_(std::move(log)) {}

std::shared_ptr<Attempt> Attempts::create(std::string_view network_type, bool kill_switch) const {
  // Built in place and shared by pointer: the atomic member makes an Attempt impossible to copy or
  // move.
  auto a = std::make_shared<Attempt>();
  a->id = telemetry::newAttemptId();
  a->started = clock_.now();
  a->network_type = std::string(network_type);
  a->kill_switch = kill_switch;
  return a;
}

void Attempts::finish(Attempt* a, std::string_view outcome, std::string_view stage, std::string_view code,
                      std::string_view text) const {
  // The first closing wins; tasks race here without a lock.
  if (a == nullptr || a->done.exchange(true)) return;
  // Only the caller that flipped `done` gets here, but the other fields are read without a lock,
  // so they must not be changing at this point.
  telemetry::Attempt l = a->line();
  l.outcome = std::string(outcome);
  // The parameter has the same name as the namespace; before "::" the compiler ignores variables,
  // so this still finds the constant.
  if (outcome == outcome::kOK) {
    l.alive_60s = true;
  } else {
    l.stage = std::string(stage);
    l.error_text = std::string(text);
    if (!code.empty()) l.error_code = std::string(code);
    // Without an established tunnel the member stays unset: null means "never up", false means
    // "up, then failed".
    if (a->established()) l.alive_60s = false;
  }
  rec_.attempt(l);
}

Failure Attempts::failConnect(Attempt& a, base::WallTime t0, bool offline, Failure f) const {
  if (offline) {
    // Copied first because rewriteOffline() changes `f` in place, and the warning has to name the
    // outcome that was replaced.
    std::string replaced = f.outcome;
    if (rewriteOffline(f, a.trace)) {
      log_.warnf("Q4V-174: {} while the platform reports no network → C_DEVICE_OFFLINE", replaced);
    }
  }
  f.attempt_id = a.id;
  // Formatted once so that the telemetry line and the error log show the same figure; 12340 ms
  // reads "12.3".
  std::string elapsed = fmt::format("{:.1f}", secondsSince(clock_, t0));
  rec_.logf("wg_connect_fail", {{"stage", f.stage}, {"detail", f.text}, {"elapsed_s", elapsed}});
  log_.errorf("Q4V-174: ════ CONNECT FAILED outcome={} stage={} code={} text={} after {}s attempt={} trace={}",
              f.outcome, f.stage, f.code, base::quote(f.text), elapsed, logx::shortName(a.id), traceSummary(a.trace));
  finish(&a, f.outcome, f.stage, f.code, f.text);
  return f;
}

Failure Attempts::cancelled(Attempt& a, base::WallTime t0, std::string_view stop_reason, std::string_view phase) const {
  std::string reason = stop_reason.empty() ? "user" : std::string(stop_reason);
  log_.infof("connect cancelled ({}) after {:.1f}s attempt={}", reason, secondsSince(clock_, t0), a.id);
  // A State is made only for its mapping from phase to stage: the access phase gives "access",
  // knocking gives "handshake".
  State at;
  at.phase = std::string(phase);
  finish(&a, outcome::kCancelled, at.phase2Stage(), "", reason);
  return Failure{std::string(outcome::kCancelled), std::string(stage::kHandshake), "", reason, a.id};
}

void Attempts::appAttempt(std::string_view outcome, std::string_view stage, std::string_view code,
                          std::string_view text, bool kill_switch, std::string_view network_type,
                          std::optional<int64_t> catalog_version) const {
  std::shared_ptr<Attempt> a = create(network_type, kill_switch);
  if (catalog_version) a->catalog_version = *catalog_version;
  finish(a.get(), outcome, stage, code, text);
}

void Attempts::sweepOpenAttempt(StateFiles& files) const {
  std::optional<std::string> bytes = files.readRaw(kOpenAttemptFile);
  if (!bytes) return;
  // Removed before decoding, so a file that cannot be decoded is not met again at the next start,
  // and a parked attempt is not reported twice.
  files.remove(kOpenAttemptFile);
  auto parked = decode<telemetry::Attempt>(*bytes);
  if (!parked.ok()) return;
  log_.warnf("Q4V-174: an attempt parked by an older build for its IKEv2 fallback → closing it as C_APP_KILLED");
  telemetry::Attempt l = std::move(*parked);
  // Members not set below, such as the attempt id, catalog version and error code, keep their
  // parked values.
  l.path = "wg";
  l.path_choice_reason = "probe_pick";
  l.outcome = std::string(outcome::kAppKilled);
  l.stage = std::string(stage::kHandshake);
  l.error_text = std::string(text::kAppKilled);
  // The recorder gives a new line id and time stamp.
  l.line_id.clear();
  l.ts = 0;
  rec_.attempt(l);
}

void Attempts::reportLostSession(StateFiles& files) const {
  std::optional<std::string> bytes = files.readRaw(kMarkerFile);
  if (!bytes) return;
  files.remove(kMarkerFile);
  auto marker = decode<Marker>(*bytes);
  if (!marker.ok() || marker->session_id.empty()) return;
  const Marker& m = *marker;
  log_.errorf(
      "Q4V-174: previous session {} ended without a stop (last seen {}s ago, uptime {}s) → the holder was killed",
      m.session_id, clampedDiff(base::unixSeconds(clock_.now()), m.last_seen_at), m.uptime_sec);
  rec_.lifecycleOf(m.include_all_networks, "session-lost", "extension",
                   fmt::format("extension_killed last_uptime={}s", m.uptime_sec), m.uptime_sec, m.session_id);
  // The marker's line came from Attempt::line(), which leaves the closing members unset; they are
  // filled in here as finish() would do for a live attempt.
  if (m.attempt) {
    telemetry::Attempt l = *m.attempt;
    l.outcome = std::string(outcome::kExtensionKilled);
    l.stage = std::string(stage::kHandshake);
    l.error_text = std::string(text::kHolderKilled);
    rec_.attempt(l);
  }
}

}  // namespace orv::core
