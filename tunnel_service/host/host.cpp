/*
 * Joins the engine, the network side and the socket server into one running service. The
 * constructor routes socket commands to handle and engine state changes to broadcasts; start then
 * opens the door. One connect runs at a time: it leaves its context under mu_, where a disconnect
 * from another thread finds and cancels it. stop sets stopping_ before anything is torn down, so
 * new commands are refused while it disconnects, uploads and closes, with the log last.
 */
#include "host/host.h"

#include "base/text.h"
#include "wire/wire_names.h"

namespace orv::host {

using namespace std::chrono_literals;

void logStarting(const logx::Logger& log, const BuildInfo& build, const std::filesystem::path& dir) {
  log.infof("Q4V-188: service starting — {} version={} build={} kit={} dir={}", "linux", build.version, build.build,
            build.kit, dir.string());
  if (!build.kit) log.errorf("Q4V-188: this build carries no connection kit — every call will fail");
}

Host::Host(Parts parts)
    : parts_(std::move(parts)),
      log_(parts_.log ? parts_.log->logger() : logx::Logger()),
      clock_(parts_.clock ? *parts_.clock : base::machineClock()) {
  if (!parts_.server_options.quick) parts_.server_options.quick = quickCommand;
  if (!parts_.server_options.answer_size) parts_.server_options.answer_size = answerSize;
  server_ = std::make_unique<Server>(
      [this](const std::string& cmd, const base::json::Value& args) { return handle(cmd, args); },
      [this] { return state(); }, parts_.admit, log_, parts_.server_options);
  // Registered once server_ exists, because announceState broadcasts through it.
  parts_.engine->onState([this](const core::State& s) { announceState(s); });
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Cancelled before the wait, or the start-up upload could hold the destructor for up to its 30
  // s.
  life_.cancel();
  tasks_.wait();
  // No command may still be using the engine when it goes; broadcasts of its
  // last state changes reach a server that no longer writes.
  server_->join();
  parts_.engine.reset();
}

void Host::start(base::Result<base::UniqueFd> listener) {
  parts_.net->watch();
  if (!listener.ok()) {
    log_.errorf("Q4V-188: the door did not open: {} — the app cannot reach the service", listener.error());
  } else if (base::Status s = server_->listen(std::move(listener).value()); !s.ok()) {
    log_.errorf("Q4V-188: the door did not open: {} — the app cannot reach the service", s.error());
  }
  // In the background, so a slow upload does not delay start; stop cuts it short through life_.
  tasks_.go([this] {
    auto ctx = base::Context::withTimeout(life_, clock_, 30s);
    telemetry::FlushResult r = parts_.engine->flushTelemetry(ctx);
    if (!r.error && r.uploaded > 0) log_.infof("Q4V-188: telemetry of the previous run sent={}", r.uploaded);
  });
}

void Host::watchClock(const base::Context& ctx) {
  base::Ticker ticker(clock_, kClockTick);
  base::WallTime previous = clock_.now();
  while (ticker.next(ctx).ok()) {
    const base::WallTime now = clock_.now();
    const auto diff = now - previous;
    previous = now;
    // Normal readings differ by about 5 s. After a minute's sleep the difference is about 65 s,
    // over the 30 s limit, so it counts as a wake; a clock set back gives a negative difference
    // and is ignored.
    if (diff <= kClockJump) continue;
    log_.infof("Q4V-188: the clock jumped by {} → treated as a wake",
               base::durationText(std::chrono::round<std::chrono::seconds>(diff)));
    wake();
  }
}

void Host::wake() {
  log_.infof("Q4V-188: the machine woke up");
  parts_.net->refresh("wake");
  parts_.engine->wake();
}

void Host::stop(std::string_view reason) {
  const base::MonoTime deadline = clock_.mono() + kStopBudget;
  log_.infof("Q4V-188: service stopping ({})", reason);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes a disconnect command waiting in awaitConnectEnd, which could otherwise keep
  // server_->join() waiting up to 20 s.
  connect_ended_.notify_all();
  life_.cancel();
  disconnect(std::string(reason));
  // The flush gets at most 8 s, and never more than what the budget has left
  // after the disconnect (which uploads on its own).
  const auto left = deadline - clock_.mono();
  // With a 10 s budget, a disconnect that took 1 s leaves 9 s, cut to 8 s here; one that took 6 s
  // leaves 4 s; one that used it all skips the upload.
  if (left > 0s) {
    auto ctx =
        base::Context::withTimeout(base::Context::background(), clock_, std::min<base::MonoTime::duration>(left, 8s));
    (void)parts_.engine->flushTelemetry(ctx);
  }
  server_->close();
  server_->join();
  parts_.net->close();
  if (parts_.log) parts_.log->close();
}

bool Host::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

base::Status Host::connect(core::Request req) {
  auto ctx = base::Context::withCancel(base::Context::background());
  {
    std::lock_guard wish(wish_mu_);
    {
      std::lock_guard lock(mu_);
      // Checked under the lock that stop takes to set the flag: a connect is either refused here
      // or has stored its context before stop's disconnect looks for it.
      if (stopping_) {
        ctx.cancel();
        return base::Error(std::string(kStopping));
      }
      if (cancel_connect_) {
        ctx.cancel();
        return parts_.engine->busyError();
      }
      cancel_connect_ = ctx;
      ++connects_started_;
      kill_switch_ = req.kill_switch;
      by_person_ = false;
    }
    // Reached only by an accepted connect, so a refused one leaves the kept wish alone. mu_ is
    // released by now, while wish_mu_ still keeps the order.
    if (parts_.keep_wish) parts_.keep_wish(req.kill_switch);
  }
  parts_.net->refresh("connect");
  base::Status result = parts_.engine->connect(ctx, std::move(req));
  {
    std::lock_guard lock(mu_);
    cancel_connect_.reset();
    ++connects_ended_;
  }
  connect_ended_.notify_all();
  ctx.cancel();
  return result;
}

uint64_t Host::runningConnect() {
  std::lock_guard lock(mu_);
  // Connects never overlap, so the count of those started is the running one's number. While the
  // third runs, awaitConnectEnd(3) waits for connects_ended_ to go from 2 to 3; with 0 it returns
  // at once.
  return cancel_connect_ ? connects_started_ : 0;
}

bool Host::awaitConnectEnd(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return connect_ended_.wait_for(lock, limit, [&] { return connects_ended_ >= n || stopping_; });
}

void Host::disconnect(const std::string& reason) {
  std::optional<base::Context> running;
  {
    std::lock_guard lock(mu_);
    running = cancel_connect_;
    // A "switch" leaves the hold in force below; other reasons, the stop's included, release it.
    by_person_ = reason != "switch";
  }
  if (running) running->cancel();
  parts_.engine->disconnect(reason);
  if (reason != "switch") parts_.net->releaseHold("disconnect: " + reason);
}

base::Status Host::setKillSwitch(bool on) {
  // Applied under the lock that orders the wishes: two commands at once
  // leave the switch as the wish that is kept.
  std::lock_guard wish(wish_mu_);
  {
    std::lock_guard lock(mu_);
    kill_switch_ = on;
  }
  if (parts_.keep_wish) parts_.keep_wish(on);
  return parts_.net->setKillSwitch(on);
}

bool Host::killSwitchOn() {
  std::lock_guard lock(mu_);
  return kill_switch_;
}

bool Host::stoppedByPerson() {
  std::lock_guard lock(mu_);
  return by_person_;
}

base::json::Ordered Host::holderState(const core::State& s) {
  base::json::Ordered out = core::to_json(s);
  // The member is added only while holding, so its absence means no hold.
  if (parts_.net->killSwitchStatus().holding) out[std::string(wire::member::kKsHolding)] = true;
  return out;
}

base::json::Ordered Host::state() { return holderState(parts_.engine->state()); }

void Host::announceHold() { server_->broadcast(wire::kStateEvent, state()); }

// Uses the state handed in, so the announcement shows that change and not a later one.
void Host::announceState(const core::State& s) { server_->broadcast(wire::kStateEvent, holderState(s)); }

}  // namespace orv::host
