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

std::string CleanReason(std::string_view reason) {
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
      id(telemetry::NewSessionID()),
      req(std::move(request)),
      started(engine.clock_->now()),
      ctx(base::Context::with_cancel(base::Context::background())) {}

int64_t Session::uptime() const { return std::chrono::floor<std::chrono::seconds>(e.clock_->now() - started).count(); }

std::optional<hub::Access> Session::grant() const {
  std::lock_guard lock(mu);
  return access_;
}

void Session::setGrant(hub::Access a) {
  std::lock_guard lock(mu);
  access_ = std::move(a);
}

std::shared_ptr<Attempt> Session::attempt() const {
  std::lock_guard lock(mu);
  return att_;
}

base::Result<wg::PrivateKey> Session::tunnelKey() const {
  auto id = e.ids_->Get();
  if (!id.ok()) return id.error();
  std::optional<wg::PrivateKey> key = wg::privateKeyFromBytes(wg::bytes_of(id->tunnel_key.view()));
  if (!key) return base::Error(fmt::format("the identity's tunnel key is {} bytes, not 32", id->tunnel_key.size()));
  return *key;
}

Session::Current Session::current() const {
  std::lock_guard lock(mu);
  return Current{tunnel_, node_, path_, port_, link_};
}

wg::Stats Session::stats(Tunnel& t) const { return t.Stats(); }

void Session::go(std::function<void(Session&)> fn) {
  e.tasks_->Go([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

std::shared_ptr<Tunnel> Session::tunnel() const {
  std::lock_guard lock(mu);
  return tunnel_;
}

bool Session::isEstablished() const {
  std::lock_guard lock(mu);
  return established_ != base::WallTime{};
}

bool Session::isStopped() const {
  std::lock_guard lock(mu);
  return stopped_;
}

bool Session::setTunnel(std::shared_ptr<Tunnel> t) {
  {
    std::lock_guard lock(mu);
    if (!stopped_) {
      tunnel_ = std::move(t);
      return true;
    }
  }
  // The teardown ran while this tunnel was being made: nobody else would close it.
  t->Close();
  return false;
}

bool Session::requestStop(const std::string& reason) {
  bool recorded = false;
  {
    std::lock_guard lock(mu);
    if (stopWhy_.empty()) {
      stopWhy_ = reason;
      recorded = true;
    }
  }
  ctx.cancel();
  return recorded;
}

std::string Session::stopReason() const {
  std::lock_guard lock(mu);
  return stopWhy_.empty() ? "user" : stopWhy_;
}

void Session::stop(const std::string& reason) {
  requestStop(reason);
  teardown(reason, true);
  e.setState([this](State& st) {
    idlePublished_ = true;
    mutate::Stopped()(st);
  });
}

void Session::fail(const Failure& f, const std::string& why) {
  {
    // Test and set in one step: a stop that recorded its reason first owns
    // the ending, and a death after it does nothing.
    std::lock_guard lock(mu);
    if (ctx.done() || !stopWhy_.empty()) return;
    stopWhy_ = "dead";
  }
  ctx.cancel();
  teardown("dead: " + why, false);
  e.setState([this, f](State& st) {
    if (idlePublished_) return;
    mutate::Failed(f)(st);
  });
}

void Session::abandon(const Failure& f) {
  requestStop("connect-failed");
  teardown("connect_failed:" + f.Outcome, false);
  e.setState(mutate::Failed(f));
}

void Session::teardown(const std::string& reason, bool requested) {
  std::lock_guard op(opMu);
  std::shared_ptr<Attempt> att;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<ladder::Link> l;
  bool was_up = false;
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
    att = att_;
    t = std::move(tunnel_);
    l = std::move(link_);
    was_up = established_ != base::WallTime{};
  }
  if (att && !att->done && was_up) {
    Failure f = requested ? StoppedEarly(reason) : DiedWithin60s(reason);
    e.attempts_->Finish(att.get(), f.Outcome, f.Stage, f.Code, f.Text);
  }
  if (l) l->Close();
  if (t) t->Close();
  const int64_t up = uptime();
  e.rec_->Lifecycle("tunnel-stop", "", reason, id, up);
  {
    std::lock_guard marker(markerMu_);
    e.files_->Remove(kMarkerFile);
  }
  e.log_.Infof("════ session {} stopped: reason={} uptime={}s", id, reason, up);
  e.forgetSession(this);

  auto limited = base::Context::with_timeout(base::Context::background(), *e.clock_, kStopUploadLimit);
  telemetry::FlushResult flushed = e.FlushTelemetry(limited);
  if (flushed.error) e.log_.Warnf("telemetry not uploaded on stop (it stays buffered): {}", *flushed.error);
}

void Session::saveMarker() {
  Marker m;
  m.SessionID = id;
  m.StartedAt = base::unixSeconds(started);
  m.LastSeenAt = base::unixSeconds(e.clock_->now());
  m.UptimeSec = uptime();
  m.IncludeAllNetworks = req.IncludeAllNetworks;
  // Serialised with the teardown's removal, so a late write cannot bring the
  // marker back after a stop.
  std::lock_guard marker(markerMu_);
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    if (att_ && !att_->done) m.Attempt = att_->line();
  }
  e.files_->SaveMarker(m);
}

}  // namespace orv::core
