#include "core/session.h"

#include <fmt/format.h>

#include <utility>

#include "telemetry/ids.h"

namespace orv::core {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopUploadLimit = 5s;
constexpr size_t kReasonLimit = 256;

}  // namespace

std::string cleanReason(std::string_view reason) {
  std::string out;
  for (unsigned char c : reason) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kReasonLimit) {
    size_t cut = kReasonLimit;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

Session::Session(Engine& engine, Request request)
    : e(engine),
      id(telemetry::newSessionId()),
      req(std::move(request)),
      started(engine.clock_->now()),
      ctx(base::Context::withCancel(base::Context::background())),
      gone(base::Context::withCancel(base::Context::background())) {}

int64_t Session::uptime() const { return std::chrono::floor<std::chrono::seconds>(e.clock_->now() - started).count(); }

std::optional<hub::Access> Session::grant() const {
  std::lock_guard lock(mu_);
  return access_;
}

void Session::setGrant(hub::Access a) {
  std::lock_guard lock(mu_);
  access_ = std::move(a);
}

std::shared_ptr<Attempt> Session::attempt() const {
  std::lock_guard lock(mu_);
  return att_;
}

base::Result<wg::PrivateKey> Session::tunnelKey() const {
  auto id = e.ids_->get();
  if (!id.ok()) return id.error();
  std::optional<wg::PrivateKey> key = wg::privateKeyFromBytes(wg::bytesOf(id->tunnel_key.view()));
  if (!key) return base::Error(fmt::format("the identity's tunnel key is {} bytes, not 32", id->tunnel_key.size()));
  return *key;
}

Session::Current Session::current() const {
  std::lock_guard lock(mu_);
  return Current{tunnel_, node_, path_, port_, link_};
}

wg::Stats Session::stats(Tunnel& t) const { return t.stats(); }

bool Session::go(std::function<void(Session&)> fn) {
  return e.spawn_([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

std::shared_ptr<Tunnel> Session::tunnel() const {
  std::lock_guard lock(mu_);
  return tunnel_;
}

bool Session::isEstablished() const {
  std::lock_guard lock(mu_);
  return established_ != base::WallTime{};
}

bool Session::isStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Session::isEnding() const { return dying_ || ctx.done() || isStopped(); }

bool Session::setTunnel(std::shared_ptr<Tunnel> t) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      tunnel_ = std::move(t);
      return true;
    }
  }
  // The teardown ran while this tunnel was being made: nobody else would close it.
  t->close();
  return false;
}

bool Session::requestStop(const std::string& reason) {
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    if (stop_why_.empty()) {
      stop_why_ = reason;
      recorded = true;
    }
  }
  ctx.cancel();
  return recorded;
}

std::string Session::stopReason() const {
  std::lock_guard lock(mu_);
  return stop_why_.empty() ? "user" : stop_why_;
}

void Session::stop(const std::string& reason) {
  requestStop(reason);
  const bool ran = teardown(reason, true);
  e.publishEnding(this, [this](State& st) {
    idle_published_ = true;
    mutate::stopped()(st);
    return true;
  });
  if (ran) afterEnding();
}

void Session::fail(const Failure& f, const std::string& why) {
  {
    // Test and set in one step: a stop that recorded its reason first owns
    // the ending, and a death after it does nothing.
    std::lock_guard lock(mu_);
    if (ctx.done() || !stop_why_.empty()) return;
    stop_why_ = "dead";
  }
  ctx.cancel();
  const bool ran = teardown("dead: " + why, false);
  e.publishEnding(this, [this, &f](State& st) {
    if (idle_published_) return false;
    mutate::failed(f)(st);
    return true;
  });
  if (ran) afterEnding();
}

void Session::abandon(const Failure& f) {
  requestStop("connect-failed");
  const bool ran = teardown("connect_failed:" + f.outcome, false);
  e.publishEnding(this, [&f](State& st) {
    mutate::failed(f)(st);
    return true;
  });
  if (ran) afterEnding();
}

bool Session::teardown(const std::string& reason, bool requested) {
  std::lock_guard op(op_mu);
  std::shared_ptr<Attempt> att;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<ladder::Link> l;
  bool was_up = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
    att = att_;
    t = std::move(tunnel_);
    l = std::move(link_);
    was_up = established_ != base::WallTime{};
  }
  if (att && !att->done && was_up) {
    Failure f = requested ? stoppedEarly(reason) : diedWithin60s(reason);
    e.attempts_->finish(att.get(), f.outcome, f.stage, f.code, f.text);
  }
  if (l) l->close();
  if (t) t->close();
  // Their buffers go with the last reference, before the memory is handed back.
  l.reset();
  t.reset();
  const int64_t up = uptime();
  e.rec_->lifecycle("tunnel-stop", "", reason, id, up);
  {
    std::lock_guard marker(marker_mu_);
    e.files_->remove(kMarkerFile);
  }
  e.log_.infof("════ session {} stopped: reason={} uptime={}s", id, reason, up);
  e.forgetSession(this);
  gone.cancel();
  return true;
}

void Session::afterEnding() {
  // The tunnel's and the link's buffers are free now; an idle service should
  // not keep them.
  if (e.cfg_.hooks.release_memory) e.cfg_.hooks.release_memory();
  // The backend may be out of reach, or another upload may hold the buffer
  // for as long as its own limit: the state is out already, and the lines
  // stay buffered for a later upload when this one does not get through.
  Engine& en = e;
  auto upload = [&en] {
    auto limited = base::Context::withTimeout(base::Context::background(), *en.clock_, kStopUploadLimit);
    telemetry::FlushResult flushed = en.flushTelemetry(limited);
    if (flushed.error) en.log_.warnf("telemetry not uploaded on stop (it stays buffered): {}", *flushed.error);
  };
  if (!en.spawn_(upload)) en.log_.warnf("telemetry not uploaded on stop (it stays buffered): no thread to send it");
}

void Session::saveMarker() {
  Marker m;
  m.session_id = id;
  m.started_at = base::unixSeconds(started);
  m.last_seen_at = base::unixSeconds(e.clock_->now());
  m.uptime_sec = uptime();
  m.include_all_networks = req.include_all_networks;
  // Serialised with the teardown's removal, so a late write cannot bring the
  // marker back after a stop.
  std::lock_guard marker(marker_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (att_ && !att_->done) m.attempt = att_->line();
  }
  e.files_->saveMarker(m);
}

}  // namespace orv::core
