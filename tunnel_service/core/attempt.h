// Attempts: every try to bring a tunnel up (a connect or a hard recovery)
// collects what happened and is closed exactly once with an outcome, which
// appends one "attempt" line to telemetry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/outcome.h"
#include "core/records.h"
#include "core/state_files.h"
#include "logx/logx.h"
#include "telemetry/recorder.h"

namespace orv::core {

// The fields are the owner's to guard (the session lock); only `done` is
// shared between the tasks that may close the attempt.
struct Attempt {
  std::string id;           // 32 lower-case hex digits
  base::WallTime started;   // local
  std::string path = "wg";  // "wg" until a node is adopted, then the round's path
  std::string reason = "probe_pick";
  std::optional<telemetry::Endpoint> endpoint;
  std::vector<telemetry::TraceStep> trace;
  int64_t catalog_version = 0;
  bool refreshed = false;
  int retries = 0;
  base::WallTime established_at{};  // zero until the tunnel came up
  std::string network_type;
  bool kill_switch = false;
  std::atomic<bool> done{false};

  bool established() const { return established_at != base::WallTime{}; }
  // The telemetry line without outcome, stage and error members (also what
  // the session marker carries).
  telemetry::Attempt line() const;
};

// Closes attempts and writes the engine's lines about them. Shared by the
// connect, the session and the pipe; every method may run from any task.
class Attempts {
 public:
  // `log` is the engine's logger; `clock` gives local time.
  Attempts(telemetry::Recorder& recorder, const base::Clock& clock, logx::Logger log);

  // A new open attempt: fresh id, started now, path "wg", reason "probe_pick".
  std::shared_ptr<Attempt> create(std::string_view network_type, bool kill_switch) const;

  // Closes `a` with its line; nothing when `a` is null or already closed.
  // Outcome "OK" marks it alive 60 s and carries no stage or error.
  void finish(Attempt* a, std::string_view outcome, std::string_view stage, std::string_view code,
              std::string_view text) const;

  // A failed connect: the offline rewrite when `offline`, the
  // "wg_connect_fail" line, the error line, then finish(). Returns the Failure
  // with the attempt's id.
  Failure failConnect(Attempt& a, base::WallTime t0, bool offline, Failure f) const;

  // A cancelled connect. The attempt line takes the stage of the phase that
  // was published (`phase`); the returned Failure always says "handshake".
  // An empty `stop_reason` reads "user".
  Failure cancelled(Attempt& a, base::WallTime t0, std::string_view stop_reason, std::string_view phase) const;

  // An attempt a pipe client reports, closed at once.
  void appAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                  bool kill_switch, std::string_view network_type, std::optional<int64_t> catalog_version) const;

  // Closes an attempt an older build parked in "open-attempt.json" as
  // C_APP_KILLED; a file that does not decode is deleted silently.
  void sweepOpenAttempt(StateFiles& files) const;

  // Reports a session whose process ended without a stop ("session.json"
  // left behind), then removes the marker.
  void reportLostSession(StateFiles& files) const;

 private:
  telemetry::Recorder& rec_;
  const base::Clock& clock_;
  logx::Logger log_;
};

}  // namespace orv::core
