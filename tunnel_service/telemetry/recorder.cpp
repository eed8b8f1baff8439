/*
 * Builds telemetry records as ordered JSON, appends them to the shared Buffer, and uploads the
 * buffered lines in batches. Lifecycle, log and memory lines start from one common head, while an
 * attempt is completed in place and encoded from its struct, which can also be read back. A flush
 * first takes its turn, then repeats take, upload and remove; lines leave the file after an upload
 * succeeds, so a failed one keeps them for a later flush. Appending needs no turn, so recording
 * goes on during an upload.
 */
#include "telemetry/recorder.h"

#include <chrono>
#include <utility>

#include "base/text.h"

namespace orv::telemetry {

using base::json::Ordered;
using base::json::Value;

namespace {

Ordered textOrNull(std::string_view s) { return s.empty() ? Ordered(nullptr) : Ordered(std::string(s)); }

// A set but empty text stays "" here, unlike in textOrNull(), where empty means null.
template <class T>
Ordered orNull(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

// Absent and null both read as none.
template <class T>
base::Status readOptional(const Value& obj, std::string_view name, std::optional<T>& out) {
  using base::json::read;
  const Value* m = base::json::member(obj, name);
  if (m == nullptr || m->is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a value of the wrong type leaves `out` as it was.
  T t{};
  if (base::Status s = read(*m, t); !s.ok()) return base::wrap(s.error(), fmt::format("field {}", name));
  out = std::move(t);
  return {};
}

}  // namespace

Ordered to_json(const Endpoint& e) {
  Ordered o = Ordered::object();
  o["node_id"] = e.node_id;
  o["port"] = e.port;
  o["transport"] = e.transport;
  o["path"] = e.path;
  return o;
}

Ordered to_json(const TraceStep& t) {
  Ordered o = Ordered::object();
  o["node_id"] = t.node_id;
  o["port"] = t.port;
  o["path"] = t.path;
  // The member is left out, not written as null, when there is no transport.
  if (!t.transport.empty()) o["transport"] = t.transport;
  o["result"] = t.result;
  return o;
}

Ordered to_json(const Attempt& a) {
  Ordered trace = Ordered::array();
  for (const TraceStep& t : a.ladder_trace) trace.push_back(to_json(t));
  Ordered o = Ordered::object();
  o["kind"] = a.kind;
  o["line_id"] = a.line_id;
  o["attempt_id"] = a.attempt_id;
  o["ts"] = a.ts;
  o["path"] = a.path;
  o["path_choice_reason"] = a.path_choice_reason;
  // Without an endpoint the member is still written, as null, so the line keeps its full set of
  // members.
  o["endpoint"] = a.endpoint ? to_json(*a.endpoint) : Ordered(nullptr);
  o["outcome"] = a.outcome;
  o["ladder_trace"] = std::move(trace);
  o["catalog_version"] = a.catalog_version;
  o["refreshed_catalog_and_retried"] = a.refreshed_catalog_and_retried;
  o["handshake_retries"] = a.handshake_retries;
  o["established_at"] = orNull(a.established_at);
  o["alive_60s"] = orNull(a.alive_60s);
  o["network_type"] = a.network_type;
  o["app_version"] = a.app_version;
  o["os"] = a.os;
  o["stage"] = orNull(a.stage);
  o["error_code"] = orNull(a.error_code);
  o["error_text"] = orNull(a.error_text);
  o["kill_switch"] = a.kill_switch;
  o["stealth"] = a.stealth;
  return o;
}

base::Status read(const Value& v, Endpoint& out) {
  return base::json::Reader(v)
      .field("node_id", out.node_id)
      .field("port", out.port)
      .field("transport", out.transport)
      .field("path", out.path)
      .status();
}

base::Status read(const Value& v, TraceStep& out) {
  return base::json::Reader(v)
      .field("node_id", out.node_id)
      .field("port", out.port)
      .field("path", out.path)
      .field("transport", out.transport)
      .field("result", out.result)
      .status();
}

base::Status read(const Value& v, Attempt& out) {
  base::Status s = base::json::Reader(v)
                       .field("kind", out.kind)
                       .field("line_id", out.line_id)
                       .field("attempt_id", out.attempt_id)
                       .field("ts", out.ts)
                       .field("path", out.path)
                       .field("path_choice_reason", out.path_choice_reason)
                       .field("outcome", out.outcome)
                       .field("ladder_trace", out.ladder_trace)
                       .field("catalog_version", out.catalog_version)
                       .field("refreshed_catalog_and_retried", out.refreshed_catalog_and_retried)
                       .field("handshake_retries", out.handshake_retries)
                       .field("network_type", out.network_type)
                       .field("app_version", out.app_version)
                       .field("os", out.os)
                       .field("kill_switch", out.kill_switch)
                       .field("stealth", out.stealth)
                       .status();
  // A value that is not an object ends here, before readOptional() looks for members in it.
  if (!s.ok() || !v.is_object()) return s;
  // The braces run the six reads before the loop looks at the first result. A bad field therefore
  // does not stop the later ones from being filled, and the first error in this order is returned.
  for (base::Status step :
       {readOptional(v, "endpoint", out.endpoint), readOptional(v, "established_at", out.established_at),
        readOptional(v, "alive_60s", out.alive_60s), readOptional(v, "stage", out.stage),
        readOptional(v, "error_code", out.error_code), readOptional(v, "error_text", out.error_text)}) {
    if (!step.ok()) return step;
  }
  return {};
}

double unixSeconds(base::WallTime t) {
  // floor rounds down before 1970 as well, where a plain cast would round towards zero.
  // 1700000000.1239 s becomes 1700000000123 ms and is returned as 1700000000.123.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000;
}

Recorder::Recorder(std::shared_ptr<Buffer> buffer, const logx::Logger& log)
    : log(log.with("telemetry")), buffer_(std::move(buffer)) {}

double Recorder::timestamp() const { return unixSeconds(now ? now() : std::chrono::system_clock::now()); }

// Callers add their own members to the result, so these three come first in the line.
Ordered Recorder::head(std::string_view kind) {
  Ordered o = Ordered::object();
  o["kind"] = std::string(kind);
  o["line_id"] = line_ids ? line_ids() : newLineId();
  o["ts"] = timestamp();
  return o;
}

void Recorder::lifecycle(std::string_view event, std::string_view started_by, std::string_view reason,
                         std::string_view session_id, int64_t uptime_sec) {
  const bool all = include_all_networks ? include_all_networks() : false;
  // The last two arguments swap places between these methods: here the uptime comes before the
  // session id.
  lifecycleOf(all, event, started_by, reason, uptime_sec, session_id);
}

void Recorder::lifecycleOf(bool include_all_networks, std::string_view event, std::string_view started_by,
                           std::string_view reason, int64_t uptime_sec, std::string_view session_id) {
  Ordered o = head("lifecycle");
  o["event"] = std::string(event);
  o["started_by"] = textOrNull(started_by);
  o["reason"] = textOrNull(reason);
  // A negative uptime means there is none; 0 is a real value and is written.
  o["session_uptime_sec"] = uptime_sec < 0 ? Ordered(nullptr) : Ordered(uptime_sec);
  if (!session_id.empty()) o["session_id"] = std::string(session_id);
  o["app_version"] = app_version;
  o["include_all_networks"] = include_all_networks;
  buffer_->append(o);
  log.infof("lifecycle {} started_by={} reason={} session={} include_all_networks={}", event, started_by,
            base::quote(reason), session_id, include_all_networks);
}

void Recorder::logf(std::string_view name, const std::map<std::string, std::string>& params) {
  Ordered o = head("log");
  o["name"] = std::string(name);
  // Made an object up front, so a call without params writes {} and not null.
  Ordered p = Ordered::object();
  for (const auto& [k, v] : params) p[k] = v;  // sorted by key, as maps are encoded
  o["params"] = std::move(p);
  buffer_->append(o);
}

void Recorder::mem(uint64_t footprint_bytes, uint64_t available_bytes, int64_t uptime_sec, uint64_t rx_bytes,
                   uint64_t tx_bytes, std::string_view session_id) {
  Ordered o = head("mem");
  o["footprint_bytes"] = footprint_bytes;
  o["available_bytes"] = available_bytes;
  // Written as given: unlike in a lifecycle line, a negative uptime does not become null here, and
  // an empty session id is not left out.
  o["session_uptime_sec"] = uptime_sec;
  o["rx_bytes"] = rx_bytes;
  o["tx_bytes"] = tx_bytes;
  o["session_id"] = std::string(session_id);
  o["app_version"] = app_version;
  buffer_->append(o);
}

void Recorder::attempt(telemetry::Attempt& a) {
  a.kind = "attempt";
  // A given id and time are kept. As both are written back into `a`, recording the same struct
  // again repeats them.
  if (a.line_id.empty()) a.line_id = line_ids ? line_ids() : newLineId();
  if (a.ts == 0) a.ts = timestamp();
  // These two are overwritten even when the caller has set them.
  a.app_version = app_version;
  a.os = os;
  buffer_->append(to_json(a));
  log.infof("attempt {} outcome={} path={} reason={} stage={} error={} trace={}", logx::shortName(a.attempt_id),
            a.outcome, a.path, a.path_choice_reason, a.stage.value_or(""), base::quote(a.error_text.value_or("")),
            a.ladder_trace.size());
}

bool Recorder::beginFlush(const base::Context& ctx) {
  // Runs at once, on this thread, when ctx is done already: before the lock.
  auto woken = ctx.onDone([this] {
    { std::lock_guard lock(flush_mu_); }
    // ctx ends without holding flush_mu_. The empty lock above lets a waiter that has just seen
    // ctx alive go to sleep first; without it this notify could fall between its check and its
    // sleep and be missed.
    flush_cv_.notify_all();
  });
  std::unique_lock lock(flush_mu_);
  flush_cv_.wait(lock, [&] { return !flushing_ || ctx.done(); });
  // Decided by the flag, not by ctx: if the turn is free, it is taken even when ctx has ended, and
  // the upload is handed that ended ctx.
  if (flushing_) return false;
  flushing_ = true;
  return true;
}

void Recorder::endFlush() {
  {
    std::lock_guard lock(flush_mu_);
    flushing_ = false;
  }
  // Wakes every waiter; the first to get the lock takes the turn and the others go back to
  // waiting.
  flush_cv_.notify_all();
}

FlushResult Recorder::flush(const base::Context& ctx) {
  FlushResult r;
  // Checked before anything is taken, so the buffer stays untouched.
  if (!upload) return r;
  if (!beginFlush(ctx)) {
    r.error = base::wrap(ctx.err().value_or(base::canceled()), "telemetry: another upload is under way");
    return r;
  }
  // Gives the turn back on each return below, and if the upload throws. Without that, later
  // flushes would wait until their own context ended.
  struct Turn {
    Recorder& rec;
    ~Turn() { rec.endFlush(); }
  } turn{*this};
  for (;;) {
    const std::vector<std::string> lines = buffer_->take(kBatchLines);
    if (lines.empty()) return r;
    // Asked for on each pass, so lines sent again after a failure go out under a newly requested
    // id.
    const std::string batch = batch_ids ? batch_ids() : newBatchId();
    base::Result<int> accepted = upload(ctx, batch, lines);
    if (!accepted) {
      log.warnf("telemetry upload failed, {} lines stay buffered: {}", lines.size(), accepted.error());
      r.error = accepted.error();
      return r;
    }
    // Every sent line goes, whatever number the backend accepted.
    base::Status removed = buffer_->remove(lines);
    log.infof("telemetry: sent {} lines, server accepted {}", lines.size(), *accepted);
    // Counted before the removal is checked: the lines did reach the server, even if the flush
    // then reports an error.
    r.uploaded += static_cast<int>(lines.size());
    if (!removed.ok()) {
      // Going on would send the same lines again and again.
      log.warnf("sent lines could not be removed: {}", removed.error());
      r.error = base::wrap(removed.error(), "telemetry: sent lines could not be removed");
      return r;
    }
    // A short batch means the take emptied the buffer: 1001 lines go as 500, 500 and 1. With
    // exactly 1000, the third take is empty and ends the loop. Lines appended meanwhile wait for
    // the next flush.
    if (lines.size() != kBatchLines) return r;
  }
}

}  // namespace orv::telemetry
