// Writes telemetry lines (lifecycle events, named log events, memory readings
// and one summary per attempt) into the Buffer, and uploads them in batches.
//
// One flush at a time: a flush that finds another under way waits for it
// only as long as its own context lasts. The buffer's own lock is taken for
// each take and removal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "logx/logx.h"
#include "telemetry/buffer.h"
#include "telemetry/ids.h"

namespace orv::telemetry {

inline constexpr size_t kBatchLines = 500;

struct Endpoint {
  std::string node_id;
  int port = 0;
  std::string transport;
  std::string path;
};

// One knock or TLS step of a ladder round.
struct TraceStep {
  std::string node_id;
  int port = 0;
  std::string path;       // "wg" or "tls"
  std::string transport;  // omitted when empty
  std::string result;     // "ok", "timeout", "error", ...
};

// The "attempt" line. The engine fills it; the recorder completes kind,
// line_id, ts (when 0), app_version and os.
struct Attempt {
  std::string kind;
  std::string line_id;
  std::string attempt_id;
  double ts = 0;
  std::string path;
  std::string path_choice_reason;
  std::optional<Endpoint> endpoint;
  std::string outcome;
  std::vector<TraceStep> ladder_trace;
  int64_t catalog_version = 0;
  bool refreshed_catalog_and_retried = false;
  int handshake_retries = 0;
  std::optional<double> established_at;
  std::optional<bool> alive_60s;
  std::string network_type;
  std::string app_version;
  std::string os;
  std::optional<std::string> stage;
  std::optional<std::string> error_code;
  std::optional<std::string> error_text;
  bool kill_switch = false;
  bool stealth = false;
};

// The line's JSON, members in their fixed order.
base::json::Ordered to_json(const Endpoint& e);
base::json::Ordered to_json(const TraceStep& t);
base::json::Ordered to_json(const Attempt& a);
// Lenient reading (for records kept in the engine's files).
base::Status read(const base::json::Value& v, Endpoint& out);
base::Status read(const base::json::Value& v, TraceStep& out);
base::Status read(const base::json::Value& v, Attempt& out);

// Unix seconds truncated to whole milliseconds, as lines write times.
double unixSeconds(base::WallTime t);

struct FlushResult {
  int uploaded = 0;
  std::optional<base::Error> error;
};

class Recorder {
 public:
  using UploadFn = std::function<base::Result<int>(const base::Context& ctx, const std::string& batch_id,
                                                   const std::vector<std::string>& raw_lines)>;

  // Logs under "telemetry".
  Recorder(std::shared_ptr<Buffer> buffer, const logx::Logger& log);

  // Set before the recorder is shared between tasks.
  std::string app_version;
  std::string os;
  std::function<base::WallTime()> now;         // none: the system clock
  std::function<bool()> include_all_networks;  // none: false
  UploadFn upload;                             // none: flush() sends nothing
  logx::Logger log;
  // Id sources; none: NewLineID and NewBatchID. Tests fix them.
  std::function<std::string()> line_ids;
  std::function<std::string()> batch_ids;

  void lifecycle(std::string_view event, std::string_view started_by, std::string_view reason,
                 std::string_view session_id, int64_t uptime_sec);
  void lifecycleOf(bool include_all_networks, std::string_view event, std::string_view started_by,
                   std::string_view reason, int64_t uptime_sec, std::string_view session_id);
  void logf(std::string_view name, const std::map<std::string, std::string>& params = {});
  void mem(uint64_t footprint_bytes, uint64_t available_bytes, int64_t uptime_sec, uint64_t rx_bytes, uint64_t tx_bytes,
           std::string_view session_id);
  // Completes `a` in place and appends it.
  void attempt(telemetry::Attempt& a);
  // Uploads the buffer in batches of kBatchLines while batches come back full.
  // Waits for a flush already under way within `ctx` only; when `ctx` ends
  // first, nothing is sent and its error is returned.
  FlushResult flush(const base::Context& ctx);

  Buffer& buffer() { return *buffer_; }

 private:
  double timestamp() const;
  base::json::Ordered head(std::string_view kind);

  // The flush's turn, false when ctx ended before it came.
  bool beginFlush(const base::Context& ctx);
  void endFlush();

  std::shared_ptr<Buffer> buffer_;
  // Two flushes at once would send the same lines twice. Not held across the
  // upload: an upload may hang until its context ends, and a waiter must be
  // able to give up at its own.
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flushing_ = false;
};

}  // namespace orv::telemetry
