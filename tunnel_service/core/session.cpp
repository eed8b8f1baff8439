#include "core/session.h"

#include <utility>

#include "telemetry/ids.h"

namespace orv::core {

using namespace std::chrono_literals;

namespace {

int64_t unix_seconds(base::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

constexpr auto kStopUploadLimit = 5s;

}  // namespace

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

base::Result<base::crypto::Secret> Session::tunnelKey() const {
  auto id = e.ids_->Get();
  if (!id.ok()) return id.error();
  base::crypto::Secret key(32);
  const base::crypto::Secret& stored = id->tunnel_key;
  for (size_t i = 0; i < key.size() && i < stored.size(); ++i) key.data()[i] = stored.data()[i];
  return key;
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

void Session::requestStop(const std::string& reason) {
  {
    std::lock_guard lock(mu);
    if (stopWhy_.empty()) stopWhy_ = reason;
  }
  ctx.cancel();
}

std::string Session::stopReason() const {
  std::lock_guard lock(mu);
  return stopWhy_.empty() ? "user" : stopWhy_;
}

void Session::stop(const std::string& reason) {
  requestStop(reason);
  teardown(reason, true);
  e.setState(mutate::Stopped());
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
  e.files_->Remove(kMarkerFile);
  e.log_.Infof("════ session {} stopped: reason={} uptime={}s", id, reason, up);
  e.forgetSession(this);

  auto limited = base::Context::with_timeout(base::Context::background(), *e.clock_, kStopUploadLimit);
  telemetry::FlushResult flushed = e.FlushTelemetry(limited);
  if (flushed.error) e.log_.Warnf("telemetry not uploaded on stop (it stays buffered): {}", *flushed.error);
}

void Session::saveMarker() {
  Marker m;
  m.SessionID = id;
  m.StartedAt = unix_seconds(started);
  m.LastSeenAt = unix_seconds(e.clock_->now());
  m.UptimeSec = uptime();
  m.IncludeAllNetworks = req.IncludeAllNetworks;
  {
    std::lock_guard lock(mu);
    if (att_ && !att_->done) m.Attempt = att_->line();
  }
  e.files_->SaveMarker(m);
}

}  // namespace orv::core
